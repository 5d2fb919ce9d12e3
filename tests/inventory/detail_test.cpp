// The instrument page's logic: value entries, the provenance file's form and order, history
// texts and the event timeline.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "inventory/history_text.h"
#include "inventory/provenance.h"
#include "inventory/seal_state.h"
#include "inventory/timeline.h"
#include "inventory/valuations.h"

namespace corvanta::web::inventory {
namespace {

using nlohmann::json;

// Renders a key as "[key]", so the tests can see which translation key a function chose.
std::string bracket(std::string_view key) {
    return "[" + std::string(key) + "]";
}

// Fills only the four fields a form always sends, all as raw typed text. source and note keep
// their defaults.
ValuationInput typed(std::string kind, std::string amount, std::string currency, std::string day) {
    ValuationInput in;
    in.kind = std::move(kind);
    in.amount = std::move(amount);
    in.currency = std::move(currency);
    in.valuedAt = std::move(day);
    return in;
}

// Sets kind, year and title only; month, day, party, note, document and the public flag keep their
// defaults.
ProvenanceInput provenance(std::string kind, std::string year, std::string title) {
    ProvenanceInput in;
    in.kind = std::move(kind);
    in.year = std::move(year);
    in.title = std::move(title);
    return in;
}

// ---- value entries ----

TEST(Valuations, AmountsAsTyped) {
    // Both comma and dot are read as the decimal mark, but a dot followed by exactly three digits
    // counts as grouping (12.345 gives 12345). Four decimals, zero, amounts from 10^12 up,
    // currency symbols, negatives, empty text and 1,23,456 grouping are refused.
    struct Case {
        const char* typed;
        std::optional<double> stored;  // nullopt: the amount field is refused
    } cases[] = {
        {"1.234,50", 1234.5},
        {"1,234.50", 1234.5},
        {"1234,5", 1234.5},
        {"12.345", 12345},
        {"1 234,50", 1234.5},
        {"999999999999.99", 999999999999.99},
        {"1.2345", {}},
        {"0", {}},
        {"0,00", {}},
        {"1000000000000", {}},
        {"12 €", {}},
        {"-5", {}},
        {"", {}},
        {"1,23,456", {}},
    };
    for (const auto& c : cases) {
        json row;
        auto errors =
            checkValuation(typed("insurance", c.typed, "EUR", "2026-01-10"), "2026-12-15", row);
        if (c.stored) {
            ASSERT_TRUE(errors.empty()) << c.typed;
            EXPECT_DOUBLE_EQ(row["amount"].get<double>(), *c.stored) << c.typed;
        } else {
            ASSERT_EQ(errors.size(), 1u) << c.typed;
            EXPECT_EQ(errors[0].field, "amount") << c.typed;
            // Every refused amount gives exactly one error, on the amount field, with this key.
            EXPECT_EQ(errors[0].key, "valuation_err_amount");
        }
    }
}

TEST(Valuations, DatesUpToTwoYearsAheadAndFieldErrors) {
    struct Case {
        const char* day;
        bool ok;
    } cases[] = {{"1890-05-01", true},  {"2028-12-15", true},  {"2028-12-16", false},
                 {"2026-02-30", false}, {"15.12.2026", false}, {"", false}};
    for (const auto& c : cases) {
        json row;
        auto errors = checkValuation(typed("purchase", "100", "GBP", c.day), "2026-12-15", row);
        EXPECT_EQ(errors.empty(), c.ok) << c.day;
    }
    // A leap day two years on does not exist: the last day is 28 February.
    EXPECT_EQ(latestValuationDay("2028-02-29"), "2030-02-28");

    json row;
    // Errors come in field order: kind "gift" is not accepted, SEK is not an accepted currency,
    // and a 201-character source is too long. A blank note is no error.
    auto errors = checkValuation({.kind = "gift",
                                  .amount = "10",
                                  .currency = "SEK",
                                  .valuedAt = "2026-01-01",
                                  .source = std::string(201, 'a'),
                                  .note = "  "},
                                 "2026-12-15", row);
    std::vector<std::string> fields;
    for (const auto& e : errors) fields.push_back(e.field + ":" + e.key);
    EXPECT_EQ(fields, (std::vector<std::string>{"kind:valuation_err_kind",
                                                "currency:valuation_err_currency",
                                                "source:valuation_err_long"}));
    // When any error is found the output row is left untouched, here still null.
    EXPECT_TRUE(row.is_null()) << "nothing to write";

    // A blank source is stored as null, and the note is trimmed.
    errors = checkValuation({.kind = "appraisal",
                             .amount = "10",
                             .currency = "CHF",
                             .valuedAt = "2026-01-01",
                             .source = " ",
                             .note = " kept "},
                            "2026-12-15", row);
    ASSERT_TRUE(errors.empty());
    EXPECT_TRUE(row["source"].is_null());
    EXPECT_EQ(row["note"], "kept");
}

// Rows a, b and c survive. The rest are dropped: gone is deleted, zero has a zero amount, nodate
// has a day that does not exist, sealed has a null amount with currency XXX, and odd has kind
// gift. A valuedAt with a time part (row b) is still read as its day.
TEST(Valuations, StoredRowsOrderAndCurrentInsurance) {
    json rows = json::array({
        {{"id", "a"},
         {"kind", "insurance"},
         {"amount", 100},
         {"currency", "eur"},
         {"valuedAt", "2026-03-01"},
         {"createdAt", "2026-03-01T10:00:00.000Z"}},
        {{"id", "b"},
         {"kind", "insurance"},
         {"amount", 200},
         {"currency", "EUR"},
         {"valuedAt", "2026-03-01T00:00:00"},
         {"createdAt", "2026-03-01T11:00:00.000Z"}},
        {{"id", "c"},
         {"kind", "appraisal"},
         {"amount", 300},
         {"currency", "EUR"},
         {"valuedAt", "2026-04-01"},
         {"createdAt", "2026-01-01T00:00:00.000Z"}},
        {{"id", "gone"},
         {"kind", "insurance"},
         {"amount", 900},
         {"currency", "EUR"},
         {"valuedAt", "2026-05-01"},
         {"deletedAt", "2026-05-02T00:00:00Z"}},
        {{"id", "zero"},
         {"kind", "purchase"},
         {"amount", 0},
         {"currency", "EUR"},
         {"valuedAt", "2026-05-01"}},
        {{"id", "nodate"},
         {"kind", "purchase"},
         {"amount", 5},
         {"currency", "EUR"},
         {"valuedAt", "2026-02-31"}},
        {{"id", "sealed"},
         {"kind", "purchase"},
         {"amount", nullptr},
         {"currency", "XXX"},
         {"valuedAt", "2026-05-01"}},
        {{"id", "odd"},
         {"kind", "gift"},
         {"amount", 5},
         {"currency", "EUR"},
         {"valuedAt", "2026-05-01"}},
    });
    auto entries = normaliseValuations(rows);
    std::vector<std::string> ids;
    for (const auto& e : entries) ids.push_back(e.id);
    // Newest value day first; on the same day, the later createdAt first, so b at 11:00 comes
    // before a at 10:00. Currency is upper-cased, so a's "eur" becomes EUR.
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(entries[2].currency, "EUR");
    // Two insurance entries on the same day: the one created later counts.
    ASSERT_NE(currentInsurance(entries), nullptr);
    EXPECT_EQ(currentInsurance(entries)->id, "b");
}

// The id is day plus currency, so two entries with the same day and currency share an id, as in
// the flat chart below. source, note and createdAt stay empty.
Valuation entry(std::string kind, double amount, std::string currency, std::string day) {
    return {.id = day + currency,
            .kind = std::move(kind),
            .amount = amount,
            .currency = std::move(currency),
            .valuedAt = std::move(day),
            .source = {},
            .note = {},
            .createdAt = {}};
}

TEST(Valuations, ChartLayout) {
    // Newest first, as normaliseValuations orders them.
    std::vector<Valuation> entries = {
        entry("insurance", 3000, "EUR", "2026-01-01"),
        entry("appraisal", 9999, "USD", "2025-06-01"),
        entry("appraisal", 2000, "EUR", "2025-01-01"),
        entry("purchase", 1000, "EUR", "2024-01-01"),
    };
    // The chart takes the newest entry's currency, EUR, and leaves out entries in other
    // currencies, here the USD appraisal. omitted reports that some entry was left out.
    auto chart = valuationChart(entries);
    ASSERT_TRUE(chart);
    EXPECT_EQ(chart->currency, "EUR");
    EXPECT_TRUE(chart->omitted);
    // 2024-01-01 … 2026-01-01 spans 731 days on 8…312 (2025-01-01 is day 366); 1000 … 3000
    // on 76…12.
    EXPECT_EQ(chart->path(), "8,76 160.2,44 312,12");
    EXPECT_EQ(chart->points.front().kind, "purchase");

    // One date and one amount centre both axes.
    auto flat = valuationChart(
        {entry("insurance", 50, "GBP", "2026-01-01"), entry("insurance", 50, "GBP", "2026-01-01")});
    ASSERT_TRUE(flat);
    // With no spread in dates or amounts, each point sits at the midpoints of 8…312 and 12…76.
    EXPECT_EQ(flat->path(), "160,44 160,44");
    EXPECT_FALSE(flat->omitted);

    // Fewer than two entries in the newest currency: no chart.
    EXPECT_FALSE(valuationChart({entry("insurance", 50, "GBP", "2026-01-01"),
                                 entry("insurance", 60, "EUR", "2025-01-01")}));
}

// ---- provenance file ----

TEST(Provenance, FormDates) {
    // The year must be four digits after trimming and not 0000. The month must be 1–12, with or
    // without a leading zero, and is stored padded. A day needs a month and must exist in it; 1888
    // was a leap year. Every refusal uses the year key.
    struct Case {
        const char *year, *month, *day;
        const char* stored;  // nullptr: refused with prov_err_year
    } cases[] = {
        {"1890", "", "", "1890"},           {"1890", "2", "", "1890-02"},
        {"1890", "02", "14", "1890-02-14"}, {" 1890 ", "12", "", "1890-12"},
        {"1888", "2", "29", "1888-02-29"},  {"1890", "2", "30", nullptr},
        {"1890", "13", "", nullptr},        {"1890", "0", "", nullptr},
        {"1890", "", "5", nullptr},         {"890", "", "", nullptr},
        {"0000", "", "", nullptr},          {"18a0", "", "", nullptr},
        {"1890", "123", "", nullptr},
    };
    for (const auto& c : cases) {
        json row;
        // All other fields are valid, so the date is the only possible error.
        auto errors = checkProvenance({.kind = "exhibition",
                                       .year = c.year,
                                       .month = c.month,
                                       .day = c.day,
                                       .title = "Paris",
                                       .party = "",
                                       .note = "",
                                       .document = "",
                                       .isPublic = true},
                                      row);
        if (c.stored) {
            ASSERT_TRUE(errors.empty()) << c.year << "/" << c.month << "/" << c.day;
            EXPECT_EQ(row["eventDate"], c.stored);
        } else {
            ASSERT_EQ(errors.size(), 1u) << c.year << "/" << c.month << "/" << c.day;
            EXPECT_EQ(errors[0].key, "prov_err_year");
        }
    }
}

// An owner entry is stored as not public even when public is asked for. The title is trimmed, a
// blank party becomes null, and an empty document leaves documentUrl null.
TEST(Provenance, FormTextsAndOwnersNeverPublic) {
    json row;
    auto errors = checkProvenance({.kind = "owner",
                                   .year = "1900",
                                   .month = "",
                                   .day = "",
                                   .title = " Hill ",
                                   .party = " ",
                                   .note = "",
                                   .document = "",
                                   .isPublic = true},
                                  row);
    ASSERT_TRUE(errors.empty());
    EXPECT_EQ(row["isPublic"], false);
    EXPECT_EQ(row["title"], "Hill");
    EXPECT_TRUE(row["party"].is_null());
    EXPECT_TRUE(row["documentUrl"].is_null());

    json none;
    // A title of only spaces and a line break is refused with the title key.
    errors = checkProvenance(provenance("owner", "1900", " \n "), none);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].key, "prov_err_title");
    // "sale" is not an accepted kind.
    EXPECT_FALSE(checkProvenance(provenance("sale", "1900", "x"), none).empty());
}

