#include <cstdio>
#include <cstring>

#include "imaging/vips.h"

#ifndef TESSARIND_VERSION
#define TESSARIND_VERSION "dev"
#endif

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-version") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("%s\n", TESSARIND_VERSION);
    return 0;
  }
  tessarind::imaging::Startup();
  std::printf("tessarind %s: the imaging engine is ready; the HTTP service is not built yet\n",
              TESSARIND_VERSION);
  return 0;
}
