#!/usr/bin/env python3
"""python-can's socketcan interface on can0 (slcand on qlrt-can --slcan, the
board on /dev/ttyACM0) and its slcan interface on qlrt-can's pseudo-terminal
itself: standard, extended and remote frames go out and the echo node's
answers come back, flags intact."""
import os, subprocess, sys, time
import can
from can_helpers import Programs, wait_path, wait_iface

FRAMES = [can.Message(arbitration_id=0x123, is_extended_id=False, data=[0x11, 0x22, 0x33]),
          can.Message(arbitration_id=0x18FF50E5, is_extended_id=True, data=[1, 2, 3, 4, 5, 6, 7, 8]),
          can.Message(arbitration_id=0x7FF, is_extended_id=False, is_remote_frame=True, dlc=3),
          can.Message(arbitration_id=0x1ABCDEF0, is_extended_id=True, is_remote_frame=True, dlc=2)]
# The echo node answers a remote frame with a data frame of its length.
WANT = ['std data 123 3 112233', 'ext data 18FF50E5 8 0102030405060708', 'std data 7FF 3 000000',
        'ext data 1ABCDEF0 2 0000']

def show(m):
    if m is None:
        return 'nothing'
    return '%s %s %X %d %s' % ('ext' if m.is_extended_id else 'std', 'rtr' if m.is_remote_frame else 'data',
                               m.arbitration_id, m.dlc, m.data.hex() if m.data else '-')

def exchange(bus, name):
    got = []
    for m in FRAMES:
        bus.send(m)
        got.append(show(bus.recv(30)))
    print(name + ': ' + '; '.join(got))
    if got != WANT:
        sys.exit('%s: want %s' % (name, WANT))

with Programs() as programs:
    tty = os.environ.get('QLRT_TTY', '/dev/ttyACM0')
    programs.start([os.environ['QLRT_BIN'] + '/qlrt-can', '--device', tty, '--slcan', '/tmp/slcan-py'])
    wait_path('/tmp/slcan-py')
    slcand = programs.start(['slcand', '-F', '-o', '-c', '-s8', os.path.realpath('/tmp/slcan-py'), 'can0'])
    wait_iface('can0')
    subprocess.run(['ip', 'link', 'set', 'can0', 'up'], check=True)
    bus = can.Bus(interface='socketcan', channel='can0')
    exchange(bus, 'socketcan can0')
    bus.shutdown()
    slcand.terminate()
    slcand.wait()
    bus = can.Bus(interface='slcan', channel='/tmp/slcan-py', bitrate=1000000)
    exchange(bus, 'slcan /tmp/slcan-py')
    bus.shutdown()
