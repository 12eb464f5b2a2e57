"""Python helpers for the CAN checks: programs started for a check and ended
with it, waits for what they make."""
import os, subprocess, time

def wait_path(path, limit=60):
    end = time.monotonic() + limit
    while not os.path.exists(path):
        if time.monotonic() > end:
            raise SystemExit('%s did not appear' % path)
        time.sleep(0.05)

def wait_iface(name, limit=60):
    end = time.monotonic() + limit
    while not os.path.exists('/sys/class/net/' + name):
        if time.monotonic() > end:
            raise SystemExit('no interface %s' % name)
        time.sleep(0.05)

class Programs:
    def __init__(self):
        self.procs = []

    def start(self, argv):
        err = open('/tmp/%s.%d.err' % (os.path.basename(argv[0]), len(self.procs)), 'w')
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        self.procs.append(p)
        return p

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                p.wait()
