// JSON that comes from outside the service: request bodies of tables, procedures and server
// functions, and the metadata a file upload names. Every such text is parsed here, with a size
// and a nesting limit, so that no caller can make the service copy, print or free a structure
// deep enough to exhaust a worker's stack.
//
//   auto body = parseJsonBody(req, options.maxJsonBodyBytes);  // 415, 413 or 400 as an Error
//   if (!body) return errorResponse(body.error());
//   if (body->is_null()) ...                                   // the request had no body
//
//   auto meta = parseJsonText(header, 16 * 1024);              // text that is not a request body
//
// Plain functions without state: any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "corvanta/error.h"
#include "corvanta/http.h"
#include "corvanta/json.h"

namespace corvanta::backend {

// Deeper structures are refused; no record the system keeps comes close.
inline constexpr int kMaxJsonDepth = 64;

// Parses `text` as one JSON value. Errors: 413 PGRST413 when over `maxBytes`; 400 PGRST102
// when it is not valid UTF-8, not JSON, or nested deeper than kMaxJsonDepth.
Result<Json> parseJsonText(std::string_view text, std::size_t maxBytes);

// A request's body as JSON: null when the body is empty. A Content-Type other than JSON
// (application/json or a "+json" type; none counts as JSON) is refused with 415 PGRST107,
// then the body goes through parseJsonText.
Result<Json> parseJsonBody(const http::Request& request, std::size_t maxBytes);

// Whether a Content-Type value names JSON (parameters such as charset are ignored).
bool isJsonMediaType(std::string_view contentType);

}  // namespace corvanta::backend
