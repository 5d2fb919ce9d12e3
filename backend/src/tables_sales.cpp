// Tables of the trade: sales with their sale contracts and invoices.
#include <nlohmann/json.hpp>

#include "corvanta/backend/schema.h"
#include "documents/invoice_rules.h"

namespace corvanta::backend {
namespace {

namespace docs = web::documents;

// A new sale is Contracted, or Invoiced when an instrument sold without contract is invoiced
// at once; its figures must be the arithmetic of its lines.
Status checkSale(const Caller&, WriteKind kind, const Json& row) {
    if (kind != WriteKind::Insert) return {};
    if (auto why = docs::saleRowRefusal(row)) return *why;
    std::string status = row.value("status", std::string());
    if (status != docs::kContracted && status != docs::kInvoiced)
        return Error{"23514", "sale_status_transition: a sale begins Contracted or Invoiced", 400};
    return {};
}

// Whatever a client sends, an issued invoice keeps its number and figures, the states move
// only forward, and the figures stay the arithmetic of the lines.
Status checkSaleChange(const Caller&, const Json& before, const Json& after) {
    if (auto why = docs::saleChangeRefusal(before, after)) return *why;
    if (auto why = docs::saleRowRefusal(after)) return *why;
    return {};
}

}  // namespace

void registerSalesTables(Registry& r) {
    using T = ColumnType;
    // clang-format off

    // One row per sale: the buyer (copied from the contact), what was sold, the price and the
    // contract's terms, and the invoice written for it. Amounts are decimal numbers with at
    // most two decimals; every sum of them is made in cents (documents/invoice_rules.h).
    r.add(TableBuilder("sales")
              .uuidKey()
              .tenant()
              .col("sale_no", T::Text)
              .col("buyer_contact_id", T::Uuid)
              .col("buyer_name", T::Text)
              .col("buyer_email", T::Text)
              .col("buyer_phone", T::Text)
              .col("buyer_address", T::Text)
              .col("instrument_ids", T::UuidArray).notNull().def("[]")
              .col("instrument_summary", T::Text)
              .col("items", T::Json).notNull().def("[]")
              .col("item_text", T::Text)
              .col("price_amount", T::Number)
              .col("price_currency", T::Text)
              .col("deposit_amount", T::Number)
              .col("due_date", T::Date)
              .col("signing_date", T::Date)
              .col("signing_place", T::Text)
              .col("law_country", T::Text)
              .col("margin_scheme", T::Boolean).notNull().def("false")
              .col("eu_clause", T::Boolean).notNull().def("false")
              .col("terms", T::Text)
              .col("notes", T::Text)
              .col("status", T::Text).notNull().def("\"Contracted\"")
              .col("invoice_no", T::Text)
              .col("invoice_date", T::Date)
              .col("invoice_due_date", T::Date)
              .col("invoice_delivery_date", T::Date)
              .col("invoice_items", T::Json)
              .col("invoice_tax_case", T::Text)
              .col("invoice_amounts_are_net", T::Boolean).notNull().def("false")
              .col("invoice_vat_rate", T::Number)
              .col("invoice_net", T::Number)
              .col("invoice_vat_amount", T::Number)
              .col("invoice_gross", T::Number)
              .col("invoice_tax_note", T::Text)
              .col("invoice_notes", T::Text)
              .col("invoice_buyer_vat", T::Text)
              .col("invoice_paid_at", T::Date)
              .col("invoice_cancelled_at", T::Timestamp)
              .col("invoice_cancel_reason", T::Text)
              .col("dealer_signature", T::Text)
              .col("buyer_signature", T::Text)
              .col("contract_pdf_url", T::Text)
              .col("invoice_pdf_url", T::Text)
              .timestamps()
              .softDeleted()
              // One invoice number per workspace: of two people issuing the same number at
              // once, one wins and the other hears of this key.
              .unique("sales_invoice_no_unique", {"tenant_id", "invoice_no"})
              .unique("sales_tenant_sale_no_key", {"tenant_id", "sale_no"})
              .index("sales_tenant_id_created_at_idx", {"tenant_id", "created_at DESC", "id"})
              .feed()
              .access(Who::Staff, Who::Staff, Who::Staff, Who::Admin)
              .check(checkSale)
              .checkChange(checkSaleChange)
              .build());
    // clang-format on
}

}  // namespace corvanta::backend
