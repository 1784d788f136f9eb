#!/usr/bin/env bash
# Fails when a source file under src/ includes a module of a layer above its
# own. The layers, lowest first:
#   util ← codes ← graph ← index ← format, port ← api
# format (the byte layout) and port (POSIX file access) are side by side and
# do not include each other, so the format reads without the POSIX parts.
# The public header korvane.h counts as part of api.
set -euo pipefail
src=${1:-$(dirname "$0")/../src}
rank() {
  case $1 in
    util) echo 0 ;; codes) echo 1 ;; graph) echo 2 ;; index) echo 3 ;;
    format | port) echo 4 ;; api) echo 5 ;; *) echo -1 ;;
  esac
}
bad=0
while IFS= read -r file; do
  layer=${file#"$src"/}
  layer=${layer%%/*}
  own=$(rank "$layer")
  if [ "$own" -lt 0 ]; then
    echo "$file: not in a known layer"
    bad=1
    continue
  fi
  while IFS= read -r target; do
    to=${target%%/*}
    # The public header belongs to the C interface.
    [ "$target" = korvane.h ] && to=api
    theirs=$(rank "$to")
    if [ "$theirs" -lt 0 ]; then
      echo "$file: includes \"$target\", which names no layer"
      bad=1
    elif [ "$theirs" -gt "$own" ] || { [ "$theirs" -eq "$own" ] && [ "$to" != "$layer" ]; }; then
      echo "$file: $layer includes \"$target\" from the layer $to"
      bad=1
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find "$src" -name '*.h' -o -name '*.cc' | sort)
if [ "$bad" -ne 0 ]; then
  echo "layering: includes point against the layers"
  exit 1
fi
echo "layering: every include points down"
