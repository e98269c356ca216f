#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bash completions: what each offers at a few places on its command line.
# Usage: completion_test.sh COMPLETION_DIR
set -uo pipefail
dir="$1"
source /usr/share/bash-completion/bash_completion
for program in sessionrun hostsim pcxshow; do source "$dir/$program"; done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" && touch image.pcx OTHER.PCX notes.txt

failures=0
# expect "WANTED" WORD...: the last word is the one being completed.
expect() {
  local wanted=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "_$1"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
  if [ "$got" != "$wanted " ]; then
    echo "FAIL: $* -> '$got', wanted '$wanted '"
    failures=$((failures + 1))
  fi
}

expect "0 1 2 3" sessionrun ""
expect "-- --check --help --probe --record --trace --trace-size --version" sessionrun -
expect "notes.txt" sessionrun --record no
expect "1 2 3 4" sessionrun --record r.rec 1 2400 ""
expect "1200 19200 2400 300 4800 9600" sessionrun 1 ""
expect "1 2 3 4" sessionrun --trace t.txt 1 2400 ""
expect "1 2 3 4" sessionrun -- 1 2400 ""
expect "notes.txt" sessionrun --trace no
expect "1 2 3 4" sessionrun --trace-size 1M 1 2400 ""
expect "1 2 3 4" sessionrun --probe ""
expect "1200 19200 2400 300 4800 9600" sessionrun --trace t.txt --probe 2 ""
expect "" sessionrun --probe 2 2400 ""
expect "3 30 31 32 33 34 35" hostsim -p 3
expect "--once" hostsim --o
expect "--help --listen --once --pace --print-scenario --raw --replay --version" hostsim --
expect "fast" hostsim --replay r.rec --pace f
expect "OTHER.PCX image.pcx" pcxshow ""
expect "DPRINT LPRINT" pcxshow image.pcx ""
[ "$failures" -eq 0 ] && echo "all completions as expected"
exit "$failures"
