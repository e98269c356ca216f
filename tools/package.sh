#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds as a user would (a plain Release build, no preset, warnings not
# errors) and checks that it gave no warning, runs a short session with the
# programs it built, makes the Debian packages and checks them with lintian
# (no error, and no hardening tag among the information tags).
# Usage: tools/package.sh [build directory, default build/package]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/package}"
tools/deps.sh

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
status=0
cmake --build "$build" -j "$(nproc)" >"$build/build.log" 2>&1 || status=$?
grep -E 'warning:|error:' "$build/build.log" || true
if [ "$status" -ne 0 ]; then
  tail -20 "$build/build.log" >&2
  echo "package: the plain Release build failed (exit code $status, see $build/build.log)" >&2
  exit 1
fi
if grep -q 'warning:' "$build/build.log"; then
  echo "package: the plain Release build gave warnings (see $build/build.log)" >&2
  exit 1
fi

# Smoke: one short session against hostsim, with a trace.
sessionrun="$PWD/$build/sessionrun/sessionrun"
hostsim="$PWD/$build/hostsim/hostsim"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'c ATZ OK\ne  \n' >"$work/script.bed"
"$hostsim" --once -d "$work" -l "$work/hostsim.log" >/dev/null &
hostsim_pid=$!
for _ in $(seq 50); do
  [ -L "$work/COM2" ] && break
  sleep 0.1
done
status=0
(cd "$work" && "$sessionrun" --trace trace.txt 1 2400 2 1 x y Ann Gardener </dev/null >screen.txt) || status=$?
wait "$hostsim_pid" || true
if [ "$status" -ne 0 ] || ! grep -q 'put "OK," into feedback' "$work/script.res" ||
   ! grep -q ' tx ATZ<0D>$' "$work/trace.txt"; then
  echo "package: the smoke session failed (exit code $status)" >&2
  cat "$work/screen.txt" "$work/trace.txt" >&2 || true
  exit 1
fi
echo "package: smoke session ran (exit code 0, script.res OK, trace written)"

# The packages, their files, and lintian at the error level.
rm -f "$build"/*.deb
(cd "$build" && cpack >/dev/null)
for deb in "$build"/*.deb; do
  echo "== $(basename "$deb")"
  dpkg-deb --contents "$deb" | awk '{print $6}' | grep -v '/$'
done
# Errors fail; the information tags are shown too, and a hardening tag
# among them (a binary built without Debian's hardening flags) fails.
lintian -I --fail-on error --tag-display-limit 0 "$build"/*.deb | tee "$build/lintian.txt"
if grep -q 'hardening-' "$build/lintian.txt"; then
  echo "package: lintian says a binary lacks Debian's hardening (see above)" >&2
  exit 1
fi
echo "package: lintian found no errors and no hardening tag"

# lintian's hardening tags come only when it can tell; the packaged binaries
# are checked here too, one by one: a position-independent executable, a
# read-only relocation segment resolved at start (full RELRO), the stack
# protector, and fortified libc calls.
extract=$(mktemp -d)
trap 'rm -rf "$work" "$extract"' EXIT
for deb in "$build"/*.deb; do dpkg-deb -x "$deb" "$extract"; done
for binary in "$extract"/usr/bin/*; do
  dynamic=$(readelf -dW "$binary")
  symbols=$(readelf --dyn-syms -W "$binary")
  lacks=()
  grep -q 'Flags:.*PIE' <<<"$dynamic" || lacks+=(PIE)
  readelf -lW "$binary" | grep -q GNU_RELRO || lacks+=(RELRO)
  grep -q 'BIND_NOW\|Flags:.* NOW' <<<"$dynamic" || lacks+=(bindnow)
  grep -q '__stack_chk_fail' <<<"$symbols" || lacks+=(stack-protector)
  grep -qE '__[a-z_]+_chk(@| )' <<<"$symbols" || lacks+=(fortify)
  if [ ${#lacks[@]} -gt 0 ]; then
    echo "package: $(basename "$binary") is built without: ${lacks[*]}" >&2
    exit 1
  fi
  echo "package: $(basename "$binary"): PIE, full RELRO, stack protector, fortified calls"
done
