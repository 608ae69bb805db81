#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time from its seed
# corpus (fuzz/<area>/corpus/<target>/).
#
# The whole run takes about FUZZ_BUDGET seconds of wall time (default 240) however many
# targets there are: the targets run side by side, one per core (KR_JOBS, default the
# cores this process may use), and share the budget. FUZZ_SECONDS, when set, fixes the
# time per target instead (at least 5 s each either way).
# An input that crashes a target is kept in build/fuzz/crashes/. KR_CMAKE_ARGS adds
# arguments to the configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/llvm.sh
jobs=${KR_JOBS:-$(nproc)}
budget=${FUZZ_BUDGET:-240}

# shellcheck disable=SC2086 # KR_CMAKE_ARGS is a list of arguments
cmake --preset fuzz -DCMAKE_CXX_COMPILER="clang++-$KR_LLVM" ${KR_CMAKE_ARGS:-} >/dev/null
cmake --build --preset fuzz -j "$jobs"
shopt -s nullglob
fuzzers=(build/fuzz/fuzzers/*)
count=${#fuzzers[@]}
if ((count == 0)); then
  echo "fuzz: ran 0 targets"
  exit 0
fi
rounds=$(((count + jobs - 1) / jobs))
seconds=${FUZZ_SECONDS:-$((budget / rounds))}
((seconds >= 5)) || seconds=5

crashes=build/fuzz/crashes
logs=$(mktemp -d)
mkdir -p "$crashes"
echo "== fuzz: $count targets, ${seconds}s each, $jobs at a time"

run_one() {
  local fuzzer=$1 name work seeds
  name=$(basename "$fuzzer")
  work=$(mktemp -d)
  seeds=$(ls -d fuzz/*/corpus/"$name" 2>/dev/null | head -n 1 || true)
  [ -n "$seeds" ] && cp -r "$seeds"/. "$work"/
  local rc=0
  # A target's own options (fuzz/<area>/<target>.options, one flag a line) come last and win.
  local options
  options=$(cat fuzz/*/"$name".options 2>/dev/null || true)
  # shellcheck disable=SC2086 # one flag a word
  "$fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$crashes/$name-" $options "$work" >"$logs/$name.log" 2>&1 || rc=$?
  rm -rf "$work"
  echo "$rc" >"$logs/$name.rc"
}

status_of() { cat "$logs/$1.rc" 2>/dev/null || echo 1; }

report() {
  local name=$1 rc
  rc=$(status_of "$name")
  if [ "$rc" -eq 0 ]; then
    echo "== fuzz $name: ok"
    tail -n 3 "$logs/$name.log"
  else
    echo "== fuzz $name: FAILED (exit $rc)"
    tail -n 60 "$logs/$name.log" 2>/dev/null || true
  fi
}

running=0
for fuzzer in "${fuzzers[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$fuzzer" &
  running=$((running + 1))
done
wait

failed=()
for fuzzer in "${fuzzers[@]}"; do
  name=$(basename "$fuzzer")
  report "$name"
  [ "$(status_of "$name")" -eq 0 ] || failed+=("$name")
done
rm -rf "$logs"
if ((${#failed[@]})); then
  echo "fuzz: ran $count targets, FAILED: ${failed[*]} (inputs in $crashes/)"
  exit 1
fi
echo "fuzz: ran $count targets, ${seconds}s each, all passed"
