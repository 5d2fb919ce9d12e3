// Server-stamped columns (`Stamp` in schema.h): the values the server writes for who did
// something and when, whatever the client sent. The REST insert, upsert and update paths apply
// them, so a table declares `.stamped(column, Stamp::…)` and nothing else.
//
//   Stamps stamps(table, caller, connection, dialect, now);
//   if (auto s = stamps.applyToInsert(row); !s) return s.error();   // row: column → wire JSON
//   Json at = stamps.valueForUpdate(column);                        // Now or CallerId
//   set += col + " = " + stamps.updateSql(b, column, stored);       // in an UPDATE's SET
//
// A time stamped on every write strictly increases per row: an update writes the request's
// time, or one millisecond after the stored stamp when the request's time is not later (two
// writes within one millisecond, or a clock that stepped back). A guarded write
// `PATCH …&updated_at=eq.V` therefore never matches a row that was written again since V.
//
// One object per request, used on the request's worker thread with its connection.
#pragma once

#include <map>
#include <string>

#include "corvanta/backend/caller.h"
#include "corvanta/backend/db.h"
#include "corvanta/backend/schema.h"
#include "corvanta/json.h"
#include "sql.h"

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
    // The SQL expression an UPDATE (or a merging upsert) assigns to a column stamped on every
    // write; `stored` names the row's current value (`"t"."updated_at"`). Parameters are
    // added to `b`.
    Result<std::string> updateSql(SqlBuilder& b, const Column& column,
                                  const std::string& stored) const;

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
