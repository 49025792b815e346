#pragma once

#include <string>

namespace tessarind::testing {

// Sends everything written to file descriptor 2 (by us, GLib or libvips) to a
// temporary file while it lives; Finish() restores standard error and returns
// what was written.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string Finish();

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace tessarind::testing
