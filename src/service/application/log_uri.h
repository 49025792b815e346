#pragma once

// The request URI as the access log writes it, with the API key and the
// passwords of remote image URLs redacted.

#include <string>

#include "service/transport/http.h"

namespace tessarind::service {

// The request target as sent; when the query has a "key" parameter, the
// escaped path and the query re-encoded (names sorted, values form-encoded,
// undecodable pairs dropped) with every "key" value as "REDACTED". In both
// forms the password of every "url" value ("http://user:pass@host/...") is
// replaced by "xxxxx"; as sent, only its bytes change.
std::string logURI(const Request& r);

}  // namespace tessarind::service
