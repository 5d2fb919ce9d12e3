// DDL per dialect from the registry, and the migration run that brings a database made by an
// older build up to the current declarations without losing data.
#pragma once

#include <string>
#include <vector>

#include "corvanta/backend/db.h"
#include "corvanta/backend/schema.h"

namespace corvanta::backend {

std::string columnSqlType(Dialect dialect, ColumnType type);
std::string columnDefinition(Dialect dialect, const Column& column, bool forAddColumn);
std::string createTableSql(Dialect dialect, const Table& table);
std::vector<std::string> createIndexesSql(const Table& table);

// Creates missing tables, adds missing columns and indexes, then runs the named migrations
// not yet recorded in schema_migrations, all in one transaction.
Status migrate(Database& db, const Registry& registry);

}  // namespace corvanta::backend
