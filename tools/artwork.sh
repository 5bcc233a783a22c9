#!/usr/bin/env bash
# Draws the studio's artwork with ImageMagick: the Orvantek logos (word and mark, white and dark)
# and the Vellor Filters product icon.
#
#   tools/artwork.sh                 all PNGs into dist/
#   tools/artwork.sh icon SIZE OUT   the product icon at SIZE x SIZE pixels (for the Windows .ico)
#
# Every shape is drawn at four times (logos) or at 1024 px (icon) and scaled down, which gives clean edges
# at every size. Only DejaVu Sans Bold (Debian's fonts-dejavu-core) is used for lettering.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
FONT="${ARTWORK_FONT:-/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf}"
WHITE="#FFFFFF"
DARK="#1C1C1E"
PURPLE="#B48AF7"
LIGHT_PURPLE="#D4B5FE"
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT

command -v convert >/dev/null || { echo "artwork.sh: ImageMagick's convert is missing" >&2; exit 1; }
[ -r "$FONT" ] || { echo "artwork.sh: font not found: $FONT" >&2; exit 1; }

# The maker's mark in a 291 x 64 box: an orbit ring with its planet, a wide V and a slanted bar.
mark_mvg() {
  cat <<'MVG'
fill none stroke COLOR stroke-width 9 circle 32,32 32,6.5
stroke none fill COLOR circle 32,32 32,23
fill COLOR polygon 70,7 110,7 139,45 168,7 208,7 158,58 120,58
fill COLOR polygon 229,7 290,7 276,58 215,58
MVG
}

# mark COLOR SCALE OUT: the mark at SCALE times 291 x 64, transparent background.
mark() {
  local color="$1" scale="$2" out="$3"
  local w=$((291 * scale)) h=$((64 * scale))
  convert -size "${w}x${h}" xc:none -draw "scale $scale,$scale $(mark_mvg | sed "s/COLOR/$color/g" | tr '\n' ' ')" \
    "PNG32:$out"
}

# word COLOR OUT: 400 x 81, the mark's ring followed by the name in capitals.
word() {
  local color="$1" out="$2"
  local s=4
  convert -size $((400 * s))x$((81 * s)) xc:none \
    -draw "scale $s,$s fill none stroke $color stroke-width 10 circle 40.5,40.5 40.5,11 stroke none fill $color circle 40.5,40.5 40.5,31" \
    -font "$FONT" -fill "$color" -pointsize $((46 * s)) -kerning $((5 * s)) \
    -gravity West -annotate +$((88 * s))+$((1 * s)) "RVANTEK" \
    -resize 400x81\! -strip "PNG32:$out"
}

# icon SIZE OUT: dark rounded square shading to purple at its foot, white mark, purple sparkle, "FILTERS".
icon() {
  local size="$1" out="$2"
  local big=1024
  mark "$WHITE" 4 "$TMP/mark4.png"
  # Background: vertical gradient, clipped to a rounded square.
  convert -size 1x${big} gradient:"#2a2a2e"-"#1c1c1e" -resize ${big}x$((big * 55 / 100))\! "$TMP/top.png"
  convert -size 1x${big} gradient:"#1c1c1e"-"#6a36b8" -resize ${big}x$((big - big * 55 / 100))\! "$TMP/foot.png"
  convert "$TMP/top.png" "$TMP/foot.png" -append "$TMP/grad.png"
  convert -size ${big}x${big} xc:none -fill white -draw "roundrectangle 40,40 983,983 220,220" "$TMP/mask.png"
  convert "$TMP/grad.png" "$TMP/mask.png" -alpha off -compose CopyOpacity -composite "$TMP/bg.png"
  # A four-pointed sparkle to the upper right of the mark.
  local cx=800 cy=300 r=72 n=16
  convert "$TMP/bg.png" \
    \( "$TMP/mark4.png" -resize 620x \) -gravity North -geometry +0+360 -compose Over -composite \
    -gravity NorthWest -fill "$PURPLE" -stroke none \
    -draw "polygon $cx,$((cy - r)) $((cx + n)),$((cy - n)) $((cx + r)),$cy $((cx + n)),$((cy + n)) $cx,$((cy + r)) $((cx - n)),$((cy + n)) $((cx - r)),$cy $((cx - n)),$((cy - n))" \
    -font "$FONT" -fill "$LIGHT_PURPLE" -pointsize 118 -kerning 14 \
    -gravity North -annotate +7+600 "FILTERS" \
    "$TMP/icon-big.png"
  convert "$TMP/icon-big.png" -filter Lanczos -resize "${size}x${size}!" -strip "PNG32:$out"
}

small() {
  # Re-encode at the highest zlib level: the files go into the executable's asset map.
  local f="$1"
  convert "$f" -strip -define png:compression-level=9 "PNG32:$f"
}

if [ "${1:-}" = icon ]; then
  [ $# -eq 3 ] || { echo "usage: $0 icon SIZE OUT.png" >&2; exit 2; }
  [[ "$2" =~ ^[0-9]+$ ]] && [ "$2" -ge 1 ] || { echo "artwork.sh: SIZE must be a positive whole number" >&2; exit 2; }
  icon "$2" "$3"
  exit 0
fi
[ $# -eq 0 ] || { echo "usage: $0 [icon SIZE OUT.png]" >&2; exit 2; }

A="$ROOT/dist/assets"
mkdir -p "$A/appicons" "$ROOT/dist/vellor-filters"
word "$WHITE" "$A/logo-word-white.png"
word "$DARK" "$A/logo-word-dark.png"
mark "$WHITE" 4 "$TMP/mw.png"; convert "$TMP/mw.png" -resize 291x64\! -strip "PNG32:$A/logo-mark-white.png"
mark "$DARK" 4 "$TMP/md.png"; convert "$TMP/md.png" -resize 291x64\! -strip "PNG32:$A/logo-mark-dark.png"
icon 180 "$A/appicons/vellor-filters-180.png"
icon 512 "$A/appicons/vellor-filters-512.png"
icon 256 "$ROOT/dist/vellor-filters/app-icon.png"
for f in "$A"/logo-*.png "$A"/appicons/vellor-filters-*.png "$ROOT/dist/vellor-filters/app-icon.png"; do small "$f"; done
