/*
 * Turns an instrument's stored JSON, its loan list and its provenance list into display items,
 * then drops hidden ones and orders them newest first. buildTimeline emits items in a fixed order:
 * loans, workshop visit, history, provenance, origin. That order matters because the stable sort
 * keeps it for items with equal times. filterTimeline narrows a built list by group, and
 * hiddenWith produces the `hiddenTimelineEvents` array that, once stored on the instrument, makes
 * the next buildTimeline skip or restore an item.
 */
#include "inventory/timeline.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "app/texts.h"
#include "corvanta/time.h"
#include "inventory/history_text.h"
#include "inventory/instrument.h"
#include "inventory/unicode_text.h"

namespace corvanta::web::inventory {
namespace {

// Sort key: milliseconds since the epoch; a plain day counts as its midnight (UTC).
long long instant(std::string_view when) {
    auto t = parseIso8601(when);
    // An empty or unparsable time becomes the smallest value, so the descending sort puts such
    // items after every dated item.
    return t ? toMillis(*t) : std::numeric_limits<long long>::min();
}

}  // namespace

std::vector<TimelineItem> buildTimeline(const Json& instrument, const Json& loans,
                                        const Json& provenance, const Translate& t) {
    std::vector<TimelineItem> items;
    std::string created = textField(instrument, "createdAt");

    if (loans.is_array())
        for (const auto& loan : loans) {
            std::string id = textField(loan, "id"), no = textField(loan, "approvalNo");
            // Loans without an id are skipped, since every key and link of a loan is built from
            // it; one loan yields up to three items (created, signed, returned).
            if (id.empty()) continue;
            std::string link = "/loan/" + id, client = textField(loan, "contactName");
            items.push_back({.key = "loan-created:" + id,
                             .when = textField(loan, "createdAt"),
                             .group = "loan",
                             .title = fill(t("ui_det_tl_loan_created"), {{"s", no}}),
                             .meta = client.empty() ? "" : fill(t("tl_loan_to"), {{"s", client}}),
                             .link = link,
                             .eyebrow = {},
                             .isPublic = false,
                             .removal = TimelineRemoval::Hide,
                             .eventDate = {}});
            if (auto signedAt = textField(loan, "clientSignedAt"); !signedAt.empty())
                items.push_back({.key = "loan-signed:" + id,
                                 .when = signedAt,
                                 .group = "loan",
                                 .title = fill(t("ui_det_tl_loan_signed"), {{"s", no}}),
                                 .meta = client.empty() ? t("tl_contract_accepted")
                                                        : fill(t("tl_loan_by"), {{"s", client}}),
                                 .link = link,
                                 .eyebrow = {},
                                 .isPublic = false,
                                 .removal = TimelineRemoval::Hide,
                                 .eventDate = {}});
            if (auto returned = textField(loan, "returnedAt"); !returned.empty())
                items.push_back({.key = "loan-returned:" + id,
                                 .when = returned,
                                 .group = "loan",
                                 .title = fill(t("ui_det_tl_loan_returned"), {{"s", no}}),
                                 .meta = textField(loan, "returnNotes"),
                                 .link = link,
                                 .eyebrow = {},
                                 .isPublic = false,
                                 .removal = TimelineRemoval::Hide,
                                 .eventDate = {}});
        }

    if (auto day = textField(instrument, "workshopDate"); !day.empty()) {
        auto kind = textField(instrument, "workshopRepairType");
        // The key carries the visit day, so hiding "repair:2025-04-02" hides only that visit; once
        // workshopDate changes, the new visit gets a new key and shows again.
        items.push_back({.key = "repair:" + day,
                         .when = day,
                         .group = "repair",
                         .title = kind.empty()
                                      ? t("tl_workshop_visit")
                                      : fill(t("tl_workshop"), {{"s", t("ws_type_" + kind)}}),
                         .meta = textField(instrument, "workshopNotes"),
                         .link = {},
                         .eyebrow = {},
                         .isPublic = false,
                         .removal = TimelineRemoval::Hide,
                         .eventDate = {}});
    }

    if (auto h = instrument.find("history"); h != instrument.end() && h->is_array())
        for (std::size_t i = 0; i < h->size(); ++i) {
            const auto& e = (*h)[i];
            if (!e.is_object()) continue;
            std::string date = textField(e, "date");
            std::string meta = historyNoteText(textField(e, "notes"), t);
            std::string contact = textField(e, "contact");
            // Contact comes first: contact "Dealer" with note text "sold" gives meta "Dealer ·
            // sold".
            if (!contact.empty()) meta = meta.empty() ? contact : contact + " · " + meta;
            // An entry without a date falls back to the creation time; being pushed before the
            // origin item, it still sorts above the origin on that tie.
            items.push_back({.key = "provenance:" + std::to_string(i),
                             .when = date.empty() ? created : date,
                             .group = "history",
                             .title = historyEventText(textField(e, "event"), t),
                             .meta = meta,
                             .link = {},
                             .eyebrow = {},
                             .isPublic = false,
                             .removal = TimelineRemoval::History,
                             .eventDate = {}});
        }

    if (provenance.is_array())
        for (const auto& p : provenance) {
            std::string id = textField(p, "id"), kind = textField(p, "kind");
            if (id.empty()) continue;
            std::string date = textField(p, "eventDate");
            // A year or a month sorts as its first day.
            std::string when = date.size() == 4   ? date + "-01-01"
                               : date.size() == 7 ? date + "-01"
                                                  : date;
            // `when` holds the padded form ("1890-02-01") used only for sorting, while eventDate
            // keeps the stored "1890-02". Owner entries are never public, whatever their isPublic
            // flag says.
            items.push_back({.key = "prov:" + id,
                             .when = when,
                             .group = kind,
                             .title = textField(p, "title"),
                             .meta = textField(p, "party"),
                             .link = {},
                             .eyebrow = t("prov_kind_" + kind),
                             .isPublic = kind != "owner" && p.value("isPublic", false),
                             .removal = TimelineRemoval::Provenance,
                             .eventDate = date});
        }

    // The origin is always added and is the only item exempt from hiding below.
    items.push_back({.key = "origin",
                     .when = created,
                     .group = "origin",
                     .title = t("ui_det_tl_origin"),
                     .meta = {},
                     .link = {},
                     .eyebrow = {},
                     .isPublic = false,
                     .removal = TimelineRemoval::None,
                     .eventDate = {}});

    // Non-string entries in the stored list are ignored.
    std::set<std::string, std::less<>> hidden;
    if (auto h = instrument.find("hiddenTimelineEvents"); h != instrument.end() && h->is_array())
        for (const auto& k : *h)
            if (k.is_string()) hidden.insert(k.get<std::string>());
    std::erase_if(items,
                  [&](const TimelineItem& i) { return i.key != "origin" && hidden.count(i.key); });
    // Equal instants keep insertion order, so a loan created and signed at the same timestamp
    // stays created-first.
    std::stable_sort(items.begin(), items.end(), [](const TimelineItem& a, const TimelineItem& b) {
        return instant(a.when) > instant(b.when);
    });
    return items;
}

std::vector<TimelineItem> filterTimeline(const std::vector<TimelineItem>& items,
                                         std::string_view kind) {
    // Without a filter the whole list is copied; "owner" also takes history entries, and any other
    // kind must equal the group exactly, so "loan" or "repair" work too.
    if (kind.empty() || kind == "all") return items;
    std::vector<TimelineItem> out;
    for (const auto& i : items)
        if (i.group == kind || (kind == "owner" && i.group == "history")) out.push_back(i);
    return out;
}

Json hiddenWith(const Json& instrument, std::string_view key, bool hidden) {
    // Rebuilds the list without any copy of `key` and appends it once when hiding: ["a","b"] with
    // key "a" and hidden true gives ["b","a"]; non-string entries are dropped.
    Json out = Json::array();
    if (auto h = instrument.find("hiddenTimelineEvents"); h != instrument.end() && h->is_array())
        for (const auto& k : *h)
            if (k.is_string() && k.get<std::string>() != key) out.push_back(k);
    if (hidden) out.push_back(std::string(key));
    return out;
}

}  // namespace corvanta::web::inventory
