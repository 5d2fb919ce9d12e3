// Server-stamped columns (`Stamp` in schema.h): the values the server writes for who did
// something and when, whatever the client sent. The REST insert, upsert and update paths apply
// them, so a table declares `.stamped(column, Stamp::…)` and nothing else.
//
//   Stamps stamps(table, caller, connection, dialect, now);
//   if (auto s = stamps.applyToInsert(row); !s) return s.error();   // row: column → wire JSON
//   Json at = stamps.valueForUpdate(column);                        // Now or CallerId
//
// One object per request, used on the request's worker thread with its connection.
#pragma once

#include <map>
#include <string>

#include "corvanta/backend/caller.h"
#include "corvanta/backend/db.h"
#include "corvanta/backend/schema.h"
#include "corvanta/json.h"

namespace corvanta::backend {

class Stamps {
  public:
    Stamps(const Table& table, const Caller& caller, Connection& connection, Dialect dialect,
           std::string now);
    // Writes every stamp into a row being made; the row's tenant column names the workspace
    // whose member name CallerName takes.
    Status applyToInsert(Json& row);
    // The value an update writes into a column stamped on every write.
    Json valueForUpdate(const Column& column) const;

  private:
    Result<std::string> memberName(const std::string& tenantId);
    const Table& table_;
    const Caller& caller_;
    Connection& connection_;
    Dialect dialect_;
    std::string now_;
    std::map<std::string, std::string> names_;  // by tenant
};

}  // namespace corvanta::backend
