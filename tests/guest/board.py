"""Python helpers for the guest checks: the board's line framing over /dev/ttyACM0."""
import os
import threading
import time

TTY = os.environ.get("QLRT_TTY", "/dev/ttyACM0")


def crc16(data: bytes) -> int:
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def frame(text: str) -> bytes:
    """A command line as the board takes it: LF, text, CRC as four hex digits, CR."""
    t = text.encode()
    return b"\n" + t + b"%04X" % crc16(t) + b"\r"


def reply(text: str) -> bytes:
    """A line as the board sends it (same framing)."""
    return frame(text)


def wait_path(path, there=True, limit=60.0):
    end = time.monotonic() + limit
    while os.path.exists(path) != there:
        if time.monotonic() > end:
            raise SystemExit("FAIL: %s still %s after %g s" % (path, "missing" if there else "there", limit))
        time.sleep(0.05)


def host_request(what):
    with open("/dev/console", "w") as c:
        c.write("@@qlrt-host %s@@\n" % what)


def write_behind(port, data):
    """Writes data in one write() on a thread of its own, so that the replies
    are read while it goes out (the board stops taking commands while its
    replies wait). Returns the thread; .error holds what the write raised."""
    def run():
        try:
            port.write(data)
            port.flush()
        except Exception as e:  # the port went away
            t.error = e
    t = threading.Thread(target=run, daemon=True)
    t.error = None
    t.start()
    return t