TEST(Provenance, DisplayOrderAndPublicProjection) {
    json rows = json::array({
        {{"id", "year"},
         {"kind", "exhibition"},
         {"eventDate", "1900"},
         {"title", "Expo"},
         {"createdAt", "2026-01-01T00:00:00Z"}},
        {{"id", "jan1"},
         {"kind", "publication"},
         {"eventDate", "1900-01-01"},
         {"title", "Book"},
         {"party", "Press"},
         {"note", "p. 4"},
         {"documentUrl", "doc.pdf"},
         {"isPublic", true},
         {"createdAt", "2026-01-01T00:00:00Z"}},
        {{"id", "newer"},
         {"kind", "appraisal"},
         {"eventDate", "1900"},
         {"title", "Report"},
         {"isPublic", false},
         {"createdAt", "2026-02-01T00:00:00Z"}},
        {{"id", "owner"},
         {"kind", "owner"},
         {"eventDate", "1950-05"},
         {"title", "Hill"},
         {"isPublic", true}},
        {{"id", "locked"}, {"kind", "restoration"}, {"eventDate", "0000"}, {"title", "🔒"}},
        {{"id", "later"}, {"kind", "restoration"}, {"eventDate", "1920-03"}, {"title", " "}},
    });
    std::vector<std::string> ids;
    // Newest date first. A partial date sorts as the start of its period, so "1900" and
    // "1900-01-01" fall on the same day, and the longer text goes first. "0000" sorts last, and a
    // row without createdAt is still placed by date.
    for (const auto& r : orderProvenance(rows)) ids.push_back(r["id"]);
    // Same day for "1900" and "1900-01-01": the longer date text first; equal texts: newer.
    EXPECT_EQ(ids, (std::vector<std::string>{"owner", "later", "jan1", "newer", "year", "locked"}));

    // Only jan1 and year are shown, in display order. owner is left out despite its public flag,
    // and newer has isPublic false. year has no isPublic field and is still shown. The projection
    // renames eventDate to date and drops id, createdAt, documentUrl and isPublic; a missing party
    // becomes null.
    json shown = publicProvenance(rows);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], (json{{"kind", "publication"},
                              {"date", "1900-01-01"},
                              {"title", "Book"},
                              {"party", "Press"},
                              {"note", "p. 4"}}));
    EXPECT_EQ(shown[1]["title"], "Expo");
    EXPECT_TRUE(shown[1]["party"].is_null());
}

