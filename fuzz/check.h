#pragma once

// The fuzz targets' own assertion: a broken invariant ends the run with its
// description, so that libFuzzer keeps the input.

#include <cstdio>
#include <cstdlib>

inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}
