#!/usr/bin/python3
"""pyserial through the kernel's tty layer: exact replies to a table of
commands, then 10,000 Who?. written at once, every one answered in order
(with a different command after each 2,500 to show the order)."""
import time

import serial

from board import TTY, frame, reply, write_behind

# Command, the board's exact reply (its status lines carry no CRC).
CASES = [
    ("Who?.", reply("I am Torvik QL.R.T.")),
    ("UART1.Status.", b"\nUART1 baud rate is 115200 bit/s\r"),
    ("CANBus.Status.", b"\nCANBus Speed is 0 KHz\r\nCANBus Extend ID\r"),
    ("Nonsense.", b"\nCommand not found !!!\r"),
]

with serial.Serial(TTY, 115200, timeout=60) as port:
    for command, answer in CASES:
        port.write(frame(command))
        got = port.read(len(answer))
        if got != answer:
            raise SystemExit("FAIL: %s answered %r, not %r" % (command, got, answer))
    print("pyserial: %d commands answered exactly" % len(CASES))

    marker, marker_reply = CASES[1]
    commands, expected = [], []
    for i in range(1, 10001):
        commands.append(frame("Who?."))
        expected.append(reply("I am Torvik QL.R.T."))
        if i % 2500 == 0:
            commands.append(frame(marker))
            expected.append(marker_reply)
    want = b"".join(expected)
    start = time.monotonic()
    writer = write_behind(port, b"".join(commands))
    got = bytearray()
    while len(got) < len(want):
        chunk = port.read(min(65536, len(want) - len(got)))
        if not chunk:
            break
        got += chunk
    took = time.monotonic() - start
    writer.join(60)
    if writer.error:
        raise SystemExit("FAIL: writing the commands: %s" % writer.error)
    if bytes(got) != want:
        lines = bytes(got).split(b"\r")
        first_bad = next((i for i, (a, b) in enumerate(zip(lines, b"".join(expected).split(b"\r"))) if a != b),
                         len(lines))
        raise SystemExit("FAIL: %d of %d bytes; line %d differs: %r" % (len(got), len(want), first_bad,
                         lines[first_bad] if first_bad < len(lines) else b""))
    print("pyserial: 10,000 Who?. and 4 markers answered in order, %d bytes in %.1f s" % (len(got), took))
