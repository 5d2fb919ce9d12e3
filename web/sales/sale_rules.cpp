/*
 * Pure helpers behind the sales pages, working on sale and instrument JSON records and on text as
 * the user typed it. saleRows merges sales with sold instruments that no sale names into one
 * newest-first list. inTab, matchesSearch, invoiceCandidates and currencyTotals then filter or sum
 * those rows. invoiceDraft turns a stored sale into editable invoice text, filling gaps with
 * defaults. issueFields parses such a draft back into stored invoice fields and collects a
 * translation key for each bad field rather than stopping at the first. The helpers in between
 * keep amounts as cents and rates as basis points.
 */
#include "sales/sale_rules.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "corvanta/money.h"
#include "corvanta/time.h"
#include "inventory/amount.h"

namespace corvanta::web::sales {
namespace {

namespace docs = documents;

// The only currencies a sale may use: an invoice draft with any other currency falls back to EUR,
// and issueFields rejects it.
constexpr std::array<std::string_view, 5> kCurrencies{"GBP", "EUR", "USD", "CHF", "JPY"};

// All-blank input gives an empty string.
std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

std::string text(const Json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Lowers byte by byte. In the default C locale, the bytes of multi-byte UTF-8 letters pass
// unchanged, which is why contractOptions lowers Ö, Ä and Ü itself.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A missing or non-numeric value gives no value rather than zero, so a row can show a blank price.
std::optional<std::int64_t> cents(const Json& row, const char* key) {
    auto it = row.find(key);
    if (it == row.end() || !it->is_number()) return std::nullopt;
    return toCents(*it);
}

}  // namespace

// Text that is not a day comes back unchanged. Otherwise the arithmetic goes through sys_days, so
// months and years roll over: the 25th of a 31-day month plus 14 lands on the 8th of the next
// month, and negative days count back.
std::string addDays(std::string_view day, int days) {
    if (!isDay(day)) return std::string(day);
    using namespace std::chrono;
    int y = std::stoi(std::string(day.substr(0, 4)));
    unsigned m = static_cast<unsigned>(std::stoi(std::string(day.substr(5, 2))));
    unsigned d = static_cast<unsigned>(std::stoi(std::string(day.substr(8, 2))));
    year_month_day ymd{sys_days{year{y} / month{m} / d} + std::chrono::days{days}};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return buf;
}

// Worked case: " -1 250, " trims to "-1 250,". It then loses the sign and the one trailing comma,
// drops the inner space to give "1250", is parsed by parseAmount, and gets its sign back on the
// cents. A blank amount, or a lone minus, counts as 0, not as an error.
std::optional<std::int64_t> parseInvoiceAmount(std::string_view typed) {
    std::string s = trim(typed);
    bool negative = !s.empty() && s.front() == '-';
    if (negative) s.erase(0, 1);
    if (!s.empty() && (s.back() == '.' || s.back() == ',')) s.pop_back();
    s.erase(
        std::remove_if(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; }),
        s.end());
    if (s.empty()) return 0;
    auto amount = inventory::parseAmount(s);
    if (!amount) return std::nullopt;
    auto c = toCents(*amount);
    if (!c) return std::nullopt;
    return negative ? -*c : *c;
}

// Blank means 0. Only the first comma becomes a decimal point, and the whole text must be a
// number. Values outside 0 to 100, or NaN, are refused: "7,5" gives 750, while "19%" fails.
std::optional<int> parseRateBasisPoints(std::string_view typed) {
    std::string s = trim(typed);
    if (s.empty()) return 0;
    if (auto comma = s.find(','); comma != std::string::npos) s[comma] = '.';
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !(v >= 0 && v <= 100)) return std::nullopt;
    auto bp = toCents(v);
    if (!bp) return std::nullopt;
    return static_cast<int>(*bp);
}

// Prints basis points as a percentage with at most two decimals and no trailing zero: 1900 gives
// "19", 750 gives "7.5", 705 gives "7.05".
std::string rateText(int bp) {
    std::string out = std::to_string(bp / 100);
    if (int rest = bp % 100) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%02d", rest);
        std::string f = buf;
        if (f.back() == '0') f.pop_back();
        out += "." + f;
    }
    return out;
}

