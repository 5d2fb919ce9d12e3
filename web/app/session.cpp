/*
 * Keeps sessions in a mutex-guarded map from key to session and last-use time, creating a session
 * on the first get of its key and pruning only when one is created.
 */
#include "app/session.h"

#include <algorithm>

namespace corvanta::web {

// A hit refreshes the use time; pruning runs only on a miss, before the new session goes in.
std::shared_ptr<Session> SessionRegistry::get(const std::string& key) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(key);
    if (it != sessions_.end()) {
        it->second.used = now;
        return it->second.session;
    }
    prune(now);
    auto s = std::make_shared<Session>(key);
    sessions_.emplace(key, Entry{s, now});
    return s;
}

void SessionRegistry::drop(const std::string& key) {
    std::lock_guard lock(mutex_);
    sessions_.erase(key);
}

size_t SessionRegistry::size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

// Runs under mutex_. Idle sessions go first, then the least recently used until there is room for
// one more, so with capacity 2000 the map holds at most 2000 after the insert. A caller's
// shared_ptr keeps an evicted Session alive, but the next get of that key makes a new one.
void SessionRegistry::prune(std::chrono::steady_clock::time_point now) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (now - it->second.used > idle_) {
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
    while (sessions_.size() >= capacity_ && !sessions_.empty()) {
        auto oldest = std::min_element(
            sessions_.begin(), sessions_.end(),
            [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
        sessions_.erase(oldest);
    }
}

}  // namespace corvanta::web
