#!/usr/bin/env bash
# Installs every Debian package that building, testing, fuzzing and benchmarking
# tessarind needs. Safe to run again: apt-get skips what is already there.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: run as root (it calls apt-get)" >&2
  exit 1
fi

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config git
  # clang with its sanitizer runtime, for the libFuzzer targets; clang-format checks the layout
  clang libclang-rt-14-dev clang-format
  # tests and benchmarks; exiftool reads our UltraHDR output as an outside reader
  libgtest-dev libgmock-dev libbenchmark-dev wrk python3 libimage-exiftool-perl
  # CPU load beside the test suite, to check that the tests hold on a busy machine
  stress-ng
  # a static origin for the remote-source benchmark
  nginx-light
  # metrics tests: promtool and the Prometheus server, protoc with the metrics.proto
  # it decodes our protocol-buffer output against (and the timestamp.proto it imports)
  prometheus protobuf-compiler libprotobuf-dev golang-github-prometheus-client-model-dev
  # image engine: libvips and the codecs it loads
  libvips-dev libvips-tools libjxl-dev libexpat1-dev
  # fonts for text watermarks ("sans" maps to DejaVu Sans)
  fonts-dejavu-core
  # service libraries
  libboost1.81-dev libboost-url1.81-dev libboost-program-options1.81-dev
  libcurl4-openssl-dev libssl-dev libfmt-dev nlohmann-json3-dev zlib1g-dev
  # HTTP/2 framing, and the HTTP/2 clients the tests and benchmarks drive it with
  libnghttp2-dev nghttp2-client python3-h2
  # small header-only helpers
  libexpected-dev
)

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${packages[@]}"
