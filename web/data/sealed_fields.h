// What a sealer (`Sealer`, entity_client.h) tells about queries: which columns are sealed now;
// and which fields of an opened record did not open.
// The backend cannot compare or order sealed values, so the entity client asks for rows with
// the plain conditions only and applies conditions and sorts on sealed columns to the opened
// rows. A sealer that implements this interface as well gets that treatment.
//
//   class RecordSealer final : public data::Sealer, public data::SealedFields { … };
//   sealedFields(hooks.sealer)->sealedField(entity, "email")     // true while sealed
//
// Safe from any thread when the sealer is.
#pragma once

#include <memory>
#include <string_view>

#include "data/entity_client.h"

namespace corvanta::data {

// An opened record names the fields whose sealed value did not open (they read as null) in
// this list of field names; an update from such a record (`UpdateOptions::base`) leaves out
// those fields when they are written empty, so that a value nobody here could read is never
// overwritten with nothing.
inline constexpr std::string_view kUnopenedFields = "_vaultUnopened";

class SealedFields {
  public:
    virtual ~SealedFields() = default;
    // Whether the column (backend form) of the entity's table is sealed now.
    virtual bool sealedField(const EntityInfo& entity, std::string_view column) const = 0;
};

// The sealer's answer about sealed columns, or null when it gives none.
inline const SealedFields* sealedFields(const std::shared_ptr<Sealer>& sealer) {
    return dynamic_cast<const SealedFields*>(sealer.get());
}

}  // namespace corvanta::data
