// What the exports hold: the tables of the workspace archive with their order, leading columns,
// file fields and row labels; the fields never exported; the stock and contacts spreadsheets;
// and the names of folders and files inside the archive.
//
//   for (const auto& table : archiveTables()) {
//       auto rows = …;                                   // the entity's list, in table.order
//       for (auto& r : rows) r = exportableRow(table, r);
//       std::string csv = tableCsv(table, rows, csvFormatFor(lang));
//   }
//   std::string stock = stockCsv(instruments, csvFormatFor("de"));
//
// Rows are records in the entity client's camelCase form. Plain functions; safe on any thread.
#pragma once

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json.h"
#include "exports/csv.h"

namespace corvanta::web::exports {

struct ExportTable {
    std::string_view key;     // "instruments": file names data/<key>.csv and .json
    std::string_view entity;  // "Instrument"
    bool newestFirst = true;
    bool optional = false;                      // empty when the backend lacks it
    std::vector<std::string_view> leading;      // leading CSV columns (generic layout)
    std::vector<std::string_view> listFiles;    // fields holding a list of stored files
    std::vector<std::string_view> singleFiles;  // fields holding one stored file
    std::vector<std::string_view> labelFields;  // row label: the first non-empty of these
    std::vector<std::string_view> never;        // this table's fields never exported
};

// Every table of the workspace archive, in archive order.
std::span<const ExportTable> archiveTables();
const ExportTable* findArchiveTable(std::string_view key);

// Is `field` never part of an export (tenant, internal, sealed companions, key material, the
// table's own exclusions)?
bool neverExported(const ExportTable* table, std::string_view field);
// `row` without the fields that are never exported.
Json exportableRow(const ExportTable* table, const Json& row);

// Columns of a spreadsheet: `leading` (all of them, or only those that occur), then `id`
// when asked, then every other field that occurs, in English collation order.
std::vector<std::string> csvColumns(const std::vector<Json>& rows,
                                    std::span<const std::string_view> leading,
                                    bool onlyLeadingThatOccur, bool idAfterLeading);

// The stock spreadsheet: the fixed columns with their headers, then the other fields, a
// field whose name the spreadsheet import would read as one of its columns headed
// "<name> (extra)". It can be imported again.
std::string stockCsv(const std::vector<Json>& instruments, const CsvFormat& format);
// The contacts spreadsheet: contactNo, name, email, phone, address, category, wish, notes,
// then the other fields; headers are the field names.
std::string contactsCsv(const std::vector<Json>& contacts, const CsvFormat& format);
// A table of the archive: instruments and contacts as above, the others in the generic layout.
std::string tableCsv(const ExportTable& table, const std::vector<Json>& rows,
                     const CsvFormat& format);

// ---- names inside the archive ----

// "corvanta-<company slug>-<yyyy-mm-dd>" (parts left out when empty).
std::string archiveFolderName(std::string_view company, std::string_view day);
// NFC; anything but letters, digits, ".", "_", blank, "(", ")" and "-" becomes "_"; white
// space collapsed; leading dots, blanks and underscores removed; at most `max` characters.
std::string cleanName(std::string_view text, std::size_t max);

// Hands out unique row labels within one folder: the cleaned label, else the id's first 8
// characters, else "row-<n>"; a taken label gets "_<id8>", then "-2", "-3", ….
class RowLabels {
  public:
    std::string label(std::string_view wanted, std::string_view id, std::size_t rowNumber);

  private:
    std::set<std::string> used_;
};

// Hands out unique file names within one folder: the cleaned stored name (at most 120
// characters, the stored extension added when missing, "file" when empty); a repeated name
// gets " (2)", " (3)", … before its extension.
class FileNames {
  public:
    std::string name(std::string_view stored, std::string_view extension);

  private:
    std::set<std::string> used_;
};

// The file name of a stored reference or address: its last path segment, percent-decoded.
std::string storedFileName(std::string_view reference);

}  // namespace corvanta::web::exports
