// Sample documents for people and tests to look at: every contract layout in every contract
// language and an invoice with its payment code, filled with made-up but realistic data (names in
// Polish, Greek, Cyrillic, Arabic and Japanese included), plus a page-kit sheet. `corvanta-web
// render-samples --out DIR` writes them; tests and benchmarks build on the same inputs.
//
//   auto written = renderSamples("/tmp/samples");   // Result<std::vector<std::string>> paths
//
// Plain functions; any thread.
#pragma once

#include <string>
#include <vector>

#include "corvanta/error.h"
#include "reports/contract_model.h"
#include "reports/invoice_pdf.h"

namespace corvanta::web::reports {

// A hand-drawn-looking signature (PNG with transparency) and a photo-like picture (PNG).
std::string sampleSignaturePng(int variant = 0);
std::string samplePhotoPng(int width = 1200, int height = 800);
std::string sampleLogoPng();

Company sampleCompany();
LoanInput sampleLoanInput(LoanKind kind, const std::string& language);
ConsignmentInput sampleConsignmentInput(ConsignmentLayout layout, const std::string& language,
                                        int items = 3);

// Writes every sample into `dir` (created when missing); the paths written.
// A EUR invoice of a German workshop with a valid IBAN (so it carries the payment code): one
// line of 42.50 net at 19 % (VAT 8.08, total 50.58), number RE-2026-001.
InvoiceInput sampleInvoiceInput();

Result<std::vector<std::string>> renderSamples(const std::string& dir);

}  // namespace corvanta::web::reports
