#!/usr/bin/env bash
# Hand-run check that the service gives memory back after load, per allocator
# set-up. Every figure is the sum over the service and its image workers. For each candidate it starts the release service on a free loopback
# port (default options but -mrelease), warms it up with one request of each
# kind, waits one -mrelease interval and takes the resident memory then as the
# pre-burst figure. Then:
#   burst: 64 connections for BURST of a hostile-ish mix (4000 x 3000 JPEG and
#          PNG resizes, blurs, rotations and conversions, a 10000 x 5000 JPEG
#          over the pixel limit, a 30-frame animated GIF, bodies that are no
#          image), with the peak (VmHWM), the figure right after and the figure
#          after one -mrelease interval idle;
#   mix:   16 connections for MIX of an ordinary mix (mostly 1920 x 1080 JPEG
#          resizes, now and then a large image), with the same three figures;
#   rate:  bench/http_bench.sh's 64-connection job (POST of a 1920 x 1080 JPEG
#          to /resize?width=300&quality=80) for 10 s, in requests/s.
# A candidate is a name or name=ENVIRONMENT: "builtin" runs the binary as it is
# (its own allocator settings), "glibc-default" with glibc's own defaults,
# "previous" with the former fixed thresholds (32 MiB mmap, 64 MiB trim),
# "glibc-tuned" with TUNED_TUNABLES in GLIBC_TUNABLES, "jemalloc" with Debian's
# libjemalloc2 preloaded and JEMALLOC_CONF in MALLOC_CONF; any other
# "name=VAR=value VAR2=value" runs with that environment. The service leaves
# its built-in settings out whenever GLIBC_TUNABLES sets malloc tunables.
#   bench/memory_return.sh [-r] [candidate ...]   (default: builtin previous)
#   -r: the 64-connection rate only (to repeat it, interleaved, across candidates)
# Environment: TESSARIND_BIN (default: a release build in build/bench-release),
# BURST (30s), MIX (120s), MRELEASE (30, the service's default), RATE (10s).
# Reading /proc/PID/clear_refs to reset the peak needs root.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench-release"
work="$build/memory_return"
burst="${BURST:-30s}"
mix="${MIX:-120s}"
mrelease="${MRELEASE:-30}"
rate_time="${RATE:-10s}"
tuned="${TUNED_TUNABLES:-glibc.malloc.trim_threshold=4194304:glibc.malloc.mmap_threshold=4194304}"
jemalloc_conf="${JEMALLOC_CONF:-background_thread:true,dirty_decay_ms:10000,muzzy_decay_ms:0}"
jemalloc_lib="$(ldconfig -p | awk '/libjemalloc\.so\.2 / {print $NF; exit}')"

rate_only=0
if [[ "${1:-}" == "-r" ]]; then rate_only=1; shift; fi
candidates=("$@")
[[ ${#candidates[@]} -gt 0 ]] || candidates=(builtin previous)

mkdir -p "$work"
bin="${TESSARIND_BIN:-}"
if [[ -z "$bin" ]]; then
  if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARIND_SANITIZE=OFF &&
         cmake --build "$build" --target tessarind throughput; } >"$work/build.log" 2>&1; then
    tail -30 "$work/build.log" >&2
    echo "memory_return: the build failed (full log: $work/build.log)" >&2
    exit 1
  fi
  bin="$build/tessarind"
fi

# ---- the corpus (made once, kept in $work) ----
make_image() {  # <file> <width> <height> [save options]: smooth coloured blobs, a little grain
  local file="$1" w="$2" h="$3" options="${4:-}"
  [[ -s "$file" ]] && return
  local t="$work/tmp"
  vips gaussnoise "$t-n.v" $((w / 20)) $((h / 20)) --mean 128 --sigma 60
  vips cast "$t-n.v" "$t-c.v" uchar
  vips rot "$t-c.v" "$t-r.v" d180
  vips bandjoin "$t-c.v $t-r.v $t-c.v" "$t-rgb.v"
  vips resize "$t-rgb.v" "$t-big.v" 20
  vips gaussnoise "$t-g.v" "$w" "$h" --mean 0 --sigma 6
  vips add "$t-big.v" "$t-g.v" "$t-sum.v"
  vips cast "$t-sum.v" "$t-u.v" uchar
  vips copy "$t-u.v" "$file$options"
  rm -f "$t"-*.v
}
make_image "$work/large.jpg" 4000 3000 "[Q=85]"
make_image "$work/large.png" 4000 3000
make_image "$work/huge.jpg" 10000 5000 "[Q=85]"
make_image "$work/photo.jpg" 1920 1080 "[Q=85]"
if [[ ! -s "$work/anim.gif" ]]; then
  make_image "$work/strip.v" 400 12000
  vips tiffsave "$work/strip.v" "$work/strip.tif" --page-height 400
  vips copy "$work/strip.tif[n=-1]" "$work/anim.gif"
  rm -f "$work/strip.v" "$work/strip.tif"
fi
[[ -s "$work/garbage.bin" ]] || head -c 300000 /dev/urandom >"$work/garbage.bin"

cat >"$work/burst.txt" <<EOF
/resize?width=800 $work/large.jpg image/jpeg
/blur?sigma=8 $work/large.jpg image/jpeg
/resize?width=1000&type=webp $work/large.png image/png
/rotate?rotate=90 $work/large.jpg image/jpeg
/resize?width=500 $work/huge.jpg image/jpeg
/resize?width=200&animated=true $work/anim.gif image/gif
/convert?type=png $work/large.jpg image/jpeg
/resize?width=300 $work/garbage.bin image/jpeg
/watermark?text=memory&textwidth=2000&dpi=300 $work/large.jpg image/jpeg
/resize?width=300 $work/photo.jpg image/jpeg
EOF
{
  for _ in 1 2 3 4 5 6 7 8; do echo "/resize?width=300&quality=80 $work/photo.jpg image/jpeg"; done
  echo "/resize?width=600&type=webp $work/photo.jpg image/jpeg"
  echo "/resize?width=800 $work/large.jpg image/jpeg"
} >"$work/mix.txt"

# ---- one candidate ----
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
base="http://127.0.0.1:$port"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
server=""
trap '[[ -n "$server" ]] && { kill -TERM "$server" 2>/dev/null; wait "$server" 2>/dev/null; } || true' EXIT

environment_of() {  # the environment assignments of a candidate
  case "$1" in
    builtin) echo "" ;;
    glibc-default) echo "GLIBC_TUNABLES=glibc.malloc.check=0" ;;
    previous) echo "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=67108864" ;;
    glibc-tuned) echo "GLIBC_TUNABLES=$tuned" ;;
    jemalloc) echo "LD_PRELOAD=$jemalloc_lib MALLOC_CONF=$jemalloc_conf" ;;
    *=*) echo "${1#*=}" ;;
    *) echo "memory_return: unknown candidate $1" >&2; exit 2 ;;
  esac
}

