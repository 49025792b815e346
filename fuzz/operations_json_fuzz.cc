// Fuzzes the decoding of the "operations" JSON and the options built from
// each decoded step's "params".
//
// Beyond "no crash, no escaping exception, no undefined behaviour", it checks
// that a decoded step's "params" is an object and that a build either fills a
// record or names the parameter that failed.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "operations/params.h"
#include "check.h"

namespace {

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessarind::operations;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto steps = parseJSONOperations(text);
  if (!steps) {
    Check(steps.error().message().starts_with("invalid operations JSON: "),
          "decoding errors say what failed");
    return 0;
  }
  for (const PipelineOperation& step : *steps) {
    Check(!step.Params || step.Params->is_object(), "params is an object");
    const auto built = buildParamsFromOperation(step);
    if (!built)
      Check(built.error().message().starts_with("error while processing parameter \""),
            "the error names the parameter");
  }
  return 0;
}
