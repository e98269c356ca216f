#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails when an #include reaches what its folder may not: every C and C++
# file of the tree is looked up in the table below (the longest folder that
# holds it) and each include of a file of ours must begin with one of that
# row's prefixes. Nothing is allowed by default: a file in a folder without a
# row, or an include of ours that no prefix takes, fails the check.
# Usage: tools/check_layers.sh [TREE]   (default: the checkout this script is in)
set -euo pipefail
tree="${1:-$(dirname "$0")/..}"
cd "$tree"

# Folder, then what its files may include. sessionrun is four layers over
# the kits: script/ over dialogue/ and link/ over session/, and link/ uses
# no dialogue/; the program's entry (sessionrun/main.cpp) sits on top. The programs include the kits' contracts, never the
# simulated kit (chosen at link time) nor a test's header; a kit includes no
# program; hostsim shares only the telnet codec and the recording's reader
# with the serial kit.
readonly table='
kits/support         kits/support/
kits/console         kits/support/ kits/console/
kits/serial          kits/support/ kits/console/ kits/serial/
kits/graphics        kits/support/ kits/graphics/
kits/printer         kits/support/ kits/console/ kits/printer/
kits/sim             kits/support/ kits/console/ kits/serial/ kits/graphics/ kits/sim/
sessionrun/session   kits/support/ kits/console/ kits/serial/ sessionrun/session/
sessionrun/link      kits/support/ kits/console/ kits/serial/ sessionrun/session/ sessionrun/link/
sessionrun/dialogue  kits/support/ kits/console/ kits/serial/ sessionrun/session/ sessionrun/link/ sessionrun/dialogue/
sessionrun/script    kits/support/ kits/console/ kits/serial/ sessionrun/session/ sessionrun/link/ sessionrun/dialogue/ sessionrun/script/
sessionrun           kits/support/ kits/console/ kits/serial/ sessionrun/
pcxshow              kits/support/ kits/console/ kits/graphics/ kits/printer/ pcxshow/
hostsim              kits/serial/telnet_codec.h kits/serial/recording_read.h hostsim/
tests                kits/ sessionrun/ pcxshow/ hostsim/ tests/
bench                kits/ sessionrun/ pcxshow/ hostsim/ tests/ bench/
fuzz                 kits/ sessionrun/ pcxshow/ hostsim/ tests/ fuzz/
'
# The top folders whose headers count as ours.
readonly ours='kits sessionrun pcxshow hostsim tests bench fuzz tools'

# The row for a file: its longest folder in the table, or nothing.
row_for() {
  local file="$1" best="" folder prefixes
  while read -r folder prefixes; do
    [ -n "$folder" ] || continue
    case "$file" in
      "$folder"/*) [ ${#folder} -gt ${#best} ] && { best="$folder"; best_prefixes="$prefixes"; } ;;
    esac
  done <<<"$table"
  row="$best"
}

status=0
while IFS= read -r file; do
  file="${file#./}"
  best_prefixes=""
  row_for "$file"
  if [ -z "$row" ]; then
    echo "$file: no row for its folder in the table of tools/check_layers.sh" >&2
    status=1
    continue
  fi
  while IFS= read -r line; do
    number="${line%%:*}"
    path=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]\([^">]*\)[">].*/\1/p' \
      <<<"${line#*:}")
    [ -n "$path" ] || continue
    case " $ours " in
      *" ${path%%/*} "*) ;;
      *)
        # A quoted include that is none of ours is refused too; a system or
        # third-party header comes in angle brackets.
        case "${line#*:}" in *'"'*) ;; *) continue ;; esac
        ;;
    esac
    allowed=0
    for prefix in $best_prefixes; do
      case "$path" in "$prefix"*) allowed=1 ;; esac
    done
    if [ "$allowed" -eq 0 ]; then
      echo "$file:$number: includes $path, which $row/ may not (it may: $best_prefixes)" >&2
      status=1
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include' "$file" || true)
done < <(find . -path ./build -prune -o -path ./.git -prune -o -type f \
  \( -name '*.cpp' -o -name '*.h' -o -name '*.c' -o -name '*.cc' \) -print | sort)
[ "$status" -eq 0 ] && echo "layers: every include within its folder's row"
exit "$status"
