// Building parameterised SQL from the registry and parsed queries; converting values between
// JSON (the wire) and the engines. Every identifier in the SQL text comes from the registry.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvanta/backend/caller.h"
#include "corvanta/backend/db.h"
#include "corvanta/backend/query.h"
#include "corvanta/backend/schema.h"
#include "corvanta/json.h"

namespace corvanta::backend {

std::string quoteIdent(const std::string& name);

class SqlBuilder {
  public:
    explicit SqlBuilder(Dialect d) : dialect(d) {}
    // Appends a value and answers its placeholder, with a cast for PostgreSQL.
    std::string param(ColumnType type, SqlValue value);
    // The output expression of a column ("AS alias" included).
    std::string selectExpr(const Column& column, const std::string& alias) const;
    std::string columnRef(const Table& table, const Column& column) const;

    Dialect dialect;
    std::vector<SqlValue> params;
};

// Every column of `t` for a SELECT or RETURNING list, in declaration order.
std::string allColumnsSelect(const SqlBuilder& b, const Table& t);

// Wire JSON → engine value for a column; 22P02/22007 (400) when the value does not fit.
// Every column of `table` as the REST answers read them ("a", "b", … with their conversions).
std::string selectColumns(const Table& table, Dialect dialect);

Result<SqlValue> jsonToSql(const Table& table, const Column& column, const Json& value);
// Filter operand text → JSON for a column.
Result<Json> operandToJson(const Column& column, const std::string& text, bool forContains);
// Engine text → wire JSON.
Json sqlToJson(const Column& column, const std::optional<std::string>& text);

Error unknownColumn(const Table& table, const std::string& name);       // 42703, 400
Error unknownWriteColumn(const Table& table, const std::string& name);  // PGRST204, 400

Result<std::string> filterSql(SqlBuilder& b, const Table& table, const FilterNode& node);
std::string orderSql(const Table& table, const std::vector<OrderTerm>& order);  // validated

// A row of a result as JSON, columns found by name in `table` (unknown names as text).
Json rowToJson(const Table& table, const SqlResult& result, size_t row);
Json rowsToJson(const Table& table, const SqlResult& result);
// Appends one engine value as JSON text, without building a JSON tree (large reads).
void appendJsonValue(std::string& out, const Column& column,
                     const std::optional<std::string>& text);
void appendJsonString(std::string& out, std::string_view text);

// An engine's duplicate-key error rewritten with the key's name from the registry.
Error describeUniqueViolation(const Table& table, const Error& raw);

}  // namespace corvanta::backend
