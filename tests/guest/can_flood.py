#!/usr/bin/env python3
"""Sends N standard frames back to back on a SocketCAN interface with python-can
(waiting for room in the socket, as SocketCAN programs do) and takes the echo
node's answers: each of the N must come back once, none lost, none doubled.
Order is told, not required: the kernel may hand frames that arrived on two
processors to the sockets out of order (netif_rx queues per processor)."""
import errno, socket, sys, time
import can

iface, n = sys.argv[1], int(sys.argv[2])
bus = can.Bus(interface='socketcan', channel=iface)
bus.socket.setsockopt(socket.SOL_SOCKET, 33, 8 << 20)  # SO_RCVBUFFORCE: keeps all answers
seen, odd = [], []

def frame(i):
    return can.Message(arbitration_id=0x100 + i % 0x600, is_extended_id=False,
                       data=[i & 0xff, i >> 8 & 0xff, 1, 2, 3, 4, 5, 6])

def take(timeout):
    m = bus.recv(timeout)
    if m is None:
        return False
    i = m.data[0] | m.data[1] << 8 if len(m.data) == 8 else -1
    want = frame(i) if 0 <= i < n else None
    if want is None or m.arbitration_id != want.arbitration_id or m.data != want.data or m.is_extended_id:
        odd.append(str(m))
    else:
        seen.append(i)
    return True

t0 = time.monotonic()
waits = 0
for i in range(n):
    while True:
        try:
            bus.send(frame(i), timeout=30)  # waits for room in the socket
            break
        except can.CanOperationError as e:
            if e.error_code != errno.ENOBUFS:
                raise
            waits += 1
            take(0.002)
sent = time.monotonic() - t0
while len(seen) + len(odd) < n and take(30):
    pass
total = time.monotonic() - t0
bus.shutdown()
late = sum(1 for a, b in zip(seen, seen[1:]) if b < a)
print('%d frames sent in %.1f s (%d waits for the queue), %d answers in %.1f s: %.0f frames/s each way, %s'
      % (n, sent, waits, len(seen), total, len(seen) / total,
         'in order' if late == 0 else '%d handed over out of order' % late))
missing = sorted(set(range(n)) - set(seen))
doubled = len(seen) - len(set(seen))
if odd or missing or doubled:
    print('%d missing %s, %d doubled, %d not sent: %s' % (len(missing), missing[:10], doubled, len(odd), odd[:3]),
          file=sys.stderr)
    sys.exit(1)
