// Contract documents as data: what a loan-family document (loan, repair, return) or a
// consignment agreement says, in the document language, before any layout. The PDF layouts
// (contract_pdf.h) draw these models; tests read them directly.
//
//   LoanInput in;  in.kind = LoanKind::Repair;  in.language = "de";  in.contact = {"Ana Łęcka"};
//   LoanModel m = buildLoanModel(in);    // m.showReturnDate == false, m.custody set, no terms
//   m.fileName                           // "Repair_2026-014_Ana_Łęcka_DE.pdf"
//
// Texts come from the catalogue, or from `texts` (the document's own clause wording, already
// approved or frozen when the record was made). Stored days ("yyyy-MM-dd") are local days;
// times are read as their calendar day. Plain functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "i18n/formats.h"
#include "reports/contract_text.h"

namespace corvanta::web::reports {

// The dealer's company as the tenant row gives it.
struct Company {
    std::string name, street, postcode, city, country /* two letters */, phone, email;
    std::string address;  // as a snapshot stored it; replaces the one made of the parts
    std::string logo;     // image bytes
    int logoWidth = 0, logoHeight = 0;
    std::string logoPosition = "center";  // left, center, right
};

struct Party {
    std::string name, address, phone, email;
};

// A signature drawn on the device: image bytes (empty = not signed) and when.
struct Signature {
    std::string image;
    std::string signedAt;  // yyyy-MM-dd or an ISO time
};

// What the document header shows: the logo (when it has a size) or the company name.
struct Header {
    std::string logo;
    int logoWidth = 0, logoHeight = 0;
    std::string position = "center";
    std::string companyName;
};

struct PartyBlock {
    std::string label;
    std::vector<std::string> lines;  // "Label: value"
};

struct SignatureBlock {
    std::string label;
    std::string image;               // bytes; empty when not signed
    std::string emptyText;           // shown in place of a missing image ("" = nothing)
    std::string metaName, metaDate;  // metaDate "" = a blank line to sign on
    std::string note;
};

// ---- loan family ----------------------------------------------------------------------------

enum class LoanKind { Loan, Repair, Return };

struct LoanItem {
    std::string stockNo, type, maker, city, year, instrumentName;
    std::optional<std::string> price;  // already formatted
};
struct CaseHandover {
    int quantity = 1;
    std::string typeLabel, description;
    bool returnedSeparately = false;
    std::string returnedOn;
};
struct RepairInfo {
    std::string from, until, description;
};

struct LoanInput {
    LoanKind kind = LoanKind::Loan;
    std::string number;  // may start with "#"
    Company company;
    Party contact;
    std::vector<LoanItem> items;
    std::string summary;  // one row when there are no items
    std::optional<CaseHandover> caseHandover;
    std::string returnDate;
    std::string signingCity;
    std::string issuedAt;
    std::optional<RepairInfo> repair;
    Signature dealer, client;
    std::string clientAcceptedAt;  // accepted without drawing
    OwnTexts texts;
    std::string language = "en";
    std::optional<i18n::Regional> regional;
};

struct LoanRow {
    std::string stock;
    std::string before, type, after;  // the description in three pieces
    std::string price, returnDate;
    std::string description() const { return before + type + after; }
};

struct LoanTerms {
    std::string intro;
    std::vector<std::string> clauses;
    std::string notify, returnBy, liability;
};

struct RepairBlock {
    std::string periodTitle, period, descriptionTitle, description;
};

struct LoanModel {
    LoanKind kind = LoanKind::Loan;
    std::string language;
    Header header;
    std::string title, reference, statement;
    std::string colStock, colDescription, colPrice, colReturnDate;
    bool showPrice = false, showReturnDate = true;
    std::vector<LoanRow> rows;
    std::string caseRow;
    std::vector<PartyBlock> parties;
    std::optional<RepairBlock> repair;
    std::string termsTitle;
    std::optional<LoanTerms> terms;
    std::string custody, returnNote;
    std::vector<SignatureBlock> signatures;
    std::string placeDate, footer;
    std::string fileName;
};

LoanModel buildLoanModel(const LoanInput& input);

// ---- consignment ----------------------------------------------------------------------------

enum class ConsignmentLayout { Classic, Modern, Compact };

struct ConsignmentItem {
    std::string stockNo, description, maker;
    std::optional<std::int64_t> priceCents;
    bool caseIncluded = false;
    std::string caseDescription;
    std::string currency;  // of the price; empty: the input's
};
struct ConsignmentTerms {
    std::optional<double> commissionPct;
    int minMonths = 0, noticeMonths = 0;
    std::string certificateBy;
    std::optional<std::int64_t> targetCents, netCents;
};

struct ConsignmentInput {
    Company company;
    Party owner;
    std::vector<ConsignmentItem> items;
    std::string currency = "EUR";
    std::string number;
    Signature ownerSignature, dealerSignature;
    std::string place, notes;
    ConsignmentTerms terms;
    OwnTexts texts;
    std::string language = "en";
    ConsignmentLayout layout = ConsignmentLayout::Classic;
    std::string idPhoto, idPhotoAt;
    std::string issuedAt;  // empty: today
    std::optional<i18n::Regional> regional;
};

struct ConsignmentRow {
    std::string stock, description, price;
};
struct Clause {
    std::string number, title, body;
};

struct ConsignmentModel {
    ConsignmentLayout layout = ConsignmentLayout::Classic;
    std::string language;
    Header header;
    std::string title, reference, issued;
    std::string headlineFor, headlineBetween;
    std::string colStock, colDescription, colPrice;
    std::vector<ConsignmentRow> rows;
    PartyBlock owner, dealer;
    std::string consignerLabel, ownerLine;
    std::string termsTitle;
    std::vector<Clause> clauses;
    std::string notesTitle, notes;
    SignatureBlock ownerSignature, dealerSignature;
    std::string placeDate;
    std::string idPhoto, idTitle, idCaptured;  // no photo in the compact layout
    std::string footer;
    std::string fileName;
};

ConsignmentModel buildConsignmentModel(const ConsignmentInput& input);

// The footer line: company name, address and phone, joined by " · ".
std::string contractFooter(std::string_view lang, const Company& company);
std::string companyAddress(std::string_view lang, const Company& company);

}  // namespace corvanta::web::reports
