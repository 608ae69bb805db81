#!/usr/bin/env bash
# Sets up the machine, builds the program and starts it. Arguments are passed on (for
# example --tray). Without a display the program says so on standard error and ends
# with exit code 0.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target kestrova-bridge
exec build/default/kestrova-bridge "$@"
