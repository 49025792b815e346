#pragma once

// The reader of the "operations" parameter: the JSON text of a pipeline,
// decoded into its steps.

#include <string_view>

#include "operations/error.h"
#include "operations/params.h"

namespace tessarind::operations {

// The "operations" parameter: the first JSON value, strictly decoded into steps
// (what follows it is not read). Member names of a step match in any letter
// case; a repeated member keeps its last value, and null leaves a member
// absent. Numbers in "params" are held as doubles. Nesting is bounded to 64
// levels. Errors are plain Failures whose text begins "invalid operations JSON: ".
Expected<PipelineOperations> parseJSONOperations(std::string_view text);

}  // namespace tessarind::operations
