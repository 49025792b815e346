# What the hand-run HTTP benchmarks share; sourced by them, never run:
# bench_prepare, then bench_serve (below) in the newer ones.
#
# bench_prepare <name> <extra build targets...>: builds the release tree
# build/bench-release (the service, bench/throughput and the targets named),
# writes the benchmark's 1920 x 1080 JPEG, shows how busy the machine is, and
# picks a free loopback port. Leaves build, log (the prefix of the
# benchmark's files), input, port, base and server ("") set.
# With bench_build set (a script's --build DIR), that release tree, say of
# another worktree, is measured as it is: nothing is built, and the
# benchmark's files still go to build/bench-release of this tree.
bench_prepare() {
  local name="$1"
  shift
  log="$root/build/bench-release/$name"
  mkdir -p "$root/build/bench-release"
  if [[ -n "${bench_build:-}" ]]; then
    build="$(cd "$bench_build" 2>/dev/null && pwd)" || { echo "$name: no directory $bench_build" >&2; exit 1; }
    [[ -x "$build/tessarind" ]] || { echo "$name: no tessarind in $build" >&2; exit 1; }
  else
    build="$root/build/bench-release"
    if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARIND_SANITIZE=OFF &&
           cmake --build "$build" --target tessarind throughput "$@"; } >"$log.build" 2>&1; then
      tail -30 "$log.build" >&2
      echo "$name: the build failed (full log: $log.build)" >&2
      exit 1
    fi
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

# bench_wait_for <what> <pid> <command...>: up to 20 s for the command to
# succeed while the process lives (an origin, a proxy, the service).
bench_wait_for() {
  local what="$1" pid="$2"
  shift 2
  for _ in $(seq 400); do
    "$@" >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || { echo "$what ended" >&2; exit 1; }
    sleep 0.05
  done
  echo "$what does not answer" >&2
  exit 1
}

# bench_serve <binary> <access log file> [flags...]: starts the binary on the
# free port (standard error to $log.stderr) and waits until GET /health
# answers. Leaves server set to its process id.
bench_serve() {
  local binary="$1" access="$2"
  shift 2
  "$binary" -a 127.0.0.1 -p "$port" "$@" >"$access" 2>"$log.stderr" &
  server=$!
  for _ in $(seq 200); do
    curl -fs "$base/health" >/dev/null 2>&1 && return 0
    kill -0 "$server" 2>/dev/null || { cat "$log.stderr" >&2; echo "$binary ended" >&2; exit 1; }
    sleep 0.05
  done
  echo "no answer on $base/health" >&2
  exit 1
}