// A year alone stays as typed, a month gets the month name in the given language, and text that is
// not a date comes back unchanged.
TEST(Provenance, DatesInTheInterfaceLanguage) {
    EXPECT_EQ(provenanceDateText("1890", "de"), "1890");
    EXPECT_EQ(provenanceDateText("1890-02", "de"), "Februar 1890");
    EXPECT_EQ(provenanceDateText("1890-02-14", "en"), "14 February 1890");
    EXPECT_EQ(provenanceDateText("um 1890", "en"), "um 1890");
}

// ---- history texts ----

TEST(HistoryText, EventsAndNotes) {
    // Only exact stored texts map to keys, and the match is case-sensitive ("check-out" stays as
    // stored). A "Status → …" text maps to hist_status, and any other text is shown as stored.
    struct Case {
        const char* stored;
        const char* shown;
    } events[] = {
        {"Check-out", "[hist_checkout]"},
        {"Returned from workshop", "[hist_returned_from_workshop]"},
        {"Status → Showroom", "[hist_status]"},
        {"Sold to a friend", "Sold to a friend"},
        {"check-out", "check-out"},
    };
    for (const auto& c : events) EXPECT_EQ(historyEventText(c.stored, bracket), c.shown);
    Translate t = [](std::string_view key) -> std::string {
        if (key == "hist_status") return "Statut → {s}";
        if (key == "hist_note_repair") return "{name}|{no}|{from}|{to}";
        if (key == "hist_note_loan") return "Prêt {no}";
        if (key == "hist_note_returned_by") return "{name}/{no}";
        return "[" + std::string(key) + "]";
    };
    // The status part is itself translated: "Showroom" maps to ui_list_in_stock, which fills the
    // {s} placeholder.
    EXPECT_EQ(historyEventText("Status → Showroom", t), "Statut → [ui_list_in_stock]");

    // Notes are matched by pattern, and the captured parts fill the template's placeholders. A
    // loan number must look like letters-dash-digits ("Loan L 7" and "Loan of the year" stay as
    // stored). Text after the loan number is kept. The repair note yields name, number and both
    // dates. Empty stays empty.
    Case notes[] = {
        {"Loan L-7", "Prêt L-7"},
        {"Loan L-7 — kept at home — twice", "Prêt L-7 — kept at home — twice"},
        {"Handed to J. Smith & Sons for repair (R-12). Est. 2026-01-02 to 2026-02-03",
         "J. Smith & Sons|R-12|2026-01-02|2026-02-03"},
        {"Returned by Anna Maria (return contract RC-4)", "Anna Maria/RC-4"},
        {"Trial period 1 to 2", "[hist_note_trial]"},
        {"Work complete.", "[hist_note_work_complete]"},
        {"Loan of the year", "Loan of the year"},
        {"Loan L 7", "Loan L 7"},
        {"", ""},
    };
    for (const auto& c : notes) EXPECT_EQ(historyNoteText(c.stored, t), c.shown);
}

