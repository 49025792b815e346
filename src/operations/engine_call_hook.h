#pragma once

// A seam for tests of the operations and the pipeline, kept out of
// operations.h: production code never sets it, and the release build
// compiles none.

#include <functional>
#include <string_view>

#include "imaging/types.h"

namespace tessarind::operations {

// Called inside the abort guard just before each engine call that Process
// makes, with the call's name ("transform", "process" or "retry") and the
// engine options it is about to pass. Tests use it to read the engine fields
// an operation sets and, by throwing, to stand in for an engine abort.
using EngineCallHook = std::function<void(std::string_view call, const imaging::Options& o)>;

// Sets the hook (an empty one removes it). Not thread-safe: set it only while
// no operation runs. Only the test build has it.
#ifdef TESSARIND_TEST_HOOKS
void SetEngineCallHookForTests(EngineCallHook hook);
#endif

}  // namespace tessarind::operations