// No value prints as an empty field. The sign is written separately from the magnitude, so -1234
// gives "-12.34" and 5 gives "0.05".
std::string amountText(std::optional<std::int64_t> c) {
    if (!c) return {};
    char buf[40];
    std::int64_t a = *c < 0 ? -*c : *c;
    std::snprintf(buf, sizeof buf, "%s%lld.%02lld", *c < 0 ? "-" : "",
                  static_cast<long long>(a / 100), static_cast<long long>(a % 100));
    return buf;
}

std::span<const std::string_view> saleCurrencies() {
    return kCurrencies;
}

bool isSaleCurrency(std::string_view code) {
    return std::find(kCurrencies.begin(), kCurrencies.end(), code) != kCurrencies.end();
}

// Standard and any other case have no automatic note, signalled by an empty key.
std::string_view taxNoteKey(docs::TaxCase taxCase) {
    switch (taxCase) {
        case docs::TaxCase::Margin:
            return "inv_note_margin";
        case docs::TaxCase::Eu:
            return "inv_note_eu";
        case docs::TaxCase::Export:
            return "inv_note_export";
        default:
            return "";
    }
}

// Any other name, including an empty one, shows all sales.
SalesTab salesTab(std::string_view name) {
    if (name == "unpaid") return SalesTab::Unpaid;
    if (name == "paid") return SalesTab::Paid;
    return SalesTab::All;
}

// Sale records are added first, then sold instruments that no sale names. Each row's sort key is
// its date or, failing that, its creation time.
std::vector<SaleRow> saleRows(std::span<const Json> sales, std::span<const Json> instruments) {
    std::vector<std::pair<std::string, SaleRow>> keyed;  // sort key, row
    std::vector<std::string> named;
    for (const auto& s : sales) {
        if (s.contains("deletedAt") && !s["deletedAt"].is_null()) continue;
        SaleRow r;
        r.id = text(s, "id");
        r.number = text(s, "saleNo");
        r.date = text(s, "signingDate");
        r.buyer = text(s, "buyerName");
        r.item = text(s, "itemText");
        if (r.item.empty()) r.item = text(s, "instrumentSummary");
        r.currency = text(s, "priceCurrency");
        r.priceCents = cents(s, "priceAmount");
        r.invoiceNo = text(s, "invoiceNo");
        r.status = text(s, "status");
        r.paid = !text(s, "invoicePaidAt").empty();
        r.cancelled = r.status == docs::kCancelled;
        // Ids are gathered only from sales that are not deleted, so a sold instrument whose only
        // sale was deleted shows again as its own row.
        if (auto ids = s.find("instrumentIds"); ids != s.end() && ids->is_array())
            for (const auto& id : *ids)
                if (id.is_string()) named.push_back(id.get<std::string>());
        std::string key = r.date.empty() ? text(s, "createdAt") : r.date;
        keyed.emplace_back(std::move(key), std::move(r));
    }
    // These instrument-only rows carry instrumentId instead of id, show as contracted and are
    // never marked paid.
    for (const auto& i : instruments) {
        if (text(i, "status") != "Sold") continue;
        if (i.contains("deletedAt") && !i["deletedAt"].is_null()) continue;
        std::string id = text(i, "id");
        if (std::find(named.begin(), named.end(), id) != named.end()) continue;
        SaleRow r;
        r.instrumentId = id;
        r.number = text(i, "stockNo");
        r.buyer = text(i, "statusContact");
        r.item = trim(text(i, "maker") + " " + text(i, "instrumentName"));
        r.priceCents = cents(i, "soldPrice");
        r.currency = text(i, "soldPriceCurrency");
        if (r.currency.empty()) r.currency = text(i, "priceCurrency");
        r.date = text(i, "soldAt");
        r.status = std::string(docs::kContracted);
        std::string key = r.date.empty() ? text(i, "createdAt") : r.date;
        keyed.emplace_back(std::move(key), std::move(r));
    }
    // Keys compare as text, newest first. For equal keys the stable sort keeps input order, so
    // sales come before instruments.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<SaleRow> out;
    for (auto& [key, r] : keyed) {
        // Number, buyer, item and invoice number are joined by newlines and lowered once, so each
        // search is a single substring lookup.
        r.searchText = lower(r.number + "\n" + r.buyer + "\n" + r.item + "\n" + r.invoiceNo);
        out.push_back(std::move(r));
    }
    return out;
}

