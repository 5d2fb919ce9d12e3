// The entity client's sealer (`data::Sealer`) applying the vault's plan of sealed fields
// (corvanta/sealed_plan.h, shared with the backend's guard): a sealed field F is stored as an
// encrypted field in the column `F_enc` while the plain column F holds its placeholder (the lock
// sign, an empty list or object) or null; a blind index column lets the backend compare values it
// cannot read.
//
//   auto sealer = std::make_shared<RecordSealer>(ring, encryptedTables);
//   hooks.sealer = sealer;                        // EntityHooks of a vault workspace's session
//   // create({name: "Ada"})  →  name "🔒", name_enc "ks1.…"
//   // a read opens name_enc into name and drops the _enc and index columns
//
// Contacts are sealed as soon as the workspace has a vault (`tags` and `category` once the
// table is listed in `encrypted_tables`); instruments once listed. An empty value writes null
// into the sealed column; a value that does not open reads as null, marks the record
// `_vaultUnreadable` and is named in its `_vaultUnopened` list, so that an update from that
// record never writes it back empty (`data::kUnopenedFields`).
// The backend refuses plain values in sealed columns (`vault_plain_refused`), whoever writes.
// It also tells the entity client which columns are sealed now (`data::SealedFields`), so that
// conditions and sorts on them are applied to the opened rows.
//
// Rows are in backend form (snake_case, `id` and `tenant_id` present). Safe from any thread.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "corvanta/sealed_plan.h"
#include "data/entity_client.h"
#include "data/sealed_fields.h"
#include "vault/vault.h"

namespace corvanta::web::vault {

using sealed::BlindIndexPlan;
using sealed::Placeholder;
using sealed::SealedField;
using sealed::TablePlan;
using sealed::tablePlan;

// The fields of `plan` sealed now, given the workspace's encrypted tables (empty when none).
std::vector<const SealedField*> fieldsInForce(const TablePlan& plan,
                                              const std::set<std::string>& encryptedTables);
// The value a blind index is computed over ("" for an empty value).
std::string blindIndexValue(const BlindIndexPlan& index, const Json& value);
// What the plain column of a sealed field holds while its value is sealed.
Json placeholderValue(Placeholder placeholder);

class RecordSealer final : public data::Sealer, public data::SealedFields {
  public:
    RecordSealer(std::shared_ptr<KeyRing> ring, std::set<std::string> encryptedTables)
        : ring_(std::move(ring)), tables_(std::move(encryptedTables)) {}

    bool wraps(const data::EntityInfo& entity) const override;
    bool sealedField(const data::EntityInfo& entity, std::string_view column) const override;
    Result<Json> seal(const data::EntityInfo& entity, const Json& row) override;
    Result<Json> open(const data::EntityInfo& entity, Json row) override;
    void written(const data::EntityInfo&, const Json&) override {}

  private:
    std::shared_ptr<KeyRing> ring_;
    std::set<std::string> tables_;
};

}  // namespace corvanta::web::vault
