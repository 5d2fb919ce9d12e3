// Spreadsheet files (CSV) as every export of the program writes them: UTF-8 with a byte-order
// mark, CR LF line ends (also after the last row), "," for English, Korean, Chinese and
// Japanese and ";" for every other language, cells guarded against formulas and quoted when
// they must be.
//
//   CsvWriter csv(csvFormatFor("de"));           // ";" and decimal commas
//   csv.row({"stockNo", "price"});
//   csv.row({csvText(record["stockNo"], csv.format()), csvText(record["priceAmount"], …)});
//   std::string file = csv.take();
//
// csvText renders a JSON value as a cell's text: null empty, numbers as decimal text (decimal
// comma with ";"), booleans true/false, lists of plain values joined with " | ", other lists
// and objects as JSON; then the formula guard. CsvWriter quotes what it must. Plain values;
// safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json.h"

namespace corvanta::web::exports {

struct CsvFormat {
    char separator = ',';
};
CsvFormat csvFormatFor(std::string_view language);

// A text a spreadsheet would read as a formula gets a leading apostrophe: one starting with
// "=", "@", a tab or a CR; one starting with "+" or "-" unless it holds only digits, blanks
// and ( ) . , / - (a phone number or a plain negative figure).
std::string guardFormula(std::string text);

// The cell text of a value (guarded, not yet quoted).
std::string csvText(const Json& value, const CsvFormat& format);

class CsvWriter {
  public:
    explicit CsvWriter(CsvFormat format);
    const CsvFormat& format() const { return format_; }
    // One row of cell texts; each is quoted when it holds the separator, a quote, CR or LF.
    void row(const std::vector<std::string>& cells);
    // The whole file so far (starting with the byte-order mark); the writer is empty after.
    std::string take();

  private:
    CsvFormat format_;
    std::string out_;
};

}  // namespace corvanta::web::exports
