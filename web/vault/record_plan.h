// Which fields of which tables the vault seals, and the entity client's sealer that applies it
// (`data::Sealer`): a sealed field F is stored as an encrypted field in the column `F_enc`
// while the plain column F holds its placeholder (the lock sign, an empty list or object) or
// null; a blind index column lets the backend compare values it cannot read.
//
//   auto sealer = std::make_shared<RecordSealer>(ring, encryptedTables);
//   hooks.sealer = sealer;                        // EntityHooks of a vault workspace's session
//   // create({name: "Ada"})  →  name "🔒", name_enc "ks1.…"
//   // a read opens name_enc into name and drops the _enc and index columns
//
// Contacts are sealed as soon as the workspace has a vault (`tags` and `category` once the
// table is listed in `encrypted_tables`); instruments once listed. An empty value writes null
// into the sealed column; a value that does not open reads as null and marks the record
// `_vaultUnreadable`, and is never written back (an update writes only the fields it names).
// The backend refuses plain values in sealed columns (`vault_plain_refused`), whoever writes.
//
// Rows are in backend form (snake_case, `id` and `tenant_id` present). Safe from any thread.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "data/entity_client.h"
#include "vault/vault.h"

namespace corvanta::web::vault {

// What the plain column of a sealed field holds while its value is sealed.
enum class Placeholder { Null, Lock, EmptyList, EmptyObject };

struct SealedField {
    std::string column;  // the plain column; its sealed form is `column + "_enc"`
    Placeholder placeholder = Placeholder::Null;
    bool waitsForList = false;
};

struct BlindIndexPlan {
    std::string column;       // the plain column it is computed from
    std::string indexColumn;  // where the backend compares it
    std::string label;        // "contacts.email"
    bool lowerCase = false;   // trimmed and lower-cased first
};

struct TablePlan {
    std::string table;
    bool gated = false;  // sealed only once listed in encrypted_tables
    std::vector<SealedField> fields;
    std::vector<BlindIndexPlan> indexes;
};

// The plan of `table`, or null when the vault does not seal it.
const TablePlan* tablePlan(std::string_view table);
// The fields sealed now, given the workspace's encrypted tables (empty when none).
std::vector<const SealedField*> fieldsInForce(const TablePlan& plan,
                                              const std::set<std::string>& encryptedTables);
// The value a blind index is computed over ("" for an empty value).
std::string blindIndexValue(const BlindIndexPlan& index, const Json& value);

class RecordSealer final : public data::Sealer {
  public:
    RecordSealer(std::shared_ptr<KeyRing> ring, std::set<std::string> encryptedTables)
        : ring_(std::move(ring)), tables_(std::move(encryptedTables)) {}

    bool wraps(const data::EntityInfo& entity) const override;
    Result<Json> seal(const data::EntityInfo& entity, const Json& row) override;
    Result<Json> open(const data::EntityInfo& entity, const Json& row) override;
    void written(const data::EntityInfo&, const Json&) override {}

  private:
    std::shared_ptr<KeyRing> ring_;
    std::set<std::string> tables_;
};

}  // namespace corvanta::web::vault
