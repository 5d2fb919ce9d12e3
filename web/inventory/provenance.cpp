/*
 * Validates the provenance entry form into a stored row, orders rows for display, writes event
 * dates in an interface language and cuts the public projection. checkProvenance composes a date
 * "YYYY[-MM[-DD]]" and confirms it through parseEventDate, which accepts only text that
 * provenance::normalizeDate returns unchanged. orderProvenance and publicProvenance both rely on
 * parseEventDate, so a row with an unreadable date sorts last and never reaches the public view.
 * provenanceDateText keeps each thread's formatted dates in a cache keyed by language and date.
 */
#include "inventory/provenance.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "corvanta/provenance_file.h"
#include "corvanta/time.h"
#include "i18n/formats.h"
#include "inventory/instrument.h"
#include "inventory/unicode_text.h"

namespace corvanta::web::inventory {
namespace {

// True only when the length lies in [min, max] and every byte is an ASCII digit.
bool digits(std::string_view s, std::size_t min, std::size_t max) {
    return s.size() >= min && s.size() <= max &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Blank or whitespace-only text becomes JSON null, so optional fields never store empty strings.
Json orNull(std::string_view s) {
    auto t = detail::trim(s);
    return t.empty() ? Json() : Json(std::string(t));
}

// A missing month or day counts as 1, so "1890" and "1890-01-01" get the same day; no date gets
// the smallest value and so sorts last in descending order.
long long sortDay(const std::optional<EventDate>& d) {
    if (!d) return std::numeric_limits<long long>::min();
    return daysFromCivil(d->year, static_cast<unsigned>(d->month ? d->month : 1),
                         static_cast<unsigned>(d->day ? d->day : 1));
}

// Declared here because its definition follows provenanceDateText, which calls it.
std::string dateText(std::string_view eventDate, std::string_view lang);

}  // namespace

const std::vector<std::string_view>& provenanceKinds() {
    static const std::vector<std::string_view> kinds = {"owner", "appraisal", "restoration",
                                                        "exhibition", "publication"};
    return kinds;
}

bool isProvenanceKind(std::string_view kind) {
    const auto& kinds = provenanceKinds();
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// Fields are read by fixed offsets of the full form: year from 0–3, month from 5–6 when the text
// has at least 7 characters, day from 8–9 when it has exactly 10.
std::optional<EventDate> parseEventDate(std::string_view s) {
    // The canonical file's reading of a date is the one rule; stored dates are its full form.
    auto full = provenance::normalizeDate(s);
    if (!full || *full != s) return std::nullopt;
    EventDate d;
    d.year = std::stoi(full->substr(0, 4));
    if (full->size() >= 7) d.month = std::stoi(full->substr(5, 2));
    if (full->size() == 10) d.day = std::stoi(full->substr(8, 2));
    return d;
}

// Every error is collected before returning; `row` is written only when the list is empty and is
// otherwise left as it was.
std::vector<ProvenanceFieldError> checkProvenance(const ProvenanceInput& in, Json& row) {
    std::vector<ProvenanceFieldError> errors;
    if (!isProvenanceKind(in.kind)) errors.push_back({"kind", "prov_err_year"});
    auto year = detail::trim(in.year), month = detail::trim(in.month), day = detail::trim(in.day);
    std::string date;
    // The year must be exactly four digits and not "0000"; each later part is checked only while
    // the earlier ones hold.
    bool dateOk = digits(year, 4, 4) && year != "0000";
    if (dateOk) date = std::string(year);
    if (dateOk && !month.empty()) {
        // Example: year "1890", month "2" gives "1890-02"; month "13" or "0" fails.
        dateOk = digits(month, 1, 2) && std::stoi(std::string(month)) >= 1 &&
                 std::stoi(std::string(month)) <= 12;
        if (dateOk) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "-%02d", std::stoi(std::string(month)));
            date += buf;
        }
    }
    if (dateOk && !day.empty()) {
        // A day without a month fails; the day's range is left to parseEventDate on the composed
        // text.
        dateOk = !month.empty() && digits(day, 1, 2);
        if (dateOk) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "-%02d", std::stoi(std::string(day)));
            date += buf;
            dateOk = parseEventDate(date).has_value();
        }
    }
    // One "year" error stands for a bad year, month or day alike.
    if (!dateOk) errors.push_back({"year", "prov_err_year"});
    if (detail::trim(in.title).empty()) errors.push_back({"title", "prov_err_title"});
    if (!errors.empty()) return errors;
    // `isPublic` is forced false for owners whatever the input says.
    row = {{"kind", in.kind},
           {"eventDate", date},
           {"title", std::string(detail::trim(in.title))},
           {"party", orNull(in.party)},
           {"note", orNull(in.note)},
           {"documentUrl", orNull(in.document)},
           {"isPublic", in.kind != "owner" && in.isPublic}};
    return errors;
}

