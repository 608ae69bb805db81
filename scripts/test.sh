#!/usr/bin/env bash
# Sets up the machine, then builds and runs every suite: the default build, then the
# address/undefined-behaviour sanitizer build, then the thread-sanitizer build, then the fuzz targets for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
run_preset() {
  local preset=$1
  shift
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" --timeout 600 "$@"
}

run_preset default
run_preset asan
run_preset tsan -LE no-tsan
if [ -x scripts/fuzz.sh ]; then scripts/fuzz.sh; fi
