#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the whole test suite.
# Usage: tools/test.sh [release|debug|asan] [ctest options, e.g. -LE real_time]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
shift || true
tools/deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset" "$@"
