#!/usr/bin/env bash
# Starts the virtual board and a terminal on its USB link; Ctrl-D or Ctrl-C ends both.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(mktemp -d)
usb="$dir/ttyACM0"
build/bin/qlrt-sim --usb "$usb" --flash build/qlrt-flash.img &
sim=$!
cleanup() { kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
for _ in $(seq 100); do [ -e "$usb" ] && break; sleep 0.1; done
[ -e "$usb" ] || { echo "run-board: the virtual board did not start" >&2; exit 1; }
echo "Virtual board running; its USB link is $usb. Type command lines such as Who?. (Ctrl-D ends)." >&2
build/bin/qlrt-term --device "$usb"
