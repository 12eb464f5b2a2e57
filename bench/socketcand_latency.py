#!/usr/bin/python3
"""Per-frame latency through a socketcand server, as a stock python-can client
sees it: one client sends frames at a steady pace, a second one on the same
bus receives them (the server relays between clients at once).

    bench/socketcand_latency.py PORT [FRAMES [INTERVAL_MS [BURST]]]

(BURST frames back to back every INTERVAL_MS; a second small write right
after a first is where a delayed ACK shows)

against `qlrt-sim --can socketcand:PORT` (or qlrt-can). Prints one table row.
"""
import sys
import threading
import time

import can

port = int(sys.argv[1])
frames = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
interval = (float(sys.argv[3]) if len(sys.argv) > 3 else 10.0) / 1000
burst = int(sys.argv[4]) if len(sys.argv) > 4 else 2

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
