#include "vault/record_plan.h"

#include <nlohmann/json.hpp>

#include "data/rest_names.h"

namespace corvanta::web::vault {
namespace {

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
        default:
            return nullptr;
    }
}

std::vector<const SealedField*> fieldsInForce(const TablePlan& plan,
                                              const std::set<std::string>& encryptedTables) {
    std::vector<const SealedField*> out;
    for (const auto& f : plan.fields)
        if (sealed::inForce(plan, f, encryptedTables)) out.push_back(&f);
    return out;
}

std::string blindIndexValue(const BlindIndexPlan& index, const Json& value) {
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
    if (id.empty()) return Error{"bad-request", "A sealed record names its id", 400};
    std::string tenant = row.value("tenant_id", ring_->current().tenantId());
    Json out = row;
    for (const SealedField* f : fieldsInForce(*plan, tables_)) {
        std::string column(f->column);
        if (!row.contains(column)) continue;
        const Json& value = row[column];
        for (const auto& index : plan->indexes) {
            if (index.column != f->column) continue;
            std::string normal = blindIndexValue(index, value);
            if (normal.empty()) {
                out[std::string(index.indexColumn)] = nullptr;
            } else {
                auto idx = ring_->current().blindIndex(std::string(index.label), normal);
                if (!idx) return idx.error();
                out[std::string(index.indexColumn)] = *idx;
            }
        }
        if (emptyValue(value)) {
            out[f->encColumn()] = nullptr;
            out[column] = value.is_string() ? value : placeholderValue(f->placeholder);
            continue;
        }
        Context where{tenant, std::string(plan->table), id, data::toField(f->column)};
        auto sealed = ring_->encryptField(where, value);
        if (!sealed) return sealed.error();
        out[f->encColumn()] = std::move(*sealed);
        out[column] = placeholderValue(f->placeholder);
    }
    return out;
}

Result<Json> RecordSealer::open(const data::EntityInfo& entity, const Json& row) {
    const TablePlan* plan = sealed::tablePlan(entity.table);
    if (!plan || !row.is_object()) return row;
    std::string id = row.value("id", "");
    std::string tenant = row.value("tenant_id", ring_->current().tenantId());
    Json out = row;
    for (const auto& f : plan->fields) {
        std::string column(f.column), enc = f.encColumn();
        if (!out.contains(enc)) continue;
        const Json& sealed = out[enc];
        if (hasPrefixedValue(sealed, kFieldPrefix)) {
            Context where{tenant, std::string(plan->table), id, data::toField(f.column)};
            auto value = ring_->decryptField(where, sealed);
            if (value) {
                out[column] = std::move(*value);
            } else {
                out[column] = nullptr;
                out["_vaultUnreadable"] = true;
            }
        } else if (out.contains(column) && out[column] == Json(std::string(sealed::kLock))) {
            out[column] = "";  // sealed as empty
        }
        out.erase(enc);
    }
    for (const auto& index : plan->indexes) out.erase(std::string(index.indexColumn));
    return out;
}

}  // namespace corvanta::web::vault