// A paid row counts as paid even when cancelled; unpaid excludes cancelled rows.
bool inTab(const SaleRow& row, SalesTab tab) {
    switch (tab) {
        case SalesTab::Paid:
            return row.paid;
        case SalesTab::Unpaid:
            return !row.paid && !row.cancelled;
        default:
            return true;
    }
}

// A blank query matches every row; case is ignored only for ASCII letters.
bool matchesSearch(const SaleRow& row, std::string_view query) {
    std::string q = lower(trim(query));
    return q.empty() || row.searchText.find(q) != std::string::npos;
}

// Defaults for a new contract, taken from the company country as typed: a two-letter code, or an
// English or German name, in any ASCII case. The margin scheme is on only for Germany, and the EU
// clause for any member. "Deutschland" turns both on; "Switzerland" turns on neither.
ContractOptions contractOptions(std::string_view country) {
    // Code, English name, German name.
    static constexpr std::array<std::array<std::string_view, 3>, 27> kEu = {
        {{"at", "austria", "österreich"},  {"be", "belgium", "belgien"},
         {"bg", "bulgaria", "bulgarien"},  {"hr", "croatia", "kroatien"},
         {"cy", "cyprus", "zypern"},       {"cz", "czechia", "tschechien"},
         {"dk", "denmark", "dänemark"},    {"ee", "estonia", "estland"},
         {"fi", "finland", "finnland"},    {"fr", "france", "frankreich"},
         {"de", "germany", "deutschland"}, {"gr", "greece", "griechenland"},
         {"hu", "hungary", "ungarn"},      {"ie", "ireland", "irland"},
         {"it", "italy", "italien"},       {"lv", "latvia", "lettland"},
         {"lt", "lithuania", "litauen"},   {"lu", "luxembourg", "luxemburg"},
         {"mt", "malta", "malta"},         {"nl", "netherlands", "niederlande"},
         {"pl", "poland", "polen"},        {"pt", "portugal", "portugal"},
         {"ro", "romania", "rumänien"},    {"sk", "slovakia", "slowakei"},
         {"si", "slovenia", "slowenien"},  {"es", "spain", "spanien"},
         {"se", "sweden", "schweden"}}};
    std::string c = lower(trim(country));
    // The few capitals of German names outside ASCII.
    for (auto [from, to] : {std::pair{"Ö", "ö"}, std::pair{"Ä", "ä"}, std::pair{"Ü", "ü"}})
        for (auto at = c.find(from); at != std::string::npos; at = c.find(from))
            c.replace(at, std::string_view(from).size(), to);
    ContractOptions o;
    o.marginScheme = c == "germany" || c == "deutschland" || c == "de";
    for (const auto& names : kEu)
        if (c == names[0] || c == names[1] || c == names[2]) o.euClause = true;
    // An English name for Czechia that the table lacks.
    if (c == "czech republic") o.euClause = true;
    return o;
}

// Joins the non-blank parts in this order with " · ": maker "A", name "B" and an empty stock
// number give "A · B".
std::string instrumentSummary(const Json& instrument) {
    std::string out;
    for (const char* k : {"maker", "instrumentName", "stockNo"}) {
        std::string part = trim(text(instrument, k));
        if (!part.empty()) out += (out.empty() ? "" : " · ") + part;
    }
    return out;
}

// Keeps the rows' order and stops at limit. Only rows whose invoice number is blank after trimming
// qualify, and a limit of 0 gives none.
std::vector<SaleRow> invoiceCandidates(std::span<const SaleRow> rows, std::string_view query,
                                       std::size_t limit) {
    std::vector<SaleRow> out;
    for (const auto& r : rows) {
        if (out.size() >= limit) break;
        if (trim(r.invoiceNo).empty() && matchesSearch(r, query)) out.push_back(r);
    }
    return out;
}

