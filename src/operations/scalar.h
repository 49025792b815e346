#pragma once

// How texts read as numbers and booleans: the number grammar of parameter
// values, the integer rule, whole decimal numbers, and the boolean words that
// parameters, the command line and the environment share.

#include <cstdint>
#include <optional>
#include <string_view>

#include "operations/error.h"

namespace tessarind::operations {

// The number text grammar: decimal, hexadecimal with a binary exponent (and
// underscores between digits), inf/infinity/nan in any case; nothing trimmed.
// Fails (a plain Failure naming the text) with "invalid syntax", or with "out
// of range" beyond the double range; a value too small for a double reads as 0.
Expected<double> parseFloat(std::string_view text);

// The integer rule for texts: "" gives 0; else floor(|parseFloat| + 0.5).
// A value beyond the 64-bit range (NaN and infinity included) fails with
// ErrUnsupportedValue.
Expected<std::int64_t> parseInt(std::string_view text);

// A whole decimal number: an optional sign and digits only, within 64 bits;
// nothing trimmed. nullopt for anything else.
std::optional<std::int64_t> parseDecimalInt(std::string_view text);

// The boolean words: 1 t T TRUE true True, and 0 f F FALSE false False.
// nullopt for any other text, the empty one included: the command line refuses
// an empty value, while a parameter (parseBool) and an environment variable
// read it as false.
std::optional<bool> parseBoolWord(std::string_view text) noexcept;

// A parameter's boolean: "" false, else a boolean word; ErrUnsupportedValue
// for any other text.
Expected<bool> parseBool(std::string_view text);

}  // namespace tessarind::operations
