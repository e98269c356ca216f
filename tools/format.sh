#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Formats every C++ source of the tree with .clang-format. Files are those
# git knows of, tracked or not yet added.
# Usage: tools/format.sh [--check]
#   --check  changes nothing; lists the files whose format differs, and
#            exits 1 when there are any.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case "${1:-}" in
  '') ;;
  --check) check=1 ;;
  *) echo "usage: tools/format.sh [--check]" >&2; exit 2 ;;
esac

mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' |
                     while read -r f; do [ -f "$f" ] && echo "$f"; done)
if [ "$check" -eq 0 ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
# One run over all of them; each difference is reported as FILE:LINE:COL.
mapfile -t differ < <(clang-format --dry-run --Werror "${files[@]}" 2>&1 |
                      sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
if [ ${#differ[@]} -gt 0 ]; then
  echo "format: these differ from .clang-format (tools/format.sh formats them):" >&2
  printf '  %s\n' "${differ[@]}" >&2
  exit 1
fi
echo "format: ${#files[@]} C++ sources as .clang-format has them"
