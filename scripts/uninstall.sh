#!/usr/bin/env bash
# Removes exactly the files an install wrote, as its manifest lists them (default
# build/run/install_manifest.txt, written by scripts/install.sh), then the folders that
# this leaves empty below the install prefix. What the program wrote while it ran (its
# settings, start at login) stays: see the README.
set -euo pipefail
cd "$(dirname "$0")/.."

manifest=${1:-build/run/install_manifest.txt}
if [ ! -f "$manifest" ]; then
  echo "uninstall.sh: no install manifest at $manifest" >&2
  exit 1
fi

# The prefix is the folder above the program's bin folder.
prefix=$(sed -n 's#^\(.*\)/[^/]*/kestrova-bridge$#\1#p' "$manifest" | head -n 1)
if [ -z "$prefix" ]; then
  echo "uninstall.sh: $manifest names no kestrova-bridge program" >&2
  exit 1
fi

# The manifest's last line has no line feed.
while IFS= read -r file || [ -n "$file" ]; do
  [ -n "$file" ] || continue
  rm -f -- "$file"
  dir=$(dirname -- "$file")
  while [ "$dir" != "$prefix" ] && [ "${dir#"$prefix"/}" != "$dir" ] && rmdir -- "$dir" 2>/dev/null; do
    dir=$(dirname -- "$dir")
  done
done <"$manifest"
echo "uninstall.sh: removed what $manifest lists from $prefix"
