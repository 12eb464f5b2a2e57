#!/usr/bin/python3
"""The board unplugged in the middle of a long reply and plugged back: the
reader sees the port go, cdc_acm lets it go and binds the board again, the
board enumerates afresh, and the tools are answered on the new port. Then
qlrt-term on the link while the board is unplugged: it says so and exits 1,
and is answered again once the board is back."""
import os
import re
import subprocess

import serial

from board import TTY, frame, host_request, reply, wait_path, write_behind

BIN = os.environ["QLRT_BIN"]


def kernel_log():
    return subprocess.run(["dmesg"], capture_output=True, text=True, check=True).stdout.splitlines()


before = len(kernel_log())
port = serial.Serial(TTY, 115200, timeout=60)
full = 10000 * len(reply("I am Torvik QL.R.T."))
writer = write_behind(port, frame("Who?.") * 10000)  # a reply of 250 kB
got = bytearray()
while len(got) < 20000:
    chunk = port.read(4096)
    if not chunk:
        raise SystemExit("FAIL: the long reply stopped at %d bytes before the unplug" % len(got))
    got += chunk
# Not read from now, the tty layer fills and holds the board off: the reply
# is still coming when the board is unplugged.
host_request("unplug")
wait_path(TTY, there=False)
gone = None
try:
    while True:
        chunk = port.read(4096)
        if not chunk:
            break
        got += chunk
except serial.SerialException as e:
    gone = e
writer.join(60)
port.close()
if len(got) >= full:
    raise SystemExit("FAIL: the whole reply came before the unplug; nothing was cut")
print("unplugged after %d of %d bytes of the reply; the reader saw: %s" % (len(got), full, gone or "end of file"))
if not got.startswith(reply("I am Torvik QL.R.T.") * (len(got) // len(reply("I am Torvik QL.R.T.")))):
    raise SystemExit("FAIL: the reply before the unplug was not exact")
host_request("plug")
wait_path(TTY, there=True, limit=120)

out = subprocess.run([BIN + "/qlrt-term", "-d", TTY, "--expect", "I am Torvik", "-t", "60", "Who?."],
                     capture_output=True, text=True)
if out.returncode != 0 or out.stdout != "I am Torvik QL.R.T.44FE\n":
    raise SystemExit("FAIL: after the replug qlrt-term got %r (exit %d) %s" % (out.stdout, out.returncode, out.stderr))
with serial.Serial(TTY, 115200, timeout=60) as p:
    p.write(frame("Who?."))
    r = p.read_until(b"\r")
    if r != reply("I am Torvik QL.R.T."):
        raise SystemExit("FAIL: after the replug pyserial got %r" % r)
print("after the replug: qlrt-term and pyserial answered exactly")

term = subprocess.Popen([BIN + "/qlrt-term", "-d", TTY], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True)
term.stdin.write("Who?.\n")
term.stdin.flush()
line = term.stdout.readline()
if line != "I am Torvik QL.R.T.44FE\n":
    raise SystemExit("FAIL: qlrt-term on stdin got %r" % line)
host_request("unplug")
wait_path(TTY, there=False)
try:
    status = term.wait(60)
except subprocess.TimeoutExpired:
    term.kill()
    raise SystemExit("FAIL: qlrt-term went on after the board was unplugged")
err = term.stderr.read()
if status != 1 or "lost the connection" not in err:
    raise SystemExit("FAIL: qlrt-term on an unplugged board: exit %d, %r" % (status, err))
print("qlrt-term on the unplugged board: exit 1, " + err.strip())
host_request("plug")
wait_path(TTY, there=True, limit=120)
out = subprocess.run([BIN + "/qlrt-term", "-d", TTY, "--expect", "I am Torvik", "-t", "60", "Who?."],
                     capture_output=True, text=True)
if out.stdout != "I am Torvik QL.R.T.44FE\n":
    raise SystemExit("FAIL: after the second replug qlrt-term got %r %s" % (out.stdout, out.stderr))
print("after the second replug: qlrt-term answered exactly")

log = kernel_log()[before:]
usb = [l for l in log if re.search(r" usb \d-\d|cdc_acm", l)]
print("\n".join(usb))
if sum("USB disconnect" in l for l in usb) != 2:
    raise SystemExit("FAIL: the kernel log does not show the two disconnects")
for want in ("Manufacturer: Quillmar", "Product: Orvo", "SerialNumber: 12345678", "ttyACM0: USB ACM device"):
    if sum(want in l for l in usb) != 2:
        raise SystemExit("FAIL: after the replug the kernel log has no '%s'" % want)
bad = [l for l in usb if any(w in l.lower() for w in ("error", "fail", "invalid", "unable", "descriptor read",
                                                      "not accept", "babble", "-71", "-110"))]
if bad:
    raise SystemExit("FAIL: the host stack complained:\n" + "\n".join(bad))
