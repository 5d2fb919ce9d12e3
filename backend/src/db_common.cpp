/*
 * Provides the engine-neutral database pieces. SqlValue is rendered as text, and a Lease hands its
 * connection back to the pool when destroyed. Database::open picks SQLite or PostgreSQL by whether
 * a PostgreSQL URL is set. The pool's acquire, release and closeIdle share one mutex and condition
 * variable over the idle list and the count of opened connections.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "corvanta/backend/db.h"
#include "db_pool.h"

namespace corvanta::backend {

std::string SqlValue::asText() const {
    switch (kind) {
        case Kind::Null:
            return {};
        case Kind::Int:
            return std::to_string(i);
        case Kind::Real: {
            char buf[64];
            // %.17g prints enough digits to round-trip a double, e.g. 0.1 becomes
            // 0.10000000000000001.
            std::snprintf(buf, sizeof buf, "%.17g", d);
            return buf;
        }
        case Kind::Text:
            return s;
    }
    return {};
}

Lease::~Lease() {
    // A lease with a null database or connection gives nothing back.
    if (db_ && c_) db_->release(std::move(c_));
}

Result<std::unique_ptr<Database>> Database::open(const DatabaseOptions& options) {
    Status status;
    std::unique_ptr<Database> db =
        options.postgresUrl.empty() ? openSqlite(options, status) : openPostgres(options, status);
    if (!status) return status.error();
    return db;
}

}  // namespace corvanta::backend

namespace corvanta::backend {

Result<Lease> PooledDatabase::acquire() {
    std::unique_lock lock(mutex_);
    // The deadline is fixed once, so wakeups that lose the race for a freed connection do not
    // extend the total wait.
    auto until = std::chrono::steady_clock::now() + options_.busyTimeout;
    for (;;) {
        if (!idle_.empty()) {
            auto c = std::move(idle_.back());
            idle_.pop_back();
            return Lease(this, std::move(c));
        }
        // A poolSize of 0 still allows one connection.
        if (open_ < std::max(1u, options_.poolSize)) {
            // The slot is counted before unlocking, so callers connecting in parallel cannot
            // exceed the cap; a failed connect gives the slot back.
            ++open_;
            lock.unlock();
            auto c = openConnection();
            if (!c) {
                std::lock_guard again(mutex_);
                --open_;
                return c.error();
            }
            return Lease(this, std::move(c.value()));
        }
        // A timeout only fails when nothing is idle; otherwise the loop takes the freed
        // connection.
        if (cv_.wait_until(lock, until) == std::cv_status::timeout && idle_.empty())
            return Error{exhaustedCode_, "no database connection free", 503};
    }
}

void PooledDatabase::release(std::unique_ptr<Connection> c) {
    // The rollback runs outside the lock so acquirers are not held up, and the next holder starts
    // with no open transaction.
    c->rollback();
    {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(c));
    }
    cv_.notify_one();
}

void PooledDatabase::closeIdle() {
    std::lock_guard lock(mutex_);
    idle_.clear();
}

}  // namespace corvanta::backend
