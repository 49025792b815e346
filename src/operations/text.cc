/*
 * Text helpers on two levels: ASCII byte checks for header tokens and splitting, and UTF-8
 * functions that walk the text rune by rune with DecodeRune. Each step advances by the byte count
 * DecodeRune reports, so a bad byte is stepped over on its own. trimLower chains trimSpace and the
 * lower-casing, and quoted escapes runes for messages; GLib supplies the Unicode categories,
 * lower-casing and encoding.
 */
#include "operations/text.h"

#include <glib.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "operations/error.h"

namespace tessarind::operations {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// White space as Unicode defines it (the White_Space property).
bool isSpaceRune(char32_t r) {
  static constexpr char32_t kSpaces[] = {'\t', '\n',   '\v',   '\f',   '\r',   ' ',    0x85,
                                         0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  return (r >= 0x2000 && r <= 0x200A) ||
         std::find(std::begin(kSpaces), std::end(kSpaces), r) != std::end(kSpaces);
}

bool isInvalid(std::pair<char32_t, std::size_t> decoded) {
  // A well-formed U+FFFD spans three bytes in UTF-8, so the replacement value with a length of one
  // marks a byte that did not decode.
  return decoded.first == 0xFFFD && decoded.second == 1;
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (g_unichar_type(r)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    // Non-ASCII space separators such as U+00A0 count as unprintable, so quoted escapes them
    // instead of copying invisible bytes.
    case G_UNICODE_SPACE_SEPARATOR: return false;
    default: return true;
  }
}

void appendUTF8(std::string& out, char32_t r) {
  char buf[6];
  out.append(buf, static_cast<std::size_t>(g_unichar_to_utf8(r, buf)));
}

// Simple (one-to-one) Unicode lower-casing; invalid bytes become U+FFFD.
std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto d = DecodeRune(s);
    if (d.first < 0x80) {
      out += asciiLower(s[0]);
    } else {
      // An undecodable byte arrives as U+FFFD and is written as that rune's three bytes, so the
      // output can be longer than the input.
      appendUTF8(out, isInvalid(d) ? d.first : g_unichar_tolower(d.first));
    }
    s.remove_prefix(d.second);
  }
  return out;
}

}  // namespace

// ---- ASCII header texts ----

std::vector<std::string_view> split(std::string_view s, char sep) {
  // The pieces are views into the caller's text: "a,,b" gives "a", "" and "b", and "" gives one
  // empty piece.
  std::vector<std::string_view> parts;
  for (std::size_t at; (at = s.find(sep)) != std::string_view::npos;) {
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  parts.push_back(s);
  return parts;
}

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isTSpecial(char c) noexcept {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

bool isTokenChar(char c, TokenGrammar grammar) noexcept {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f || isTSpecial(c)) return false;
  return grammar == TokenGrammar::kMediaType || (c != '{' && c != '}');
}

bool isToken(std::string_view s, TokenGrammar grammar) noexcept {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [grammar](char c) { return isTokenChar(c, grammar); });
}

// ---- Unicode texts ----

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    const auto d = DecodeRune(s);
    if (isInvalid(d) || !isSpaceRune(d.first)) break;
    s.remove_prefix(d.second);
  }
  std::size_t end = 0;  // just past the last rune that is not white space
  // Trailing space is found by scanning forward, since runes are decoded only from the front; end
  // moves past each rune that is not space, so for "ab" followed by U+2003 it stops at 2.
  for (std::size_t i = 0; i < s.size();) {
    const auto d = DecodeRune(s.substr(i));
    i += d.second;
    if (isInvalid(d) || !isSpaceRune(d.first)) end = i;
  }
  return s.substr(0, end);
}

std::string trimLower(std::string_view s) { return toLower(trimSpace(s)); }

std::string quoted(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const auto d = DecodeRune(text);
    const char32_t r = d.first;
    // An undecodable byte is shown by its own value as \xNN and consumes exactly that one byte.
    if (isInvalid(d)) {
      const auto byte = static_cast<unsigned char>(text[0]);
      out += "\\x";
      out += kLowerHex[byte >> 4];
      out += kLowerHex[byte & 0xF];
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintable(r)) {
      out.append(text.substr(0, d.second));
    } else {
      int digits = 0;
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            digits = 2;
          } else if (r < 0x10000) {
            out += "\\u";
            digits = 4;
          } else {
            out += "\\U";
            digits = 8;
          }
      }
      for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out += kLowerHex[(r >> shift) & 0xF];
    }
    text.remove_prefix(d.second);
  }
  out += '"';
  return out;
}

}  // namespace tessarind::operations
