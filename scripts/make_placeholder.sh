#!/bin/sh
# Makes the built-in placeholder image and prints it as base64 text, the form
# in which src/service/placeholder.cc embeds it.
#
# The card: 400 x 400, light grey (200) inside a 4-pixel frame of mid grey
# (128), sRGB, saved by libvips as a baseline JPEG at quality 75 with 4:2:0
# chroma subsampling, standard Huffman tables, one scan and no metadata. The
# saver writes no JFIF header when metadata is stripped, so a JFIF 1.01 APP0
# segment (no density unit, 1:1) is put in right after the start-of-image
# marker.
#
# Usage: scripts/make_placeholder.sh > placeholder.b64
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

vips black "$tmp/b.v" 392 392
vips linear "$tmp/b.v" "$tmp/core.v" 1 200 --uchar
vips black "$tmp/f.v" 400 400
vips linear "$tmp/f.v" "$tmp/frame.v" 1 128 --uchar
vips insert "$tmp/frame.v" "$tmp/core.v" "$tmp/card.v" 4 4
vips colourspace "$tmp/card.v" "$tmp/rgb.v" srgb
vips jpegsave "$tmp/rgb.v" "$tmp/card.jpg" --Q 75 --subsample-mode on --strip

python3 - "$tmp/card.jpg" <<'PY'
import sys
p = sys.argv[1]
b = open(p, "rb").read()
assert b[0:2] == b"\xff\xd8" and b[2:4] != b"\xff\xe0"
app0 = b"\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
open(p, "wb").write(b[0:2] + app0 + b[2:])
PY

base64 -w 0 "$tmp/card.jpg"
echo
