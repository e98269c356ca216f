#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails when an #include climbs a layer. sessionrun is three layers over the
# kits: script/ over dialogue/ and link/ over session/; a layer includes only
# itself and the layers below it (link/ does not include dialogue/), and the
# kits include no sessionrun header.
# Usage: tools/check_layers.sh [TREE]   (default: the checkout this script is in)
set -euo pipefail
tree="${1:-$(dirname "$0")/..}"
cd "$tree"

allowed() {  # allowed LAYER-OF-FILE INCLUDED-PATH
  local from="$1" to="$2"
  case "$to" in
    kits/*) return 0 ;;
    sessionrun/*) [ "$from" = kits ] && return 1 ;;
    *) return 0 ;;  # system and third-party headers
  esac
  case "$from/${to#sessionrun/}" in
    script/*) return 0 ;;
    dialogue/dialogue/* | dialogue/link/* | dialogue/session/*) return 0 ;;
    link/link/* | link/session/*) return 0 ;;
    session/session/*) return 0 ;;
  esac
  return 1
}

status=0
while IFS= read -r file; do
  case "$file" in
    sessionrun/script/*) layer=script ;;
    sessionrun/dialogue/*) layer=dialogue ;;
    sessionrun/link/*) layer=link ;;
    sessionrun/session/*) layer=session ;;
    sessionrun/*) layer=script ;;  # the program's entry sits on top
    kits/*) layer=kits ;;
    *) continue ;;
  esac
  while IFS= read -r line; do
    number="${line%%:*}"
    path=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' <<<"${line#*:}")
    [ -n "$path" ] || continue
    if ! allowed "$layer" "$path"; then
      echo "$file:$number: $layer includes $path, a layer above it" >&2
      status=1
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include' "$file" || true)
done < <(find sessionrun kits -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
[ "$status" -eq 0 ] && echo "layers: no include climbs"
exit "$status"
