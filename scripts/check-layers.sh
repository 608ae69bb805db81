#!/usr/bin/env bash
# Checks that the include graph of src/ runs one way, from the bottom up:
#   platform < core < net, store, the sources (mt5, exness: above net) < server < app < shell
# A file may include its own folder and the folders below it; the shell may include the
# program (app), the program never the shell, and no source or server file includes app/.
# Reads the #include "folder/..." lines; prints every include against the order and exits
# non-zero when there is one.
set -uo pipefail
cd "$(dirname "$0")/../src"

declare -A allowed=(
  [platform]="platform"
  [core]="platform core"
  [net]="platform core net"
  [store]="platform core store"
  [mt5]="platform core net mt5"
  [exness]="platform core net exness"
  [server]="platform core net store server"
  [app]="platform core net store mt5 exness server app"
  [shell]="platform core net store mt5 exness server app shell"
)

bad=0
for folder in */; do
  folder=${folder%/}
  if [ -z "${allowed[$folder]+set}" ]; then
    echo "check-layers: src/$folder is in no layer (add it to scripts/check-layers.sh)"
    bad=$((bad + 1))
    continue
  fi
  while IFS=: read -r file line text; do
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^/"]+)\/.*/\1/' <<<"$text")
    [ -n "${allowed[$target]+set}" ] || continue  # not a layer: generated or third-party
    if [[ " ${allowed[$folder]} " != *" $target "* ]]; then
      echo "check-layers: src/$file:$line: $folder may not include $target/: ${text#"${text%%[![:space:]]*}"}"
      bad=$((bad + 1))
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^/"]+/' "$folder" --include='*.cpp' --include='*.hpp' --include='*.h')
done

if ((bad)); then
  echo "check-layers: FAILED: $bad against the order"
  exit 1
fi
echo "check-layers: every include runs down the layers"