// Maps a history action to its label's translation key; an unknown action gives an empty key.
std::string_view saleEventLabelKey(std::string_view action) {
    static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
        {"sale_created", "ch_op_insert"},
        {"invoice_issued", "ch_sale_invoiced"},
        {"invoice_paid", "ch_sale_paid"},
        {"invoice_cancelled", "ch_sale_cancelled"}};
    for (auto [a, key] : kLabels)
        if (a == action) return key;
    return {};
}

// Rows without a price are skipped, and cancelled rows are summed like any other. Currencies
// appear in first-seen order, and an empty currency forms its own group.
std::vector<std::pair<std::string, std::int64_t>> currencyTotals(std::span<const SaleRow> rows) {
    std::vector<std::pair<std::string, std::int64_t>> sums;  // cents
    for (const auto& r : rows) {
        if (!r.priceCents) continue;
        auto it = std::find_if(sums.begin(), sums.end(),
                               [&](const auto& s) { return s.first == r.currency; });
        if (it == sums.end())
            sums.emplace_back(r.currency, *r.priceCents);
        else
            it->second += *r.priceCents;
    }
    // Cents become whole units here, so the returned totals carry no decimals.
    for (auto& s : sums) s.second = docs::divideHalfUp(s.second, 100);
    return sums;
}

// Lines come from the first source present: stored invoice lines, else the sale's items (amount,
// falling back to priceAmount), else one line of item text and price. Amounts are turned back into
// typed text.
InvoiceDraft invoiceDraft(const Json& sale, std::string_view today, int paymentDays,
                          int defaultRateBp,
                          const std::function<std::string(std::string_view)>& t) {
    InvoiceDraft d;
    d.invoiceNo = text(sale, "invoiceNo");
    auto lineOf = [](const Json& l, const char* amountKey, const char* fallbackKey) {
        auto c = cents(l, amountKey);
        if (!c) c = cents(l, fallbackKey);
        return std::make_pair(text(l, "description"), amountText(c));
    };
    if (auto it = sale.find("invoiceItems"); it != sale.end() && it->is_array() && !it->empty()) {
        for (const auto& l : *it) d.lines.push_back(lineOf(l, "amount", "amount"));
    } else if (auto items = sale.find("items");
               items != sale.end() && items->is_array() && !items->empty()) {
        for (const auto& l : *items) d.lines.push_back(lineOf(l, "amount", "priceAmount"));
    } else {
        std::string item = text(sale, "itemText");
        if (item.empty()) item = text(sale, "instrumentSummary");
        d.lines.emplace_back(item, amountText(cents(sale, "priceAmount")));
    }
    d.currency = text(sale, "priceCurrency");
    if (!isSaleCurrency(d.currency)) d.currency = "EUR";
    std::string taxCase = text(sale, "invoiceTaxCase");
    if (!docs::taxCaseFrom(taxCase))
        taxCase = sale.value("marginScheme", false) ? "margin" : "standard";
    d.taxCase = taxCase;
    auto stored = sale.find("invoiceVatRate");
    auto bp =
        stored != sale.end() && stored->is_number() ? docs::rateBasisPoints(*stored) : std::nullopt;
    // Only a numeric stored rate counts; otherwise the caller's default is shown, so 1900 appears
    // as "19".
    d.rate = rateText(bp.value_or(defaultRateBp));
    d.amountsAreNet = sale.value("invoiceAmountsAreNet", false);
    d.taxNote = text(sale, "invoiceTaxNote");
    // A stored note wins; an empty one is filled with the translated note for the margin, EU or
    // export case.
    if (d.taxNote.empty()) {
        auto key = taxNoteKey(*docs::taxCaseFrom(taxCase));
        if (!key.empty()) d.taxNote = t(key);
    }
    d.buyerVat = text(sale, "invoiceBuyerVat");
    d.notes = text(sale, "invoiceNotes");
    d.invoiceDate = text(sale, "invoiceDate");
    // Date chain: the invoice date defaults to today. Delivery defaults to the signing date, then
    // the invoice date. The due date defaults to the stored invoice due date, then the sale's due
    // date, then today plus paymentDays, counted from today even when a stored invoice date
    // differs.
    if (d.invoiceDate.empty()) d.invoiceDate = std::string(today);
    d.deliveryDate = text(sale, "invoiceDeliveryDate");
    if (d.deliveryDate.empty()) d.deliveryDate = text(sale, "signingDate");
    if (d.deliveryDate.empty()) d.deliveryDate = d.invoiceDate;
    d.dueDate = text(sale, "invoiceDueDate");
    if (d.dueDate.empty()) d.dueDate = text(sale, "dueDate");
    if (d.dueDate.empty()) d.dueDate = addDays(today, paymentDays);
    return d;
}

