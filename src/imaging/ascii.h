#pragma once

// The ASCII text helpers of every layer: the case of ASCII letters and trims
// by a set of characters. Bytes outside ASCII are never changed or matched.
// The engine uses them for names and XMP texts; operations/text.h makes them
// part of the text helpers that the request model and the service share.

#include <string>
#include <string_view>

namespace tessarind::imaging {

// 'A' to 'Z' lower-cased; any other byte as it is.
char asciiLower(char c) noexcept;
std::string asciiLower(std::string_view s);

// Equal but for the case of ASCII letters.
bool equalFold(std::string_view a, std::string_view b) noexcept;

// `s` without any character of `set` at its start, at its end, or at both.
std::string_view trimLeft(std::string_view s, std::string_view set) noexcept;
std::string_view trimRight(std::string_view s, std::string_view set) noexcept;
std::string_view trim(std::string_view s, std::string_view set) noexcept;

// Blank, tab, CR, LF, VT and FF: the ASCII white space of header texts.
inline constexpr std::string_view kBlanks = " \t\r\n\v\f";

// One of kBlanks.
bool isBlank(char c) noexcept;
// A text without ASCII white space (kBlanks) at either end.
std::string_view trimBlanks(std::string_view s) noexcept;

}  // namespace tessarind::imaging
