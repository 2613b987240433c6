#!/usr/bin/env bash
# Rasterises the hand-drawn icon and word mark into the committed images (needs rsvg-convert for ImageMagick, and cwebp).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
convert -background none "$repo/icons/icon.svg" PNG32:"$repo/icons/icon.png"
convert "$repo/icons/icon.png" -define icon:auto-resize=256,128,64,48,32,16 "$repo/icons/icon.ico"
convert -background none "$repo/tools/art/wordmark.svg" PNG32:"$work/wordmark.png"
cwebp -quiet -q 90 -alpha_q 100 -exact "$work/wordmark.png" -o "$repo/frontend/logo.webp"
