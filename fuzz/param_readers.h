#pragma once

// What the fuzz targets of the parameter readers do with one input, shared by
// the targets (params_fuzz, operations_json_fuzz, color_fuzz) and by the unit
// tests, which replay the stored inputs of tests/operations/regressions/
// through the same calls and checks. A broken check aborts the program with
// its description (see check.h).

#include <string_view>

namespace tessarind::fuzz {

// The input as a query string, split without decoding: pairs at '&', each
// name and value at the first '='. A built record holds only values its rules
// allow, and a failed build names the parameter; the number reader agrees with
// the C library wherever both grammars meet; an Error's JSON decodes to its
// message; the quoted literal is valid UTF-8 in quotes.
void CheckParamsInput(std::string_view text);

// The input as the "operations" JSON: a decoding error says what failed, a
// decoded step's "params" is an object, and a build of each step's options
// either fills a record or names the parameter that failed.
void CheckOperationsJSONInput(std::string_view text);

// The input as a colour text: a colour has 0, 3 or 4 channels, and written
// back as decimal components or as hexadecimal digits it reads as itself.
void CheckColorInput(std::string_view text);

}  // namespace tessarind::fuzz
