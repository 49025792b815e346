// Fuzzes the decoding of the "operations" JSON and the options built from
// each decoded step's "params".
//
// Beyond "no crash, no escaping exception, no undefined behaviour", it checks
// what param_readers.h says.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "param_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tessarind::fuzz::CheckOperationsJSONInput(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
