#!/usr/bin/env bash
# Builds the release configuration and runs the service with its defaults
# (any arguments are passed on to it).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARIND_BUILD_TESTS=OFF
cmake --build "$build"
exec "$build/tessarind" "$@"
