#!/usr/bin/env python3
"""Runs one command inside a Linux guest with the virtual board on its USB port.

The guest is Debian's own kernel (linux-image-amd64) under qemu-system-x86_64,
KVM where it works and TCG otherwise, with an initramfs made here: busybox and
the kernel's modules for USB (xHCI, cdc-acm), CAN (can, can-raw, vcan, slcan)
and 9p, resolved with their dependencies from the installed kernel. The
guest mounts this machine's root read-only over 9p and runs the command there
(chroot), with tmpfs on /tmp, /run, /var/tmp and /root, in the directory the
runner was started from. The board (qlrt-sim --usbredir) is attached to the
guest's xHCI controller through QEMU's usb-redir device, so the guest's own
cdc_acm driver binds it as /dev/ttyACM0.

The command's output is printed, and its exit status is the runner's (1 with
a message on stderr when the guest cannot be run, 124 when --timeout passes).

A guest command asks for things only the host can do by printing a line on
/dev/console (the runner takes it out of the output):
    @@qlrt-host unplug@@   the board leaves the guest's USB port (QEMU device_del)
    @@qlrt-host plug@@     it comes back (a new usb-redir device on a new connection)
    @@qlrt-host stamp NAME@@   the runner notes the time since boot under NAME
"""
import argparse
import ctypes
import fcntl
import glob
import gzip
import io
import mmap
import os
import re
import selectors
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# Modules the guest loads, in this order (their dependencies first).
MODULES = [
    "virtio_pci", "9pnet_virtio", "9p",
    "usbcore", "xhci_pci", "cdc_acm", "usbmon",
    "can", "can_raw", "vcan", "slcan", "can_bcm", "can_gw",
]
PACKAGES = ["qemu-system-x86", "linux-image-amd64", "busybox-static"]
EXIT_MARK = "@@qlrt-guest-exit "
HOST_MARK = re.compile(r"@@qlrt-host (\w+)(?: (\S+))?@@")


def fail(msg):
    print("guest-run: " + msg, file=sys.stderr)
    sys.exit(1)


# ---- What the guest needs -------------------------------------------------------------

def ensure_packages():
    missing = [p for p in PACKAGES
               if subprocess.run(["dpkg-query", "-W", "-f=${Status}", p], capture_output=True,
                                 text=True).stdout.find("install ok installed") < 0]
    if missing:
        print("guest-run: installing " + " ".join(missing), file=sys.stderr)
        r = subprocess.run([os.path.join(HERE, "setup.sh")] + missing)
        if r.returncode != 0:
            fail("could not install " + " ".join(missing))
    if not shutil.which("qemu-system-x86_64"):
        fail("qemu-system-x86_64 is missing (Debian package qemu-system-x86)")


def find_kernel():
    best = None
    for k in sorted(glob.glob("/boot/vmlinuz-*")):
        ver = k[len("/boot/vmlinuz-"):]
        if os.path.isfile("/lib/modules/%s/modules.dep" % ver):
            best = (k, ver)
    if not best:
        fail("no kernel with modules in /boot and /lib/modules (Debian package linux-image-amd64)")
    return best


def resolve_modules(ver, names):
    """Module files in load order: each after its dependencies."""
    base = "/lib/modules/" + ver
    deps, by_name = {}, {}
    with open(base + "/modules.dep") as f:
        for line in f:
            path, _, rest = line.partition(":")
            deps[path] = rest.split()
            by_name[re.sub(r"\.ko(\..*)?$", "", os.path.basename(path)).replace("-", "_")] = path
    order, seen = [], set()

    def visit(path):
        if path in seen:
            return
        seen.add(path)
        for d in deps.get(path, []):
            visit(d)
        order.append(path)

    for n in names:
        if n not in by_name:
            built_in = "/lib/modules/%s/modules.builtin" % ver
            if os.path.exists(built_in) and any(
                    re.sub(r"\.ko$", "", os.path.basename(l.strip())).replace("-", "_") == n
                    for l in open(built_in)):
                continue
            fail("kernel %s has no module %s" % (ver, n))
        visit(by_name[n])
    return [os.path.join(base, p) for p in order]


