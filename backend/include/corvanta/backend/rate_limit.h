// A token-bucket limiter shared by public and token endpoints, keyed by any text (client
// address, token, account). Over the limit answers 429 with code PT429.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace corvanta::backend {

struct RateLimit {
    double capacity = 30;  // burst
    double perSecond = 1;  // refill
};

class RateLimiter {
  public:
    // True when a token was available for `key` under `limit` (and takes it).
    bool allow(const std::string& key, const RateLimit& limit);

  private:
    struct Bucket {
        double tokens;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Bucket> buckets_;
    std::chrono::steady_clock::time_point lastSweep_{};
};

}  // namespace corvanta::backend
