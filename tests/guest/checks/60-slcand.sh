#!/bin/sh
# slcand on qlrt-can --slcan (the board on /dev/ttyACM0, an echo node on its
# bus at 1 Mbit/s): the kernel's slcan driver makes can0 of it; cansend's
# standard, extended and remote frames reach the bus and come back in candump
# exactly; 10,000 frames at 1 Mbit/s, none lost on the way and none lost back.
. "$QLRT_GUEST_DIR/lib.sh"
. "$QLRT_GUEST_DIR/can.sh"
"$BIN/qlrt-can" --device "$TTY" --slcan /tmp/slcan0 --log /tmp/slcan0.log 2>/tmp/slcan0.err &
tool=$!
can_pids="$can_pids $tool"
wait_path /tmp/slcan0
slcand -F -o -c -f -s8 "$(readlink -f /tmp/slcan0)" can0 >/tmp/slcand0.txt 2>&1 &
can_pids="$can_pids $!"
wait_iface can0
# A queue for a burst: the interface holds what the board has not taken yet.
ip link set can0 txqueuelen 10000 up || fail "ip link set can0 up failed"
before=$(can_receivers can0)
candump -L can0 >/tmp/candump0.txt 2>&1 &
dump=$!
wait_receiver can0 "$before"
cansend can0 123#112233
cansend can0 18FF50E5#0102030405060708
cansend can0 7FF#R3
# cansend's own frames come back in candump (the interface's loopback), then the echoes.
want='can0 123#112233
can0 18FF50E5#0102030405060708
can0 7FF#R3
can0 123#112233
can0 18FF50E5#0102030405060708
can0 7FF#000000'
wait_lines /tmp/candump0.txt 6
kill "$dump"
got=$(sed 's/^([0-9.]*) //' /tmp/candump0.txt | sort)
[ "$got" = "$(echo "$want" | sort)" ] || fail "candump can0 showed: $(cat /tmp/candump0.txt)"
echo "candump can0: $(cat /tmp/candump0.txt | sed 's/^([0-9.]*) //' | tr '\n' ';')"
# The bus side of it, in qlrt-can's log: each frame sent (T), then its echo (R).
grep -q '7FF#R3 T$' /tmp/slcan0.log || fail "no remote frame sent: $(cat /tmp/slcan0.log)"

if ! python3 "$QLRT_GUEST_DIR/can_flood.py" can0 10000; then
  kill -USR1 "$tool"
  wait_grep /tmp/slcan0.err 'frames from the board'
  fail "10,000 frames through slcand: $(grep -v 'frames from the board' /tmp/slcan0.err | tail -5; tail -1 /tmp/slcan0.err)"
fi
ip -s link show can0 | sed -n '3,6p'
kill -USR1 "$tool"
wait_grep /tmp/slcan0.err 'frames from the board'
grep 'frames from the board' /tmp/slcan0.err | tail -1
grep -q '10003 frames from the board, 10003 onto the bus, 0 waiting in the board; 0 error reports; lost: 0 dropped by the board, 0 discarded by its restarts, 0 received it lost, 0 not taken by clients' /tmp/slcan0.err \
  || fail "qlrt-can counted: $(tail -1 /tmp/slcan0.err)"
