#pragma once

// The one place where a refused or failed request is answered: the error as
// JSON, or the placeholder image rendered as the client asked with the error
// in the "Error" header.

#include <string_view>

#include "operations/error.h"
#include "service/application/cli.h"
#include "service/transport/http.h"

namespace tessarind::service {

// Drops ETag and Last-Modified (every other header already set stays), then
// renders the placeholder when EnablePlaceholder is on or a Placeholder file
// is named, else answers e.HTTPCode() with e.JSON() as "application/json"
// (the body's "status" is e.Code even when the status line says 503). Writes
// one complete response; nothing may be written to `w` afterwards.
void ErrorReply(Request& r, ResponseWriter& w, const operations::Error& e, const ServerOptions& o);

// Renders o.PlaceholderImage with the query's "width", "height", "type" and
// "aspectratio" (cropped and enlarged, forced to the box; MaxAllowedPixels as
// the pixel limit) and answers it with "Error" set to e.JSON() and the status
// o.PlaceholderStatus, or e.HTTPCode() when that is 0. A bad width or height
// or a rendering failure is answered 400 by sendErrorResponse instead, and
// returned; else the result is `e` itself.
operations::Failure replyWithPlaceholder(Request& r, ResponseWriter& w, const operations::Error& e,
                                         const ServerOptions& o);

// Answers `status` with {"error":<message>,"status":<status>} and a line feed,
// as "application/json".
void sendErrorResponse(ResponseWriter& w, int status, std::string_view message);

}  // namespace tessarind::service
