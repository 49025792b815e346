// Fuzzes the colour reader.
//
// Beyond "no crash, no undefined behaviour", it checks that a colour has 0, 3
// or 4 channels, and that a colour written back as decimal components or as
// hexadecimal digits reads as itself.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "operations/params.h"
#include "check.h"

namespace {

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessarind::operations;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::uint8_t> color = parseColor(text);
  Check(color.empty() || color.size() == 3 || color.size() == 4, "a colour has 0, 3 or 4 channels");
  (void)parseHexColor(text);
  (void)parseColorComponent(text);
  if (color.empty()) return 0;

  std::string decimal, hex = "#";
  static constexpr char kHex[] = "0123456789abcdef";
  for (const auto c : color) {
    decimal += (decimal.empty() ? "" : ",") + std::to_string(c);
    hex += kHex[c >> 4];
    hex += kHex[c & 0xF];
  }
  Check(parseColor(hex) == color, "hexadecimal digits read back");
  if (color.size() == 3 || color.size() == 4)
    Check(parseColor(decimal) == color, "decimal components read back");
  return 0;
}
