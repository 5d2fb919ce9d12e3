#include <cstdio>

#include "corvanta/backend/db.h"

namespace corvanta::backend {

std::string SqlValue::asText() const {
    switch (kind) {
        case Kind::Null:
            return {};
        case Kind::Int:
            return std::to_string(i);
        case Kind::Real: {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.17g", d);
            return buf;
        }
        case Kind::Text:
            return s;
    }
    return {};
}

Lease::~Lease() {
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
