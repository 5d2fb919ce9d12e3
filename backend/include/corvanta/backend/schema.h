// The schema registry: every table the backend serves is declared once here (columns, keys,
// indexes, tenancy and its row rule); DDL, migrations, the REST layer and the row rules are
// all derived from these declarations.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/error.h"
#include "corvanta/json.h"

namespace corvanta::backend {

enum class ColumnType {
    Uuid,
    Text,
    Integer,  // 64-bit
    Number,   // double precision
    Boolean,
    Timestamp,  // UTC instant, sent as "YYYY-MM-DDTHH:MM:SS.mmmZ"
    Date,       // "yyyy-MM-dd" text
    Json,       // any JSON value (object, array, ...)
    TextArray,  // JSON array of strings
    UuidArray,  // JSON array of UUID strings
};
bool isJsonLike(ColumnType type);

enum class DefaultKind { None, Now, NewUuid, Value };

// Values the server writes itself: who did something and when. What a client sends for a
// stamped column is ignored, on inserts, upserts and updates alike.
enum class Stamp {
    Now,         // the server's time
    CallerId,    // the caller's account id (null for anonymous callers)
    CallerName,  // the caller's name as a member of the row's workspace ("" when unknown)
};
// When a stamp is written: when the row is made (who made it, when; never changed after), or
// on every insert and update (who changed it last, when).
enum class StampOn { Insert, Write };

struct Column {
    std::string name;
    ColumnType type = ColumnType::Text;
    bool nullable = true;
    DefaultKind defaultKind = DefaultKind::None;
    std::string defaultJson;  // JSON text of the default when defaultKind == Value
    std::optional<Stamp> stamp;
    StampOn stampOn = StampOn::Insert;
    // Given when the row is made (by the client, else the default) and never changed by an
    // update (created_at: an offline-made row keeps the time it was made on the device).
    bool fixedAfterInsert = false;

    // Whether an update or a merging upsert may write the client's value into this column.
    bool clientUpdatable() const { return !stamp && !fixedAfterInsert; }
    // Whether every write (insert and update) stamps this column.
    bool stampedOnWrite() const { return stamp && stampOn == StampOn::Write; }
};

// A named unique key; the name is what a duplicate answer (23505) reports. Entries are
// column names or "lower(<column>)" for case-insensitive keys.
struct UniqueKey {
    std::string name;
    std::vector<std::string> columns;
};

struct Index {
    std::string name;
    std::vector<std::string> columns;
};

// Who may do something with a table's rows or call a procedure.
enum class Who {
    Nobody,         // only the server itself (operator commands, procedures)
    Anyone,         // anonymous callers too (publishable key only)
    Authenticated,  // any signed-in account
    Member,         // active member of the row's tenant, any role
    Staff,          // active Admin or Staff member of the row's tenant
    Admin,          // active Admin member of the row's tenant
};

struct Caller;
struct Table;
class Connection;
enum class WriteKind { Insert, Update, Delete };

struct RowRule {
    Who select = Who::Staff;
    Who insert = Who::Staff;
    Who update = Who::Staff;
    Who remove = Who::Staff;
    // Rows whose column equals the caller's account id are readable by that caller whatever
    // the role (a member reading its own zelto_users row).
    std::string selfColumn;
    // Rows whose `emailColumn` equals the caller's account e-mail case-insensitively are
    // readable by that caller (a member row found by e-mail before it is linked). Such a row
    // may also be claimed: an update that sets only `claimColumn` to the caller's own account
    // id writes it while `claimColumn` is still empty. Any other write of `claimColumn` needs
    // the update role.
    std::string emailColumn;
    std::string claimColumn;
    // Equality conditions (column → JSON value) that make a row readable by anybody, also
    // anonymously; empty means no public rows.
    std::map<std::string, std::string> publicWhere;
    // Table-specific refusals run inside the write's transaction, after the generic checks.
    // `row` is the row as it will be written (insert) or the changes (update); refusals are
    // 42501 errors whose message carries the refusal word.
    std::function<Status(const Caller&, WriteKind, const Json& row)> check;
    // Refusals that need the database, run inside the write's transaction after the rows are
    // written (an error rolls the write back): `changes` holds, for each written row, the
    // columns the request wrote; `rows` the rows as stored, in the same order (for a removal,
    // the rows removed with empty changes).
    std::function<Status(const Table&, Connection&, WriteKind, const Json& changes,
                         const Json& rows)>
        guard;
    // Refusals that need the stored row: run inside an update's transaction for every row it
    // changes, with the row as it was (read and, on PostgreSQL, locked before the update) and
    // as it is written. A table with this check accepts no merging upserts (they would pass
    // it by); its rows change through updates.
    std::function<Status(const Caller&, const Json& before, const Json& after)> checkChange;
};

struct Table {
    std::string name;
    std::vector<Column> columns;
    std::string primaryKey = "id";
    // The column naming the row's tenant ("tenant_id"; "id" for tenants itself; empty for
    // tables that belong to no tenant).
    std::string tenantColumn;
    bool softDelete = false;  // has deleted_at; lists leave such rows out (client side)
    bool exposed = true;      // reachable under /rest/v1 (internal tables are not)
    bool changeFeed = false;  // inserts/updates are published to subscribers
    std::vector<UniqueKey> uniqueKeys;
    std::vector<Index> indexes;
    RowRule rule;

