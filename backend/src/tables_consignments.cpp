// Tables of consignments: the agreements an owner makes with the dealer and the instruments
// each one lists with their terms. Both are read by the dealer's team and written only by the
// consignment procedures (functions_consignments.cpp), which check the owner, the instruments,
// the terms and the caller's contract permission, take the number and stamp the signatures.
#include "corvanta/backend/schema.h"

namespace corvanta::backend {

void registerConsignmentTables(Registry& r) {
    using T = ColumnType;
    // clang-format off

    // One row per agreement. The owner's details are copied from the contact when the
    // agreement is made (the contract states them as they were). `signed_at`, `signed_via`
    // ('device' | 'link'), `signer_name` and `signature_path` (the PNG in the private
    // `documents` bucket) are the owner's signature; the dealer's has its own columns.
    r.add(TableBuilder("consignment_agreements")
              .uuidKey()
              .tenant()
              .col("agreement_no", T::Text).notNull()
              .col("contact_id", T::Uuid)
              .col("owner_name", T::Text).notNull().def("\"\"")
              .col("owner_email", T::Text)
              .col("owner_phone", T::Text)
              .col("owner_address", T::Text)
              .col("owner_street", T::Text)
              .col("owner_postcode", T::Text)
              .col("owner_city", T::Text)
              .col("owner_country", T::Text)
              .col("instrument_ids", T::UuidArray).notNull().def("[]")
              .col("instrument_summary", T::Text)
              .col("signing_city", T::Text)
              .col("commission_percent", T::Number)
              .col("commission_bp", T::Integer)
              .col("min_term_months", T::Integer)
              .col("notice_months", T::Integer)
              .col("certificate_by", T::Text)
              .col("contract_texts", T::Json)
              .col("notes", T::Text)
              .col("status", T::Text).notNull().def("\"Active\"")
              .col("start_date", T::Date)
              .col("end_date", T::Date)
              .col("extended_at", T::Timestamp)
              .col("ended_at", T::Timestamp)
              .col("returned_at", T::Timestamp)
              .col("dealer_signer_name", T::Text)
              .col("dealer_signature_path", T::Text)
              .col("dealer_signed_at", T::Timestamp)
              .col("signed_at", T::Timestamp)
              .col("signed_via", T::Text)
              .col("signer_name", T::Text)
              .col("signature_path", T::Text)
              .col("owner_signature_requested_at", T::Timestamp)
              .col("contract_language", T::Text)
              .col("layout", T::Text)
              .col("contract_pdf_url", T::Text)
              .col("contract_pdf_generated_at", T::Timestamp)
              .col("signed_pdf_path", T::Text)
              .col("id_photo_url", T::Text)
              .col("id_photo_captured_at", T::Timestamp)
              .col("created_by", T::Uuid)
              .timestamps()
              .softDeleted()
              // One number per workspace (trashed agreements keep theirs).
              .unique("consignment_agreements_tenant_no_key", {"tenant_id", "agreement_no"})
              .index("consignment_agreements_tenant_created_idx", {"tenant_id", "created_at"})
              .feed()
              .access(Who::Staff, Who::Nobody, Who::Nobody, Who::Nobody)
              .build());

    // The instruments of an agreement with their terms. An item is active while its
    // instrument is with the dealer under the agreement; one instrument is in at most one
    // active item per workspace (the key makes the second of two concurrent agreements fail).
    r.add(TableBuilder("consignment_items")
              .uuidKey()
              .tenant()
              .col("agreement_id", T::Uuid).notNull()
              .col("instrument_id", T::Uuid).notNull()
              .col("position", T::Integer).notNull().def("0")
              .col("stock_no", T::Text)
              .col("description", T::Text)
              .col("case_included", T::Boolean).notNull().def("false")
              .col("case_description", T::Text)
              .col("price_cents", T::Integer)
              .col("currency", T::Text)
              .col("commission_bp", T::Integer).notNull()
              .col("net_cents", T::Integer)
              .col("return_date", T::Date)
              .col("status", T::Text).notNull().def("\"Active\"")
              .col("active", T::Boolean).notNull().def("true")
              .timestamps()
              .unique("consignment_items_active_key",
                      {"tenant_id", "(CASE WHEN \"active\" THEN \"instrument_id\" END)"})
              .index("consignment_items_agreement_idx", {"tenant_id", "agreement_id"})
              .feed()
              .access(Who::Staff, Who::Nobody, Who::Nobody, Who::Nobody)
              .build());
    // clang-format on
}

}  // namespace corvanta::backend
