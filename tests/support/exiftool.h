#pragma once

// exiftool (Debian's libimage-exiftool-perl), a metadata reader written
// independently of this project, run on bytes: what it understands of our
// output is what other readers will.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarind::testing {

// The one JSON object of `exiftool -j -n -G1 -struct ARGS FILE` for `bytes`:
// tags named by family-1 group ("MPImage2:MPImageStart", "XMP-hdrgm:Gamma"),
// values unconverted, lists and structures as JSON arrays and objects. `args`
// are options and tag names ("-XMP:all"), given to the shell as they are.
// nullopt, with a test failure, when exiftool does not run or reports nothing.
std::optional<nlohmann::json> ExifTool(std::string_view bytes,
                                       const std::vector<std::string>& args = {});

// The value of `tag` that `exiftool -b -TAG FILE` extracts from `bytes`, e.g.
// "MPImage2" (the second picture of the MPF index). nullopt, with a test
// failure, when exiftool does not run or finds no such tag.
std::optional<std::string> ExifToolBinary(std::string_view bytes, std::string_view tag);

// A number as exiftool reports it: a JSON number, or a string holding one (it
// quotes some long decimals). NaN for anything else.
double ExifNumber(const nlohmann::json& value);

// Success when exiftool reads the MPF index of `file` (a primary JPEG followed
// by one more picture) as two pictures exactly where they are: the primary
// from 0 to just past its EOI, the second from there to the end of `file`;
// and when what it extracts as the second picture is those bytes.
::testing::AssertionResult MpfIndexMatches(std::string_view file);

}  // namespace tessarind::testing
