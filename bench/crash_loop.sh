#!/usr/bin/env bash
# Hand-run measure of what a client that keeps sending an input which crashes
# the image workers costs the other clients. Builds a release tree, generates
# two 64 x 48 JPEGs with an sRGB ICC profile: a good one, and a crashing one
# whose profile is damaged (its profile connection space reads "XYZ!"), which
# makes this machine's libjxl trap (SIGILL) when the image is saved as JPEG
# XL. Starts the service with default options on a free loopback port, sends
# the crashing JPEG once alone (a worker dies of it), then measures a good
# client (wrk from 127.0.0.1, 2 connections, POST /resize?width=100 of a
# 640 x 360 JPEG) for SECONDS alone, and again for SECONDS while another
# client (curl from 127.0.0.2, one request after another on a kept
# connection, about RATE a second) sends the crashing JPEG as POST
# /resize?type=jxl&width=N with a width never sent before, so that no request
# is the same job as one that crashed already; two rounds of both. Prints
# the good client's requests/s and p99 in each run, the ratio of its summed
# requests/s beside the crashes to alone, the crashing client's requests and
# replies by status (from the access log), and the worker deaths the service
# logged meanwhile: of the pool's workers, and of the worker of the jobs set
# apart. The target: the good client keeps at least 0.8 of its throughput,
# and none of its requests fails.
#   bench/crash_loop.sh [SECONDS per run, default 20] [RATE, default 8]
# Environment: TESSARIND_BIN runs that binary instead of the tree's build.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-20}"
rate="${2:-8}"
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
bench_prepare crash_loop
bin="${TESSARIND_BIN:-$build/tessarind}"

# The inputs: libvips's own sRGB profile embedded, then the crashing copy's
# profile connection space overwritten in place.
good="$log.good.jpg"
photo="$log.photo.jpg"
crash="$log.crash.jpg"
vips gaussnoise "$log.noise.v" 64 48 --mean 128 --sigma 40
vips cast "$log.noise.v" "$log.grey.v" uchar
vips bandjoin "$log.grey.v $log.grey.v $log.grey.v" "$log.rgb.v"
vips icc_transform "$log.rgb.v" "$log.srgb.v" srgb --input-profile srgb
vips copy "$log.srgb.v" "$good"
vips resize "$input" "$photo" 0.3333
rm -f "$log".*.v
python3 - "$good" "$crash" <<'EOF'
import struct, sys
data = bytearray(open(sys.argv[1], 'rb').read())
i = 2
while data[i + 1] != 0xDA:
    length = struct.unpack('>H', data[i + 2:i + 4])[0]
    if data[i + 1] == 0xE2 and data[i + 4:i + 16] == b'ICC_PROFILE\0':
        profile = i + 18
        data[profile + 20:profile + 24] = b'XYZ!'
        open(sys.argv[2], 'wb').write(data)
        sys.exit(0)
    i += 2 + length
sys.exit('crash_loop: the good JPEG carries no ICC profile')
EOF

