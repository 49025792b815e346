#pragma once

// The readers of parameter values that are no numbers: colours, the colour
// space, the gravity and the extend mode. None of them fails: a text they do
// not know gives no colour, or the default value.

#include <cstdint>
#include <string_view>
#include <vector>

#include "imaging/types.h"

namespace tessarind::operations {

// A colour text: names, #rgb/#rrggbb/#rrggbbaa, or decimal components; empty
// when the text is no colour.
std::vector<std::uint8_t> parseColor(std::string_view text);
std::vector<std::uint8_t> parseHexColor(std::string_view hex);
std::uint8_t parseColorComponent(std::string_view part);

// Exactly "bw" gives black-and-white; any other text sRGB.
imaging::Interpretation parseColorspace(std::string_view text);
// Both trim and lower-case the text; an unknown name gives centre or mirror.
imaging::Gravity parseGravity(std::string_view text);
imaging::Extend parseExtendMode(std::string_view text);

}  // namespace tessarind::operations
