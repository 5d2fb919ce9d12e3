// The vault behind the entity client's sealing seam (`data::Sealer`): the columns named for a
// table are written as encrypted fields of their row and read back through the key ring. Which
// columns a table keeps in the vault is decided by its caller; this only applies the formats.
//
//   auto sealer = std::make_shared<VaultSealer>(ring, VaultSealer::Columns{
//       {"contacts", {"email", "phone", "notes"}}});
//   hooks.sealer = sealer;                      // EntityHooks of a vault tenant's session
//
// Rows are in backend form (snake_case, `id` and `tenant_id` present). Null stays null. Safe
// from any thread, as the key ring is.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/entity_client.h"
#include "vault/vault.h"

namespace corvanta::web::vault {

class VaultSealer final : public data::Sealer {
  public:
    using Columns = std::map<std::string, std::vector<std::string>, std::less<>>;

    VaultSealer(std::shared_ptr<KeyRing> ring, Columns columns)
        : ring_(std::move(ring)), columns_(std::move(columns)) {}

    bool wraps(const data::EntityInfo& entity) const override;
    // Each named column of the row as "ks1." text, in the place (tenant, table, id, column).
    Result<Json> seal(const data::EntityInfo& entity, const Json& row) override;
    // Each named column opened; a column that is not encrypted is left as it is.
    Result<Json> open(const data::EntityInfo& entity, const Json& row) override;
    void written(const data::EntityInfo&, const Json&) override {}

  private:
    template <class F>
    Result<Json> eachColumn(const data::EntityInfo& entity, const Json& row, F&& change);

    std::shared_ptr<KeyRing> ring_;
    Columns columns_;
};

}  // namespace corvanta::web::vault