start() {  # <environment assignments>
  # shellcheck disable=SC2086  # the assignments are split on purpose
  env $1 "$bin" -a 127.0.0.1 -p "$port" -mrelease "$mrelease" >/dev/null 2>"$work/server.stderr" &
  server=$!
  for _ in $(seq 200); do
    curl -fs "$base/health" >/dev/null 2>&1 && return
    kill -0 "$server" 2>/dev/null || { cat "$work/server.stderr" >&2; exit 1; }
    sleep 0.05
  done
  echo "memory_return: no answer on /health" >&2
  exit 1
}
stop() {
  kill -TERM "$server"
  wait "$server" || echo "memory_return: the server exited with status $?" >&2
  server=""
}
# The service and its image worker processes, summed: resident, anonymous
# and peak resident memory (the peaks are each process's own, so their sum
# is an upper bound of the peak together).
processes() { echo "$server" $(cat /proc/"$server"/task/*/children 2>/dev/null); }
sum_field() {
  local file="$1" field="$2" pid total=0 kb
  for pid in $(processes); do
    kb="$(awk -v f="$field" '$1 == f {print $2}' "/proc/$pid/$file" 2>/dev/null || true)"
    total=$((total + ${kb:-0}))
  done
  echo $((total / 1024))
}
rss() { sum_field status VmRSS:; }
anon() { sum_field smaps_rollup Anonymous:; }
peak() { sum_field status VmHWM:; }
reset_peak() {
  local pid
  for pid in $(processes); do echo 5 2>/dev/null >"/proc/$pid/clear_refs" || true; done
}
idle() { sleep $((mrelease + 2)); }

# load <label> <connections> <duration> <list>: prints "peak after idle" in MB
load() {
  reset_peak
  wrk -c"$2" -t8 -d"$3" --timeout 60s -s "$root/bench/post_mix.lua" "$base" -- "$4" >"$work/$1.wrk"
  local p a
  p="$(peak)"
  a="$(rss)"
  idle
  echo "$p $a $(rss)/$(anon)"
}

rate() {  # requests/s of http_bench.sh's 64-connection job
  local out="$work/rate.wrk"
  wrk -c64 -t8 -d2s -s "$root/bench/post_image.lua" "$base/resize?width=300&quality=80" -- "$work/photo.jpg" >/dev/null
  wrk -c64 -t8 -d"$rate_time" -s "$root/bench/post_image.lua" "$base/resize?width=300&quality=80" -- "$work/photo.jpg" >"$out"
  awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$out"
}

echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) processors); binary $bin"
if ((rate_only)); then
  for c in "${candidates[@]}"; do
    start "$(environment_of "$c")"
    echo "${c%%=*}: $(rate) requests/s at 64 connections"
    stop
  done
  exit 0
fi

printf '%-14s %9s | %6s %6s %9s | %6s %6s %9s | %7s\n' candidate pre-burst \
  "peak" "after" "idle" "peak" "after" "idle" "req/s"
printf '%-14s %9s | %-24s | %-24s | %7s\n' "" "RSS/anon" "burst ($burst, 64 conn)" "mix ($mix, 16 conn)" "64 conn"
for c in "${candidates[@]}"; do
  start "$(environment_of "$c")"
  # Warm-up: one request of each kind, one at a time, then one interval idle.
  while read -r path file ctype; do
    curl -s -o /dev/null -H "Content-Type: $ctype" --data-binary "@$file" "$base$path"
  done <"$work/burst.txt"
  idle
  pre="$(rss)/$(anon)"
  read -r bp ba bi < <(load burst 64 "$burst" "$work/burst.txt")
  read -r mp ma mi < <(load mix 16 "$mix" "$work/mix.txt")
  r="$(rate)"
  printf '%-14s %9s | %6s %6s %9s | %6s %6s %9s | %7s\n' "${c%%=*}" "$pre" "$bp" "$ba" "$bi" "$mp" "$ma" "$mi" "$r"
  grep -h '^post_mix:' "$work/burst.wrk" "$work/mix.wrk" | sed 's/^/    /'
  stop
done
echo "(MB; RSS/anon = resident / anonymous resident; idle = after one -mrelease interval of $mrelease s)"
