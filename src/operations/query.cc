/*
 * Turns raw query text into QueryParams and back. ParseQuery cuts the text at "&", splits each
 * part at its first "=" and form-decodes both halves. EncodeQuery walks the map in key order and
 * form-encodes every name and value.
 */
#include "operations/query.h"

#include <algorithm>

#include "operations/text.h"
#include "operations/url_path.h"

namespace tessarind::operations {

std::optional<std::string> FormDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // A "%" needs two more characters: for "%4", i + 2 equals the size, so the whole text fails
      // to decode.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Two digits make one byte, and the loop steps past them, so "%2B" stays a literal "+" and
      // is never turned into a space.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string FormEncode(std::string_view s) {
  std::string out = escapePath(s, " ");  // blanks kept for the moment; "+" is escaped
  std::replace(out.begin(), out.end(), ' ', '+');
  return out;
}

std::string EncodeQuery(const QueryParams& params) {
  std::string out;
  for (const auto& [name, values] : params) {
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += FormEncode(name);
      out += '=';
      out += FormEncode(v);
    }
  }
  return out;
}

QueryParams ParseQuery(std::string_view raw) {
  QueryParams params;
  // The count is of separators, so empty parts weigh too: 10000 "&" mean 10001 parts and an empty
  // result.
  if (static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '&')) + 1 > kMaxQueryParts) {
    return params;
  }
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    const std::string_view part = raw.substr(0, amp);
    // With no "&" left, the rest is the last part and the loop ends; a trailing "&" therefore adds
    // no extra part.
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    const std::size_t eq = part.find('=');
    const std::string_view rawName = part.substr(0, eq);
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    const auto name = FormDecode(rawName);
    if (!name) continue;
    auto value = FormDecode(rawValue);
    if (!value) continue;
    params[*name].push_back(std::move(*value));
  }
  return params;
}

}  // namespace tessarind::operations
