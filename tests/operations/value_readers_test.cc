/*
 * Checks parseColor, which reads a colour name, a #hex form or a comma-separated list into channel
 * bytes; an empty vector means the text gave no colour.
 */
#include "operations/value_readers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace tessarind::operations {
namespace {

// ---- colours ----

TEST(ColorTest, ParseColor) {
  using Bytes = std::vector<std::uint8_t>;
  // Hex forms of 3, 6 or 8 digits are read, and a short digit is doubled, as A gives 0xAA = 170; 4
  // or 5 digits, a bare "#" and non-hex digits give nothing.
  const struct {
    std::string_view text;
    Bytes want;
  } kCases[] = {
      {"", {}},
      {"   ", {}},
      {"white", {255, 255, 255}},
      {" White\t", {255, 255, 255}},
      {"BLACK", {0, 0, 0}},
      {"transparent", {0, 0, 0, 0}},
      {"red", {}},
      {"#ABC", {170, 187, 204}},
      {"#a1b2c3", {161, 178, 195}},
      {"#11223344", {17, 34, 51, 68}},
      {"#abcd", {}},
      {"#", {}},
      {"#12345", {}},
      {"#ggg", {}},
      {"# abc", {}},
      {"255,0,0", {255, 0, 0}},
      {" 1 , 2 , 3 ", {1, 2, 3}},
      {"300", {255, 255, 255}},
      {"-5", {0, 0, 0}},
      {"+5", {0, 0, 0}},
      {"99999999999999999999", {}},  // beyond 64 bits: no number
      {"1.5", {}},
      {"1,2", {}},
      {"1,x,3", {1, 0, 3}},
      {",,", {0, 0, 0}},
      {"1,2,3,4,5", {1, 2, 3, 4}},
      {"1,2,3,99999999999999999999", {1, 2, 3, 255}},
  };
  // List values are clamped to 0..255, and a single value fills three channels, so "300" gives
  // 255, 255, 255. Unreadable parts and "+5" read as 0, and only the first four parts count. Two
  // parts, or a lone number beyond 64 bits, give nothing, yet that same number as a fourth part
  // clamps to 255.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseColor(c.text), c.want);
  }
}

}  // namespace
}  // namespace tessarind::operations
