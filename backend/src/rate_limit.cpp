/*
 * Token-bucket limiter keyed by string: each bucket refills at perSecond up to capacity, and each
 * allowed call spends one token, all under one mutex. At most every five minutes, buckets that
 * would be full again by now are dropped, judged by the limit passed to that call.
 */
#include "corvanta/backend/rate_limit.h"

#include <algorithm>

namespace corvanta::backend {

bool RateLimiter::allow(const std::string& key, const RateLimit& limit) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (now - lastSweep_ > std::chrono::minutes(5)) {
        // Full buckets carry no state worth keeping.
        for (auto it = buckets_.begin(); it != buckets_.end();) {
            double secs = std::chrono::duration<double>(now - it->second.at).count();
            if (it->second.tokens + secs * limit.perSecond >= limit.capacity)
                it = buckets_.erase(it);
            else
                ++it;
        }
        lastSweep_ = now;
    }
    // A new key starts full, so its first call passes whenever capacity is at least one.
    auto [it, inserted] = buckets_.try_emplace(key, Bucket{limit.capacity, now});
    Bucket& b = it->second;
    if (!inserted) {
        double secs = std::chrono::duration<double>(now - b.at).count();
        b.tokens = std::min(limit.capacity, b.tokens + secs * limit.perSecond);
        b.at = now;
    }
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
}

}  // namespace corvanta::backend
