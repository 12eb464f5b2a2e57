#!/bin/sh
# qlrt-term and qlrt-log --device get exact replies through the kernel's tty layer.
. "$QLRT_GUEST_DIR/lib.sh"
out=$("$BIN/qlrt-term" -d "$TTY" --expect 'I am Torvik' -t 60 Who?.)
[ "$out" = "I am Torvik QL.R.T.44FE" ] || fail "qlrt-term Who?. printed: $out"
out=$("$BIN/qlrt-term" -d "$TTY" --strip-crc --expect 'baud rate' -t 60 UART1.Status.)
[ "$out" = "UART1 baud rate is 115200 bit/s" ] || fail "qlrt-term UART1.Status. printed: $out"
# The built-in Modbus devices answer register i with 1000 i + 10 ((n + 1) mod 100)
# at their n-th poll: every record read back is exactly that, and each poll's two
# records are one from each port (in the order the main loop's turns met them).
"$BIN/qlrt-log" --device "$TTY" >/tmp/log.csv || fail "qlrt-log --device failed"
head -3 /tmp/log.csv | cut -c1-80
awk -F, 'NR == 1 { next }
  { n = $2; p = int(n / 2); want = ",170,3,72"
    for (i = 0; i < 36; i++) want = want "," (1000 * i + 10 * ((p + 1) % 100))
    got = ""; for (i = 4; i <= 42; i++) got = got "," $i
    ok = ($3 == "UART0" || $3 == "UART1") && !((p, $3) in seen)
    seen[p, $3] = 1
    if ($1 != NR - 2 || !ok || got != want || $43 != "yes") { print "record " NR - 2 " is " $0; bad = 1 } }
  END { if (NR < 2) { print "no records"; bad = 1 } exit bad }' /tmp/log.csv || fail "qlrt-log records are not exact"
echo "qlrt-log --device: $(($(wc -l </tmp/log.csv) - 1)) records, all exact"
