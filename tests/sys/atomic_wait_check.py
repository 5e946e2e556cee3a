#!/usr/bin/env python3
"""usage: atomic_wait_check.py OBJDUMP ADDR2LINE SOURCE_DIR BUILD_DIR

Fails, naming file:line, where any object file that BUILD_DIR built from SOURCE_DIR calls
std::atomic's wait or notify (or a latch, barrier or semaphore, which are built on them).
MinGW's atomic wait can lose a notification, so nothing built for Windows may use it.
Reads the objects' relocations and their lines, so it sees exactly what the tree
compiles, headers included; a call inlined from a library header is charged to the line
of ours it was inlined into.
"""

import pathlib
import re
import subprocess
import sys

TARGET = re.compile(
    r"std::(?:"
    r"(?:atomic|__atomic_base|__atomic_float|__atomic_ref|atomic_ref|atomic_flag)\b[^(]*::"
    r"(?:wait|notify_one|notify_all)\("
    r"|atomic(?:_flag)?_(?:wait|notify_one|notify_all)(?:_explicit)?\b"
    r"|__atomic_(?:wait|notify)_address"
    r"|__detail::__waiter"
    r"|(?:latch|barrier|counting_semaphore|__atomic_semaphore)\b)"
)
SECTION = re.compile(r"^RELOCATION RECORDS FOR \[(.+)\]:$")
RELOCATION = re.compile(r"^([0-9a-f]+) \S+\s+(.+)$")


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def uses(objdump, addr2line, obj, root):
    calls = {}  # section: [(offset, callee)]
    section = None
    for line in run(objdump, "-rC", str(obj)).splitlines():
        if m := SECTION.match(line):
            section = m.group(1)
        elif (m := RELOCATION.match(line)) and section and TARGET.search(m.group(2)):
            calls.setdefault(section, []).append((m.group(1), m.group(2).strip()))
    for section, found in calls.items():
        out = run(addr2line, "-e", str(obj), "-j", section, "-i", "-a",
                  *(f"0x{offset}" for offset, _ in found))
        # Each address, then its inline chain from the innermost place outwards.
        chains = re.split(r"^0x[0-9a-f]+$", out, flags=re.M)[1:]
        for (_, callee), chain in zip(found, chains):
            for place in chain.split():
                path, _, number = place.rpartition(":")
                if path.startswith("/") and pathlib.Path(path).is_relative_to(root):
                    yield f"{pathlib.Path(path).relative_to(root)}:{number}", callee
                    break


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__.splitlines()[0])
    objdump, addr2line = sys.argv[1:3]
    root, build = pathlib.Path(sys.argv[3]).resolve(), pathlib.Path(sys.argv[4])
    objects = sorted(p for p in build.rglob("*.obj") if "googletest" not in p.parts)
    if not objects:
        sys.exit(f"atomic_wait_check: no object files under {build}")
    found = {}
    for obj in objects:
        for where, what in uses(objdump, addr2line, obj, root):
            found.setdefault(where, what)
    for where, what in sorted(found.items()):
        print(f"{where}: uses {what}; MinGW's atomic wait can lose a notification")
    print(f"atomic_wait_check: {len(objects)} objects, {len(found)} uses of the atomic wait")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
