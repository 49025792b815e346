#pragma once

// The small text helpers that the request model and the service share: the
// ASCII case and trims (imaging/ascii.h, shared with the engine), splitting,
// the trims of parameter values, the quoted literal of error messages,
// hexadecimal digits and the token grammars of header texts.

#include <string>
#include <string_view>
#include <vector>

#include "imaging/ascii.h"

namespace tessarind::operations {

using imaging::asciiLower;
using imaging::equalFold;
using imaging::isBlank;
using imaging::kBlanks;
using imaging::trim;
using imaging::trimBlanks;
using imaging::trimLeft;
using imaging::trimRight;

// The pieces of `s` between the separators, empty ones included: always one
// more than there are separators.
std::vector<std::string_view> split(std::string_view s, char sep);

// The text without Unicode white space (the White_Space property) at both
// ends; invalid UTF-8 is never taken for white space.
std::string_view trimSpace(std::string_view text);

// The text without Unicode white space at both ends, Unicode lower-cased
// (invalid UTF-8 becomes U+FFFD): how names of values are compared.
std::string trimLower(std::string_view text);

// A text as a double-quoted literal with escapes, as error messages show values.
// Call it qualified (operations::quoted) where std::quoted is visible to
// argument-dependent lookup, as it is for std::string arguments.
std::string quoted(std::string_view text);

// The value of a hexadecimal digit (either case), or -1 for any other character.
int hexValue(char c) noexcept;

// The two token grammars of header texts: a media type, a disposition and
// their parameter names are RFC 2045 tokens; a header field name is an RFC
// 7230 token, which also refuses '{' and '}'.
enum class TokenGrammar { kMediaType, kFieldName };

// One of RFC 2045's tspecials: ( ) < > @ , ; : \ " / [ ] ? =
bool isTSpecial(char c) noexcept;
// A printable ASCII character other than the space that the grammar allows in a token.
bool isTokenChar(char c, TokenGrammar grammar) noexcept;
// True when `s` is a non-empty token of that grammar.
bool isToken(std::string_view s, TokenGrammar grammar) noexcept;

}  // namespace tessarind::operations
