#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the programs, then runs a demo session in demo/ against hostsim,
# the simulated modem and service: it dials, logs in, fetches the new mail,
# sends a message, reads a forum, pages through a file listing and
# downloads a file. The session screen shows as it goes; the files it
# produced and the start of the session's trace are shown after.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

sessionrun="$PWD/build/release/sessionrun/sessionrun"
hostsim="$PWD/build/release/hostsim/hostsim"
demo="$PWD/demo"

rm -rf "$demo"
mkdir -p "$demo/spool"
cp hostsim/demo/script.bed "$demo/"
# The front end writes its message texts with DOS line ends.
sed 's/$/\r/' hostsim/demo/message.txt >"$demo/message.txt"

"$hostsim" --once -d "$demo" -l "$demo/hostsim.log" -u "$demo/spool" >/dev/null &
hostsim_pid=$!
trap 'kill "$hostsim_pid" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  [ -L "$demo/COM2" ] && break
  sleep 0.1
done
[ -L "$demo/COM2" ] || { echo "demo: hostsim did not come up" >&2; exit 1; }

echo "== sessionrun --trace session.trace 1 2400 2 1 x y Ann Gardener   (in demo/; ESC aborts)"
status=0
(cd "$demo" && "$sessionrun" --trace session.trace 1 2400 2 1 x y Ann Gardener) || status=$?
wait "$hostsim_pid" || true
trap - EXIT
echo
echo "== exit code: $status"

show() {
  echo
  echo "== $1${2:+  ($2)}"
  tr -d '\r' <"$demo/$1"
}
show script.res "the result script for the front end"
show mail.tmp "the new mail"
show garden.txt "the forum's new messages"
echo
echo "== SAV0001.BIN  (the downloaded file)"
ls -l "$demo/SAV0001.BIN"
od -A d -t x1 -N 64 "$demo/SAV0001.BIN"
show spool/outbox.txt "the message as the service received it"
echo
echo
echo "== session.trace  (the start of the trace: the line both ways, the script, the results)"
head -24 "$demo/session.trace"
echo
echo "== also in demo/: session.trace (all of it), Session.TMP (all the service sent),"
echo "   hostsim.log (the line as hostsim saw it)"
grep -q 'put "OK," into feedback' "$demo/script.res"
