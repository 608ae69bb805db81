#!/usr/bin/env bash
# Sets up the machine, checks that src/'s includes run down the layers and that every C++
# file is laid out as .clang-format says, then builds and runs every suite: the default
# build, the address/undefined-behaviour sanitizer build, the thread-sanitizer build and
# the optimised build (all its targets, the benchmarks among them, which are built but not
# run); then it builds the program as scripts/run.sh does (no tests, no benchmarks), and
# runs the fuzz targets for a bounded time. Every stage runs even when an earlier one
# failed; the last line sums them up, and the exit status is non-zero when any failed.
#
# KR_JOBS sets the build parallelism (default: the cores this process may use, which
# `taskset` narrows); tests run two per core, since most of them wait on sockets and
# child processes. KR_CMAKE_ARGS adds arguments to every configure step (.ci/run uses it
# to build with line tables only, which is all the sanitizers' reports need).
set -uo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
if ! scripts/install-deps.sh --test; then
  echo "test.sh: FAILED: installing the dependencies"
  exit 1
fi

jobs=${KR_JOBS:-$(nproc)}
test_jobs=$((jobs * 2))
logs=$(mktemp -d)
summary=()
failed=()

elapsed() {
  local s=$(($1))
  printf '%dm%02ds' $((s / 60)) $((s % 60))
}

# Configures and builds a preset; false, with the stage's summary line, when either fails.
build_preset() {
  local preset=$1
  echo "== $preset"
  # shellcheck disable=SC2086 # KR_CMAKE_ARGS is a list of arguments
  if ! cmake --preset "$preset" ${KR_CMAKE_ARGS:-} >"$logs/$preset-configure.log" 2>&1; then
    cat "$logs/$preset-configure.log"
    failed+=("$preset")
    summary+=("$preset: configure FAILED")
    return 1
  fi
  if ! cmake --build --preset "$preset" -j "$jobs"; then
    failed+=("$preset")
    summary+=("$preset: build FAILED")
    return 1
  fi
}

# Builds a preset and runs its suites; the arguments after the preset go to ctest.
run_preset() {
  local preset=$1
  shift
  local at=$SECONDS
  build_preset "$preset" || return 0
  ctest --preset "$preset" -j "$test_jobs" --timeout 600 "$@" 2>&1 | tee "$logs/$preset.log"
  local rc=${PIPESTATUS[0]}
  local result
  result=$(grep -E '^[0-9]+% tests passed' "$logs/$preset.log" | tail -n 1)
  [ -n "$result" ] || result="no test summary"
  if [ "$rc" -ne 0 ]; then
    failed+=("$preset")
    summary+=("$preset: FAILED: $result ($(elapsed SECONDS-at))")
  else
    summary+=("$preset: $result ($(elapsed SECONDS-at))")
  fi
}

# A quick check: the script's last line is its summary, also when it fails.
run_check() {
  local name=$1 script=$2
  at=$SECONDS
  echo "== $name"
  if "$script" 2>&1 | tee "$logs/$name.log"; then
    summary+=("$name: $(tail -n 1 "$logs/$name.log") ($(elapsed SECONDS-at))")
  else
    failed+=("$name")
    summary+=("$name: FAILED: $(tail -n 1 "$logs/$name.log") ($(elapsed SECONDS-at))")
  fi
}

run_check layers scripts/check-layers.sh
run_check format scripts/check-format.sh

run_preset default
run_preset asan
run_preset tsan
run_preset release
at=$SECONDS
build_preset run && summary+=("run: built ($(elapsed SECONDS-at))")

if [ -x scripts/fuzz.sh ]; then
  at=$SECONDS
  if KR_JOBS=$jobs scripts/fuzz.sh 2>&1 | tee "$logs/fuzz.log"; then
    summary+=("fuzz: $(tail -n 1 "$logs/fuzz.log") ($(elapsed SECONDS-at))")
  else
    failed+=("fuzz")
    summary+=("fuzz: FAILED: $(tail -n 1 "$logs/fuzz.log") ($(elapsed SECONDS-at))")
  fi
fi

echo
echo "== summary ($(nproc) cores, $(elapsed SECONDS-started))"
for line in "${summary[@]}"; do echo "  $line"; done
rm -rf "$logs"
if ((${#failed[@]})); then
  echo "test.sh: FAILED: ${failed[*]}"
  exit 1
fi
echo "test.sh: all passed"
