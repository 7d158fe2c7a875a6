#!/usr/bin/env bash
# Regenerates the screenshots the README shows: builds the screenshot
# program in build-tests, renders every page offscreen and copies the
# README's pictures (Overview and Projects, light and dark, English, at the
# default window size) to docs/screenshots/.
#   bash scripts/update-readme-screenshots.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-tests"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
cmake --build "$build" -j3 --target vendrel_screenshots
QT_QPA_PLATFORM=offscreen QT_FONT_DPI=96 "$build/tests/screenshots/vendrel_screenshots" "$out" >/dev/null
mkdir -p "$root/docs/screenshots"
for page in overview projects; do
  for theme in light dark; do
    shot="$out/$page-$theme-en-1320x820.png"
    if [[ -f "$shot" ]]; then
      cp "$shot" "$root/docs/screenshots/$page-$theme.png"
      echo "updated docs/screenshots/$page-$theme.png"
    else
      echo "no $page screenshot was rendered; kept the committed one" >&2
    fi
  done
done
