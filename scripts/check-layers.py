#!/usr/bin/env python3
"""Checks that no #include climbs from a lower layer to a higher one.

Each C/C++ file belongs to the layer of its folder; each of its includes that
names a file of the tree is resolved to that file, and the file's layer must be
one the including layer may use. Prints the layout (which layer includes which)
with --print; exits 1 and names every climbing include otherwise.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOLDERS = ["Src", "platform", "startup", "sim", "tools", "tests", "bench"]
SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")

# Folder prefix -> layer, the longest prefix first. The port's two back-ends
# belong to the port, wherever they live; the board's limits are the one
# header the firmware shares with the models and the tools.
LAYER_OF = [
    ("Src/board_limits.h", "limits"),
    ("sim/core/include/hw/", "hw"),
    ("platform/hw/", "hw"),
    ("platform/driverlib/", "driverlib"),
    ("platform/usblib/", "usblib"),
    ("Src/", "firmware"),
    ("startup/", "startup"),
    ("sim/core/", "sim/core"),
    ("sim/chip/", "sim/chip"),
    ("sim/io/", "sim/io"),
    ("sim/parts/", "sim/parts"),
    ("tools/common/", "tools/common"),
    ("tools/", "tools"),
    ("tests/", "tests"),
    ("bench/", "tests"),
]

# The layers each layer may include (besides itself), lowest first.
FIRMWARE = {"hw", "driverlib", "usblib", "firmware"}
SIM = {"hw", "sim/core", "sim/chip", "sim/io", "sim/parts"}
MAY_USE = {
    "limits": set(),
    "hw": set(),
    "driverlib": {"hw"},
    "usblib": {"hw", "driverlib"},
    "firmware": {"hw", "driverlib", "usblib"},
    "startup": FIRMWARE,
    "sim/core": {"hw"},
    "sim/chip": {"hw", "sim/core"},
    "sim/io": {"hw", "sim/core"},
    "sim/parts": {"hw", "sim/core", "sim/chip", "sim/io"},
    "tools/common": {"sim/core"},
    "tools": SIM | {"tools/common"},
    "tests": FIRMWARE | SIM | {"startup", "tools/common", "tools"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.M)


def layer_of(path):
    for prefix, layer in LAYER_OF:
        if path.startswith(prefix):
            return layer
    return None


def tree_files():
    for top in FOLDERS:
        for d, dirs, files in os.walk(os.path.join(ROOT, top)):
            dirs[:] = [x for x in dirs if x not in ("build", "corpus")]
            for f in files:
                if f.endswith(SUFFIXES):
                    yield os.path.relpath(os.path.join(d, f), ROOT).replace(os.sep, "/")


def main():
    files = sorted(tree_files())
    by_tail = {}
    for f in files:
        parts = f.split("/")
        for i in range(len(parts)):
            by_tail.setdefault("/".join(parts[i:]), []).append(f)
    uses = {}
    climbs = []
    for f in files:
        src = layer_of(f)
        if src is None:
            continue
        with open(os.path.join(ROOT, f), encoding="utf-8", errors="replace") as fh:
            text = fh.read()
        for inc in INCLUDE.findall(text):
            near = os.path.normpath(os.path.join(os.path.dirname(f), inc)).replace(os.sep, "/")
            targets = [near] if near in files else by_tail.get(os.path.normpath(inc), [])
            for t in targets:
                dst = layer_of(t)
                if dst is None or dst == src:
                    continue
                uses.setdefault(src, set()).add(dst)
                if dst not in MAY_USE[src] and dst != "limits":
                    climbs.append(f"{f}: #include \"{inc}\" ({t}) climbs from {src} to {dst}")
    if "--print" in sys.argv:
        for layer in MAY_USE:
            print(f"{layer:13} -> {', '.join(sorted(uses.get(layer, ()))) or '-'}")
    for c in climbs:
        print(c, file=sys.stderr)
    return 1 if climbs else 0


if __name__ == "__main__":
    sys.exit(main())
