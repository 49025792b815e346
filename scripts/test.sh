#!/usr/bin/env bash
# Checks the layout of the sources, builds the test configuration
# (AddressSanitizer and UndefinedBehaviorSanitizer on every target) and runs
# the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

# Every C++ file is laid out as .clang-format says (Debian's clang-format).
find src tests bench fuzz \( -name '*.h' -o -name '*.cc' \) -print0 | xargs -0 clang-format --dry-run -Werror

build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSARIND_SANITIZE=ON
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
