// Contract documents as A4 PDFs: the loan-family layout and the three consignment layouts
// (classic, modern, compact), drawn from the models of contract_model.h with the page kit.
//
//   auto pdf = renderConsignmentPdf(buildConsignmentModel(input));
//   if (!pdf) return pdf.error();          // "signature-unreadable": never a copy without it
//   save(pdf->fileName, pdf->bytes);
//
// Every page carries the footer line and "n / N". A layout that runs out of room continues on
// a new page (the compact one too) and repeats the table header there. A signature whose image
// cannot be read makes the document an error; a logo or identity photo that cannot be read is
// left out. Plain functions; any thread (see page_kit.h).
#pragma once

#include <string>

#include "corvanta/error.h"
#include "reports/contract_model.h"

namespace corvanta::web::reports {

struct PdfFile {
    std::string fileName;
    std::string bytes;
};

Result<PdfFile> renderLoanPdf(const LoanModel& model);
Result<PdfFile> renderConsignmentPdf(const ConsignmentModel& model);

}  // namespace corvanta::web::reports
