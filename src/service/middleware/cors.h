#pragma once

// Cross-origin requests: the service answers any origin, for the methods GET,
// POST and HEAD and any request header, without credentials, and lets
// scripts read "Image-Width", "Image-Height" and "Error".

#include "service/transport/http.h"

namespace tessarind::service {

// True for a preflight: method "OPTIONS" with a non-empty
// "Access-Control-Request-Method".
bool isPreflight(const Request& r);

// Answers a preflight: 204 and no body, with "Vary" naming "Origin",
// "Access-Control-Request-Method" and "Access-Control-Request-Headers", and
// the Allow headers only when the request has an Origin, its method is one of
// the allowed ones and its header list is a valid list of field names.
void answerPreflight(const Request& r, ResponseWriter& w);

// The headers of any other request: "Vary: Origin" always; when the request
// has an Origin and an allowed method, "Access-Control-Allow-Origin: *" and
// the exposed headers.
void addCORSHeaders(const Request& r, ResponseWriter& w);

}  // namespace tessarind::service
