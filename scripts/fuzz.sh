#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time from its seed
# corpus (fuzz/<area>/corpus/<target>/). FUZZ_SECONDS sets the time per target.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
shopt -s nullglob
ran=0
for fuzzer in build/fuzz/fuzzers/*; do
  name=$(basename "$fuzzer")
  seeds=$(ls -d fuzz/*/corpus/"$name" 2>/dev/null | head -n 1 || true)
  work=$(mktemp -d)
  [ -n "$seeds" ] && cp -r "$seeds"/. "$work"/
  echo "== fuzz $name (${seconds}s)"
  # A target's own options (fuzz/<area>/<target>.options, one flag a line) come last and win.
  options=$(cat fuzz/*/"$name".options 2>/dev/null || true)
  # shellcheck disable=SC2086
  "$fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 $options "$work" 2>&1 | tail -n 3
  rm -rf "$work"
  ran=$((ran + 1))
done
echo "fuzz: ran $ran targets"
