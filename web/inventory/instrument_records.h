// Creating, editing and deleting instruments through the entity client: the steps between a
// form as typed and the rows written, with no HTML. Pages stay thin: they read the form, call
// these, and turn the outcome into a toast.
//
//   auto instruments = entities(c, "Instrument");
//   Json row;
//   auto made = createInstrument(*instruments, defaults, form, row);
//   if (!made) → toast_instrument_create_failed with the error
//   else if (!made->errors.empty()) → field errors, the first one gets the focus
//   else `row` is the stored record (made->firstStockNo set when that number was taken)
//
// Stock numbers are generated against every stock number of the tenant, read fresh (trashed
// records included: the unique key `instruments_tenant_id_stock_no_key` covers them too). Two
// people creating at the same moment may both pick the same free number; the backend's
// unique key refuses the second insert and the create tries again with the next free number
// (at most kStockRetries times). A number the user typed is never changed: a taken one is a
// field error (`stock_no_taken`).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/error.h"
#include "corvanta/json.h"
#include "inventory/bow_specs.h"
#include "inventory/instrument_defaults.h"
#include "inventory/instrument_form.h"
#include "inventory/stock_numbers.h"

namespace corvanta::data {
class EntityClient;
}

namespace corvanta::web::inventory {

inline constexpr int kStockRetries = 20;

struct CreateOutcome {
    std::vector<FieldError> errors;  // the form's faults; nothing was written
    std::string firstStockNo;        // set when the first generated number was taken
};

struct EditOutcome {
    std::vector<FieldError> errors;
    bool changed = false;        // something was written
    bool statusChanged = false;  // the status differs from the base's
};

// Every stock number of the tenant (live, trashed and demo records).
Result<StockNumbers> tenantStockNumbers(const data::EntityClient& instruments);

// Is this error the refusal of the stock-number key?
bool isStockNumberTaken(const Error& error);

Result<CreateOutcome> createInstrument(const data::EntityClient& instruments,
                                       const InstrumentDefaults& defaults, const Json& form,
                                       Json& row, LengthUnit unit = LengthUnit::Millimetre);

// `base` is the record as it was when the form opened; the update carries it so that a
// concurrent change elsewhere is noticed. A status change appends the history entry
// "Status → <status>" (with the status contact, empty notes, `by` the user's name).
Result<EditOutcome> editInstrument(const data::EntityClient& instruments, const Json& base,
                                   const Json& form, Json& row,
                                   LengthUnit unit = LengthUnit::Millimetre,
                                   std::string_view userName = {}, std::string_view today = {});

// Writes `changes` (camelCase fields) to the record `base`, as the edit does: a status change
// appends its history entry, the update carries the base. Used by the areas whose records
// move an instrument (a consignment tags its owner, a return to the owner sets the status).
Result<EditOutcome> updateInstrument(const data::EntityClient& instruments, const Json& base,
                                     Json changes, Json& row, std::string_view userName = {},
                                     std::string_view today = {});

// The fields of `fields` whose values differ from `base` (JSON equality).
Json changedFields(const Json& fields, const Json& base);

// The history entry a status change outside a loan or sale writes.
Json statusHistoryEntry(std::string_view status, std::string_view contact, std::string_view date,
                        std::string_view by);

// The fields that mark an instrument sold (status Sold, the buyer as status contact, day,
// price and currency) with the sale's entry appended to its history; `priceNote` is the
// price as the history shows it ("" when none), `event` the entry's event text in the page's
// language. The sale flow and "Mark as sold" both write these.
Json soldFields(const Json& record, std::string_view event, std::string_view buyer,
                std::string_view day, std::optional<double> price, std::string_view currency,
                std::string_view priceNote);

// What a loan or consignment means for deleting.
// A loan is open (active or overdue) while not deleted, not returned and its status is
// neither Returned nor Transferred.
bool loanIsOpen(const Json& approval);
// An agreement counts as active when its stored status is Active (empty counts as Active)
// and either none of its instruments can be found or at least one of them is in stock.
bool consignmentIsActive(const Json& agreement, std::span<const Json> itsInstruments);

// Does an open loan or an active consignment list the instrument? Tables that are not
// deployed count as listing nothing.
struct DeleteBlockers {
    bool openLoan = false;
    bool activeConsignment = false;
};
Result<DeleteBlockers> deleteBlockers(const data::EntityClient& instruments,
                                      std::string_view instrumentId);

// Moves the record to the trash unless a refusal applies (error code `inst_delete_blocked`,
// status 409). A listed instrument is first withdrawn from the market: its listing row gets
// `deleted_at` now and `listedOnMarketplace` becomes false.
Status trashInstrument(const data::EntityClient& instruments, const Json& record);

// Undo of the trash move: restores the record (not the market listing).
Status restoreInstrument(const data::EntityClient& instruments, std::string_view id);

// Activity descriptions: the stock number and the title line.
std::string instrumentActivityDescription(const Json& record);

}  // namespace corvanta::web::inventory
