#include "vault/record_plan.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "data/rest_names.h"

namespace corvanta::web::vault {
namespace {

constexpr const char* kLock = "\xF0\x9F\x94\x92";

std::vector<TablePlan> makePlans() {
    std::vector<TablePlan> plans;

    TablePlan contacts{"contacts", false, {}, {}};
    for (const char* c : {"name", "phone", "email", "address", "notes", "wish"})
        contacts.fields.push_back(
            {c, std::string_view(c) == "name" ? Placeholder::Lock : Placeholder::Null});
    contacts.fields.push_back({"tags", Placeholder::EmptyList, true});
    contacts.fields.push_back({"category", Placeholder::Null, true});
    contacts.indexes.push_back({"email", "email_idx", "contacts.email", true});
    plans.push_back(std::move(contacts));

    TablePlan instruments{"instruments", true, {}, {}};
    for (const char* c : {"stock_no",
                          "type",
                          "maker",
                          "city",
                          "year",
                          "instrument_name",
                          "maker_biography",
                          "description",
                          "description_lang",
                          "description_alt",
                          "description_alt_lang",
                          "measurements",
                          "materials",
                          "bow_specs",
                          "origin",
                          "origin_country",
                          "status",
                          "status_contact",
                          "owner",
                          "owner_email",
                          "shared_with_emails",
                          "price_amount",
                          "price_amount_gross",
                          "price_currency",
                          "sold_at",
                          "sold_price",
                          "sold_price_currency",
                          "recent_sales_price",
                          "recent_sales_currency",
                          "notes",
                          "history",
                          "last_inspection_date",
                          "workshop_date",
                          "workshop_repair_type",
                          "workshop_notes",
                          "certificates",
                          "certificate_files",
                          "attachments",
                          "documents",
                          "images",
                          "image_captions",
                          "image_marks",
                          "ai_matches",
                          "cites_check"}) {
        std::string_view name(c);
        instruments.fields.push_back({c, name == "stock_no"         ? Placeholder::Lock
                                         : name == "image_captions" ? Placeholder::EmptyObject
                                                                    : Placeholder::Null});
    }
    instruments.indexes.push_back({"stock_no", "stock_no_idx", "instruments.stock_no", false});
    plans.push_back(std::move(instruments));
    return plans;
}

Json placeholderValue(Placeholder p) {
    switch (p) {
        case Placeholder::Lock:
            return kLock;
        case Placeholder::EmptyList:
            return Json::array();
        case Placeholder::EmptyObject:
            return Json::object();
        default:
            return nullptr;
    }
}

bool emptyValue(const Json& v) {
    return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
}

}  // namespace

const TablePlan* tablePlan(std::string_view table) {
    static const std::vector<TablePlan> plans = makePlans();
    for (const auto& p : plans)
        if (p.table == table) return &p;
    return nullptr;
}

std::vector<const SealedField*> fieldsInForce(const TablePlan& plan,
                                              const std::set<std::string>& encryptedTables) {
    bool listed = encryptedTables.count(plan.table) > 0;
    std::vector<const SealedField*> out;
    if (plan.gated && !listed) return out;
    for (const auto& f : plan.fields)
        if (listed || !f.waitsForList) out.push_back(&f);
    return out;
}

std::string blindIndexValue(const BlindIndexPlan& index, const Json& value) {
    if (!value.is_string()) return emptyValue(value) ? "" : value.dump();
    std::string s = value.get<std::string>();
    if (!index.lowerCase) return s;
    auto first = s.find_first_not_of(" \t\r\n");
    auto last = s.find_last_not_of(" \t\r\n");
    s = first == std::string::npos ? "" : s.substr(first, last - first + 1);
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool RecordSealer::wraps(const data::EntityInfo& entity) const {
    const TablePlan* plan = tablePlan(entity.table);
    return plan && !fieldsInForce(*plan, tables_).empty();
}

Result<Json> RecordSealer::seal(const data::EntityInfo& entity, const Json& row) {
    const TablePlan* plan = tablePlan(entity.table);
    if (!plan || !row.is_object()) return row;
    std::string id = row.value("id", "");
    if (id.empty()) return Error{"bad-request", "A sealed record names its id", 400};
    std::string tenant = row.value("tenant_id", ring_->current().tenantId());
    Json out = row;
    for (const SealedField* f : fieldsInForce(*plan, tables_)) {
        if (!row.contains(f->column)) continue;
        const Json& value = row[f->column];
        for (const auto& index : plan->indexes) {
            if (index.column != f->column) continue;
            std::string normal = blindIndexValue(index, value);
            if (normal.empty()) {
                out[index.indexColumn] = nullptr;
            } else {
                auto idx = ring_->current().blindIndex(index.label, normal);
                if (!idx) return idx.error();
                out[index.indexColumn] = *idx;
            }
        }
        if (emptyValue(value)) {
            out[f->column + "_enc"] = nullptr;
            out[f->column] = value.is_string() ? value : placeholderValue(f->placeholder);
            continue;
        }
        Context where{tenant, plan->table, id, data::toField(f->column)};
        auto sealed = ring_->encryptField(where, value);
        if (!sealed) return sealed.error();
        out[f->column + "_enc"] = std::move(*sealed);
        out[f->column] = placeholderValue(f->placeholder);
    }
    return out;
}

Result<Json> RecordSealer::open(const data::EntityInfo& entity, const Json& row) {
    const TablePlan* plan = tablePlan(entity.table);
    if (!plan || !row.is_object()) return row;
    std::string id = row.value("id", "");
    std::string tenant = row.value("tenant_id", ring_->current().tenantId());
    Json out = row;
    for (const auto& f : plan->fields) {
        std::string enc = f.column + "_enc";
        if (!out.contains(enc)) continue;
        const Json& sealed = out[enc];
        if (hasPrefixedValue(sealed, kFieldPrefix)) {
            Context where{tenant, plan->table, id, data::toField(f.column)};
            auto value = ring_->decryptField(where, sealed);
            if (value) {
                out[f.column] = std::move(*value);
            } else {
                out[f.column] = nullptr;
                out["_vaultUnreadable"] = true;
            }
        } else if (out.contains(f.column) && out[f.column] == Json(kLock)) {
            out[f.column] = "";  // sealed as empty
        }
        out.erase(enc);
    }
    for (const auto& index : plan->indexes) out.erase(index.indexColumn);
    return out;
}

}  // namespace corvanta::web::vault
