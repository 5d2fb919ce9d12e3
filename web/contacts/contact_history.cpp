/*
 * Derives what the contact page shows of a contact's history from plain rows, matching
 * instruments, loan approvals and portal accounts to one contact by name, e-mail or id. Text
 * matches compare trimmed, case-folded values. contactTimeline reuses purchasedBy and merges every
 * source into one list sorted newest first. Nothing is cached or shared between calls; each call
 * scans the spans it is given.
 */
#include "contacts/contact_history.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "contacts/contact_rules.h"
#include "corvanta/http.h"
#include "inventory/unicode_text.h"

namespace corvanta::web::contacts {
namespace {

namespace text = inventory::detail;

bool set(const Json& r, const char* name) {
    return !fieldText(r, name).empty();
}

// An empty left side after trimming never matches, so a contact without a name or e-mail matches
// no row, even one whose field is empty too: ("", "") is false, while (" Anna ", "anna") is true.
bool sameText(std::string_view a, std::string_view b) {
    auto x = text::trim(a), y = text::trim(b);
    return !x.empty() && text::foldCase(x) == text::foldCase(y);
}

// ISO timestamps compare as strings in time order, so the greater createdAt is the newer row.
std::string newestFirstKey(const Json& r) {
    return fieldText(r, "createdAt");
}

}  // namespace

std::vector<Json> purchasedBy(const Json& contact, std::span<const Json> instruments) {
    std::vector<Json> out;
    std::string name = fieldText(contact, "name");
    for (const auto& i : instruments)
        if (fieldText(i, "status") == "Sold" && sameText(fieldText(i, "statusContact"), name))
            out.push_back(i);
    return out;
}

std::vector<Json> consignedBy(const Json& contact, std::span<const Json> instruments) {
    std::vector<Json> out;
    std::string email = fieldText(contact, "email");
    for (const auto& i : instruments)
        if (sameText(fieldText(i, "ownerEmail"), email)) out.push_back(i);
    return out;
}

std::string loanState(const Json& a) {
    if (set(a, "returnedAt")) return "returned";
    if (set(a, "clientSignedAt")) return "active";
    return "unsigned";
}

std::optional<ShownAccount> portalAccountFor(const Json& contact, std::span<const Json> accounts) {
    std::string id = fieldText(contact, "id");
    const Json* linked = nullptr;
    const Json* byEmail = nullptr;
    for (const auto& a : accounts) {
        // Both candidates are found in one pass. The strict > keeps the earlier account in the
        // span when two share a createdAt, and an empty contact id skips the linked search.
        if (!id.empty() && fieldText(a, "linkedContactId") == id &&
            (!linked || newestFirstKey(a) > newestFirstKey(*linked)))
            linked = &a;
        if (sameText(fieldText(a, "email"), fieldText(contact, "email")) &&
            (!byEmail || newestFirstKey(a) > newestFirstKey(*byEmail)))
            byEmail = &a;
    }
    // A linked account wins even when an account matched by e-mail is newer.
    if (linked) return ShownAccount{linked, false};
    if (byEmail) return ShownAccount{byEmail, true};
    return std::nullopt;
}

std::vector<Json> linkChoices(const Json& contact, std::span<const Json> accounts) {
    std::vector<Json> out;
    std::string id = fieldText(contact, "id");
    for (const auto& a : accounts) {
        std::string role = fieldText(a, "role");
        if (role != "Client" && role != "Owner") continue;
        std::string linked = fieldText(a, "linkedContactId");
        // Accounts linked to another contact are left out.
        if (!linked.empty() && linked != id) continue;
        Json choice = a;
        // Each choice is a copy of the account row with the _sameEmail flag added, so the caller's
        // rows are left unchanged.
        choice["_sameEmail"] = sameText(fieldText(a, "email"), fieldText(contact, "email"));
        out.push_back(std::move(choice));
    }
    return out;
}

std::string instrumentSummary(const Json& i) {
    std::string maker = fieldText(i, "maker");
    std::string year = fieldText(i, "year");
    // Example: maker "Amati" and year "1720" give "Amati, 1720". An empty maker gives "1720", and
    // an empty year gives the maker alone.
    if (year.empty()) return maker;
    return maker.empty() ? year : maker + ", " + year;
}

std::vector<TimelineEvent> contactTimeline(const Json& contact, std::span<const Json> instruments,
                                           std::span<const Json> approvals,
                                           std::span<const Json> requests) {
    std::vector<TimelineEvent> out;
    std::string name = fieldText(contact, "name");
    auto instrumentHref = [](const Json& i) {
        return "/instrument/" + http::percentEncode(fieldText(i, "id"));
    };
    for (const auto& i : purchasedBy(contact, instruments)) {
        // A purchase is dated by soldAt, falling back to updatedAt and then to createdAt when a
        // field is empty.
        std::string at = fieldText(i, "soldAt");
        if (at.empty()) at = fieldText(i, "updatedAt");
        if (at.empty()) at = fieldText(i, "createdAt");
        out.push_back({at, "contact_act_purchased", instrumentSummary(i), instrumentHref(i)});
    }
    for (const auto& i : instruments)
        if (sameText(fieldText(i, "owner"), name))
            out.push_back({fieldText(i, "createdAt"), "contact_act_consigned", instrumentSummary(i),
                           instrumentHref(i)});
    for (const auto& a : approvals) {
        std::string number = fieldText(a, "approvalNo");
        if (number.empty()) number = fieldText(a, "number");
        std::string href = "/loan/" + http::percentEncode(fieldText(a, "id"));
        out.push_back({fieldText(a, "createdAt"), "ui_det_tl_loan_created", number, href});
        // Each approval yields its creation event, plus one event each for signing and return when
        // set, all sharing the number and link.
        if (set(a, "clientSignedAt"))
            out.push_back({fieldText(a, "clientSignedAt"), "ui_det_tl_loan_signed", number, href});
        if (set(a, "returnedAt"))
            out.push_back({fieldText(a, "returnedAt"), "ui_det_tl_loan_returned", number, href});
    }
    for (const auto& r : requests) {
        std::string what = fieldText(r, "type");
        std::string status = fieldText(r, "status");
        // Example: type "Repair" and status "Open" give "Repair — Open". With no type the text is
        // just "Open".
        if (!status.empty()) what += (what.empty() ? "" : " — ") + status;
        out.push_back({fieldText(r, "createdAt"), "", what, ""});
    }
    // Sorts descending by the at text. The sort is stable, so equal times keep their insertion
    // order: purchases, consignments, loans, then requests.
    std::stable_sort(out.begin(), out.end(),
                     [](const TimelineEvent& a, const TimelineEvent& b) { return a.at > b.at; });
    return out;
}

}  // namespace corvanta::web::contacts
