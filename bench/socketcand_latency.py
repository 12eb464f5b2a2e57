#!/usr/bin/python3
"""Per-frame latency through a socketcand server, as a stock python-can client
sees it: one client sends frames at a steady pace, a second one on the same
bus receives them (the server relays between clients at once).

    bench/socketcand_latency.py PORT [FRAMES [INTERVAL_MS [BURST]]]

(BURST frames back to back every INTERVAL_MS; a second small write right
after a first is where a delayed ACK shows)

against `qlrt-sim --can socketcand:PORT` (or qlrt-can). Prints one table row.
"""
import argparse
import math
import threading
import time


def number(kind, lo, hi, what):
    """A command-line number in [lo, hi], refused with a message naming `what`."""
    def take(text):
        try:
            v = kind(text)
        except ValueError:
            v = None
        if v is None or not math.isfinite(v) or not lo <= v <= hi:
            raise argparse.ArgumentTypeError('needs %s, not %r' % (what, text))
        return v
    return take


ap = argparse.ArgumentParser(prog='socketcand_latency.py', description=__doc__.split('\n\n')[0])
ap.add_argument('port', type=number(int, 1, 65535, 'a TCP port from 1 to 65535'), help="the socketcand server's port")
ap.add_argument('frames', nargs='?', default=2000, type=number(int, 1, 10**7, 'a whole number from 1 to 10000000'),
                help='frames to send (default 2000)')
ap.add_argument('interval_ms', nargs='?', default=10.0,
                type=number(float, 0, 60000, 'milliseconds from 0 to 60000'),
                help='milliseconds between bursts (default 10)')
ap.add_argument('burst', nargs='?', default=2, type=number(int, 1, 1000, 'a whole number from 1 to 1000'),
                help='frames back to back in a burst (default 2)')
ap.add_argument('--version', action='version', version='%(prog)s 2')
args = ap.parse_args()

import can  # noqa: E402  (after the arguments: --help works without python-can)

port, frames, interval, burst = args.port, args.frames, args.interval_ms / 1000, args.burst

tx = can.Bus(interface='socketcand', host='127.0.0.1', port=port, channel='can0')
rx = can.Bus(interface='socketcand', host='127.0.0.1', port=port, channel='can0')
sent_at = [0.0] * frames
latency = []


def receive():
    while len(latency) < frames:
        m = rx.recv(2)
        if m is None:
            break
        i = int.from_bytes(m.data[:4], 'big')
        if 0 <= i < frames:
            latency.append(time.monotonic() - sent_at[i])


reader = threading.Thread(target=receive)
reader.start()
time.sleep(0.3)  # past the server's hold behind the raw-mode reply
start = time.monotonic()
for i in range(frames):
    due = start + (i // burst) * interval
    while time.monotonic() < due:
        time.sleep(max(0.0, due - time.monotonic()))
    sent_at[i] = time.monotonic()
    tx.send(can.Message(arbitration_id=0x100 + (i & 0xFF), is_extended_id=False,
                        data=list(i.to_bytes(4, 'big')) + [0, 0, 0, 0]))
reader.join()
tx.shutdown()
rx.shutdown()
latency.sort()


def ms(q):
    return latency[min(len(latency) - 1, int(q * len(latency)))] * 1000 if latency else float('nan')


print('%-8s %-6s %-12s %-9s %-8s %-8s %-8s' % ('frames', 'burst', 'interval ms', 'received', 'p50 ms', 'p99 ms',
                                                 'max ms'))
print('%-8d %-6d %-12.1f %-9d %-8.2f %-8.2f %-8.2f' % (frames, burst, interval * 1000, len(latency), ms(0.5), ms(0.99),
                                                       latency[-1] * 1000 if latency else float('nan')))
