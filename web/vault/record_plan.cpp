/*
 * Applies the vault's sealed-field plan to entity rows: seal turns the plain values of fields in
 * force into `_enc` ciphertexts, placeholders and blind-index columns, and open reverses this on
 * rows read back. Both look the table up with sealed::tablePlan and pass through tables without a
 * plan and rows that are not objects. Which fields are in force depends on the encrypted-tables
 * set given at construction, read through fieldsInForce. The key ring supplies the default tenant,
 * the blind indexes and the field encryption.
 */
#include "vault/record_plan.h"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "data/rest_names.h"

namespace corvanta::web::vault {
namespace {

// Only null and the empty string count as empty; 0, false or an empty list do not.
bool emptyValue(const Json& v) {
    return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
}

}  // namespace

Json placeholderValue(Placeholder p) {
    switch (p) {
        case Placeholder::Lock:
            return std::string(sealed::kLock);
        case Placeholder::EmptyList:
            return Json::array();
        case Placeholder::EmptyObject:
            return Json::object();
        // Any other placeholder leaves the plain column null.
        default:
            return nullptr;
    }
}

// The pointers point into plan.fields, in its order, and stay valid only while the plan does.
std::vector<const SealedField*> fieldsInForce(const TablePlan& plan,
                                              const std::set<std::string>& encryptedTables) {
    std::vector<const SealedField*> out;
    for (const auto& f : plan.fields)
        if (sealed::inForce(plan, f, encryptedTables)) out.push_back(&f);
    return out;
}

std::string blindIndexValue(const BlindIndexPlan& index, const Json& value) {
    // A non-string is indexed by its JSON text, so 42 gives "42"; null gives "", which seal turns
    // into a null index column.
    if (!value.is_string()) return emptyValue(value) ? "" : value.dump();
    const auto& s = value.get_ref<const std::string&>();
    return index.lowerCase ? sealed::comparableEmail(s) : s;
}

bool RecordSealer::wraps(const data::EntityInfo& entity) const {
    const TablePlan* plan = sealed::tablePlan(entity.table);
    return plan && !fieldsInForce(*plan, tables_).empty();
}

bool RecordSealer::sealedField(const data::EntityInfo& entity, std::string_view column) const {
    const TablePlan* plan = sealed::tablePlan(entity.table);
    const SealedField* field = plan ? plan->field(column) : nullptr;
    return field && sealed::inForce(*plan, *field, tables_);
}

Result<Json> RecordSealer::seal(const data::EntityInfo& entity, const Json& row) {
    const TablePlan* plan = sealed::tablePlan(entity.table);
    if (!plan || !row.is_object()) return row;
    std::string id = row.value("id", "");
    // The row id is part of every field's encryption context, so a row without one cannot be
    // sealed and fails with 400.
    if (id.empty()) return Error{"bad-request", "A sealed record names its id", 400};
    // A row without tenant_id is sealed under the key ring's current tenant.
    std::string tenant = row.value("tenant_id", ring_->current().tenantId());
    Json out = row;
    for (const SealedField* f : fieldsInForce(*plan, tables_)) {
        std::string column(f->column);
        if (!row.contains(column)) continue;
        const Json& value = row[column];
        for (const auto& index : plan->indexes) {
            if (index.column != f->column) continue;
            std::string normal = blindIndexValue(index, value);
            // An empty normalised value clears the index column rather than indexing "".
            if (normal.empty()) {
                out[std::string(index.indexColumn)] = nullptr;
            } else {
                auto idx = ring_->current().blindIndex(std::string(index.label), normal);
                if (!idx) return idx.error();
                out[std::string(index.indexColumn)] = *idx;
            }
        }
        // An empty value is not encrypted: the _enc column becomes null, an empty string stays in
        // the plain column, and null becomes the field's placeholder.
        if (emptyValue(value)) {
            out[f->encColumn()] = nullptr;
            out[column] = value.is_string() ? value : placeholderValue(f->placeholder);
            continue;
        }
        // The context binds the ciphertext to tenant, table, row id and field name, so open must
        // rebuild the same parts to decrypt it.
        Context where{tenant, std::string(plan->table), id, data::toField(f->column)};
        auto sealed = ring_->encryptField(where, value);
        if (!sealed) return sealed.error();
        out[f->encColumn()] = std::move(*sealed);
        out[column] = placeholderValue(f->placeholder);
    }
    return out;
}

namespace {

// What opening a row of one table needs of each sealed field, looked up by its `_enc` column:
// the plain column the value goes to and the field name its context names.
struct Opening {
    std::string column;
    std::string field;
};
using Openings = std::unordered_map<std::string, Opening>;

// Built once, on first call, for every plan in sealed::tablePlans(), keyed by address; `plan` must
// be one of those entries, since at() throws for any other pointer.
const Openings& openingsOf(const TablePlan& plan) {
    static const auto all = [] {
        std::map<const TablePlan*, Openings> out;
        for (const auto& p : sealed::tablePlans()) {
            auto& o = out[&p];
            for (const auto& f : p.fields)
                o.emplace(f.encColumn(), Opening{std::string(f.column), data::toField(f.column)});
        }
        return out;
    }();
    return all.at(&plan);
}

// A key of exactly "_enc" does not count.
bool endsWithEnc(const std::string& key) {
    return key.size() > 4 && key.compare(key.size() - 4, 4, "_enc") == 0;
}

}  // namespace

Result<Json> RecordSealer::open(const data::EntityInfo& entity, Json row) {
    const TablePlan* plan = sealed::tablePlan(entity.table);
    if (!plan || !row.is_object()) return row;
    const Openings& openings = openingsOf(*plan);
    auto& fields = row.get_ref<Json::object_t&>();
    // The context of the row's values, made on its first sealed value; only the field changes.
    std::optional<Context> where;
    Json unopened = Json::array();
    for (auto it = fields.begin(); it != fields.end();) {
        // Only _enc keys known to the plan are handled; every other column, unknown _enc ones
        // included, is kept.
        const auto opening = endsWithEnc(it->first) ? openings.find(it->first) : openings.end();
        if (opening == openings.end()) {
            ++it;
            continue;
        }
        const std::string& column = opening->second.column;
        // A prefixed value is decrypted under a context rebuilt from the row's tenant_id and id; a
        // failure leaves the plain column null and names the field.
        if (hasPrefixedValue(it->second, kFieldPrefix)) {
            if (!where) {
                where = Context{row.value("tenant_id", ring_->current().tenantId()),
                                std::string(plan->table),
                                row.value("id", ""),
                                {}};
            }
            where->column = opening->second.field;
            auto value = ring_->decryptField(*where, it->second);
            if (!value) unopened.push_back(opening->second.field);
            // The plain column is not the one being read: the iterator stays valid.
            fields[column] = value ? std::move(*value) : Json(nullptr);
        } else if (auto plain = fields.find(column);
                   plain != fields.end() && plain->second.is_string() &&
                   plain->second.get_ref<const std::string&>() == sealed::kLock) {
            // Without a sealed value, a plain column holding the lock sign becomes an empty
            // string; any other plain value is kept.
            plain->second = "";  // sealed as empty
        }
        // The _enc column is removed in every case; erase returns the next iterator.
        it = fields.erase(it);
    }
    for (const auto& index : plan->indexes)
        if (auto i = fields.find(index.indexColumn); i != fields.end()) fields.erase(i);
    // The flag and the list under data::kUnopenedFields are added only when some field did not
    // open.
    if (!unopened.empty()) {
        fields["_vaultUnreadable"] = true;
        fields[std::string(data::kUnopenedFields)] = std::move(unopened);
    }
    return row;
}

}  // namespace corvanta::web::vault