// ---- timeline ----

TEST(Timeline, ItemsHiddenKeysOrderAndFilter) {
    // createdAt gives the origin item, the workshop fields give a repair item, and each history
    // entry gives a provenance:N item by its index. hiddenTimelineEvents lists the keys to leave
    // out.
    json instrument = {
        {"createdAt", "2020-01-01T00:00:00.000Z"},
        {"workshopDate", "2024-05-01"},
        {"workshopRepairType", "rehair"},
        {"history", json::array({{{"date", "2023-01-01"}, {"event", "Check-out"}},
                                 {{"event", "Status → Sold"}}})},
        {"hiddenTimelineEvents", json::array({"loan-signed:L1", "origin"})},
    };
    json loans = json::array({{{"id", "L1"},
                               {"approvalNo", "A-1"},
                               {"contactName", "Ann"},
                               {"createdAt", "2022-01-01T00:00:00Z"},
                               {"clientSignedAt", "2022-01-02T00:00:00Z"},
                               {"returnedAt", "2022-03-01T00:00:00Z"}}});
    json prov = json::array({{{"id", "p1"},
                              {"kind", "exhibition"},
                              {"eventDate", "2021-06"},
                              {"title", "Expo"},
                              {"isPublic", true}},
                             {{"id", "p2"},
                              {"kind", "owner"},
                              {"eventDate", "1900"},
                              {"title", "Hill"},
                              {"isPublic", true}}});
    // Items run newest first. loan-signed:L1 is hidden, but origin is listed even though its key
    // is in the hidden list. The undated history entry takes the creation time and sorts just
    // before origin. The 1900 owner entry comes last.
    auto items = buildTimeline(instrument, loans, prov, bracket);
    std::vector<std::string> keys;
    for (const auto& i : items) keys.push_back(i.key);
    // The undated history entry sits at the creation time; the origin cannot be hidden.
    EXPECT_EQ(keys, (std::vector<std::string>{"repair:2024-05-01", "provenance:0",
                                              "loan-returned:L1", "loan-created:L1", "prov:p1",
                                              "provenance:1", "origin", "prov:p2"}));
    EXPECT_TRUE(items[4].isPublic);
    EXPECT_FALSE(items[7].isPublic) << "owners are never public";
    // Repair items are removed by hiding, history items by deleting the history entry, and origin
    // cannot be removed at all.
    EXPECT_EQ(items[0].removal, TimelineRemoval::Hide);
    EXPECT_EQ(items[1].removal, TimelineRemoval::History);
    EXPECT_EQ(items[6].removal, TimelineRemoval::None);

    std::vector<std::string> owners;
    // The "owner" filter returns both history items as well as the owner provenance entry. "all"
    // returns every item.
    for (const auto& i : filterTimeline(items, "owner")) owners.push_back(i.key);
    EXPECT_EQ(owners, (std::vector<std::string>{"provenance:0", "provenance:1", "prov:p2"}));
    EXPECT_EQ(filterTimeline(items, "exhibition").size(), 1u);
    EXPECT_EQ(filterTimeline(items, "all").size(), items.size());

    // hiddenWith returns the new list: adding appends the key after the existing ones, and
    // removing drops it. An instrument without the field starts from an empty list.
    EXPECT_EQ(hiddenWith(instrument, "repair:2024-05-01", true),
              json::array({"loan-signed:L1", "origin", "repair:2024-05-01"}));
    EXPECT_EQ(hiddenWith(instrument, "loan-signed:L1", false), json::array({"origin"}));
    EXPECT_EQ(hiddenWith(json::object(), "x", true), json::array({"x"}));
}