class Cpio:
    """A newc cpio archive, as the kernel unpacks an initramfs."""

    def __init__(self):
        self.out = io.BytesIO()
        self.ino = 1

    def _entry(self, name, mode, data=b"", nlink=1):
        name_b = name.encode() + b"\0"
        hdr = "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X" % (
            self.ino, mode, 0, 0, nlink, 0, len(data), 0, 0, 0, 0, len(name_b), 0)
        self.ino += 1
        self.out.write(hdr.encode() + name_b)
        self.out.write(b"\0" * ((4 - (110 + len(name_b)) % 4) % 4))
        self.out.write(data)
        self.out.write(b"\0" * ((4 - len(data) % 4) % 4))

    def dir(self, name):
        self._entry(name, 0o040755, nlink=2)

    def file(self, name, data, mode=0o644):
        self._entry(name, 0o100000 | mode, data)

    def symlink(self, name, target):
        self._entry(name, 0o120777, target.encode())

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return self.out.getvalue()


INIT = r"""#!/bin/busybox sh
B=/bin/busybox
$B mkdir -p /proc /sys /dev /host /tmp
$B mount -t proc proc /proc
$B mount -t sysfs sys /sys
$B mount -t devtmpfs dev /dev
exec 0</dev/console 1>/dev/console 2>&1
for m in $($B cat /modules); do $B insmod "$m" || echo "guest: insmod $m failed"; done
$B mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144,cache=loose host /host \
  || { echo "guest: the host's root cannot be mounted"; echo "@@qlrt-guest-exit 1@@"; $B poweroff -f; }
for d in tmp run var/tmp root; do $B mount -t tmpfs -o mode=1777 tmpfs /host/$d; done
# A project tree inside one of those (a clone in /tmp or /root) comes in on a share of its own.
t=$($B cat /tree-path)
if [ -n "$t" ]; then
  $B mkdir -p "/host$t"
  $B mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144,cache=loose project "/host$t" \
    || { echo "guest: the project's tree $t cannot be mounted"; echo "@@qlrt-guest-exit 1@@"; $B poweroff -f; }
fi
$B mount -t proc proc /host/proc
$B mount -t sysfs sys /host/sys
$B mount -t debugfs debugfs /host/sys/kernel/debug
$B mount -t devtmpfs dev /host/dev
$B mkdir -p /host/dev/pts /host/dev/shm
$B mount -t devpts -o newinstance,ptmxmode=0666 devpts /host/dev/pts
$B ln -sf pts/ptmx /host/dev/ptmx 2>/dev/null
$B mount -t tmpfs tmpfs /host/dev/shm
$B cp /command /host/tmp/.qlrt-guest-command
$B ip link set lo up 2>/dev/null
echo "@@qlrt-host stamp boot@@"
$B chroot /host /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  HOME=/root TERM=dumb LANG=C.UTF-8 QLRT_GUEST=1 /bin/sh -c 'cd "$0" && . /tmp/.qlrt-guest-command' "$(cat /cwd)"
echo "@@qlrt-guest-exit $?@@"
$B sync
$B poweroff -f
"""


# Folders the guest covers with tmpfs; a project tree inside one is shared apart.
TMPFS_DIRS = ["/tmp", "/run", "/var/tmp", "/root"]


def hidden_tree():
    """The project's tree when the guest's tmpfs would hide it, else None."""
    tree = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
    return tree if any(tree == d or tree.startswith(d + "/") for d in TMPFS_DIRS) else None


