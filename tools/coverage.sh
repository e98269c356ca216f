#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Line and branch coverage of the fast suite (the tests without the label
# real_time): builds the coverage preset, runs the suite once, prints the
# figures for each folder of the programs and kits, and writes the report
# with every line and branch as HTML to build/coverage/html/index.html. The
# figures show where the code is untried; no figure is a target.
# Usage: tools/coverage.sh [ctest options]
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
cmake --preset coverage >/dev/null
cmake --build --preset coverage -j "$(nproc)"
build=build/coverage
# Counts of an earlier run would add up with this one's.
find "$build" -name '*.gcda' -delete
# The counts' own complaints go to a file, not into the streams the tests
# read. A program run under a file-size limit cannot write its counts whole,
# and a cut count file spoils every later run's: those tests are left out here
# (the other builds run them: the session log's limit, and the recording's).
export GCOV_ERROR_FILE="$PWD/$build/gcov-errors.txt"
rm -f "$GCOV_ERROR_FILE"
ctest --preset coverage -LE real_time -E 'AtTheFileSizeLimit|AFailedWriteStopsTheRecordingAlone' "$@"
if [ -s "$GCOV_ERROR_FILE" ]; then
  echo "coverage: some counts were not written (the figures are low there):" >&2
  sort "$GCOV_ERROR_FILE" | uniq -c | sort -rn | head -5 >&2
fi

rm -rf "$build/html"
mkdir -p "$build/html"
# Branches the compiler made for exceptions (none are thrown here) and for
# lines that cannot run are left out of the branch counts.
gcovr --root . --object-directory "$build" -j "$(nproc)" \
  --filter 'sessionrun/' --filter 'pcxshow/' --filter 'hostsim/' --filter 'kits/' \
  --exclude-directories "$build/CMakeFiles" \
  --exclude-unreachable-branches --exclude-throw-branches \
  --html-details "$build/html/index.html" --html-title "sessionrun: coverage of the fast suite" \
  --json-summary "$build/summary.json"

python3 - "$build/summary.json" <<'PY'
import collections, json, sys
# A file's folder: sessionrun's and the kits' by their second level.
def folder(name):
    parts = name.split("/")
    depth = 2 if parts[0] in ("sessionrun", "kits") and len(parts) > 2 else 1
    return "/".join(parts[:depth])
totals = collections.defaultdict(lambda: [0, 0, 0, 0])
for f in json.load(open(sys.argv[1]))["files"]:
    t = totals[folder(f["filename"])]
    t[0] += f["line_covered"]; t[1] += f["line_total"]
    t[2] += f["branch_covered"]; t[3] += f["branch_total"]
def pct(a, b):
    return f"{100.0 * a / b:5.1f}%" if b else "    -"
print(f"coverage of the fast suite   {'lines':>17} {'branches':>17}")
for name in sorted(totals):
    l, lt, b, bt = totals[name]
    print(f"  {name:26} {pct(l, lt)} {l:5}/{lt:<5} {pct(b, bt)} {b:5}/{bt:<5}")
l, lt, b, bt = (sum(t[i] for t in totals.values()) for i in range(4))
print(f"  {'all':26} {pct(l, lt)} {l:5}/{lt:<5} {pct(b, bt)} {b:5}/{bt:<5}")
PY
echo "coverage: every line and branch in $build/html/index.html"
