#!/usr/bin/env bash
# Checks that every C++ source is laid out as .clang-format says; prints the files that
# are not and exits non-zero. To fix them: scripts/check-format.sh --fix
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/llvm.sh

FORMAT=${CLANG_FORMAT:-clang-format-$KR_LLVM}
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.hpp' '*.h')
else
  mapfile -d '' files < <(find src tests bench fuzz \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0)
fi

if [ "${1:-}" = "--fix" ]; then
  "$FORMAT" -i "${files[@]}"
  exit 0
fi

bad=()
for f in "${files[@]}"; do
  if ! "$FORMAT" --dry-run -Werror "$f" >/dev/null 2>&1; then bad+=("$f"); fi
done
if ((${#bad[@]})); then
  printf 'not formatted: %s\n' "${bad[@]}"
  echo "check-format: ${#bad[@]} of ${#files[@]} files differ (scripts/check-format.sh --fix)"
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