def make_initramfs(ver, command, env, cwd):
    c = Cpio()
    for d in ["bin", "dev", "proc", "sys", "host", "tmp", "lib", "lib/modules"]:
        c.dir(d)
    with open("/bin/busybox", "rb") as f:
        c.file("bin/busybox", f.read(), 0o755)
    c.symlink("bin/sh", "busybox")
    c.file("init", INIT.encode(), 0o755)
    paths = []
    for i, m in enumerate(resolve_modules(ver, MODULES)):
        name = "lib/modules/%02d-%s" % (i, os.path.basename(m))
        with open(m, "rb") as f:
            data = f.read()
        if m.endswith(".xz"):
            import lzma
            data, name = lzma.decompress(data), name[:-3]
        elif m.endswith(".zst"):
            fail("zstd-compressed modules are not handled: " + m)
        c.file(name, data)
        paths.append("/" + name)
    c.file("modules", ("\n".join(paths) + "\n").encode())
    exports = "".join("export %s\n" % shlex.quote(e) for e in env)
    c.file("command", (exports + command + "\n").encode())
    c.file("cwd", cwd.encode())
    c.file("tree-path", (hidden_tree() or "").encode())
    return gzip.compress(c.finish(), compresslevel=1)


# ---- KVM: used when a vCPU runs here at speed ----------------------------------------------

def kvm_works():
    """Runs ten million loop turns in a one-vCPU VM; a KVM that cannot (missing,
    refused, or too slow to be of use, as under some nested set-ups) is not used."""
    if os.environ.get("QLRT_GUEST_ACCEL") in ("tcg", "kvm"):
        return os.environ["QLRT_GUEST_ACCEL"] == "kvm"
    try:
        kvm = os.open("/dev/kvm", os.O_RDWR | os.O_CLOEXEC)
    except OSError:
        return False

    class Alarm(Exception):
        pass

    def on_alarm(*_):
        raise Alarm()

    old = signal.signal(signal.SIGALRM, on_alarm)
    vm = vcpu = -1
    try:
        if fcntl.ioctl(kvm, 0xAE00) != 12:  # KVM_GET_API_VERSION
            return False
        vm = fcntl.ioctl(kvm, 0xAE01, 0)  # KVM_CREATE_VM
        mem = mmap.mmap(-1, 0x1000)
        # dec ecx; jnz $-2 (back to 0); out 0x80, al; hlt
        mem[0:7] = bytes([0x66, 0x49, 0x75, 0xFC, 0xE6, 0x80, 0xF4])
        addr = ctypes.addressof(ctypes.c_char.from_buffer(mem))
        region = (ctypes.c_uint32 * 2)(0, 0)
        buf = bytes(region) + (0).to_bytes(8, "little") + (0x1000).to_bytes(8, "little") + \
            addr.to_bytes(8, "little")
        fcntl.ioctl(vm, 0x4020AE46, buf)  # KVM_SET_USER_MEMORY_REGION
        vcpu = fcntl.ioctl(vm, 0xAE41, 0)  # KVM_CREATE_VCPU
        size = fcntl.ioctl(kvm, 0xAE04)  # KVM_GET_VCPU_MMAP_SIZE
        run = mmap.mmap(vcpu, size, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE)
        sregs = bytearray(312)
        fcntl.ioctl(vcpu, 0x8138AE83, sregs)  # KVM_GET_SREGS
        sregs[0:8] = (0).to_bytes(8, "little")   # cs.base
        sregs[12:14] = (0).to_bytes(2, "little")  # cs.selector
        fcntl.ioctl(vcpu, 0x4138AE84, bytes(sregs))  # KVM_SET_SREGS
        regs = bytearray(144)
        regs[16:24] = (10_000_000).to_bytes(8, "little")  # rcx
        regs[128:136] = (0).to_bytes(8, "little")  # rip
        regs[136:144] = (2).to_bytes(8, "little")  # rflags
        fcntl.ioctl(vcpu, 0x4090AE82, bytes(regs))  # KVM_SET_REGS
        signal.setitimer(signal.ITIMER_REAL, 2.0)  # a working one takes milliseconds
        fcntl.ioctl(vcpu, 0xAE80, 0)  # KVM_RUN
        signal.setitimer(signal.ITIMER_REAL, 0)
        return int.from_bytes(run[8:12], "little") == 2  # KVM_EXIT_IO
    except (OSError, Alarm):
        return False
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
        for fd in (vcpu, vm, kvm):
            if fd >= 0:
                os.close(fd)


