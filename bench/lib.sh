# What the hand-run HTTP benchmarks share; sourced by them, never run.
#
# bench_prepare <name> <extra build targets...>: builds the release tree
# build/bench-release (the service, bench/throughput and the targets named),
# writes the benchmark's 1920 x 1080 JPEG, shows how busy the machine is, and
# picks a free loopback port. Leaves build, log (the prefix of the
# benchmark's files), input, port, base and server ("") set.
bench_prepare() {
  local name="$1"
  shift
  build="$root/build/bench-release"
  log="$build/$name"
  mkdir -p "$build"
  if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARIND_SANITIZE=OFF &&
         cmake --build "$build" --target tessarind throughput "$@"; } >"$log.build" 2>&1; then
    tail -30 "$log.build" >&2
    echo "$name: the build failed (full log: $log.build)" >&2
    exit 1
  fi
  input="$log.jpg"
  "$build/bench/throughput" --write-input "$input"
  # Other work on the machine skews every figure: show how busy it was.
  echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) processors)"
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
  base="http://127.0.0.1:$port"
  server=""
}
