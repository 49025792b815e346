#pragma once

// A request as the HTTP server hands it to the handlers, for tests that call
// a handler directly.

#include <string>
#include <utility>

#include "operations/request.h"

namespace tessarind::testing {

// A GET of `target` over HTTP/1.1 from 192.0.2.7:51234: the path (taken as
// already decoded) and the raw query are the target split at its first "?";
// `pattern` is the route the router matched ("" for none).
inline operations::Request MakeRequest(std::string target, std::string pattern = "") {
  operations::Request r;
  r.method = "GET";
  r.target = std::move(target);
  const auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
  r.proto = "HTTP/1.1";
  r.remoteAddr = "192.0.2.7:51234";
  r.pattern = std::move(pattern);
  return r;
}

}  // namespace tessarind::testing
