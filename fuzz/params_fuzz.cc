// Fuzzes the parameter table with hostile query strings.
//
// The input is a query string, split without decoding: pairs at '&', each
// name and value at the first '='. Names the table knows get through far more
// often when the input uses them; the checks (param_readers.h) hold whatever
// comes in.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "param_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tessarind::fuzz::CheckParamsInput(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
