/*
 * Builds the data for a consignment contract document from stored JSON records, and flattens a
 * finished contract model back into JSON. contractLanguage picks the document language.
 * contractInput copies tenant, agreement and item fields into a reports::ConsignmentInput, working
 * out commission terms per currency and adding the clause wording frozen for that language.
 * contractView turns a reports::ConsignmentModel into nested JSON objects and arrays, inlining
 * signature images as PNG data URLs.
 */
#include "consignments/contract_document.h"

#include <nlohmann/json.hpp>

#include "inventory/instrument.h"

#include "consignments/consignment_terms.h"
#include "corvanta/base64.h"
#include "documents/contract_texts.h"

namespace corvanta::web::consignments {
namespace {

// Gives a value only when row is an object and key holds an integer; a missing key, a float, a
// string or a non-object row gives nullopt, so callers can fall back with value_or.
std::optional<std::int64_t> integer(const Json& row, const char* key) {
    if (!row.is_object()) return std::nullopt;
    auto it = row.find(key);
    if (it == row.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

}  // namespace

// Tries in order the agreement's own contractLanguage, then the interface language, then "en", and
// each candidate must pass isContractLanguage; for example a stored unsupported code with
// interface "de" yields "de" if that is a contract language.
std::string contractLanguage(const Json& agreement, std::string_view interfaceLanguage) {
    std::string own = inventory::textField(agreement, "contractLanguage");
    if (documents::isContractLanguage(own)) return own;
    if (documents::isContractLanguage(interfaceLanguage)) return std::string(interfaceLanguage);
    return "en";
}

reports::ConsignmentInput contractInput(const Json& agreement, const std::vector<Json>& items,
                                        const Json& tenant, const SignatureImages& signatures,
                                        const std::string& language) {
    reports::ConsignmentInput in;
    in.language = language;
    in.company.name = inventory::textField(tenant, "name");
    in.company.street = inventory::textField(tenant, "companyStreet");
    in.company.postcode = inventory::textField(tenant, "companyPostcode");
    in.company.city = inventory::textField(tenant, "companyCity");
    in.company.country = inventory::textField(tenant, "companyCountry");
    in.company.phone = inventory::textField(tenant, "companyPhone");
    in.company.email = inventory::textField(tenant, "ownerEmail");
    in.owner = {inventory::textField(agreement, "ownerName"),
                inventory::textField(agreement, "ownerAddress"),
                inventory::textField(agreement, "ownerPhone"),
                inventory::textField(agreement, "ownerEmail")};
    in.number = inventory::textField(agreement, "agreementNo");
    in.place = inventory::textField(agreement, "signingCity");
    in.notes = inventory::textField(agreement, "notes");
    in.issuedAt = inventory::textField(agreement, "startDate");
    std::string layout = inventory::textField(agreement, "layout");
    // Any layout other than "modern" or "compact", including an empty one, selects Classic.
    in.layout = layout == "modern"    ? reports::ConsignmentLayout::Modern
                : layout == "compact" ? reports::ConsignmentLayout::Compact
                                      : reports::ConsignmentLayout::Classic;

    std::vector<PricedItem> priced;
    for (const auto& i : items) {
        reports::ConsignmentItem item;
        item.stockNo = inventory::textField(i, "stockNo");
        item.description = inventory::textField(i, "description");
        item.priceCents = integer(i, "priceCents");
        item.currency = inventory::textField(i, "currency");
        // The is_object check comes first because value() needs an object; a missing key counts as
        // no case.
        item.caseIncluded = i.is_object() && i.value("caseIncluded", false) == true;
        item.caseDescription = inventory::textField(i, "caseDescription");
        in.items.push_back(std::move(item));
        // The commission falls back to kDefaultCommissionBp when commissionBp is absent or not an
        // integer, and the price may stay empty; these triples feed proceedsByCurrency.
        priced.push_back(
            {integer(i, "priceCents"), inventory::textField(i, "currency"),
             static_cast<int>(integer(i, "commissionBp").value_or(kDefaultCommissionBp))});
    }
    auto proceeds = proceedsByCurrency(priced);
    // Takes the first proceeds group's currency; with no groups it takes the first item's
    // currency, or EUR when there are no items, and the next line also turns an empty result into
    // EUR.
    in.currency = proceeds.empty()
                      ? (items.empty() ? "EUR" : inventory::textField(items.front(), "currency"))
                      : proceeds.front().currency;
    if (in.currency.empty()) in.currency = "EUR";
    // Target and net amounts are set only when every proceed falls in a single currency; with
    // mixed currencies or none they keep their defaults. Each passes through roundToUnits and is
    // then multiplied by 100.
    if (proceeds.size() == 1) {
        in.terms.targetCents = roundToUnits(proceeds.front().targetCents) * 100;
        in.terms.netCents = roundToUnits(proceeds.front().netCents) * 100;
    }
    // Set only when the agreement holds an integer commissionBp; the percentage is parsed back
    // from basisPointsText, otherwise the default stays.
    if (auto bp = integer(agreement, "commissionBp"))
        in.terms.commissionPct = std::stod(basisPointsText(static_cast<int>(*bp)));
    // Minimum term and notice period fall back to their defaults when missing or not integers.
    in.terms.minMonths =
        static_cast<int>(integer(agreement, "minTermMonths").value_or(kDefaultMinTermMonths));
    in.terms.noticeMonths =
        static_cast<int>(integer(agreement, "noticeMonths").value_or(kDefaultNoticeMonths));
    in.terms.certificateBy = inventory::textField(agreement, "certificateBy");

    // The wording frozen when the agreement was made, in this language.
    auto frozen = documents::readFrozenTexts(
        agreement.is_object() && agreement.contains("contractTexts") ? agreement["contractTexts"]
                                                                     : Json());
    // Only texts frozen for the chosen language are copied; if none exist for it, in.texts stays
    // empty.
    if (auto it = frozen.find(language); it != frozen.end())
        for (const auto& [key, body] : it->second) in.texts.emplace(key, body);

    // Each signature pairs the supplied image with the agreement's own timestamp field, passed
    // through even when empty.
    in.ownerSignature = {signatures.owner, inventory::textField(agreement, "signedAt")};
    in.dealerSignature = {signatures.dealer, inventory::textField(agreement, "dealerSignedAt")};
    return in;
}

namespace {

// The image key is added only when image bytes exist, so a view without it can show the empty text
// instead.
Json signatureView(const reports::SignatureBlock& s) {
    Json v = {
        {"label", s.label}, {"name", s.metaName}, {"date", s.metaDate}, {"empty", s.emptyText}};
    if (!s.image.empty()) v["image"] = "data:image/png;base64," + base64Encode(s.image);
    return v;
}

Json blockView(const reports::PartyBlock& b) {
    return {{"label", b.label}, {"lines", b.lines}};
}

}  // namespace

// Rows and clauses start as explicit arrays so an empty model still yields [] rather than null.
Json contractView(const reports::ConsignmentModel& m) {
    Json rows = Json::array(), clauses = Json::array();
    for (const auto& r : m.rows)
        rows.push_back({{"stock", r.stock}, {"description", r.description}, {"price", r.price}});
    for (const auto& c : m.clauses)
        clauses.push_back({{"number", c.number}, {"title", c.title}, {"body", c.body}});
    return {{"company", m.header.companyName},
            {"title", m.title},
            {"reference", m.reference},
            {"issued", m.issued},
            {"headlineFor", m.headlineFor},
            {"headlineBetween", m.headlineBetween},
            {"colStock", m.colStock},
            {"colDescription", m.colDescription},
            {"colPrice", m.colPrice},
            {"rows", rows},
            {"owner", blockView(m.owner)},
            {"dealer", blockView(m.dealer)},
            {"termsTitle", m.termsTitle},
            {"clauses", clauses},
            {"notesTitle", m.notesTitle},
            {"notes", m.notes},
            {"placeDate", m.placeDate},
            {"ownerSignature", signatureView(m.ownerSignature)},
            {"dealerSignature", signatureView(m.dealerSignature)},
            {"footer", m.footer}};
}

}  // namespace corvanta::web::consignments
