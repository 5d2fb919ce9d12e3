// Sample documents for people and tests to look at: every contract layout in every contract
// language, filled with made-up but realistic data (names in Polish, Greek, Cyrillic, Arabic
// and Japanese included), plus a page-kit sheet. `corvanta-web render-samples --out DIR`
// writes them; tests and benchmarks build on the same inputs.
//
//   auto written = renderSamples("/tmp/samples");   // Result<std::vector<std::string>> paths
//
// Plain functions; any thread.
#pragma once

#include <string>
#include <vector>

#include "corvanta/error.h"
#include "reports/contract_model.h"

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
Result<std::vector<std::string>> renderSamples(const std::string& dir);

}  // namespace corvanta::web::reports
