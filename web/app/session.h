// One session per window (desktop) or per browser (browser mode): everything per user.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/storage.h"

namespace corvanta::web {

// Made shared by the registry: work that outlives a request (the outbox's sender) holds a
// weak reference, never the object itself.
class Session : public std::enable_shared_from_this<Session> {
  public:
    explicit Session(std::string key) : key_(std::move(key)) {}
    const std::string& key() const { return key_; }

    // Per-tab storage (corvo.postLoginRedirect, …).
    WindowStorage& window() { return window_; }

    // Per-session state of other modules, created on first use:
    //   auto st = session.slot<SignInCache>("sign-in");
    template <class T>
    std::shared_ptr<T> slot(const std::string& name) {
        std::lock_guard lock(mutex_);
        auto& p = slots_[name];
        if (!p) p = std::make_shared<T>();
        return std::static_pointer_cast<T>(p);
    }

  private:
    std::string key_;
    WindowStorage window_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<void>> slots_;
};

// Sessions by key. Idle ones are dropped after `idle`; at most `capacity` are kept (the
// least recently used go first), so cookie-less floods cannot grow memory without bound.
class SessionRegistry {
  public:
    explicit SessionRegistry(size_t capacity = 2000,
                             std::chrono::seconds idle = std::chrono::hours(12))
        : capacity_(capacity), idle_(idle) {}

    std::shared_ptr<Session> get(const std::string& key);
    void drop(const std::string& key);
    size_t size() const;

  private:
    struct Entry {
        std::shared_ptr<Session> session;
        std::chrono::steady_clock::time_point used;
    };
    void prune(std::chrono::steady_clock::time_point now);
    size_t capacity_;
    std::chrono::seconds idle_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> sessions_;
};

}  // namespace corvanta::web
