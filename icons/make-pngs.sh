#!/usr/bin/env bash
# Renders the PNG sizes of the hicolor layout from the SVG (Debian's ImageMagick).
set -euo pipefail
cd "$(dirname "$0")"
for s in 16 24 32 48 64 128 256; do
  mkdir -p "hicolor/${s}x${s}/apps"
  /usr/bin/convert -background none -density 384 hicolor/scalable/apps/kestrova-bridge.svg \
    -resize "${s}x${s}" "PNG32:hicolor/${s}x${s}/apps/kestrova-bridge.png"
done
