#!/bin/sh
# The kernel's cdc_acm driver binds the board: /dev/ttyACM0, the identity
# strings in the kernel log, no complaint about a descriptor or a request.
. "$QLRT_GUEST_DIR/lib.sh"
wait_path "$TTY" there 120
log=$(usb_log)
echo "$log" | grep -E ' usb [0-9]-[0-9]: |cdc_acm [0-9]-[0-9]'
for want in 'New USB device found, idVendor=1cbe, idProduct=0002' 'Manufacturer: Quillmar' 'Product: Orvo' \
            'SerialNumber: 12345678' ':1.0: ttyACM0: USB ACM device'; do
  echo "$log" | grep -qF "$want" || fail "the kernel log has no '$want'"
done
[ "$(basename "$(readlink /sys/class/tty/ttyACM0/device/driver)")" = cdc_acm ] || fail "ttyACM0 is not cdc_acm's"
usbdev=$(readlink -f /sys/class/tty/ttyACM0/device/..)
[ "$(cat "$usbdev/speed")" = 12 ] || fail "not at full speed"
[ "$(cat "$usbdev/bConfigurationValue")" = 1 ] || fail "not configured"
c=$(usb_complaints)
[ -z "$c" ] || fail "the host stack complained: $c"
