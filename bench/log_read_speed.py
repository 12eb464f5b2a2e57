#!/usr/bin/python3
"""qlrt-log --device against the virtual board: slots read per second.

    bench/log_read_speed.py [SLOTS [BIN_DIR]]

Writes a flash image holding SLOTS records (default 3000), starts qlrt-sim on it
with no Modbus devices (the board logs nothing), reads the log with qlrt-log
--device and prints one table row. BIN_DIR defaults to build/bin.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'support'))
from board_line import crc16  # noqa: E402



def slot_count(text):
    """SLOTS: a whole number of records the 8 MiB flash holds (1 to 8192)."""
    if not text.isdigit() or not 1 <= int(text) <= 8192:
        raise argparse.ArgumentTypeError('needs a whole number from 1 to 8192, not %r' % text)
    return int(text)


ap = argparse.ArgumentParser(prog='log_read_speed.py', description=__doc__.split('\n\n')[0])
ap.add_argument('slots', nargs='?', default=3000, type=slot_count, help='records in the image (default 3000)')
ap.add_argument('bin_dir', nargs='?', default='build/bin', help='where qlrt-sim and qlrt-log are (default build/bin)')
ap.add_argument('--version', action='version', version='%(prog)s 2')
args = ap.parse_args()
slots, bin_dir = args.slots, args.bin_dir

with tempfile.TemporaryDirectory() as d:
    image = os.path.join(d, 'flash.img')
    img = bytearray(b'\xff' * (8 << 20))
    for k in range(slots):
        answer = bytes([0xAA, 3, 72]) + b''.join(((k * 7 + i) & 0xFFFF).to_bytes(2, 'big') for i in range(36))
        c = crc16(answer)
        rec = bytes([k >> 8, k & 0xFF, 1]) + answer + bytes([c & 0xFF, c >> 8]) + b'.'
        img[k * 1024:k * 1024 + 87] = rec.ljust(87, b'\0')
    with open(image, 'wb') as f:
        f.write(img)
    usb = os.path.join(d, 'ttyACM0')
    sim = subprocess.Popen([os.path.join(bin_dir, 'qlrt-sim'), '--flash', image, '--usb', usb,
                            '--uart0', 'none', '--uart1', 'none', '--for', '3600'])
    try:
        while not os.path.exists(usb):
            time.sleep(0.01)
        start = time.monotonic()
        out = subprocess.run([os.path.join(bin_dir, 'qlrt-log'), '--device', usb], capture_output=True, check=True).stdout
        took = time.monotonic() - start
    finally:
        sim.terminate()
        sim.wait()
    rows = out.count(b'\n') - 1
    print('%-8s %-8s %-10s %-10s' % ('slots', 'rows', 'seconds', 'slots/s'))
    print('%-8d %-8d %-10.2f %-10.0f' % (slots, rows, took, rows / took))
