#!/usr/bin/env bash
# Builds the optimised program as scripts/run.sh does and installs it, stripped, with its
# desktop entry and icons: under ~/.local, or under the prefix given. The list of what was
# installed is build/run/install_manifest.txt; scripts/uninstall.sh removes exactly that.
set -euo pipefail
cd "$(dirname "$0")/.."

prefix=${1:-$HOME/.local}
scripts/install-deps.sh --run
cmake --preset run >/dev/null
cmake --build --preset run
cmake --install build/run --prefix "$prefix" --strip
