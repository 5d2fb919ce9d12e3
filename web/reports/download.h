// A generated document as a browser download: `Content-Disposition: attachment` with the file
// name twice, as plain ASCII (other characters become "_") for old clients and as
// `filename*=UTF-8''…` (percent-encoded) for everyone else. The desktop shell saves such an
// answer into the Downloads folder under a free name.
//
//   return documentDownload(pdf->bytes, pdf->fileName, "application/pdf");
//
// Plain functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "corvanta/http.h"

namespace corvanta::web::reports {

std::string attachmentDisposition(std::string_view fileName);
http::Response documentDownload(std::string bytes, std::string_view fileName,
                                std::string_view contentType);

}  // namespace corvanta::web::reports
