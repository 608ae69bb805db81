#!/usr/bin/env bash
# Installs what building and running the program needs, builds the optimised program (the
# preset "run": no tests, no benchmarks) and starts it. Arguments are passed on (for
# example --tray). Without a display the program says so on standard error and ends with
# exit code 0.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --run
cmake --preset run >/dev/null
cmake --build --preset run
exec build/run/kestrova-bridge "$@"
