#!/bin/sh
# qlrt-can --socketcan vcan0: the same exchange on vcan0 through the bridge (the
# board on /dev/ttyACM0 and its echo node); and a board of this check's own,
# alone on its bus, bridged to vcan1: its acknowledge error and restart show
# in candump -e as a SocketCAN error frame.
. "$QLRT_GUEST_DIR/lib.sh"
. "$QLRT_GUEST_DIR/can.sh"
for i in vcan0 vcan1; do
  ip link add "$i" type vcan && ip link set "$i" up || fail "cannot make $i"
done
can_board none /tmp/can-alone
"$BIN/qlrt-can" --device "$TTY" --bitrate 1M --socketcan vcan0 2>/tmp/bridge0.err &
can_pids="$can_pids $!"
"$BIN/qlrt-can" --device /tmp/can-alone --bitrate 1M --socketcan vcan1 --log /tmp/bridge1.log 2>/tmp/bridge1.err &
can_pids="$can_pids $!"
wait_grep /tmp/bridge0.err 'bridged to vcan0'
wait_grep /tmp/bridge1.err 'bridged to vcan1'
before0=$(can_receivers vcan0) before1=$(can_receivers vcan1)
candump -L vcan0 >/tmp/vcan0.txt 2>&1 &
can_pids="$can_pids $!"
candump -e vcan1,0:0,#FFFFFFFF >/tmp/vcan1.txt 2>&1 &
can_pids="$can_pids $!"
wait_receiver vcan0 "$before0"
wait_receiver vcan1 "$before1"
cansend vcan0 123#112233
cansend vcan0 18FF50E5#0102030405060708
cansend vcan0 7FF#R3
wait_lines /tmp/vcan0.txt 6
want='vcan0 123#112233
vcan0 123#112233
vcan0 18FF50E5#0102030405060708
vcan0 18FF50E5#0102030405060708
vcan0 7FF#000000
vcan0 7FF#R3'
got=$(sed 's/^([0-9.]*) //' /tmp/vcan0.txt | sort)
[ "$got" = "$want" ] || fail "candump vcan0 showed: $(cat /tmp/vcan0.txt)"
echo "candump vcan0: $(sed 's/^([0-9.]*) //' /tmp/vcan0.txt | tr '\n' ';')"

cansend vcan1 321#AA
wait_lines /tmp/vcan1.txt 5
cat /tmp/vcan1.txt
grep -q 'vcan1  200001A8   \[8\]  00 00 00 19 00 00 00 00   ERRORFRAME' /tmp/vcan1.txt || fail "no error frame"
for w in 'acknowledge-slot' 'no-acknowledgement-on-tx' 'bus-error' 'restarted-after-bus-off'; do
  grep -q "$w" /tmp/vcan1.txt || fail "candump -e did not show $w"
done
grep -q '200001A8#0000001900000000 R$' /tmp/bridge1.log || fail "error frame not in the log: $(cat /tmp/bridge1.log)"
