#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The layer check on small trees of one file each: the includes a folder may
# make pass, and each kind of include it may not make is refused by name.
# Usage: check_layers_test.sh CHECK_LAYERS_SCRIPT
set -uo pipefail
check="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
# expect pass|refuse FILE INCLUDE: FILE, holding only that include, passes
# or is refused (by its path).
expect() {
  local wanted=$1 file=$2 include=$3
  rm -rf "$work/tree" && mkdir -p "$work/tree/$(dirname "$file")"
  printf '// SPDX-License-Identifier: MIT\n#include "%s"\n' "$include" >"$work/tree/$file"
  local out status
  out=$(bash "$check" "$work/tree" 2>&1)
  status=$?
  case "$wanted" in
    pass) [ "$status" -eq 0 ] && return ;;
    refuse) [ "$status" -ne 0 ] && [[ "$out" == *"$file:"* ]] && return ;;
  esac
  echo "FAIL: $file including $include: wanted $wanted, got exit $status: $out"
  failures=$((failures + 1))
}

# Downward, and within a layer.
expect pass sessionrun/script/a.cpp sessionrun/dialogue/receive_engine.h
expect pass sessionrun/dialogue/a.cpp sessionrun/link/transfer_dispatch.h
expect pass sessionrun/link/a.cpp sessionrun/session/session_state.h
expect pass sessionrun/session/a.cpp kits/serial/serial_kit.h
expect pass kits/sim/a.cpp kits/serial/port_model.h
expect pass tests/a.cpp kits/sim/sim_kit.h
expect pass hostsim/a.cpp kits/serial/telnet_codec.h
# A kit that includes a program, the simulated kit in product code, a
# test's header in product code.
expect refuse kits/serial/line_tty.h pcxshow/printer_output.h
expect refuse sessionrun/session/session_state.h kits/sim/sim_kit.h
expect refuse sessionrun/dialogue/new_mail.h tests/support/xorshift.h
# Climbing a layer, link using dialogue, a kit using a kit it does not build on.
expect refuse sessionrun/session/a.cpp sessionrun/dialogue/receive_engine.h
expect refuse sessionrun/link/a.cpp sessionrun/dialogue/receive_engine.h
expect refuse sessionrun/dialogue/a.cpp sessionrun/script/executor.h
expect refuse kits/console/a.cpp kits/serial/serial_kit.h
expect refuse hostsim/a.cpp kits/serial/port_model.h
# Nothing allowed by default: a folder without a row, a quoted header of no
# folder of ours.
expect refuse docs/a.cpp kits/support/check.h
expect refuse kits/serial/a.cpp line_tty.h

[ "$failures" -eq 0 ] && echo "layer check: every case as wanted"
exit "$failures"