looper=""
stop() {
  kill $looper 2>/dev/null || true
  [[ -z "$server" ]] || kill -TERM "$server" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop EXIT
bench_serve "$bin" "$log.access"
echo "binary $bin"

# The crashing client: one request after another on a kept connection
# (curl's own start per request would cost the machine more than the
# service spends on it), from its own address, each with a width not sent
# before, from the one given on (the first request alone used 32). Its
# replies are counted from the access log.
crash_loop() {
  local client="" urls="$log.crash.urls" width
  trap 'kill $client 2>/dev/null; exit 0' TERM
  for ((width = $1; ; width += 1000)); do
    for ((w = width; w < width + 1000; ++w)); do
      echo "url = \"$base/resize?type=jxl&width=$w\""
      echo 'output = "/dev/null"'
    done >"$urls"
    curl -s -m 60 --interface 127.0.0.2 --rate "$rate/s" --data-binary @"$crash" -K "$urls" &
    client=$!
    wait "$client" || true
  done
}

# good <label> <output file>: the good client's run; prints requests/s and p99 (ms).
good() {
  wrk -c2 -t2 -d"${seconds}s" --latency -s "$root/bench/post_image.lua" "$base/resize?width=100" -- "$photo" >"$2"
  local rps p99 failed
  rps="$(awk '/^Requests\/sec:/ {print $2}' "$2")"
  p99="$(awk '$1 == "99%" {v = $2 + 0; u = $2; sub(/^[0-9.]+/, "", u);
              print (u == "us" ? v / 1000 : u == "s" ? v * 1000 : u == "m" ? v * 60000 : v)}' "$2")"
  failed="$(awk '/^post_image: non-2xx responses:/ {n += $4} /Socket errors:/ {gsub(",", ""); n += $4 + $6 + $8 + $10}
                 END {print n + 0}' "$2")"
  printf '%-34s %10s req/s   p99 %8s ms   failed %s\n' "$1" "$rps" "$p99" "$failed" >&2
  echo "$rps $p99 $failed"
}

# A crash at all? One request alone first.
first="$(curl -s -m 60 -w ' %{http_code}' --interface 127.0.0.2 --data-binary @"$crash" "$base/resize?type=jxl&width=32")"
echo "the crashing input alone: $first"
grep -q "killed by signal" "$log.stderr" || echo "crash_loop: no worker died of the crashing input" >&2

wrk -c2 -t2 -d2s -s "$root/bench/post_image.lua" "$base/resize?width=100" -- "$photo" >/dev/null
deaths() { grep "killed by signal" "$log.stderr" | grep -c "$@" || true; }
pool_before="$(deaths -v 'apart image worker')" apart_before="$(deaths 'apart image worker')"
# Two rounds of alone, then beside, so that other work on the machine
# sways both sides alike.
sum_alone=0 sum_beside=0 failed=0
for round in 1 2; do
  read -r rps p99 f <<<"$(good "round $round: good client alone" "$log.alone$round.wrk")"
  sum_alone="$(awk -v a="$sum_alone" -v b="$rps" 'BEGIN {print a + b}')"
  failed=$((failed + f))
  # Each round's widths are new: a crash of the round before is held back.
  crash_loop $((33 + (round - 1) * (2 * rate * seconds + 100))) &
  looper=$!
  read -r rps p99 f <<<"$(good "round $round: beside crashes" "$log.beside$round.wrk")"
  kill "$looper" 2>/dev/null || true
  wait "$looper" 2>/dev/null || true
  looper=""
  sum_beside="$(awk -v a="$sum_beside" -v b="$rps" 'BEGIN {print a + b}')"
  failed=$((failed + f))
done
pool_deaths="$(( $(deaths -v 'apart image worker') - pool_before ))"
apart_deaths="$(( $(deaths 'apart image worker') - apart_before ))"

echo
echo "crashing client: $(grep -c '"POST /resize?type=jxl&' "$log.access") requests in 2 x ${seconds} s" \
  "(and the first one alone), by status:" \
  "$(grep '"POST /resize?type=jxl&' "$log.access" | awk '{print $(NF - 2)}' | sort | uniq -c |
     awk '{printf "%s%s x %s", (NR > 1 ? ", " : ""), $2, $1}')"
echo "worker deaths during the runs: $pool_deaths of the pool's workers, $apart_deaths of the apart worker"
ratio="$(awk -v a="$sum_alone" -v b="$sum_beside" 'BEGIN {printf "%.2f", (a > 0 ? b / a : 0)}')"
echo "good client beside crashes / alone: $ratio; failed good requests: $failed"
echo "target: ratio at least 0.80, no failed good request:" \
  "$(awk -v r="$ratio" -v f="$failed" 'BEGIN {print (r >= 0.8 && f == 0 ? "met" : "NOT MET")}')"
