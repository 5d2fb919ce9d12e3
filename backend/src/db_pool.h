// A pool of connections shared by both engines: a caller waits (up to the busy time-out)
// for an idle connection, or opens a new one while the pool is not full.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvanta/backend/db.h"

namespace corvanta::backend {

class PooledDatabase : public Database {
  public:
    // `exhaustedCode` is the error code answered when no connection frees up in time.
    PooledDatabase(DatabaseOptions options, std::string exhaustedCode)
        : options_(std::move(options)), exhaustedCode_(std::move(exhaustedCode)) {}

    Result<Lease> acquire() override;
    // Rolls back whatever the connection left open and returns it to the pool.
    void release(std::unique_ptr<Connection> connection) override;

  protected:
    virtual Result<std::unique_ptr<Connection>> openConnection() = 0;
    // Closes the idle connections; engines call it first in their destructors, while
    // everything the connections point at still exists.
    void closeIdle();

    DatabaseOptions options_;

  private:
    std::string exhaustedCode_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Connection>> idle_;
    unsigned open_ = 0;
};

}  // namespace corvanta::backend
