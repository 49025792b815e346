#pragma once

// A program the tests run beside them (an origin server, a client): started
// with its arguments in a directory of choice, its output discarded, and
// stopped with SIGTERM (then SIGKILL) when the object goes.

#include <sys/types.h>

#include <string>
#include <vector>

namespace tessarind::testing {

class ChildProcess {
 public:
  // `argv[0]` is looked up in PATH. `dir`: the working directory ("" keeps
  // ours); `env`: "NAME=value" entries added to ours; `errPath`: a file
  // that takes its standard error ("": discarded).
  ChildProcess(const std::vector<std::string>& argv, const std::string& dir = "",
               const std::vector<std::string>& env = {}, const std::string& errPath = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const noexcept { return pid_ > 0; }
  pid_t pid() const noexcept { return pid_; }
  // Sends `signal` and waits up to `seconds` for the end: the wait status,
  // or -1 when it has not ended (it is then killed).
  int stop(int signal, int seconds = 60);

 private:
  pid_t pid_ = -1;
};

// Runs a command line through the shell and gives its exit status.
int RunCommand(const std::string& command);

// A TCP port on 127.0.0.1 that nothing listens on now.
int FreePort();

// Waits up to `seconds` until something accepts on 127.0.0.1:`port`.
bool WaitForPort(int port, int seconds = 60);

}  // namespace tessarind::testing
