/*
 * Decides which fields of each record may leave the workspace, lays records out as spreadsheets,
 * and derives the names for the archive and the files in it. exportableRow filters a row through
 * neverExported. csvColumns orders the columns, and layoutCsv writes a guarded header row and one
 * row of cells per record. The naming functions clean text with ICU: NFC for file and row names,
 * NFD for the folder slug. RowLabels and FileNames remember what they have handed out, so each
 * call returns a name not yet used by the same object.
 */
#include "exports/export_tables.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "corvanta/http.h"
#include "inventory/import_headers.h"

namespace corvanta::web::exports {
namespace {

using SV = std::string_view;

// clang-format off
const ExportTable kTables[] = {
    {"instruments", "Instrument", true, false, {},
     {"certificateFiles", "attachments", "documents", "certificates"}, {}, {"stockNo"}, {}},
    {"contacts", "Contact", false, false, {}, {}, {}, {},
     {"nameEnc", "phoneEnc", "emailEnc", "addressEnc", "notesEnc", "wishEnc", "emailIdx"}},
    {"loans", "Approval", true, false,
     {"approvalNo", "kind", "contactName", "instrumentSummary", "status", "checkOutDate", "returnDate"},
     {}, {"contractPdfUrl"}, {"approvalNo"}, {"idPhotoUrl", "idPhotoCapturedAt"}},
    {"consignments", "ConsignmentAgreement", true, false,
     {"agreementNo", "ownerName", "instrumentSummary", "status", "commissionPercent"},
     {}, {"contractPdfUrl"}, {"agreementNo"}, {"idPhotoUrl", "idPhotoCapturedAt"}},
    {"sales", "Sale", true, false,
     {"saleNo", "invoiceNo", "buyerName", "instrumentSummary", "status", "priceAmount", "priceCurrency", "invoiceGross"},
     {}, {"contractPdfUrl", "invoicePdfUrl"}, {"saleNo", "invoiceNo"}, {}},
    {"loan_requests", "LoanRequest", true, false,
     {"requesterName", "requesterEmail", "instrumentSummary", "requestType", "status"}, {}, {}, {}, {}},
    {"reservations", "Reservation", true, false,
     {"instrumentSummary", "contactName", "expiresOn", "status"}, {}, {}, {}, {}},
    {"repair_orders", "RepairOrder", true, true,
     {"instrumentSummary", "contactName", "status", "repairTypes", "dueDate", "estimateAmount", "estimateCurrency"},
     {}, {}, {}, {"intakePhotos", "outcomePhotos"}},
    {"conversations", "Conversation", true, false,
     {"title", "counterpartName", "counterpartEmail", "status", "lastMessageAt"}, {}, {}, {}, {}},
    {"messages", "Message", false, false,
     {"conversationId", "createdAt", "sender", "channel", "subject", "body"},
     {"attachments"}, {}, {"conversationId"}, {}},
    {"activities", "Activity", true, false,
     {"timestamp", "userName", "action", "entityType", "description"}, {}, {}, {}, {}},
    {"email_templates", "EmailTemplate", false, false, {"key", "label", "subject", "body"}, {}, {}, {}, {}},
    {"instrument_provenance", "InstrumentProvenance", true, true,
     {"instrumentId", "kind", "eventDate", "title", "party", "note", "isPublic"},
     {}, {"documentUrl"}, {"title"}, {}},
    {"instrument_valuations", "InstrumentValuation", true, true,
     {"instrumentId", "kind", "amount", "currency", "valuedAt", "source", "note"}, {}, {}, {}, {}},
    {"instrument_sound_clips", "InstrumentSoundClip", true, true,
     {"instrumentId", "title", "durationSeconds", "mimeType", "sizeBytes", "isPublic", "fileRef"},
     {}, {"fileRef"}, {"title"}, {"createdBy", "publicRef"}},
};

// Each pair is field name, then header text; stockCsv puts these columns first, in this order,
// with the header text in place of the field name.
constexpr SV kStockColumns[][2] = {
    {"stockNo", "stockNo"}, {"type", "type"}, {"maker", "maker"}, {"city", "city"},
    {"year", "year"}, {"instrumentName", "name"}, {"priceAmount", "price"},
    {"priceAmountGross", "gross price"}, {"priceCurrency", "currency"}, {"status", "status"},
    {"owner", "owner"}, {"description", "description"}, {"measurements", "measurements"},
    {"notes", "notes"},
};
// Contact columns that come first; their headers are the field names themselves.
constexpr SV kContactColumns[] = {"contactNo", "name", "email", "phone", "address", "category",
                                  "wish", "notes"};
// Fields holding lists of stored files: the spreadsheet shows their names.
constexpr SV kFileListFields[] = {"certificateFiles", "certificates", "attachments"};
// clang-format on

std::string lower(SV s) {
    // The cast to unsigned char keeps bytes above 0x7F from reaching std::tolower as negative
    // values.
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Sorts field names as English speakers expect (ICU's English collation).
void sortEnglish(std::vector<std::string>& names) {
    // A single collator is created once. Each call takes its own clone under the mutex, so threads
    // never share one collator while comparing.
    static std::mutex mutex;
    static std::unique_ptr<icu::Collator> prototype;
    std::unique_ptr<icu::Collator> collator;
    {
        std::lock_guard lock(mutex);
        if (!prototype) {
            UErrorCode status = U_ZERO_ERROR;
            prototype.reset(icu::Collator::createInstance(icu::Locale::getEnglish(), status));
            if (U_FAILURE(status)) prototype.reset();
        }
        if (prototype) collator.reset(prototype->clone());
    }
    // If ICU cannot create the English collator, plain byte order is used instead.
    if (!collator) {
        std::sort(names.begin(), names.end());
        return;
    }
    // The input comes from a std::set and is already in byte order. stable_sort keeps that order
    // among names the collator counts as equal.
    std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        UErrorCode status = U_ZERO_ERROR;
        return collator->compareUTF8(a, b, status) == UCOL_LESS;
    });
}

bool isDataAddress(const Json& v) {
    // rfind from position 0 checks only the start of the string, so only values beginning with
    // "data:" match.
    return v.is_string() && v.get_ref<const std::string&>().rfind("data:", 0) == 0;
}

// A cell of the archive's and the exports' spreadsheets.
std::string cell(const Json& row, const std::string& field, const CsvFormat& format) {
    auto it = row.find(field);
    if (it == row.end()) return {};
    // In the cell an inline data address becomes a fixed note; the value itself stays in the row.
    if (isDataAddress(*it)) return "(embedded image, see JSON file)";
    // Only the fields of kFileListFields that hold arrays are shown as names; the same field with
    // another type goes through csvText.
    if (it->is_array() && std::find(std::begin(kFileListFields), std::end(kFileListFields),
                                    field) != std::end(kFileListFields)) {
        std::string names;
        for (const auto& f : *it) {
            std::string name;
            // Each entry takes its name from an object's name, then the last path part of an
            // object's url, then the last path part of a string; entries that give none are
            // skipped.
            if (f.is_object()) name = f.value("name", std::string());
            if (name.empty() && f.is_object()) name = storedFileName(f.value("url", std::string()));
            if (name.empty() && f.is_string()) name = storedFileName(f.get<std::string>());
            if (name.empty()) continue;
            if (!names.empty()) names += " | ";
            names += name;
        }
        // The joined names are guarded as one text, so only a first name starting with "=" (for
        // instance) adds the apostrophe.
        return guardFormula(names);
    }
    return csvText(*it, format);
}

std::string layoutCsv(const std::vector<Json>& rows, const std::vector<std::string>& columns,
                      const std::vector<std::string>& headers, const CsvFormat& format) {
    CsvWriter csv(format);
    std::vector<std::string> guarded;
    // Headers are guarded too, since extra columns are headed by field names taken from the rows.
    for (const auto& h : headers) guarded.push_back(guardFormula(h));
    csv.row(guarded);
    // cells is reused for each row; every slot is overwritten, so no value carries over from the
    // row before.
    std::vector<std::string> cells(columns.size());
    for (const auto& r : rows) {
        for (std::size_t i = 0; i < columns.size(); ++i) cells[i] = cell(r, columns[i], format);
        csv.row(cells);
    }
    return csv.take();
}

}  // namespace

std::span<const ExportTable> archiveTables() {
    return kTables;
}

const ExportTable* findArchiveTable(SV key) {
    for (const auto& t : kTables)
        if (t.key == key) return &t;
    // An unknown key gives nullptr; neverExported accepts that and applies only its general rules.
    return nullptr;
}

bool neverExported(const ExportTable* table, SV field) {
    // tenantId and any field starting with "_" are always left out, whatever the table.
    if (field == "tenantId" || field.starts_with("_")) return true;
    // Sealed companions: "...Enc" after a lower-case letter.
    if (field.size() > 3 && field.ends_with("Enc") &&
        std::islower(static_cast<unsigned char>(field[field.size() - 4])))
        return true;
    // Key material and secrets, however the name is written (api_key, apiKey, privateKeyJwk);
    // link keys of conversations too.
    std::string l;
    // Lower case with underscores removed: api_key, apiKey and API_KEY all become apikey. Any name
    // containing one of the words matches, tokenCount included.
    for (char c : lower(field))
        if (c != '_') l += c;
    for (SV secret : {"token", "secret", "passw", "apikey", "privatekey", "linkkey"})
        if (l.find(secret) != std::string::npos) return true;
    // The table's own names are compared exactly, case included.
    if (table)
        for (SV n : table->never)
            if (n == field) return true;
    return false;
}

Json exportableRow(const ExportTable* table, const Json& row) {
    Json out = Json::object();
    // A row that is not an object gives an empty object, not an error.
    if (!row.is_object()) return out;
    for (auto it = row.begin(); it != row.end(); ++it)
        if (!neverExported(table, it.key())) out[it.key()] = it.value();
    return out;
}

std::vector<std::string> csvColumns(const std::vector<Json>& rows, std::span<const SV> leading,
                                    bool onlyLeadingThatOccur, bool idAfterLeading) {
    // Keys are collected from every row, so a field set on only one row still gets a column, empty
    // in the other rows.
    std::set<std::string> present;
    for (const auto& r : rows)
        if (r.is_object())
            for (auto it = r.begin(); it != r.end(); ++it) present.insert(it.key());
    std::vector<std::string> out;
    std::set<std::string> taken;
    for (SV l : leading) {
        // With onlyLeadingThatOccur, a leading field that no row has is left out. Without it,
        // every leading field gets a column, so an empty list still gives a full header row.
        if (onlyLeadingThatOccur && !present.count(std::string(l))) continue;
        out.emplace_back(l);
        taken.emplace(l);
    }
    // id comes right after the leading fields when some row has it and it was not among them;
    // otherwise it is sorted with the rest.
    if (idAfterLeading && present.count("id") && !taken.count("id")) {
        out.emplace_back("id");
        taken.emplace("id");
    }
    std::vector<std::string> rest;
    for (const auto& p : present)
        if (!taken.count(p)) rest.push_back(p);
    // The remaining fields follow in English collation order: "alpha" before "Zeta", where byte
    // order would put capitals first.
    sortEnglish(rest);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

std::string stockCsv(const std::vector<Json>& instruments, const CsvFormat& format) {
    std::vector<SV> fixed;
    for (const auto& c : kStockColumns) fixed.push_back(c[0]);
    std::vector<std::string> columns = csvColumns(instruments, fixed, false, false);
    std::vector<std::string> headers;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        // When onlyLeadingThatOccur is false, csvColumns puts every leading field first, in order.
        // The first fixed.size() columns are therefore exactly kStockColumns, and index i finds
        // its header there.
        if (i < fixed.size()) {
            headers.emplace_back(kStockColumns[i][1]);
            continue;
        }
        // An extra column must not come back from the import as one of its fields.
        bool collides = inventory::importFieldOf(columns[i]).has_value();
        headers.push_back(collides ? columns[i] + " (extra)" : columns[i]);
    }
    return layoutCsv(instruments, columns, headers, format);
}

std::string contactsCsv(const std::vector<Json>& contacts, const CsvFormat& format) {
    auto columns = csvColumns(contacts, kContactColumns, false, false);
    // Contacts use their field names as headers.
    return layoutCsv(contacts, columns, columns, format);
}

std::string tableCsv(const ExportTable& table, const std::vector<Json>& rows,
                     const CsvFormat& format) {
    // Instruments and contacts get the same layout as their single downloads. Every other table
    // gets the leading fields that occur, then id, then the rest.
    if (table.key == "instruments") return stockCsv(rows, format);
    if (table.key == "contacts") return contactsCsv(rows, format);
    auto columns = csvColumns(rows, table.leading, true, true);
    return layoutCsv(rows, columns, columns, format);
}

// ---- names ----

std::string cleanName(SV text, std::size_t max) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString in =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
    // Without ICU's NFC normalizer the text is used as it was given.
    if (nfc && U_SUCCESS(status)) in = nfc->normalize(in, status);
    icu::UnicodeString out;
    bool space = false;
    for (int32_t i = 0; i < in.length();) {
        UChar32 c = in.char32At(i);
        i += U16_LENGTH(c);
        // A run of white space becomes one blank. It is written only when a further character
        // follows and out is not empty, so leading and trailing white space disappear.
        if (u_isUWhiteSpace(c)) {
            space = true;
            continue;
        }
        if (space && !out.isEmpty()) out.append(UChar32(' '));
        space = false;
        // Letters and digits of any script stay, as do . _ ( ) -; anything else becomes '_', so
        // "a/b:c" gives "a_b_c".
        bool keep = u_isalpha(c) || u_isdigit(c) || c == '.' || c == '_' || c == '(' || c == ')' ||
                    c == '-';
        out.append(keep ? c : UChar32('_'));
    }
    int32_t start = 0;
    // Leading dots, blanks and underscores go, so "../x", which became ".._x", gives "x".
    while (start < out.length() && (out[start] == u'.' || out[start] == u' ' || out[start] == u'_'))
        ++start;
    out.remove(0, start);
    // At most `max` characters (code points), never splitting a pair.
    if (static_cast<std::size_t>(out.countChar32()) > max)
        out.truncate(out.moveIndex32(0, static_cast<int32_t>(max)));
    std::string s;
    out.toUTF8String(s);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

std::string archiveFolderName(SV company, SV day) {
    // Slug: decomposed, accents removed, lower case, other runs "-", trimmed, 40 characters.
    UErrorCode status = U_ZERO_ERROR;
    // NFD splits accented letters into a base letter and a mark, so the loop below can skip the
    // marks.
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    icu::UnicodeString in =
        icu::UnicodeString::fromUTF8(icu::StringPiece(company.data(), company.size()));
    if (nfd && U_SUCCESS(status)) in = nfd->normalize(in, status);
    std::string slug;
    bool dash = false;
    for (int32_t i = 0; i < in.length();) {
        UChar32 c = in.char32At(i);
        i += U16_LENGTH(c);
        if (u_getCombiningClass(c) != 0 || u_charType(c) == U_NON_SPACING_MARK) continue;
        c = u_tolower(c);
        // Only ASCII letters and digits survive. Any other character marks a break that becomes
        // one '-' before the next kept character, so "Müller & Söhne" gives "muller-sohne", and a
        // name with no ASCII letters gives an empty slug.
        if (c < 0x80 && std::isalnum(static_cast<int>(c))) {
            if (dash && !slug.empty()) slug += '-';
            dash = false;
            slug += static_cast<char>(c);
        } else {
            dash = true;
        }
    }
    // The slug is all ASCII, so 40 bytes are 40 characters; the cut can end on '-', which the next
    // line trims.
    if (slug.size() > 40) slug.resize(40);
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    std::string name = "corvanta";
    if (!slug.empty()) name += "-" + slug;
    // With an empty slug and an empty day only the fixed prefix is left.
    if (!day.empty()) name += "-" + std::string(day);
    return name;
}

// The label is the cleaned wanted text (at most 60 characters), else the first 8 characters of id,
// else "row-" plus rowNumber. On a clash it first appends "_" and id8, then -2, -3 and so on. For
// example, "Cello" twice, with ids "ab12cd34ef" and "99ff00aa", gives "Cello" and then
// "Cello_99ff00aa".
std::string RowLabels::label(SV wanted, SV id, std::size_t rowNumber) {
    std::string base = cleanName(wanted, 60);
    std::string id8(id.substr(0, 8));
    if (base.empty()) base = !id8.empty() ? id8 : "row-" + std::to_string(rowNumber);
    std::string label = base;
    // When the label already is id8, appending id8 again adds nothing, so only numbers are used.
    if (used_.count(label) && !id8.empty() && label != id8) label = base + "_" + id8;
    std::string candidate = label;
    for (int n = 2; used_.count(candidate); ++n) candidate = label + "-" + std::to_string(n);
    used_.insert(candidate);
    return candidate;
}

std::string FileNames::name(SV stored, SV extension) {
    // The extension is appended unless the cleaned name already ends with it, ignoring case:
    // ("Scan.PDF", "pdf") stays "Scan.PDF", while ("Scan", "pdf") gives "Scan.pdf".
    std::string n = cleanName(stored, 120);
    if (n.empty()) n = "file";
    std::string ext;
    if (!extension.empty()) ext = "." + std::string(extension);
    if (!ext.empty() &&
        !(n.size() >= ext.size() && lower(n.substr(n.size() - ext.size())) == lower(ext)))
        n += ext;
    auto dot = n.rfind('.');
    std::string stem = dot == std::string::npos || dot == 0 ? n : n.substr(0, dot);
    std::string tail = dot == std::string::npos || dot == 0 ? "" : n.substr(dot);
    std::string candidate = n;
    // A repeat gets " (2)", " (3)" and so on before the last extension, so a second "Scan.pdf"
    // becomes "Scan (2).pdf".
    for (int k = 2; used_.count(candidate); ++k)
        candidate = stem + " (" + std::to_string(k) + ")" + tail;
    used_.insert(candidate);
    return candidate;
}

std::string storedFileName(SV reference) {
    // Query and fragment are cut first; then the part after the last '/' is percent-decoded, so
    // "a/b/Cert%20A.pdf?v=2" gives "Cert A.pdf". If decoding fails, the undecoded part is
    // returned.
    SV r = reference.substr(0, reference.find_first_of("?#"));
    auto slash = r.find_last_of('/');
    SV last = slash == SV::npos ? r : r.substr(slash + 1);
    auto decoded = http::percentDecode(last);
    return decoded ? *decoded : std::string(last);
}

}  // namespace corvanta::web::exports
