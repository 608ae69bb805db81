#!/usr/bin/env bash
# Sets up the machine, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
if [ -x build/release/kestrova-bridge ]; then
  exec build/release/kestrova-bridge "$@"
fi
echo "built the library and tests; the desktop program is not part of this build yet" >&2
