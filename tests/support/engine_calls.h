#pragma once

// A recorder of the engine calls that operations make, for the tests of the
// operations and the pipeline: it sets the engine-call hook for its lifetime.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imaging/types.h"
#include "operations/engine_call_hook.h"

namespace tessarind::testing {

// Records each engine call that Process makes and, when told to, throws in
// place of one of them, as an aborting engine would. One at a time.
class EngineCalls {
 public:
  struct Call {
    std::string name;  // "transform", "process" or "retry"
    imaging::Options options;
  };

  EngineCalls() {
    operations::SetEngineCallHookForTests([this](std::string_view name, const imaging::Options& o) {
      calls.push_back({std::string(name), o});
      if (abort_) abort_(name);
    });
  }
  ~EngineCalls() { operations::SetEngineCallHookForTests(nullptr); }
  EngineCalls(const EngineCalls&) = delete;
  EngineCalls& operator=(const EngineCalls&) = delete;

  // Called with the call's name before each call; what it throws stands for an abort.
  void AbortWith(std::function<void(std::string_view)> abort) { abort_ = std::move(abort); }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.name);
    return out;
  }

  std::vector<Call> calls;

 private:
  std::function<void(std::string_view)> abort_;
};

}  // namespace tessarind::testing
