// Consignment procedures: every write of consignment_agreements and consignment_items.
//
//   consignment_create(p_agreement)                     → the agreement, its number taken
//   consignment_sign(p_id, p_party, p_signer_name, p_signature_path, p_contract_language)
//   consignment_extend(p_id, p_end_date)   consignment_close(p_id, p_outcome)
//   consignment_update(p_id, p_patch)      consignment_delete(p_id)   (admins)
//   consignment_owner_account(p_id)                     → the owner's portal account
//
// The caller is an admin, or staff whose `contracts_create` permission is not switched off,
// of the agreement's workspace (`p_tenant_id` chooses among several). A fault in what was sent
// is 400 22023 with the field in `details` and the catalogue key of its text in `hint`;
// nothing is written then. Signing times and how a signature was given are the server's.
// Each call runs in its procedure's transaction on the request's worker thread.
#include <nlohmann/json.hpp>
#include <set>

#include "consignments/consignment_terms.h"
#include "corvanta/backend/procedures.h"
#include "corvanta/time.h"
#include "corvanta/uuid.h"
#include "doc_numbers.h"
#include "documents/contract_texts.h"
#include "documents/document_settings.h"
#include "sql.h"

namespace corvanta::backend {
namespace {

namespace cons = corvanta::web::consignments;

// Implements the consignment procedures, which write agreements and their items in the workspace's
// tables through small SQL helpers. Each helper builds a parameterised statement with its own
// SqlBuilder, so the placeholders in a statement number from that builder alone. Every procedure
// except create starts with agreementFor, which finds the live agreement, hides other workspaces'
// rows behind the same 404 and checks the contract permission. Each procedure then writes through
// updateRows or insertRow and reads the agreement back with its items, so the caller always
// receives the stored state. registerConsignmentProcedures exposes the procedures as staff-level
// writes.
constexpr const char* kAgreements = "consignment_agreements";
constexpr const char* kItems = "consignment_items";

// A 400 whose `details` names the field and whose `hint` carries the catalogue key; the message
// joins the two so it still reads without the catalogue.
Error fieldError(const std::string& field, const std::string& key) {
    return Error{"22023", field + ": " + key, 400, field, key};
}
Error refused(const std::string& message) {
    return Error{"42501", message, 403};
}
Error notFound() {
    return Error{"PGRST116", "consignment: no such agreement", 404};
}

// Lowers ASCII letters one byte at a time; the cast to unsigned char keeps bytes above 127 out of
// tolower's undefined range, and multibyte characters pass through unchanged.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// An absent key, a null or a non-string value all read as the empty string, so callers test
// `.empty()` instead of checking the type.
std::string text(const Json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string now() {
    return formatIso8601(nowUtc());
}

// Dereferences the registry's lookup, so `name` must be a table the registry knows.
const Table& tableOf(const ProcedureContext& ctx, const std::string& name) {
    return *ctx.registry.find(name);
}

std::string selectList(const Table& t, Dialect d) {
    return selectColumns(t, d);
}

// Rows of `table` matching `where` (SQL with $n placeholders of `b`).
Result<Json> select(ProcedureContext& ctx, const std::string& table, SqlBuilder& b,
                    const std::string& where) {
    const Table& t = tableOf(ctx, table);
    return ctx.rows(
        table,
        "SELECT " + selectList(t, ctx.dialect) + " FROM " + quoteIdent(table) + " WHERE " + where,
        b.params);
}

// Renders `column = $n` and adds the converted value to `b`; a value that fails conversion is
// bound as SQL NULL, and `column = NULL` matches no row.
std::string eq(SqlBuilder& b, const Table& t, const std::string& column, const Json& value) {
    const Column* c = t.column(column);
    auto v = jsonToSql(t, *c, value);
    return quoteIdent(column) + " = " + b.param(c->type, v ? *v : SqlValue::null());
}

// Each key of `row` must be a column of `table`; an unknown key returns a 500 before any SQL runs.
// An `id` that was passed is kept, and created_at and updated_at get the same stamp. The result is
// the first row from RETURNING, or an empty object if none came back.
Result<Json> insertRow(ProcedureContext& ctx, const std::string& table, Json row) {
    const Table& t = tableOf(ctx, table);
    std::string stamp = now();
    if (!row.contains("id")) row["id"] = newUuid();
    row["created_at"] = stamp;
    row["updated_at"] = stamp;
    SqlBuilder b(ctx.dialect);
    std::string cols, vals;
    for (auto& [key, value] : row.items()) {
        const Column* c = t.column(key);
        if (!c) return Error{"XX000", "consignment: no column " + key, 500};
        auto v = jsonToSql(t, *c, value);
        if (!v) return v.error();
        if (!cols.empty()) cols += ", ", vals += ", ";
        cols += quoteIdent(key);
        vals += b.param(c->type, *v);
    }
    auto r = ctx.rows(table,
                      "INSERT INTO " + quoteIdent(table) + " (" + cols + ") VALUES (" + vals +
                          ") RETURNING " + selectList(t, ctx.dialect),
                      b.params);
    if (!r) return r.error();
    return r->empty() ? Json::object() : (*r)[0];
}

// Writes `set` into the rows of `table` matching the tenant and `whereColumn = whereValue`.
Status updateRows(ProcedureContext& ctx, const std::string& table, const std::string& tenant,
                  const std::string& whereColumn, const std::string& whereValue, Json set) {
    const Table& t = tableOf(ctx, table);
    // Every update stamps updated_at, including the soft delete and the item changes.
    set["updated_at"] = now();
    SqlBuilder b(ctx.dialect);
    std::string assign;
    for (auto& [key, value] : set.items()) {
        if (!assign.empty()) assign += ", ";
        assign += eq(b, t, key, value);
    }
    // The tenant condition is always added, so a row id from another workspace changes nothing. No
    // rows matching is not an error, because only a failed query returns one.
    std::string where = eq(b, t, "tenant_id", tenant) + " AND " + eq(b, t, whereColumn, whereValue);
    // Goes through ctx.db.query rather than ctx.rows because no row is read back; callers reread
    // what they need.
    auto r = ctx.db.query("UPDATE " + quoteIdent(table) + " SET " + assign + " WHERE " + where,
                          b.params);
    if (!r) return r.error();
    return {};
}

// The workspace and whether the caller may make and change its contracts.
Status mayContract(ProcedureContext& ctx, const std::string& tenant) {
    // Admins pass without a lookup. Staff are refused only if their user row in this workspace has
    // `contracts_create` set to exactly false, so a missing key, a non-object `permissions` or no
    // user row at all lets them through.
    if (ctx.caller.hasTenant(Who::Admin, tenant)) return {};
    if (!ctx.caller.hasTenant(Who::Staff, tenant))
        return refused("consignment: not a member of the workspace");
    SqlBuilder b(ctx.dialect);
    const Table& users = tableOf(ctx, "zelto_users");
    auto rows = select(ctx, "zelto_users", b,
                       eq(b, users, "tenant_id", tenant) + " AND " +
                           eq(b, users, "auth_user_id", ctx.caller.userId));
    if (!rows) return rows.error();
    for (const auto& u : *rows) {
        const Json& p = u["permissions"];
        if (p.is_object() && p.contains("contracts_create") && p["contracts_create"] == false)
            return refused("consignment: the contract permission is switched off");
    }
    return {};
}

// The live agreement `p_id` of the caller's workspaces, once the caller may change it.
Result<Json> agreementFor(ProcedureContext& ctx, const Json& args) {
    // The id must be a string in UUID form. It is lowercased before the lookup so mixed-case input
    // finds the stored row.
    const Json& id = args["p_id"];
    if (!id.is_string() || !isUuid(id.get<std::string>()))
        return fieldError("id", "consign_err_missing");
    SqlBuilder b(ctx.dialect);
    const Table& t = tableOf(ctx, kAgreements);
    auto rows =
        select(ctx, kAgreements, b,
               eq(b, t, "id", lower(id.get<std::string>())) + " AND \"deleted_at\" IS NULL");
    if (!rows) return rows.error();
    if (rows->empty()) return notFound();
    Json row = (*rows)[0];
    std::string tenant = text(row, "tenant_id");
    // An agreement outside the caller's workspaces gets the same 404 as a missing one, so a caller
    // cannot tell the two apart.
    if (!ctx.caller.hasTenant(Who::Staff, tenant)) return notFound();
    if (auto ok = mayContract(ctx, tenant); !ok) return ok.error();
    return row;
}

// Items come back ordered by `position`, the order in which create inserted them.
Result<Json> itemsOf(ProcedureContext& ctx, const std::string& tenant, const std::string& id) {
    SqlBuilder b(ctx.dialect);
    const Table& t = tableOf(ctx, kItems);
    return select(ctx, kItems, b,
                  eq(b, t, "tenant_id", tenant) + " AND " + eq(b, t, "agreement_id", id) +
                      " ORDER BY \"position\"");
}

// Attaches the items under `items`; every procedure that returns an agreement returns it this way.
Result<Json> withItems(ProcedureContext& ctx, Json agreement) {
    auto items = itemsOf(ctx, text(agreement, "tenant_id"), text(agreement, "id"));
    if (!items) return items.error();
    agreement["items"] = std::move(*items);
    return agreement;
}

// Only status kActive passes; anything else returns a 409 whose hint carries
// consign_err_not_active.
Status activeOnly(const Json& agreement) {
    if (text(agreement, "status") != cons::kActive)
        return Error{"22023", "consignment: the agreement has ended", 409, "status",
                     "consign_err_not_active"};
    return {};
}

// Matches on the error message text, so it depends on the key's name appearing in the database
// error.
bool isActiveKey(const Error& e) {
    return e.message.find("consignment_items_active_key") != std::string::npos;
}

// The item's description as the contract prints it when the form sent none.
std::string describe(const Json& instrument) {
    // Joins type and maker with a dash, or uses whichever is set, then appends the instrument name
    // in quotes. For example, type "Cello" with no maker and name "Star" gives `Cello "Star"`, and
    // a name alone gives `"Star"`.
    std::string type = text(instrument, "type"), maker = text(instrument, "maker");
    std::string out = type.empty() ? maker : maker.empty() ? type : type + " — " + maker;
    std::string name = text(instrument, "instrument_name");
    if (!name.empty()) out += (out.empty() ? "\"" : " \"") + name + "\"";
    return out;
}

Result<Json> create(ProcedureContext& ctx, const Json& args) {
    // Which workspace is used comes from `p_tenant_id` among the caller's staff workspaces; the
    // permission check then runs for that workspace.
    auto tenant = callerTenant(ctx.caller, args, Who::Staff, "consignments");
    if (!tenant) return tenant.error();
    if (auto ok = mayContract(ctx, *tenant); !ok) return ok.error();

    // The workspace's terms in force fill what the form left out.
    SqlBuilder tb(ctx.dialect);
    auto tenants = select(ctx, "tenants", tb, eq(tb, tableOf(ctx, "tenants"), "id", *tenant));
    if (!tenants) return tenants.error();
    // A missing tenant row passes a null JSON, which readContractDefaults receives as having no
    // stored defaults.
    auto defaults = web::documents::readContractDefaults(
        tenants->empty() ? Json() : (*tenants)[0]["contract_defaults"]);
    // If the default commission does not convert to basis points, kDefaultCommissionBp is used
    // instead.
    auto bp = cons::percentToBasisPoints(Json(defaults.commission()));
    std::string today = localDay(nowUtc());
    // The form's values win and the defaults fill the gaps. `today` is the local day, handed to
    // the reader with the defaults.
    auto in = cons::readAgreementInput(args["p_agreement"], bp.value_or(cons::kDefaultCommissionBp),
                                       defaults.minTerm(), defaults.notice(), today);
    // Only the first field error is reported, even when the reader collected several.
    if (!in.errors.empty()) return fieldError(in.errors.front().field, in.errors.front().key);

    // The owner: a live contact of the workspace.
    SqlBuilder cb(ctx.dialect);
    const Table& contacts = tableOf(ctx, "contacts");
    // A malformed id is reported like an unknown owner, without a query.
    if (!isUuid(in.contactId)) return fieldError("contactId", "consign_err_owner_unknown");
    auto owner =
        select(ctx, "contacts", cb,
               eq(cb, contacts, "tenant_id", *tenant) + " AND " +
                   eq(cb, contacts, "id", lower(in.contactId)) + " AND \"deleted_at\" IS NULL");
    if (!owner) return owner.error();
    if (owner->empty()) return fieldError("contactId", "consign_err_owner_unknown");
    const Json& contact = (*owner)[0];

    // The instruments: live, not sold or returned, under no other active agreement.
    const Table& instruments = tableOf(ctx, "instruments");
    const Table& items = tableOf(ctx, kItems);
    std::vector<Json> found;
    for (std::size_t i = 0; i < in.items.size(); ++i) {
        // The field path points at the offending entry, for example `items.2.instrumentId` for the
        // third item.
        std::string field = "items." + std::to_string(i) + ".instrumentId";
        const auto& item = in.items[i];
        if (!isUuid(item.instrumentId)) return fieldError(field, "consign_err_instrument_unknown");
        SqlBuilder b(ctx.dialect);
        auto rows =
            select(ctx, "instruments", b,
                   eq(b, instruments, "tenant_id", *tenant) + " AND " +
                       eq(b, instruments, "id", item.instrumentId) + " AND \"deleted_at\" IS NULL");
        if (!rows) return rows.error();
        if (rows->empty()) return fieldError(field, "consign_err_instrument_unknown");
        std::string status = text((*rows)[0], "status");
        // Instruments marked "Sold" or "Returned to Owner" are refused; any other status,
        // including being on display, is accepted.
        if (status == "Sold" || status == "Returned to Owner")
            return fieldError(field, "consign_err_instrument_unavailable");
        SqlBuilder ib(ctx.dialect);
        // Looks for an active item on the same instrument in any agreement of this workspace.
        auto taken = select(ctx, kItems, ib,
                            eq(ib, items, "tenant_id", *tenant) + " AND " +
                                eq(ib, items, "instrument_id", item.instrumentId) + " AND " +
                                eq(ib, items, "active", true));
        if (!taken) return taken.error();
        if (!taken->empty()) return fieldError(field, "consign_err_instrument_taken");
        // `found` stays index-aligned with `in.items`, and the loops below rely on `found[i]`
        // belonging to item i.
        found.push_back((*rows)[0]);
    }

    // The document number is drawn only after every check has passed, so a rejected form does not
    // reach the numbering.
    auto number = takeDocNo(ctx, *tenant, "consignment", "C");
    if (!number) return number.error();

    std::string id = newUuid();
    Json ids = Json::array();
    std::string summary;
    for (std::size_t i = 0; i < in.items.size(); ++i) {
        ids.push_back(in.items[i].instrumentId);
        // A description typed on the form wins. Otherwise describe() builds one, and the summary
        // adds the stock number, for example `Cello "Star" (S-12), ...`.
        std::string d =
            in.items[i].description.empty() ? describe(found[i]) : in.items[i].description;
        if (!summary.empty()) summary += ", ";
        summary += d + " (" + text(found[i], "stock_no") + ")";
    }
    std::string address = text(contact, "address");
    Json row = {
        {"id", id},
        {"tenant_id", *tenant},
        {"agreement_no", *number},
        {"contact_id", text(contact, "id")},
        {"owner_name", text(contact, "name")},
        {"owner_email", text(contact, "email")},
        {"owner_phone", text(contact, "phone")},
        {"owner_address", address},
        {"instrument_ids", ids},
        {"instrument_summary", summary},
        {"signing_city", in.signingCity},
        {"commission_bp", in.commissionBp},
        {"commission_percent", std::stod(cons::basisPointsText(in.commissionBp))},
        {"min_term_months", in.minTermMonths},
        {"notice_months", in.noticeMonths},
        {"certificate_by", in.certificateBy},
        {"notes", in.notes},
        {"status", cons::kActive},
        {"start_date", in.startDate},
        {"end_date", in.endDate},
        {"contract_language", in.contractLanguage.empty() ? Json() : Json(in.contractLanguage)},
        {"created_by", ctx.caller.userId.empty() ? Json() : Json(ctx.caller.userId)}};
    // Contract texts are copied only when they are sent as an object; any other value is ignored.
    if (args["p_agreement"].contains("contractTexts") &&
        args["p_agreement"]["contractTexts"].is_object())
        row["contract_texts"] = args["p_agreement"]["contractTexts"];
    auto made = insertRow(ctx, kAgreements, row);
    if (!made) return made.error();
    for (std::size_t i = 0; i < in.items.size(); ++i) {
        const auto& item = in.items[i];
        // An item without its own rate inherits the agreement's rate, and its net is computed from
        // that rate. net_cents is null whenever no price was given.
        int itemBp = item.commissionBp.value_or(in.commissionBp);
        Json r = {{"tenant_id", *tenant},
                  {"agreement_id", id},
                  {"instrument_id", item.instrumentId},
                  {"position", static_cast<int>(i)},
                  {"stock_no", text(found[i], "stock_no")},
                  {"description", item.description.empty() ? describe(found[i]) : item.description},
                  {"case_included", item.caseIncluded},
                  {"case_description", item.caseDescription},
                  {"price_cents", item.priceCents ? Json(*item.priceCents) : Json()},
                  {"currency", item.currency},
                  {"commission_bp", itemBp},
                  {"net_cents",
                   item.priceCents ? Json(cons::netCents(*item.priceCents, itemBp)) : Json()},
                  {"return_date", item.returnDate},
                  {"status", cons::kActive},
                  {"active", true}};
        auto written = insertRow(ctx, kItems, r);
        // Every item passed the taken check before any was inserted, so the same instrument listed
        // twice passes it both times. An insert error naming the active key is therefore reported
        // against that item as taken, like the earlier check.
        if (!written) {
            if (isActiveKey(written.error()))
                return fieldError("items." + std::to_string(i) + ".instrumentId",
                                  "consign_err_instrument_taken");
            return written.error();
        }
    }
    return withItems(ctx, *made);
}

// An in-person signature on the dealer's device: the image was stored by the client under
// the workspace's folder of the `documents` bucket; the time and the way are the server's.
Result<Json> sign(ProcedureContext& ctx, const Json& args) {
    auto a = agreementFor(ctx, args);
    if (!a) return a.error();
    if (auto ok = activeOnly(*a); !ok) return ok.error();
    std::string tenant = text(*a, "tenant_id");
    std::string party = args["p_party"].is_string() ? args["p_party"].get<std::string>() : "owner";
    // `p_party` defaults to the owner when absent; any value other than owner or dealer is
    // refused.
    if (party != "owner" && party != "dealer") return fieldError("party", "consign_err_missing");
    std::string path =
        args["p_signature_path"].is_string() ? args["p_signature_path"].get<std::string>() : "";
    // The path must begin with the workspace id and a slash and must not contain "..". With
    // workspace `t1`, `t1/sig.png` passes, while `t10/x` and `t1/../x` are refused. The limit of
    // 300 counts bytes.
    if (path.rfind(tenant + "/", 0) != 0 || path.find("..") != std::string::npos ||
        path.size() > 300)
        return fieldError("signature", "consign_err_signature");
    std::string name =
        args["p_signer_name"].is_string() ? args["p_signer_name"].get<std::string>() : "";
    if (name.size() > 200) return fieldError("signerName", "consign_err_too_long");
    Json set;
    // Only the owner's signature records signed_via, and a blank owner name falls back to the name
    // stored on the agreement. The dealer's name is stored as sent, even when empty. Signing again
    // overwrites the earlier signature fields.
    if (party == "owner") {
        if (name.empty()) name = text(*a, "owner_name");
        set = {{"signed_at", now()},
               {"signed_via", "device"},
               {"signer_name", name},
               {"signature_path", path}};
    } else {
        set = {{"dealer_signed_at", now()},
               {"dealer_signer_name", name},
               {"dealer_signature_path", path}};
    }
    // An unrecognised language is dropped silently rather than refused.
    if (args["p_contract_language"].is_string()) {
        std::string lang = args["p_contract_language"].get<std::string>();
        if (web::documents::isContractLanguage(lang)) set["contract_language"] = lang;
    }
    if (auto ok = updateRows(ctx, kAgreements, tenant, "id", text(*a, "id"), set); !ok)
        return ok.error();
    // The row is read again after the write so the reply carries the stored timestamps; this also
    // repeats the permission check.
    auto again = agreementFor(ctx, args);
    if (!again) return again.error();
    return withItems(ctx, *again);
}

Result<Json> extend(ProcedureContext& ctx, const Json& args) {
    auto a = agreementFor(ctx, args);
    if (!a) return a.error();
    if (auto ok = activeOnly(*a); !ok) return ok.error();
    std::string end = args["p_end_date"].is_string() ? args["p_end_date"].get<std::string>() : "";
    // Validation is limited to a day string via isDay; the comparison with the current end is then
    // done on the text.
    if (!isDay(end)) return fieldError("endDate", "consign_err_day");
    std::string current = text(*a, "end_date");
    // An agreement with no end date is measured from its start date, and the new end must be
    // strictly later than the one it replaces.
    if (current.empty()) current = text(*a, "start_date");
    if (end <= current) return fieldError("endDate", "consign_err_extend_later");
    std::string tenant = text(*a, "tenant_id"), id = text(*a, "id");
    if (auto ok = updateRows(ctx, kAgreements, tenant, "id", id,
                             {{"end_date", end}, {"extended_at", now()}});
        !ok)
        return ok.error();
    // Items due back with the old end follow the new one; an item given its own later date
    // keeps it.
    auto items = itemsOf(ctx, tenant, id);
    if (!items) return items.error();
    // Only active items are moved. An empty return date compares below any day and so takes the
    // new end. A date equal to or later than the new end is kept.
    for (const auto& item : *items)
        if (item["active"] == true && text(item, "return_date") < end)
            if (auto ok =
                    updateRows(ctx, kItems, tenant, "id", text(item, "id"), {{"return_date", end}});
                !ok)
                return ok.error();
    auto again = agreementFor(ctx, args);
    if (!again) return again.error();
    return withItems(ctx, *again);
}

// Ends the agreement: `ended` (the term is over; the instruments leave the consignment) or
// `returned` (the instruments went back to their owner; also after `ended`).
Result<Json> close(ProcedureContext& ctx, const Json& args) {
    auto a = agreementFor(ctx, args);
    if (!a) return a.error();
    // Any outcome other than exactly "ended" or "returned" is refused before any write.
    std::string outcome = args["p_outcome"].is_string() ? args["p_outcome"].get<std::string>() : "";
    if (outcome != "ended" && outcome != "returned")
        return fieldError("outcome", "consign_err_missing");
    bool returned = outcome == "returned";
    // An ended agreement's instruments may still go back to their owner afterwards.
    if (!(returned && text(*a, "status") == cons::kEnded))
        if (auto ok = activeOnly(*a); !ok) return ok.error();
    std::string tenant = text(*a, "tenant_id"), id = text(*a, "id");
    std::string status = returned ? cons::kReturned : cons::kEnded;
    // The timestamp column depends on the outcome, so an agreement ended and later returned keeps
    // both ended_at and returned_at.
    Json set = {{"status", status}, {returned ? "returned_at" : "ended_at", now()}};
    if (auto ok = updateRows(ctx, kAgreements, tenant, "id", id, set); !ok) return ok.error();
    // Every item of the agreement is deactivated and takes the agreement's new status, which frees
    // its instruments for new agreements.
    if (auto ok = updateRows(ctx, kItems, tenant, "agreement_id", id,
                             {{"active", false}, {"status", status}});
        !ok)
        return ok.error();
    SqlBuilder b(ctx.dialect);
    // The row is read by id alone, without the deleted_at filter or the permission recheck that
    // agreementFor applies.
    auto rows = select(ctx, kAgreements, b, eq(b, tableOf(ctx, kAgreements), "id", id));
    if (!rows) return rows.error();
    return withItems(ctx, (*rows)[0]);
}

// What the pages may change besides the life cycle: texts of the contract and its files.
Result<Json> update(ProcedureContext& ctx, const Json& args) {
    auto a = agreementFor(ctx, args);
    if (!a) return a.error();
    // The agreement's status is not checked, so ended and returned agreements can still be
    // patched.
    const Json& patch = args["p_patch"];
    if (!patch.is_object()) return fieldError("patch", "consign_err_missing");
    // Only these keys and the two below may be patched. Status, dates, owner and commission have
    // their own procedures or none.
    static const std::set<std::string> kTexts = {"notes", "signing_city", "certificate_by"};
    static const std::set<std::string> kFiles = {"contract_pdf_url", "signed_pdf_path",
                                                 "id_photo_url"};
    std::string tenant = text(*a, "tenant_id");
    Json set = Json::object();
    for (auto& [key, value] : patch.items()) {
        if (key == "contract_language" || key == "layout") {
            // A language the contract is written in, a layout it is drawn in.
            std::string v = value.is_string() ? value.get<std::string>() : "";
            // Both keys accept only a string from their known set; null or any other type reads as
            // the empty string and is refused.
            if (key == "contract_language" ? !web::documents::isContractLanguage(v)
                                           : !cons::isContractLayout(v))
                return fieldError(key, "consign_err_missing");
            set[key] = value;
        } else if (kTexts.count(key)) {
            // 2000 is a byte limit on the UTF-8 text, not a character count.
            if (!value.is_string() || value.get<std::string>().size() > 2000)
                return fieldError(key, "consign_err_too_long");
            set[key] = value;
        } else if (kFiles.count(key)) {
            // Files of the agreement live in the workspace's folder of `documents`.
            if (!value.is_string() || value.get<std::string>().rfind(tenant + "/", 0) != 0 ||
                value.get<std::string>().find("..") != std::string::npos)
                return fieldError(key, "consign_err_signature");
            set[key] = value;
            // Setting the contract PDF or the ID photo also stamps when it was produced; a signed
            // PDF path gets no stamp.
            if (key == "contract_pdf_url") set["contract_pdf_generated_at"] = now();
            if (key == "id_photo_url") set["id_photo_captured_at"] = now();
        } else {
            // Any unknown key fails the whole patch with 403, and because the loop returns before
            // updateRows, nothing is written.
            return refused("consignment: " + key + " is not changed this way");
        }
    }
    // An empty patch writes nothing, not even updated_at, but the agreement is still returned.
    if (!set.empty())
        if (auto ok = updateRows(ctx, kAgreements, tenant, "id", text(*a, "id"), set); !ok)
            return ok.error();
    auto again = agreementFor(ctx, args);
    if (!again) return again.error();
    return withItems(ctx, *again);
}

Result<Json> remove(ProcedureContext& ctx, const Json& args) {
    auto a = agreementFor(ctx, args);
    if (!a) return a.error();
    std::string tenant = text(*a, "tenant_id"), id = text(*a, "id");
    // The admin check comes after agreementFor, so staff without the contract permission are
    // refused by that check first.
    if (!ctx.caller.hasTenant(Who::Admin, tenant))
        return refused("consignment: only admins delete agreements");
    // Soft delete: the row stays and deleted_at hides it from every later lookup. Its items only
    // lose `active`, and their status is left as it was.
    if (auto ok = updateRows(ctx, kAgreements, tenant, "id", id, {{"deleted_at", now()}}); !ok)
        return ok.error();
    if (auto ok = updateRows(ctx, kItems, tenant, "agreement_id", id, {{"active", false}}); !ok)
        return ok.error();
    // Returns the agreement's id as a bare JSON string, not the row.
    return Json(id);
}

// The owner's portal account: the workspace's account with the owner's e-mail gains the
// agreement's instruments; without one, an account with role Owner is made. The role and the
// workspace are always these, whatever else was sent.
Result<Json> ownerAccount(ProcedureContext& ctx, const Json& args) {
    auto a = agreementFor(ctx, args);
    if (!a) return a.error();
    std::string tenant = text(*a, "tenant_id");
    std::string email = lower(text(*a, "owner_email"));
    // The address is lowercased and trimmed on both ends, and a value with no "@" is refused
    // before any lookup.
    while (!email.empty() && std::isspace(static_cast<unsigned char>(email.back())))
        email.pop_back();
    while (!email.empty() && std::isspace(static_cast<unsigned char>(email.front())))
        email.erase(0, 1);
    if (email.empty() || email.find('@') == std::string::npos)
        return fieldError("ownerEmail", "consign_err_no_email");
    const Table& users = tableOf(ctx, "zelto_users");
    SqlBuilder b(ctx.dialect);
    // Matches on lower("email"), so an account stored with capitals is still found by the lowered
    // address.
    auto rows = select(ctx, "zelto_users", b,
                       eq(b, users, "tenant_id", tenant) + " AND lower(\"email\") = " +
                           b.param(ColumnType::Text, SqlValue::text(email)));
    if (!rows) return rows.error();
    Json ids = (*a)["instrument_ids"].is_array() ? (*a)["instrument_ids"] : Json::array();
    if (rows->empty()) {
        // A new account takes its e-mail, name and contact from the agreement and the role Owner.
        // It starts owning exactly this agreement's instrument_ids, and the inserted row is
        // returned.
        return insertRow(ctx, "zelto_users",
                         {{"tenant_id", tenant},
                          {"email", email},
                          {"full_name", text(*a, "owner_name")},
                          {"role", "Owner"},
                          {"linked_contact_id",
                           text(*a, "contact_id").empty() ? Json() : Json(text(*a, "contact_id"))},
                          {"owned_instrument_ids", ids}});
    }
    Json account = (*rows)[0];
    Json owned = account["owned_instrument_ids"].is_array() ? account["owned_instrument_ids"]
                                                            : Json::array();
    // Merges without duplicates and keeps the order: existing ids first, then new ones in the
    // agreement's order. For example, owned [a, b] and agreement [b, c] give [a, b, c].
    // insert().second is true only for an id not yet seen.
    std::set<std::string> have;
    for (const auto& v : owned)
        if (v.is_string()) have.insert(v.get<std::string>());
    for (const auto& v : ids)
        if (v.is_string() && have.insert(v.get<std::string>()).second) owned.push_back(v);
    if (auto ok = updateRows(ctx, "zelto_users", tenant, "id", text(account, "id"),
                             {{"owned_instrument_ids", owned}});
        !ok)
        return ok.error();
    // The reply is the row as read, with only the merged list replaced.
    account["owned_instrument_ids"] = owned;
    return account;
}

}  // namespace

void registerConsignmentProcedures(ProcedureRegistry& r) {
    // Every procedure is registered at the staff level as a write with no per-address rate limit.
    // Finer checks, such as admin-only delete, are made inside the procedures.
    auto add = [&](std::string name, std::vector<std::string> params,
                   std::vector<std::string> required,
                   std::function<Result<Json>(ProcedureContext&, const Json&)> run) {
        r.add({.name = std::move(name),
               .params = std::move(params),
               .required = std::move(required),
               .who = Who::Staff,
               .readOnly = false,
               .rateLimitPerAddress = std::nullopt,
               .run = std::move(run)});
    };
    // `p_tenant_id` is optional; callerTenant decides what its absence means.
    add("consignment_create", {"p_tenant_id", "p_agreement"}, {"p_agreement"}, create);
    // `p_party` is optional and means the owner when omitted; the signer name and the language are
    // optional as well.
    add("consignment_sign",
        {"p_id", "p_party", "p_signer_name", "p_signature_path", "p_contract_language"},
        {"p_id", "p_signature_path"}, sign);
    add("consignment_extend", {"p_id", "p_end_date"}, {"p_id", "p_end_date"}, extend);
    add("consignment_close", {"p_id", "p_outcome"}, {"p_id", "p_outcome"}, close);
    add("consignment_update", {"p_id", "p_patch"}, {"p_id", "p_patch"}, update);
    add("consignment_delete", {"p_id"}, {"p_id"}, remove);
    add("consignment_owner_account", {"p_id"}, {"p_id"}, ownerAccount);
}

}  // namespace corvanta::backend
