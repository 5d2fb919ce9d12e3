/*
 * Declares tables through a fluent TableBuilder, validates each declaration as a whole in build(),
 * and collects tables and migrations in a Registry. Column modifiers act on the column added last,
 * while rule and table setters write straight into the table being built. Registry::standard
 * builds one process-wide registry on first use from each module's register function. Any mistake
 * in a declaration throws std::logic_error instead of returning an error.
 */
#include "corvanta/backend/schema.h"

#include "corvanta/backend/accounts.h"

#include <stdexcept>

namespace corvanta::backend {

bool isJsonLike(ColumnType type) {
    // Groups Json with the text and uuid array types.
    return type == ColumnType::Json || type == ColumnType::TextArray ||
           type == ColumnType::UuidArray;
}

const Column* Table::column(const std::string& n) const {
    // A linear scan by exact name that returns null for an unknown name. The pointer stays valid
    // only while columns is not resized.
    for (const auto& c : columns)
        if (c.name == n) return &c;
    return nullptr;
}

std::optional<std::string> Table::keyNameFor(const std::vector<std::string>& cols) const {
    // Compares the sizes first and then checks that each wanted column is present, so order does
    // not matter: {b, a} matches a unique key on {a, b}. The primary key is checked first and
    // named "<table>_pkey", so a unique key on that column alone is never returned. Returns
    // nullopt when no key matches.
    auto same = [&](const std::vector<std::string>& a) {
        if (a.size() != cols.size()) return false;
        for (const auto& c : cols) {
            bool found = false;
            for (const auto& x : a) found = found || x == c;
            if (!found) return false;
        }
        return true;
    };
    if (same({primaryKey})) return name + "_pkey";
    for (const auto& k : uniqueKeys)
        if (same(k.columns)) return k.name;
    return std::nullopt;
}

TableBuilder::TableBuilder(std::string name) {
    t_.name = std::move(name);
}

TableBuilder& TableBuilder::col(std::string name, ColumnType type) {
    Column c;
    c.name = std::move(name);
    c.type = type;
    t_.columns.push_back(std::move(c));
    return *this;
}
// notNull, def, defNow and fixedAfterInsert all act on columns.back(), so each must follow a col()
// call on the same builder.
TableBuilder& TableBuilder::notNull() {
    t_.columns.back().nullable = false;
    return *this;
}
TableBuilder& TableBuilder::def(std::string json) {
    // The default is kept as JSON text and marked Value, which replaces any earlier Now or NewUuid
    // kind on that column.
    t_.columns.back().defaultKind = DefaultKind::Value;
    t_.columns.back().defaultJson = std::move(json);
    return *this;
}
TableBuilder& TableBuilder::defNow() {
    t_.columns.back().defaultKind = DefaultKind::Now;
    return *this;
}
TableBuilder& TableBuilder::uuidKey() {
    // notNull() applies to the new id column because col() has just appended it. The column is
    // then given a NewUuid default and becomes the primary key.
    col("id", ColumnType::Uuid).notNull();
    t_.columns.back().defaultKind = DefaultKind::NewUuid;
    t_.primaryKey = "id";
    return *this;
}
TableBuilder& TableBuilder::tenant() {
    // Adds a non-null Uuid column named tenant_id and makes it the column the row rule scopes by
    // workspace.
    col("tenant_id", ColumnType::Uuid).notNull();
    t_.tenantColumn = "tenant_id";
    return *this;
}
TableBuilder& TableBuilder::createdAt() {
    return col("created_at", ColumnType::Timestamp).notNull().defNow().fixedAfterInsert();
}
TableBuilder& TableBuilder::timestamps() {
    // updated_at gets a Now default and is also stamped Now on StampOn::Write, whereas created_at
    // is fixed once inserted.
    createdAt();
    col("updated_at", ColumnType::Timestamp).notNull().defNow();
    return stamped("updated_at", Stamp::Now, StampOn::Write);
}
TableBuilder& TableBuilder::fixedAfterInsert() {
    t_.columns.back().fixedAfterInsert = true;
    return *this;
}
TableBuilder& TableBuilder::stamped(const std::string& column, Stamp stamp, StampOn on) {
    // Unlike the other modifiers, this one finds its column by name anywhere in the table, so it
    // can follow later col() calls. An unknown name throws.
    for (auto& c : t_.columns)
        if (c.name == column) {
            c.stamp = stamp;
            c.stampOn = on;
            return *this;
        }
    throw std::logic_error(t_.name + ": no column " + column + " to stamp");
}
TableBuilder& TableBuilder::softDeleted() {
    // A nullable Timestamp with no default, so a new row starts out not deleted.
    col("deleted_at", ColumnType::Timestamp);
    t_.softDelete = true;
    return *this;
}
TableBuilder& TableBuilder::unique(std::string name, std::vector<std::string> columns) {
    t_.uniqueKeys.push_back({std::move(name), std::move(columns)});
    return *this;
}
TableBuilder& TableBuilder::index(std::string name, std::vector<std::string> columns) {
    t_.indexes.push_back({std::move(name), std::move(columns)});
    return *this;
}
TableBuilder& TableBuilder::tenantColumn(std::string column) {
    // Only records the name. build() checks that the column exists.
    t_.tenantColumn = std::move(column);
    return *this;
}
TableBuilder& TableBuilder::internal() {
    t_.exposed = false;
    return *this;
}
TableBuilder& TableBuilder::feed() {
    t_.changeFeed = true;
    return *this;
}
TableBuilder& TableBuilder::rule(RowRule rule) {
    // Replaces the whole rule, including any self column, public conditions or checks set before
    // it, so it has to come ahead of those setters.
    t_.rule = std::move(rule);
    return *this;
}
TableBuilder& TableBuilder::access(Who select, Who insert, Who update, Who remove) {
    // Overwrites all four operations at once, including any that an earlier rule() call had set.
    t_.rule.select = select;
    t_.rule.insert = insert;
    t_.rule.update = update;
    t_.rule.remove = remove;
    return *this;
}
TableBuilder& TableBuilder::selfColumn(std::string column) {
    t_.rule.selfColumn = std::move(column);
    return *this;
}
TableBuilder& TableBuilder::publicWhen(std::string column, std::string json) {
    // The map holds one condition per column, so a second publicWhen on the same column replaces
    // the first.
    t_.rule.publicWhere[std::move(column)] = std::move(json);
    return *this;
}
TableBuilder& TableBuilder::check(std::function<Status(const Caller&, WriteKind, const Json&)> f) {
    t_.rule.check = std::move(f);
    return *this;
}
TableBuilder& TableBuilder::guard(
    std::function<Status(const Table&, Connection&, WriteKind, const Json&, const Json&)> f) {
    t_.rule.guard = std::move(f);
    return *this;
}
TableBuilder& TableBuilder::checkChange(
    std::function<Status(const Caller&, const Json& before, const Json& after)> f) {
    t_.rule.checkChange = std::move(f);
    return *this;
}
Table TableBuilder::build() {
    // The checks run in this order: the rule's columns, the public columns, the primary key, the
    // tenant column, then the stamps. After that the table is moved out, so a builder yields one
    // table.
    for (const auto* c : {&t_.rule.selfColumn, &t_.rule.emailColumn, &t_.rule.claimColumn})
        if (!c->empty() && !t_.hasColumn(*c)) throw std::logic_error(t_.name + ": no column " + *c);
    for (const auto& [c, v] : t_.rule.publicWhere)
        if (!t_.hasColumn(c)) throw std::logic_error(t_.name + ": no column " + c);
    // Declarations are code: a wrong one is a programming error caught by the tests.
    if (!t_.hasColumn(t_.primaryKey)) throw std::logic_error(t_.name + ": no primary key column");
    if (!t_.tenantColumn.empty() && !t_.hasColumn(t_.tenantColumn))
        throw std::logic_error(t_.name + ": no tenant column");
    for (const auto& c : t_.columns) {
        if (!c.stamp) continue;
        // Text fits CallerName and CallerId; Now needs a Timestamp; CallerId also accepts a Uuid.
        // For example, CallerId on a Uuid column passes, while Now on a Text column throws.
        bool fits = c.type == ColumnType::Text;  // CallerName, and CallerId as text
        if (*c.stamp == Stamp::Now) fits = c.type == ColumnType::Timestamp;
        if (*c.stamp == Stamp::CallerId) fits = fits || c.type == ColumnType::Uuid;
        if (!fits) throw std::logic_error(t_.name + ": stamp does not fit column " + c.name);
        // A name belongs to a membership of the row's workspace, known for a row being made.
        if (*c.stamp == Stamp::CallerName &&
            (c.stampOn == StampOn::Write || t_.tenantColumn.empty()))
            throw std::logic_error(t_.name + ": " + c.name + " names the caller on insert only");
    }
    return std::move(t_);
}

void Registry::add(Table table) {
    // A repeated table name throws. Tables keep their declaration order.
    for (auto& t : tables_)
        if (t.name == table.name) throw std::logic_error("table declared twice: " + table.name);
    tables_.push_back(std::move(table));
}
void Registry::addMigration(Migration migration) {
    migrations_.push_back(std::move(migration));
}

const Table* Registry::find(const std::string& name) const {
    // A linear lookup by name, returning null when the table is absent.
    for (const auto& t : tables_)
        if (t.name == name) return &t;
    return nullptr;
}

const Registry& Registry::standard() {
    // A function-local static is initialised once, with thread-safe initialisation. A logic_error
    // from any declaration propagates out of the call that triggered it.
    static const Registry registry = [] {
        Registry r;
        registerCoreTables(r);
        registerAccountTables(r);
        registerInventoryTables(r);
        registerContactTables(r);
        registerSupportTables(r);
        registerProvenanceTables(r);
        registerFxTables(r);
        registerActivityTables(r);
        registerDocumentTables(r);
        registerConsignmentTables(r);
        registerVaultTables(r);
        registerSigningTables(r);
        registerSalesTables(r);
        return r;
    }();
    return registry;
}

}  // namespace corvanta::backend
