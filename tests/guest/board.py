"""Python helpers for the guest checks: the board's line framing over /dev/ttyACM0."""
import os
import threading
import time

from board_line import frame, reply  # noqa: F401 (the checks take them from here)

TTY = os.environ.get("QLRT_TTY", "/dev/ttyACM0")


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
