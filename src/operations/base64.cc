/*
 * Decodes base64 in one pass, six bits per character, writing each full byte as it forms, then
 * checks the leftover group and the padding.
 */
#include "operations/base64.h"

namespace tessarind::operations {
namespace {

// The value of a character of the alphabet, -1 outside it.
int digitValue(char c, Base64Alphabet alphabet) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  const bool urlSafe = alphabet == Base64Alphabet::kURLSafe;
  if (c == (urlSafe ? '-' : '+')) return 62;
  if (c == (urlSafe ? '_' : '/')) return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text, Base64Alphabet alphabet,
                                        Base64Padding padding) {
  std::string out;
  // The +2 leaves room for an unpadded last group.
  out.reserve(text.size() / 4 * 3 + 2);
  unsigned bits = 0;
  int held = 0;            // bits held in `bits`
  std::size_t digits = 0;  // characters of the alphabet
  std::size_t pads = 0;    // "=" after them
  for (const char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=' && padding == Base64Padding::kPadded) {
      ++pads;
      continue;
    }
    const int v = digitValue(c, alphabet);
    // Any digit after a "=" fails.
    if (v < 0 || pads > 0) return std::nullopt;
    ++digits;
    bits = (bits << 6) | static_cast<unsigned>(v);
    held += 6;
    // Example: two digits hold 12 bits, one byte is written and 4 bits are kept.
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
      bits &= (1u << held) - 1;
    }
  }
  // A lone character holds 6 bits, not enough for a byte.
  if (digits % 4 == 1) return std::nullopt;
  // 6 digits need (4-2)%4 = 2 pads; 8 digits need none.
  if (padding == Base64Padding::kPadded && pads != (4 - digits % 4) % 4) return std::nullopt;
  return out;
}

}  // namespace tessarind::operations
