/*
 * Parses request lines and header fields into plain strings and a Headers table, and streams body
 * bytes into a buffer the caller points `data` and `space` at. It also splits request targets into
 * a decoded path and a raw query, and provides the field-name and field-value checks used when
 * headers are written.
 */
#include "service/request_parser.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <boost/beast/http/error.hpp>

#include "operations/query.h"
#include "operations/text.h"

namespace tessarind::service {

namespace http = boost::beast::http;

bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  std::string_view rest = target;
  const auto startsWithFold = [&](std::string_view prefix) {
    if (rest.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(rest[i])) != prefix[i]) return false;
    }
    return true;
  };
  if (startsWithFold("http://") || startsWithFold("https://")) {
    const std::size_t authority = rest.find("//") + 2;
    const std::size_t slash = rest.find_first_of("/?", authority);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  } else if (rest.empty() || rest.front() != '/') {
    return false;
  }
  const std::size_t q = rest.find('?');
  // With no "?", rawQuery keeps whatever the caller put in it.
  if (q != std::string_view::npos) rawQuery = std::string(rest.substr(q + 1));
  // "+" in a path stays "+"; only %-escapes are decoded, and bad ones make the split fail.
  return operations::FormDecode(rest.substr(0, q), path, /*plusIsSpace=*/false);
}

bool isFieldName(std::string_view name) {
  return operations::isToken(name, operations::TokenGrammar::kFieldName);
}

std::string sanitizeValue(std::string_view value) {
  std::string out(value);
  for (auto& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

void RequestParser::on_request_impl(http::verb, string_view methodText, string_view targetText, int v,
                                    error_code&) {
  method = std::string(methodText);
  target = std::string(targetText);
  version = v;
}

void RequestParser::on_field_impl(http::field, string_view name, string_view value, error_code&) {
  // Add keeps repeated fields rather than replacing them.
  headers.Add(std::string_view(name.data(), name.size()), std::string(value));
}

std::size_t RequestParser::put(string_view body, error_code& ec) {
  // Copies what fits and returns that count; with the buffer full it sets need_buffer, so the
  // caller can move `data` and `space` on before parsing resumes.
  const std::size_t n = std::min(space, body.size());
  if (n > 0) std::memcpy(data, body.data(), n);
  data += n;
  space -= n;
  if (n < body.size()) ec = http::error::need_buffer;
  return n;
}

}  // namespace tessarind::service
