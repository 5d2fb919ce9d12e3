// The texts of an instrument's history as the reader's language shows them. Loans, repairs
// and status changes store their event and note texts in English; known events and notes
// are translated, anything else is shown as stored.
//
//   historyEventText("Check-out", t);                  // t("hist_checkout")
//   historyEventText("Status → Sold", t);              // "Status → Verkauft"
//   historyNoteText("Loan L-7 — kept at home", t);     // t("hist_note_loan"){no=L-7} + " — kept at
//   home"
//
// Notes: the part before the first " — " is matched against the stored English patterns
// (Trial period FROM to TO; Returned by NAME (return contract NO); Handed to NAME for repair
// (NO). Est. FROM to TO; Transferred to NAME (loan NO). Trial period FROM to TO; Loan NO;
// Work complete.), where dates and numbers contain no blanks; the rest is kept.
#pragma once

#include <string>
#include <string_view>

#include "inventory/instrument.h"

namespace corvanta::web::inventory {

std::string historyEventText(std::string_view stored, const Translate& t);
std::string historyNoteText(std::string_view stored, const Translate& t);

}  // namespace corvanta::web::inventory
