// The row rule of a table for one caller, with two faces built from one description: SQL that
// limits a statement to the rows the caller may reach (`visibilitySql`, used by every REST read
// and write) and a test of one row in memory (`rowVisible`, used by the change feed before it
// hands a row to a subscriber). Both read `rowAccess`, so a branch added there reaches both, and
// a subscriber never receives a row that a REST GET with the same token would not return.
//
//   SqlBuilder b(dialect);
//   // "": every row; nullopt: none
//   auto where = visibilitySql(b, table, caller, table.rule.select, true);
//   if (rowVisible(table, caller, event.record)) sink->write(...);
//
// A row is reachable when any one of these holds:
//   - `who` needs no workspace (Anyone; Authenticated and signed in): every row;
//   - the row's tenant column names a workspace where the caller's role satisfies `who`;
//   - reads only, signed in, `who` not Nobody: the self column holds the caller's account id;
//   - reads only, signed in: the e-mail column equals the caller's e-mail, compared lower-case;
//   - reads only: the row meets every condition of `publicWhere` (anonymous callers too).
// Soft-deleted rows (`deleted_at` set) are reachable like any other. REST leaves them out only
// when the client's filter asks (`deleted_at=is.null`, as lists do), and the feed delivers the
// update that sets `deleted_at`: that event is what tells an open list to drop the row.
//
// Values are compared the way the engines compare them: both sides go through `jsonToSql` for
// the column (ids lower-case, booleans as 0/1), e-mails lower-cased in ASCII as SQLite's lower().
// Pure functions of their arguments; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvanta/backend/caller.h"
#include "corvanta/backend/schema.h"
#include "corvanta/json.h"

namespace corvanta::backend {

class SqlBuilder;

// Which rows of `table` `who` lets `caller` reach; alternatives, any one suffices.
struct RowAccess {
    bool everything = false;
    std::vector<std::string> tenants;   // the tenant column names one of these
    std::optional<std::string> selfId;  // the self column holds this account id
    std::optional<std::string> email;   // the e-mail column, lower-cased, equals this
    bool publicRows = false;            // every condition of publicWhere holds
    bool nothing() const {
        return !everything && tenants.empty() && !selfId && !email && !publicRows;
    }
};

RowAccess rowAccess(const Table& table, const Caller& caller, Who who, bool forSelect);

// SQL face: "" when unrestricted, nullopt when no row is reachable.
std::optional<std::string> visibilitySql(SqlBuilder& b, const Table& table, const Caller& caller,
                                         Who who, bool forSelect);

// Memory face, for reads (`table.rule.select`): whether `row` (column → wire JSON) is one the
// caller may read. A column the row does not carry never matches.
bool rowVisible(const Table& table, const Caller& caller, const Json& row);

// Whether a row's `column` holds the same value as `value` once both are written for the
// engine (also used to match a change subscription's filter).
bool sameColumnValue(const Table& table, const Column& column, const Json& rowValue,
                     const Json& value);

// The columns `rowVisible` reads; a slimmed change event keeps them.
std::vector<std::string> ruleColumns(const Table& table);

}  // namespace corvanta::backend
