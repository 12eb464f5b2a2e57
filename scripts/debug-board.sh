#!/usr/bin/env bash
# Debugs the firmware on a connected EK-TM4C123GXL launchpad: gdb-multiarch on the
# chip image, talking to OpenOCD (started by gdb through a pipe) on the board's
# ICDI probe. By default the image is programmed and the session stops at main;
# ATTACH=1 halts the running firmware instead, without programming or reset.
# Usage: scripts/debug-board.sh [--check]   (--check: verify the set-up and exit)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
elf=${ELF:-$root/build/tm4c123/qlrt-firmware.elf}
board=${OPENOCD_BOARD:-board/ti_ek-tm4c123gxl.cfg}
log=${OPENOCD_LOG:-$root/build/openocd.log}

fail() { echo "debug-board: $*" >&2; exit 1; }
[ -f "$elf" ] || fail "no chip image at $elf (make firmware builds it)"
command -v openocd >/dev/null || fail "openocd is missing (scripts/setup.sh openocd installs it)"
command -v gdb-multiarch >/dev/null || fail "gdb-multiarch is missing (scripts/setup.sh gdb-multiarch installs it)"
# OpenOCD reads its configuration before it looks for the probe.
openocd -l /dev/null -f "$board" -c shutdown >/dev/null 2>&1 ||
  fail "OpenOCD cannot read its board configuration $board"
[ "${1:-}" = "--check" ] && { echo "debug-board: ready: $elf through OpenOCD $board"; exit 0; }

mkdir -p "$(dirname "$log")"
# gdb would only say that the pipe closed: ask OpenOCD for the probe first, and
# pass on its reason when there is none.
if ! openocd -l "$log" -f "$board" -c init -c shutdown >/dev/null 2>&1; then
  reason=$(grep -E '^Error' "$log" | sed 's/^Error: //' | paste -sd ';' -)
  fail "OpenOCD cannot reach the launchpad's probe: ${reason:-no reason given, see $log} (is the board plugged in by its DEBUG USB port?)"
fi
openocd_cmd="openocd -l $log -c 'gdb_port pipe' -c 'tcl_port disabled' -c 'telnet_port disabled' -f $board"
if [ "${ATTACH:-0}" = 1 ]; then
  steps=(-ex 'monitor halt')
else
  steps=(-ex 'monitor reset halt' -ex load -ex 'monitor reset halt' -ex 'tbreak main' -ex continue)
fi
echo "debug-board: OpenOCD log in $log" >&2
exec gdb-multiarch -q "$elf" -ex "target extended-remote | $openocd_cmd" "${steps[@]}"
