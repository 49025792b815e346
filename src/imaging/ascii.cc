/*
 * ASCII-only case folding and trimming. Any byte outside 'A' to 'Z' passes through unchanged,
 * including bytes of 0x80 and above. The trims return views into their argument, so a result must
 * not outlive the text it came from.
 */
#include "imaging/ascii.h"

namespace tessarind::imaging {

char asciiLower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) noexcept {
  // Texts of different lengths can never match, so they are rejected before any byte is compared.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

std::string_view trimLeft(std::string_view s, std::string_view set) noexcept {
  const std::size_t first = s.find_first_not_of(set);
  // When every character is in `set`, the result is an empty view at the end of `s`.
  return s.substr(first == std::string_view::npos ? s.size() : first);
}

std::string_view trimRight(std::string_view s, std::string_view set) noexcept {
  const std::size_t last = s.find_last_not_of(set);
  // When every character is in `set`, the result is empty; otherwise it keeps the text up to and
  // including the last kept character.
  return s.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

std::string_view trim(std::string_view s, std::string_view set) noexcept {
  return trimRight(trimLeft(s, set), set);
}

bool isBlank(char c) noexcept { return kBlanks.find(c) != std::string_view::npos; }

std::string_view trimBlanks(std::string_view s) noexcept { return trim(s, kBlanks); }

}  // namespace tessarind::imaging