// Input that is not an array, and elements that are not objects, are dropped, so the result may be
// empty.
std::vector<Json> orderProvenance(const Json& rows) {
    std::vector<Json> out;
    if (rows.is_array())
        for (const auto& r : rows)
            if (r.is_object()) out.push_back(r);
    std::vector<std::pair<long long, std::size_t>> keys;
    for (std::size_t i = 0; i < out.size(); ++i)
        keys.push_back({sortDay(parseEventDate(textField(out[i], "eventDate"))), i});
    std::vector<std::size_t> index(out.size());
    for (std::size_t i = 0; i < index.size(); ++i) index[i] = i;
    // Ties on the day fall back to the date text, so "1890-01-01" comes before "1890"; then to
    // createdAt text; full ties keep input order since the sort is stable.
    std::stable_sort(index.begin(), index.end(), [&](std::size_t a, std::size_t b) {
        if (keys[a].first != keys[b].first) return keys[a].first > keys[b].first;
        auto da = textField(out[a], "eventDate"), db = textField(out[b], "eventDate");
        if (da != db) return da > db;
        return textField(out[a], "createdAt") > textField(out[b], "createdAt");
    });
    std::vector<Json> sorted;
    sorted.reserve(out.size());
    // Moving is possible because `index` names each element of `out` exactly once.
    for (auto i : index) sorted.push_back(std::move(out[i]));
    return sorted;
}

std::string provenanceDateText(std::string_view eventDate, std::string_view lang) {
    // ICU builds a formatter per call; a page shows the same few months many times.
    thread_local std::map<std::string, std::string, std::less<>> shown;
    std::string key = std::string(lang) + '|' + std::string(eventDate);
    if (auto it = shown.find(key); it != shown.end()) return it->second;
    // The whole cache is dropped once it passes 4096 entries rather than evicting single ones.
    if (shown.size() > 4096) shown.clear();
    return shown[key] = dateText(eventDate, lang);
}

namespace {

// Text that is no event date comes back unchanged; a year alone needs no formatter; the day of 1
// is only filled in for the month-and-year form.
std::string dateText(std::string_view eventDate, std::string_view lang) {
    auto d = parseEventDate(eventDate);
    if (!d) return std::string(eventDate);
    if (!d->month) return std::to_string(d->year);
    i18n::CivilDate civil{d->year, d->month, d->day ? d->day : 1};
    if (!d->day) return i18n::formatMonthYear(lang, civil);
    return i18n::formatDate(lang, nullptr, civil, i18n::DateForm::Long);
}

}  // namespace

Json publicProvenance(const Json& rows) {
    Json out = Json::array();
    for (const auto& r : orderProvenance(rows)) {
        auto pub = r.find("isPublic");
        // Entries whose `isPublic` is present, not null and not true are hidden, so false, strings
        // and numbers hide an entry while absent or null show it.
        if (pub != r.end() && !pub->is_null() && !(pub->is_boolean() && pub->get<bool>())) continue;
        std::string kind = textField(r, "kind");
        if (!isProvenanceKind(kind) || kind == "owner") continue;
        std::string date = textField(r, "eventDate");
        if (!parseEventDate(date) || detail::trim(textField(r, "title")).empty()) continue;
        // documentUrl is never copied out; the title is emitted as stored, untrimmed.
        out.push_back({{"kind", kind},
                       {"date", date},
                       {"title", textField(r, "title")},
                       {"party", orNull(textField(r, "party"))},
                       {"note", orNull(textField(r, "note"))}});
    }
    return out;
}

}  // namespace corvanta::web::inventory