// Fills fields even when errors were found. errors maps a field name to a translation key, and the
// caller decides whether to save.
IssueResult issueFields(const InvoiceDraft& d, Json& fields) {
    IssueResult r;
    std::string number = trim(d.invoiceNo);
    if (number.empty()) r.errors["invoiceNo"] = "inv_need_no";
    Json lines = Json::array();
    std::vector<std::int64_t> amounts;
    for (const auto& [description, amount] : d.lines) {
        std::string desc = trim(description), typed = trim(amount);
        // Rows with neither description nor amount are ignored. A row with a bad amount marks
        // "lines" and is left out of both the stored lines and the totals.
        if (desc.empty() && typed.empty()) continue;
        auto c = parseInvoiceAmount(typed);
        if (!c) {
            r.errors["lines"] = "inv_err_amount_invalid";
            continue;
        }
        amounts.push_back(*c);
        // Stored in units, so 4250 cents is saved as 42.5.
        lines.push_back({{"description", desc}, {"amount", static_cast<double>(*c) / 100.0}});
    }
    // Having no usable line at all is also an error, reported under the same single key.
    if (lines.empty() && !r.errors.count("lines")) r.errors["lines"] = "inv_err_amount_invalid";
    auto taxCase = docs::taxCaseFrom(d.taxCase).value_or(docs::TaxCase::Standard);
    auto bp = parseRateBasisPoints(d.rate);
    // The rate is checked and used only for the standard case; every other case is computed and
    // stored at rate 0.
    if (!bp && taxCase == docs::TaxCase::Standard) r.errors["rate"] = "regional_vat_invalid";
    int rate = taxCase == docs::TaxCase::Standard ? bp.value_or(0) : 0;
    for (const auto& [field, day] :
         {std::pair{"invoiceDate", &d.invoiceDate}, std::pair{"deliveryDate", &d.deliveryDate},
          std::pair{"dueDate", &d.dueDate}})
        if (!day->empty() && !isDay(*day)) r.errors[field] = "valuation_err_date";
    if (!isSaleCurrency(d.currency)) r.errors["currency"] = "valuation_err_currency";
    r.totals = docs::invoiceTotals(amounts, rate, taxCase, d.amountsAreNet);
    auto money = [](std::int64_t c) { return static_cast<double>(c) / 100.0; };
    auto orNull = [](const std::string& v) { return v.empty() ? Json() : Json(v); };
    // The computed totals are stored beside the lines, and the sale is marked invoiced in the same
    // set of fields.
    fields = {{"invoiceNo", number},
              {"invoiceDate", orNull(d.invoiceDate)},
              {"invoiceDeliveryDate", orNull(d.deliveryDate)},
              {"invoiceDueDate", orNull(d.dueDate)},
              {"invoiceItems", lines},
              {"invoiceTaxCase", std::string(docs::taxCaseName(taxCase))},
              {"invoiceAmountsAreNet", d.amountsAreNet},
              {"invoiceVatRate", docs::rateFromBasisPoints(rate)},
              {"invoiceNet", money(r.totals.net)},
              {"invoiceVatAmount", money(r.totals.vat)},
              {"invoiceGross", money(r.totals.gross)},
              {"invoiceTaxNote", orNull(trim(d.taxNote))},
              {"invoiceBuyerVat", orNull(trim(d.buyerVat))},
              {"invoiceNotes", orNull(trim(d.notes))},
              {"priceCurrency", d.currency},
              {"status", std::string(docs::kInvoiced)}};
    return r;
}

}  // namespace corvanta::web::sales
