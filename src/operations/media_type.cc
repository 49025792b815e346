#include "operations/media_type.h"

#include <string>

#include "operations/text.h"

namespace tessarind::operations {
namespace {

// Types, dispositions and their parameter names are RFC 2045 tokens.
constexpr TokenGrammar kMediaType = TokenGrammar::kMediaType;

// The token at the start of `s` (possibly empty); `s` is left after it.
std::string_view consumeToken(std::string_view& s) noexcept {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(s[n], kMediaType)) ++n;
  const std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A token or a quoted string at the start of `s`, unquoted. A backslash
// escapes only a tspecial; before anything else it stands for itself, as
// some clients send unescaped Windows paths. nullopt (and `s` untouched) when
// there is no value; a quoted string may be empty, a token may not.
std::optional<std::string> consumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    const std::string_view token = consumeToken(s);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      out.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

// %XX sequences decoded; nullopt when a '%' is not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]);
    const int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// charset'language'percent-encoded, for the charsets utf-8 and us-ascii
// (whose bytes are taken as they are).
std::optional<std::string> decode2231(std::string_view v) {
  const std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string charset = asciiLower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return percentDecode(v.substr(q2 + 1));
}

// One "; name=value" at the start of `s`; false (and `s` untouched) when
// there is none.
bool consumeParam(std::string_view& s, std::string& name, std::string& value) {
  std::string_view rest = trimLeft(s, kBlanks);
  if (rest.empty() || rest.front() != ';') return false;
  rest = trimLeft(rest.substr(1), kBlanks);
  const std::string_view key = consumeToken(rest);
  if (key.empty()) return false;
  rest = trimLeft(rest, kBlanks);
  if (rest.empty() || rest.front() != '=') return false;
  rest = trimLeft(rest.substr(1), kBlanks);
  auto v = consumeValue(rest);
  if (!v) return false;
  name = asciiLower(key);
  value = std::move(*v);
  s = rest;
  return true;
}

// "type/subtype" or a single token.
bool validType(std::string_view t) noexcept {
  if (consumeToken(t).empty()) return false;
  if (t.empty()) return true;
  if (t.front() != '/') return false;
  t.remove_prefix(1);
  return !consumeToken(t).empty() && t.empty();
}

// Joins the RFC 2231 forms of one parameter: name* (encoded), or the pieces
// name*0, name*1, ... of which each may be encoded (name*0*, name*1*, ...);
// the charset prefix belongs to the first piece only. nullopt when there is
// nothing to join (no piece 0, or an encoded value that does not decode).
std::optional<std::string> joinContinuations(const std::string& base,
                                             const std::map<std::string, std::string>& pieces) {
  if (const auto it = pieces.find(base + "*"); it != pieces.end()) return decode2231(it->second);
  std::string out;
  bool any = false;
  for (std::size_t n = 0;; ++n) {
    const std::string plain = base + "*" + std::to_string(n);
    if (const auto it = pieces.find(plain); it != pieces.end()) {
      out += it->second;
      any = true;
      continue;
    }
    const auto it = pieces.find(plain + "*");
    if (it == pieces.end()) break;
    any = true;
    // A piece that does not decode adds nothing; the others still count.
    if (auto decoded = n == 0 ? decode2231(it->second) : percentDecode(it->second)) out += *decoded;
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace

std::optional<MediaType> ParseMediaType(std::string_view text) {
  const std::size_t semi = text.find(';');
  MediaType mt;
  mt.type = asciiLower(trimBlanks(text.substr(0, semi)));
  if (!validType(mt.type)) return std::nullopt;
  if (semi == std::string_view::npos) return mt;

  // Parameters with a '*' in their name, by the name before the '*'.
  std::map<std::string, std::map<std::string, std::string>> starred;
  std::string_view rest = text.substr(semi);
  std::string name;
  std::string value;
  while (!(rest = trimLeft(rest, kBlanks)).empty()) {
    if (!consumeParam(rest, name, value)) {
      if (trimBlanks(rest) == ";") break;  // a trailing semicolon is harmless
      mt.params.clear();
      mt.paramsValid = false;
      return mt;
    }
    const std::size_t star = name.find('*');
    auto& into = star == std::string::npos ? mt.params : starred[name.substr(0, star)];
    const auto [it, inserted] = into.try_emplace(name, value);
    if (!inserted && it->second != value) {  // a repeat with the same value is let through
      mt.params.clear();
      mt.paramsValid = false;
      return mt;
    }
  }
  for (const auto& [base, pieces] : starred)
    if (auto joined = joinContinuations(base, pieces)) mt.params[base] = std::move(*joined);
  return mt;
}

std::string FormatMediaType(std::string_view type,
                            const std::vector<std::pair<std::string, std::string>>& params) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  if (const std::size_t slash = type.find('/'); slash == std::string_view::npos) {
    if (!isToken(type, kMediaType)) return "";
    out = asciiLower(type);
  } else {
    if (!isToken(type.substr(0, slash), kMediaType) || !isToken(type.substr(slash + 1), kMediaType))
      return "";
    out = asciiLower(type);
  }
  for (const auto& [name, value] : params) {
    if (!isToken(name, kMediaType)) return "";
    out += "; ";
    out += asciiLower(name);
    bool encode = false;
    for (const char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u > 0x7e) encode = true;  // control characters (tab too), DEL, non-ASCII
    }
    if (encode) {
      // RFC 2231: everything but attribute-chars percent-encoded.
      out += "*=utf-8''";
      for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || c == '*' || c == '\'' || c == '%' || isTSpecial(c)) {
          out += '%';
          out += kHex[u >> 4];
          out += kHex[u & 0x0f];
        } else {
          out += c;
        }
      }
    } else if (isToken(value, kMediaType)) {
      out += '=';
      out += value;
    } else {
      out += "=\"";
      for (const char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
  }
  return out;
}

}  // namespace tessarind::operations