// ---- the seal ----

TEST(Seal, StateFollowsWhatTheFileSays) {
    const std::string id = "0b7c6a52-9a57-4d5e-8f38-2f4c5d7e9a10";
    json rows = json::array({{{"kind", "owner"},
                              {"eventDate", "1890-02"},
                              {"title", "Hill"},
                              {"isPublic", false},
                              {"createdAt", "2026-01-01T00:00:00Z"}}});
    // The digest covers the instrument id and the provenance rows.
    auto digest = provenanceDigest(id, rows);
    ASSERT_TRUE(digest);
    json seal = {{"format", "corvanta-provenance/1"}, {"digest", *digest}};
    // With no seal the state is None. With a seal in the expected format and a matching digest it
    // is Unchanged.
    EXPECT_EQ(sealState(json(), digest), SealState::None);
    EXPECT_EQ(sealState(seal, digest), SealState::Unchanged);

    // Trailing blanks, Windows line ends and the public flag do not change the file.
    json same = rows;
    same[0]["title"] = "Hill  \r\n";
    same[0]["isPublic"] = true;
    EXPECT_EQ(sealState(seal, provenanceDigest(id, same)), SealState::Unchanged);

    json changed = rows;
    // A new party changes the digest, so the seal reads Changed.
    changed[0]["party"] = "London";
    EXPECT_EQ(sealState(seal, provenanceDigest(id, changed)), SealState::Changed);
    // An emptied file, a locked entry and another format all count as changed.
    EXPECT_EQ(sealState(seal, provenanceDigest(id, json::array())), SealState::Changed);
    json locked = rows;
    // A row with an encrypted title yields no digest at all.
    locked[0]["titleEnc"] = "c2VhbGVk";
    EXPECT_FALSE(provenanceDigest(id, locked));
    seal["format"] = "other/1";
    // A different format counts as changed even when the digest matches.
    EXPECT_EQ(sealState(seal, digest), SealState::Changed);
}

TEST(Seal, ErrorMessages) {
    struct Case {
        // The message is checked too: an HTTP 502 carrying "tsa_invalid" maps to the invalid-seal
        // key. Two codes share the configuration key, and any code not listed maps to the generic
        // key.
        const char *code, *message, *key;
    } cases[] = {
        {"tsa_unreachable", "", "seal_err_tsa"},
        {"tsa_rejected", "", "seal_err_rejected"},
        {"http-502", "tsa_invalid", "seal_err_invalid"},
        {"tsa_not_configured", "", "seal_err_config"},
        {"seals_missing", "", "seal_err_config"},
        {"rate_limited", "", "seal_err_limit"},
        {"vault", "", "seal_vault"},
        {"empty", "", "seal_empty_hint"},
        {"mfa_required", "", "seal_err_mfa"},
        {"network", "down", "seal_err_generic"},
    };
    for (const auto& c : cases) EXPECT_EQ(sealErrorKey(c.code, c.message), c.key) << c.code;
}

}  // namespace
}  // namespace corvanta::web::inventory
