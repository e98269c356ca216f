#!/usr/bin/env bash
# Builds the programs and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
build/release/sessionrun/sessionrun --help
