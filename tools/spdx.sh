#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Puts the one-line licence tag at the top of every source file of the tree
# that lacks it: "// SPDX-License-Identifier: MIT" in C and C++, the same
# after "#" in shell, CMake and YAML (below a "#!" line), after '.\"' in
# manual pages. Data, documents and formats without comments (JSON, the
# Debian changelog and copyright, test corpora and golden files) are left
# alone. Files are those git knows of, tracked or not yet added.
# Usage: tools/spdx.sh [--check]
#   --check  changes nothing; lists the files lacking the tag, and exits 1
#            when there are any.
set -euo pipefail
cd "$(dirname "$0")/.."
readonly tag='SPDX-License-Identifier: MIT'

check=0
case "${1:-}" in
  '') ;;
  --check) check=1 ;;
  *) echo "usage: tools/spdx.sh [--check]" >&2; exit 2 ;;
esac

# Whether FILE starts with "#!" (read as bytes: corpora hold NULs).
has_shebang() { [ "$(head -c 2 "$1" | od -An -tx1 | tr -d ' \n')" = 2321 ]; }

# The comment that carries the tag in FILE, or nothing for a file that
# takes none.
comment_for() {
  case "$1" in
    fuzz/corpus/*|tests/e2e/golden/*) ;;  # data, whatever its first bytes
    *.cpp|*.cc|*.c|*.h|*.hpp) echo '//' ;;
    *.sh|*.cmake|*/CMakeLists.txt|CMakeLists.txt|*.yaml|*.yml|*.py) echo '#' ;;
    *.[1-8]) echo '.\"' ;;
    tools/completion/*) echo '#' ;;
    *)
      # Scripts without a suffix, such as .ci/run.
      if has_shebang "$1"; then
        echo '#'
      fi ;;
  esac
}

missing=0
while IFS= read -r -d '' file; do
  [ -f "$file" ] && [ ! -L "$file" ] || continue
  mark=$(comment_for "$file")
  [ -n "$mark" ] || continue
  # A tag counts in the first three lines (below a "#!" line, or a
  # generated file's notice).
  head -n 3 "$file" | grep -qF "$tag" && continue
  if [ "$check" -eq 1 ]; then
    echo "$file"
    missing=$((missing + 1))
    continue
  fi
  tmp=$(mktemp)
  if has_shebang "$file"; then
    { head -n 1 "$file"; echo "$mark $tag"; tail -n +2 "$file"; } >"$tmp"
  else
    { echo "$mark $tag"; cat "$file"; } >"$tmp"
  fi
  # Written back in place, so the file keeps its mode.
  cat "$tmp" >"$file"
  rm -f "$tmp"
done < <(git ls-files -z --cached --others --exclude-standard)

if [ "$check" -eq 1 ] && [ "$missing" -gt 0 ]; then
  echo "spdx: $missing files lack the line \"$tag\" (tools/spdx.sh adds it)" >&2
  exit 1
fi
exit 0
