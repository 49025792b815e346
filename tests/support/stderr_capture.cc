/*
 * Points descriptor 2 at an unlinked temporary file for the object's life, then Finish() puts the
 * saved descriptor back and reads the file from its start. A second call, including the
 * destructor's, returns empty.
 */
#include "support/stderr_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tessarind::testing {

StderrCapture::StderrCapture() {
  char name[] = "/tmp/tessarind-stderr-XXXXXX";
  file_ = mkstemp(name);
  if (file_ < 0) std::abort();
  unlink(name);
  // Output already buffered in stdio goes to the real standard error before the switch, not into
  // the capture.
  std::fflush(stderr);
  saved_ = dup(2);
  dup2(file_, 2);
}

StderrCapture::~StderrCapture() { Finish(); }

std::string StderrCapture::Finish() {
  if (saved_ < 0) return {};
  std::fflush(stderr);
  dup2(saved_, 2);
  close(saved_);
  saved_ = -1;
  std::string out;
  char chunk[4096];
  // Writes through descriptor 2 share this file's offset, which is now at the end, so reading
  // needs a rewind.
  lseek(file_, 0, SEEK_SET);
  for (ssize_t n; (n = read(file_, chunk, sizeof chunk)) > 0;) out.append(chunk, n);
  close(file_);
  file_ = -1;
  return out;
}

}  // namespace tessarind::testing
