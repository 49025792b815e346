// Fuzzes the colour reader.
//
// Beyond "no crash, no undefined behaviour", it checks what param_readers.h
// says: the number of channels, and that a colour written back reads as itself.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "param_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tessarind::fuzz::CheckColorInput(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