# ---- The run ---------------------------------------------------------------------------------

class Monitor:
    """QEMU's human monitor on a unix socket."""

    def __init__(self, path):
        self.path = path

    def command(self, line):
        s = socket.socket(socket.AF_UNIX)
        s.connect(self.path)
        s.settimeout(30)
        out = b""
        while not out.endswith(b"(qemu) "):  # the banner and the first prompt
            chunk = s.recv(4096)
            if not chunk:
                break
            out += chunk
        s.sendall(line.encode() + b"\n")
        out = b""
        while not out.endswith(b"(qemu) "):
            chunk = s.recv(4096)
            if not chunk:
                break
            out += chunk
        s.close()
        text = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", out.decode(errors="replace"))
        reply = text.split("\n", 1)[1] if "\n" in text else ""
        return reply.replace("(qemu) ", "").strip()


def start_board(sim, sim_args, log):
    p = subprocess.Popen([sim, "--usbredir", "0"] + sim_args, stdin=subprocess.DEVNULL,
                         stdout=log, stderr=subprocess.PIPE, text=True)
    line = p.stderr.readline()
    m = re.search(r"usbredir server on 127\.0\.0\.1:(\d+)", line)
    if not m:
        p.kill()
        fail("%s did not start its usbredir server: %s%s" % (sim, line, p.stderr.read()))

    def copy():
        for l in p.stderr:
            log.write(l)
            log.flush()
    import threading
    threading.Thread(target=copy, daemon=True).start()
    return p, int(m.group(1))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog=__doc__.split("\n\n", 1)[1])
    ap.add_argument("--sim", default=os.path.join(ROOT, "build/bin/qlrt-sim"),
                    help="the qlrt-sim program (default: build/bin/qlrt-sim)")
    ap.add_argument("--sim-arg", action="append", default=[], metavar="ARG",
                    help="an argument for qlrt-sim (repeat for more)")
    ap.add_argument("--no-board", action="store_true", help="no board on the USB port")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="an environment variable for the command")
    ap.add_argument("--timeout", type=float, default=1800,
                    help="seconds the whole run may take at most (default 1800)")
    ap.add_argument("--memory", default="1024", help="guest memory in MiB (default 1024)")
    ap.add_argument("--log", help="keep the board's and QEMU's messages in this file")
    ap.add_argument("--append", default="", metavar="ARGS",
                    help="more kernel arguments (cdc_acm.dyndbg=+p: the driver's debug messages)")
    ap.add_argument("command", nargs=argparse.REMAINDER, help="the command and its arguments")
    a = ap.parse_args()
    if a.command and a.command[0] == "--":
        a.command = a.command[1:]
    if not a.command:
        ap.error("no command given")
    for e in a.env:
        if "=" not in e:
            ap.error("--env needs NAME=VALUE, not " + e)
    if os.environ.get("QLRT_GUEST_CHECKS"):  # the checks to run, from make guest-test's caller
        a.env.append("QLRT_GUEST_CHECKS=" + os.environ["QLRT_GUEST_CHECKS"])

    def on_term(*_):
        raise SystemExit(143)
    signal.signal(signal.SIGTERM, on_term)
    ensure_packages()
    kernel, ver = find_kernel()
    t0 = time.monotonic()
    work = tempfile.mkdtemp(prefix="qlrt-guest-")
    log = open(a.log, "w") if a.log else open(os.path.join(work, "log"), "w")
    board = qemu = None
    try:
        initrd = os.path.join(work, "initramfs.gz")
        with open(initrd, "wb") as f:
            f.write(make_initramfs(ver, " ".join(shlex.quote(c) for c in a.command), a.env, os.getcwd()))
        accel = "kvm" if kvm_works() else "tcg"
        mon_path = os.path.join(work, "monitor")
        cmd = ["qemu-system-x86_64", "-accel", accel, "-cpu", "max", "-smp", "2", "-m", a.memory,
               "-display", "none", "-vga", "none", "-no-reboot", "-nodefaults",
               "-kernel", kernel, "-initrd", initrd,
               "-append", "console=ttyS0 quiet loglevel=3 panic=-1 rdinit=/init " + a.append,
               "-serial", "stdio", "-monitor", "unix:%s,server=on,wait=off" % mon_path,
               "-virtfs", "local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap",
               "-device", "qemu-xhci,id=xhci"]
        if hidden_tree():
            cmd += ["-virtfs", "local,path=%s,mount_tag=project,security_model=none,readonly=on,multidevs=remap"
                    % hidden_tree()]
        port = None
        if not a.no_board:
            board, port = start_board(a.sim, a.sim_arg, log)
            cmd += ["-chardev", "socket,id=redir0,host=127.0.0.1,port=%d,nodelay=on" % port,
                    "-device", "usb-redir,chardev=redir0,id=board0,bus=xhci.0"]
        qemu = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
        mon = Monitor(mon_path)
        print("guest-run: kernel %s, %s, board on usbredir port %s" % (ver, accel, port), file=log, flush=True)
        plugs = 0
        status = None
        sel = selectors.DefaultSelector()
        sel.register(qemu.stdout, selectors.EVENT_READ)
        pending = b""
        deadline = t0 + a.timeout
        while status is None:
            left = deadline - time.monotonic()
            if left <= 0:
                print("guest-run: no result within %g s" % a.timeout, file=sys.stderr)
                status = 124
                break
            if not sel.select(min(left, 5)):
                if qemu.poll() is not None:
                    break
                continue
            chunk = os.read(qemu.stdout.fileno(), 65536)
            if not chunk:
                break
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for raw in lines:
                line = raw.decode(errors="replace").rstrip("\r")
                if line.startswith(EXIT_MARK):
                    status = int(line[len(EXIT_MARK):].rstrip("@"))
                    break
                m = HOST_MARK.search(line)
                if not m:
                    sys.stdout.write(line + "\n")
                    sys.stdout.flush()
                    continue
                what = m.group(1)
                if what == "stamp":
                    print("guest-run: %s at %.1f s" % (m.group(2), time.monotonic() - t0), file=sys.stderr)
                elif what == "unplug" and port:
                    print("guest-run: unplug", file=log, flush=True)
                    r = mon.command("device_del board%d" % plugs)
                    if r:
                        print("guest-run: device_del: " + r, file=sys.stderr)
                elif what == "plug" and port:
                    print("guest-run: plug", file=log, flush=True)
                    plugs += 1
                    r = mon.command("chardev-add socket,id=redir%d,host=127.0.0.1,port=%d,nodelay=on" % (plugs, port))
                    r += mon.command("device_add usb-redir,chardev=redir%d,id=board%d,bus=xhci.0" % (plugs, plugs))
                    if r:
                        print("guest-run: device_add: " + r, file=sys.stderr)
                else:
                    print("guest-run: unknown request: " + line, file=sys.stderr)
        if status is None:
            sys.stdout.write(pending.decode(errors="replace"))
            log.flush()
            print("guest-run: the guest ended without a result; QEMU and the board said:", file=sys.stderr)
            with open(log.name) as f:
                sys.stderr.write(f.read()[-4000:])
            status = 1
        print("guest-run: done in %.1f s" % (time.monotonic() - t0), file=sys.stderr)
        return status
    finally:
        for p in (qemu, board):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