    const Column* column(const std::string& name) const;
    bool hasColumn(const std::string& name) const { return column(name) != nullptr; }
    // The unique key (or primary key, named "<table>_pkey") over exactly these columns.
    std::optional<std::string> keyNameFor(const std::vector<std::string>& columns) const;
};

// Fluent declaration of a table: `TableBuilder("t").tenant().uuidKey().text("name")...`.
class TableBuilder {
  public:
    explicit TableBuilder(std::string name);
    TableBuilder& col(std::string name, ColumnType type);
    TableBuilder& notNull();              // applies to the last column
    TableBuilder& def(std::string json);  // JSON default of the last column
    TableBuilder& defNow();
    TableBuilder& uuidKey();     // id uuid primary key, made by the server when not given
    TableBuilder& tenant();      // tenant_id uuid not null, scoped by membership
    TableBuilder& timestamps();  // createdAt() and updated_at, stamped now on every write
    TableBuilder& createdAt();   // created_at: now unless given, fixed after the insert
    TableBuilder& fixedAfterInsert();  // the last column: never changed by an update
    // The server writes `column` (declared before) itself, ignoring what a client sends:
    // `.stamped("author_id", Stamp::CallerId)`, `.stamped("edited_at", Stamp::Now,
    // StampOn::Write)`. CallerName is stamped on insert only.
    TableBuilder& stamped(const std::string& column, Stamp stamp, StampOn on = StampOn::Insert);
    TableBuilder& softDeleted();  // deleted_at timestamp
    TableBuilder& unique(std::string name, std::vector<std::string> columns);
    TableBuilder& index(std::string name, std::vector<std::string> columns);
    TableBuilder& tenantColumn(std::string column);
    TableBuilder& internal();  // not served under /rest/v1
    TableBuilder& feed();      // publishes inserts and updates to the change feed
    TableBuilder& rule(RowRule rule);
    // Who may select, insert, update and delete rows.
    TableBuilder& access(Who select, Who insert, Who update, Who remove);
    TableBuilder& selfColumn(std::string column);
    TableBuilder& publicWhen(std::string column, std::string json);
    TableBuilder& check(std::function<Status(const Caller&, WriteKind, const Json&)> check);
    TableBuilder& guard(
        std::function<Status(const Table&, Connection&, WriteKind, const Json&, const Json&)>
            guard);
    TableBuilder& checkChange(
        std::function<Status(const Caller&, const Json& before, const Json& after)> check);
    Table build();

  private:
    Table t_;
};

// Named, versioned data migrations beyond adding tables, columns and indexes (those are
// derived from the declarations). `sql` per dialect; run once, recorded in schema_migrations.
struct Migration {
    int version;
    std::string name;
    std::string sqliteSql;
    std::string postgresSql;
};

class Registry {
  public:
    void add(Table table);
    void addMigration(Migration migration);
    const Table* find(const std::string& name) const;
    const std::vector<Table>& tables() const { return tables_; }
    const std::vector<Migration>& migrations() const { return migrations_; }

    // The registry with every table of the service.
    static const Registry& standard();

  private:
    std::vector<Table> tables_;
    std::vector<Migration> migrations_;
};

// Registers the tables of the core (tenants, zelto_users, accounts, storage objects).
void registerCoreTables(Registry& registry);
// Registers the catalogue tables (instruments).
void registerInventoryTables(Registry& registry);
// Registers the address book (contacts).
void registerContactTables(Registry& registry);
// Registers the problem reports users send to the operators (problem_reports).
void registerSupportTables(Registry& registry);
// Seals of provenance files (functions_provenance.cpp).
void registerProvenanceTables(Registry& registry);
// The last good set of published reference rates (functions_fx.cpp).
void registerFxTables(Registry& registry);
// Registers the activity log (activities).
void registerActivityTables(Registry& registry);
// Registers the document-number counters (doc_counters).
void registerDocumentTables(Registry& registry);
// consignment_agreements, consignment_items (tables_consignments.cpp).
void registerConsignmentTables(Registry& registry);
// Registers the vault's tables (vault_meta, vault_members, vault_private_keys,
// vault_recovery, vault_key_history; tables_vault.cpp).
void registerVaultTables(Registry& registry);

// The refusal of plain values in the sealed columns of a vault workspace's sealed tables
// (`vault_plain_refused`), the guard of the tables the vault seals (tables_vault.cpp).
Status refusePlainInSealed(const Table& table, Connection& c, WriteKind kind,
                           const Json& changes, const Json& rows);
// sign_tokens (tables_signing.cpp).
void registerSigningTables(Registry& registry);
// Registers the sales with their invoices (sales).
void registerSalesTables(Registry& registry);

}  // namespace corvanta::backend
