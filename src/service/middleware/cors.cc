/*
 * Handles CORS for the middleware: it detects and answers preflights, and adds the allow and
 * expose headers to other requests. Vary is set before any decision, so caches keep answers apart
 * by origin whether or not access is allowed.
 */
#include "service/middleware/cors.h"

#include <optional>
#include <string>

#include "operations/text.h"
#include "service/middleware/vary.h"

namespace tessarind::service {
namespace {

constexpr std::string_view kExposedHeaders = "Image-Width, Image-Height, Error";

bool allowedMethod(std::string_view method) {
  return method == "GET" || method == "POST" || method == "HEAD";
}

// The requested header names lower-cased and joined by ", ", or nullopt when
// the list holds anything but field names (empty elements are skipped).
std::optional<std::string> requestedHeaders(const Request& r) {
  std::string out;
  for (std::string_view field : r.headers.Values("Access-Control-Request-Headers")) {
    // Each field value is split on commas and its elements are trimmed. For example, "X-A, ,x-b"
    // gives "x-a, x-b". One invalid name rejects the whole list.
    while (!field.empty()) {
      const std::size_t comma = field.find(',');
      const std::string_view name = operations::trimBlanks(field.substr(0, comma));
      field = comma == std::string_view::npos ? std::string_view{} : field.substr(comma + 1);
      if (name.empty()) continue;
      if (!operations::isToken(name, operations::TokenGrammar::kFieldName)) return std::nullopt;
      if (!out.empty()) out += ", ";
      out += operations::trimLower(name);
    }
  }
  return out;
}

}  // namespace

bool isPreflight(const Request& r) {
  return r.method == "OPTIONS" && !r.headers.Get("Access-Control-Request-Method").empty();
}

void answerPreflight(const Request& r, ResponseWriter& w) {
  Headers& h = w.Header();
  // The Vary headers are added before the check, so a refused preflight carries them too.
  addVary(h, "Origin");
  addVary(h, "Access-Control-Request-Method");
  addVary(h, "Access-Control-Request-Headers");
  const std::string_view method = r.headers.Get("Access-Control-Request-Method");
  const std::optional<std::string> headers = requestedHeaders(r);
  // An empty but valid header list still allows the request, and only Allow-Headers is left out.
  if (!r.headers.Get("Origin").empty() && allowedMethod(method) && headers) {
    h.Set("Access-Control-Allow-Origin", "*");
    h.Set("Access-Control-Allow-Methods", std::string(method));
    if (!headers->empty()) h.Set("Access-Control-Allow-Headers", *headers);
  }
  // 204 in both cases; a refused preflight differs only by lacking the Allow headers.
  w.WriteHeader(204);
}

void addCORSHeaders(const Request& r, ResponseWriter& w) {
  Headers& h = w.Header();
  addVary(h, "Origin");
  // Vary is already set when this returns early.
  if (r.headers.Get("Origin").empty() || !allowedMethod(r.method)) return;
  h.Set("Access-Control-Allow-Origin", "*");
  h.Set("Access-Control-Expose-Headers", std::string(kExposedHeaders));
}

}  // namespace tessarind::service
