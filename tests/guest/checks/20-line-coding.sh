#!/bin/sh
# stty's line codings reach the board: each SET_LINE_CODING goes out with the
# coding's seven bytes and the board takes it (usbmon: status 0, 7 bytes),
# and the link carries commands afterwards.
. "$QLRT_GUEST_DIR/lib.sh"
mountpoint -q /sys/kernel/debug || mount -t debugfs debugfs /sys/kernel/debug
usbdev=$(readlink -f /sys/class/tty/ttyACM0/device/..)
dev=$(cat "$usbdev/devnum")
bus=$(cat "$usbdev/busnum")
mon=/tmp/usbmon.txt
cat "/sys/kernel/debug/usb/usbmon/${bus}u" >"$mon" &
monpid=$!
trap 'kill $monpid 2>/dev/null' EXIT
# usbmon shows only what happens once it is open (the capture file's own name
# has "usbmon" in it too, and the shell opens that before cat opens usbmon).
until readlink /proc/$monpid/fd/* 2>/dev/null | grep -q "/usb/usbmon/${bus}u\$"; do
  kill -0 $monpid 2>/dev/null || fail "usbmon cannot be read"
  sleep 0.05
done
# Holding the port open keeps cdc_acm's coding between the stty runs.
exec 3<>"$TTY"
# stty settings|the request's data as usbmon shows it (rate LE, stop, parity, bits)
while IFS="|" read -r settings data; do
  stty -F "$TTY" $settings raw -echo
  end=$(($(date +%s) + 60))
  until awk -v d="$data" -v bus="$bus" -v dev="$(printf %03d "$dev")" '
      $3 == "S" && $4 ~ ":" bus ":" dev ":0$" && $6 == "21" && $7 == "20" && ($13 " " $14) == d { s = 1; next }
      s && $3 == "C" && $4 ~ ":" bus ":" dev ":0$" { ok = ($5 == "0" && $6 == "7"); exit }
      END { exit !ok }' "$mon"; do
    if [ "$(date +%s)" -gt $end ]; then
      echo "usbmon, endpoint 0 of device $bus:$dev, last lines:" >&2
      grep -E " C[io]:$bus:$(printf %03d "$dev"):0 " "$mon" | tail -12 >&2 || true
      usb_log | tail -8 >&2
      fail "no completed SET_LINE_CODING $data for '$settings'"
    fi
    sleep 0.05
  done
  echo "stty $settings: SET_LINE_CODING $data taken"
done <<'TABLE'
115200 cs8 -parenb -cstopb|00c20100 000008
57600 cs7 parenb -parodd cstopb|00e10000 020207
9600 cs8 parenb parodd -cstopb|80250000 000108
1200 cs5 -parenb cstopb|b0040000 020005
921600 cs6 parenb -parodd -cstopb|00100e00 000206
TABLE
exec 3>&-
out=$("$BIN/qlrt-term" -d "$TTY" --expect 'I am Torvik' -t 60 Who?.)
[ "$out" = "I am Torvik QL.R.T.44FE" ] || fail "after the codings Who?. got: $out"
c=$(usb_complaints)
[ -z "$c" ] || fail "the host stack complained: $c"
