#!/usr/bin/env bash
# Draws the executable's icon group (shell/resources/icon.ico: six PNG images, 16 to 256 px) and the
# bundle picture (shell/resources/icon.png, 512 px) from tools/artwork.sh. Needs ImageMagick through
# artwork.sh; run it when the artwork changes and commit the results, so the build itself never needs it.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
OUT="$ROOT/shell/resources"
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT
SIZES=(16 24 32 48 64 256)

for s in "${SIZES[@]}"; do "$ROOT/tools/artwork.sh" icon "$s" "$TMP/$s.png"; done
"$ROOT/tools/artwork.sh" icon 512 "$TMP/icon.png"

byte() { printf "\\x$(printf %02x $(($1 & 255)))"; }
le16() { byte "$1"; byte $(($1 >> 8)); }
le32() { le16 $(($1 & 65535)); le16 $(($1 >> 16)); }

# ICONDIR, one 16-byte ICONDIRENTRY per image (width and height 0 mean 256), then the PNG files.
{
  le16 0; le16 1; le16 ${#SIZES[@]}
  offset=$((6 + 16 * ${#SIZES[@]}))
  for s in "${SIZES[@]}"; do
    size=$(stat -c %s "$TMP/$s.png")
    byte $((s == 256 ? 0 : s)); byte $((s == 256 ? 0 : s)); byte 0; byte 0
    le16 1; le16 32; le32 "$size"; le32 "$offset"
    offset=$((offset + size))
  done
  for s in "${SIZES[@]}"; do cat "$TMP/$s.png"; done
} > "$TMP/icon.ico"

mkdir -p "$OUT"
mv "$TMP/icon.ico" "$OUT/icon.ico"
mv "$TMP/icon.png" "$OUT/icon.png"
echo "wrote $OUT/icon.ico ($(stat -c %s "$OUT/icon.ico") bytes) and $OUT/icon.png"
