# Shell helpers for the CAN checks (after lib.sh): programs ended with the
# check, a virtual board of a check's own (qlrt-sim with its USB link on a
# pseudo-terminal in the guest), waits for what they make.
can_pids=""
can_cleanup() {
  for p in $can_pids; do kill "$p" 2>/dev/null || true; done
}
trap can_cleanup EXIT

# can_board NODES PATH: a board with NODES (echo, none) on its bus at 1 Mbit/s.
can_board() {
  if [ "$1" = none ]; then nodes=""; else nodes="--can $1 --can-rate 1M"; fi
  # shellcheck disable=SC2086
  "$BIN/qlrt-sim" --usb "$2" $nodes --for 3600 2>"$2.err" &
  can_pids="$can_pids $!"
  wait_path "$2"
}

# wait_iface NAME: until the network interface exists.
wait_iface() {
  n=0
  until ip link show "$1" >/dev/null 2>&1; do
    n=$((n + 1)); [ "$n" -le 600 ] || fail "no interface $1"
    sleep 0.05
  done
}

# wait_lines FILE N: until FILE has N lines (60 s at most, for a failure).
wait_lines() {
  n=0
  until [ "$(wc -l <"$1")" -ge "$2" ]; do
    n=$((n + 1)); [ "$n" -le 1200 ] || fail "$1 has $(wc -l <"$1") lines, not $2: $(cat "$1")"
    sleep 0.05
  done
}

# wait_grep FILE REGEX: until a line of FILE matches (60 s at most, for a failure).
wait_grep() {
  n=0
  until grep -Eq "$2" "$1" 2>/dev/null; do
    n=$((n + 1)); [ "$n" -le 1200 ] || fail "$1 never said $2: $(cat "$1" 2>/dev/null)"
    sleep 0.05
  done
}

# can_receivers IFACE: the raw sockets listening on IFACE now.
can_receivers() { grep -c " $1 " /proc/net/can/rcvlist_all 2>/dev/null || true; }
# wait_receiver IFACE COUNT: until more than COUNT listen (a candump has bound).
wait_receiver() {
  n=0
  until [ "$(can_receivers "$1")" -gt "$2" ]; do
    n=$((n + 1)); [ "$n" -le 1200 ] || fail "nothing listens on $1"
    sleep 0.05
  done
}
