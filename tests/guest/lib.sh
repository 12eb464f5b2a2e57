# Shell helpers for the guest checks (. "$QLRT_GUEST_DIR/lib.sh").
set -eu
TTY=${QLRT_TTY:-/dev/ttyACM0}
BIN=${QLRT_BIN:?QLRT_BIN names the folder of the tools}

fail() { echo "FAIL: $*" >&2; exit 1; }

# Waits until PATH exists (or, with "gone", until it does not); SECONDS bounds
# the wait only for a failure.
wait_path() {
  path=$1 want=${2:-there} limit=${3:-60}
  end=$(($(date +%s) + limit))
  while :; do
    if [ -e "$path" ]; then [ "$want" = there ] && return 0; else [ "$want" = gone ] && return 0; fi
    [ "$(date +%s)" -le "$end" ] || fail "$path still not $want after $limit s"
    sleep 0.05
  done
}

# Asks the runner for what only the host can do: unplug, plug (see scripts/guest-run.py).
host_request() { echo "@@qlrt-host $*@@" >/dev/console; }

# Kernel log lines about USB devices and their drivers since line $1 (default: all).
usb_log() { dmesg | sed -n "${1:-1},\$p" | grep -E ' usb [0-9]|cdc_acm|xhci|usb[0-9]' || true; }

# Complaints of the host stack about a device: descriptors, requests, resets.
usb_complaints() {
  usb_log "${1:-1}" | grep -Ei 'error|fail|invalid|unable|not accept|bad |short|babble|stall|-71|-32|-110|timeout|reset full-speed|unknown|descriptor read' || true
}
