"""exe_check.py PROGRAM.exe SVG RSVG_CONVERT CONVERT

What Windows reads from the program's file before it runs a line of it: the PE header's
system versions (Windows 10, so that an older system refuses it with a reason), the
version resource (Task Manager lists the process by its FileDescription), the manifest's
code page and long paths, and the icon: the 256 px frame a PNG, each smaller one the SVG
drawn at that size (not a larger frame scaled down).
"""

import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
PNG = b"\x89PNG\r\n\x1a\n"


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


class Pe:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        check(data[pe:pe + 4] == b"PE\0\0", "no PE signature")
        sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
        self.optional = pe + 24
        # x86-64 programs are PE32+, x86 ones PE32; the fields read below sit alike in both.
        machine = struct.unpack_from("<H", data, pe + 4)[0]
        magic = {0x8664: 0x20B, 0x14C: 0x10B}.get(machine)
        check(magic is not None, "machine %#x is neither x86-64 nor x86" % machine)
        check(struct.unpack_from("<H", data, self.optional)[0] == magic,
              "not a %s image" % ("PE32+" if magic == 0x20B else "PE32"))
        self.sections = []
        at = self.optional + optional_size
        for i in range(sections):
            name, vsize, va, raw_size, raw = struct.unpack_from("<8sIIII", data, at + 40 * i)
            self.sections.append((name.rstrip(b"\0"), va, max(vsize, raw_size), raw))

    def versions(self):
        """(OS major, minor), (subsystem major, minor)."""
        v = struct.unpack_from("<HHHHHH", self.data, self.optional + 40)
        return (v[0], v[1]), (v[4], v[5])

    def at(self, rva):
        for _, va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise Failure("RVA %#x in no section" % rva)

    def resources(self):
        """{(type, id): bytes}, the first language of each."""
        base = [raw for name, _, _, raw in self.sections if name == b".rsrc"]
        check(base, "no .rsrc section")
        base = base[0]
        rsrc_va = [va for name, va, _, _ in self.sections if name == b".rsrc"][0]

        def entries(offset):
            named, ids = struct.unpack_from("<12xHH", self.data, base + offset)
            for i in range(named + ids):
                key, child = struct.unpack_from("<II", self.data, base + offset + 16 + 8 * i)
                yield key, child

        found = {}
        for kind, types in entries(0):
            for name, names in entries(types & 0x7FFFFFFF):
                for _, leaf in entries(names & 0x7FFFFFFF):
                    rva, size = struct.unpack_from("<II", self.data, base + leaf)
                    start = base + rva - rsrc_va
                    found.setdefault((kind, name), self.data[start:start + size])
                    break
        return found


def version_strings(block):
    """The StringFileInfo's key/value pairs of a VS_VERSIONINFO."""
    strings = {}

    def walk(at, end, depth):
        while at + 6 <= end:
            length, value_length, kind = struct.unpack_from("<HHH", block, at)
            if length == 0:
                return
            key_end = at + 6
            while block[key_end:key_end + 2] != b"\0\0":
                key_end += 2
            key = block[at + 6:key_end].decode("utf-16-le")
            value = (key_end + 2 + 3) & ~3
            if depth == 3 and kind == 1:
                strings[key] = block[value:value + 2 * value_length].decode("utf-16-le").rstrip("\0")
            else:
                size = value_length * (2 if kind == 1 else 1)
                walk((value + size + 3) & ~3, at + length, depth + 1)
            at = (at + length + 3) & ~3

    walk(0, len(block), 0)
    return strings


def rendered(rsvg, convert, svg, size):
    png = subprocess.run([rsvg, "-w", str(size), "-h", str(size), svg], capture_output=True,
                         check=True).stdout
    return subprocess.run([convert, "png:-", "-depth", "8", "rgba:-"], input=png,
                          capture_output=True, check=True).stdout


def bitmap_rgba(frame, size):
    """A 32-bit icon bitmap (bottom-up BGRA, then the AND mask) as top-down RGBA rows."""
    header, width, height, _, bits = struct.unpack_from("<IiiHH", frame)
    check(header == 40 and width == size and height == 2 * size and bits == 32,
          "the %d px frame is no 32-bit bitmap of its size" % size)
    rows = [frame[40 + y * size * 4:40 + (y + 1) * size * 4] for y in range(size)]
    out = bytearray()
    for row in reversed(rows):
        for x in range(size):
            b, g, r, a = row[4 * x:4 * x + 4]
            out += bytes((r, g, b, a))
    return bytes(out)


def main(argv):
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    exe, svg, rsvg, convert = argv[1:]
    try:
        with open(exe, "rb") as f:
            pe = Pe(f.read())
        os_version, subsystem = pe.versions()
        check(os_version == (10, 0) and subsystem == (10, 0),
              "the PE header says OS %d.%d, subsystem %d.%d; the program needs Windows 10" % (
                  os_version + subsystem))
        res = pe.resources()

        version = [v for (kind, _), v in res.items() if kind == RT_VERSION]
        check(version, "no version resource")
        strings = version_strings(version[0])
        for key, want in (("FileDescription", "Tolvane"), ("ProductName", "Tolvane")):
            check(strings.get(key) == want, "%s is %r, not %r" % (key, strings.get(key), want))
        check(strings.get("LegalCopyright", "").startswith("Copyright"),
              "LegalCopyright is %r" % strings.get("LegalCopyright"))
        check(strings.get("Comments"), "no Comments")

        manifest = [v for (kind, _), v in res.items() if kind == RT_MANIFEST]
        check(manifest, "no manifest")
        settings = {el.tag.split("}")[1]: (el.text or "").strip()
                    for el in ET.fromstring(manifest[0]).iter() if "}" in el.tag}
        check(settings.get("activeCodePage") == "UTF-8",
              "activeCodePage %r" % settings.get("activeCodePage"))
        check(settings.get("longPathAware") == "true",
              "longPathAware %r" % settings.get("longPathAware"))

        groups = [v for (kind, _), v in res.items() if kind == RT_GROUP_ICON]
        check(len(groups) == 1, "%d icon groups" % len(groups))
        group = groups[0]
        count = struct.unpack_from("<HHH", group)[2]
        sizes = []
        for i in range(count):
            w, _, _, _, _, _, length, ident = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
            size = w or 256
            frame = res.get((RT_ICON, ident))
            check(frame is not None and len(frame) == length, "the %d px frame is missing" % size)
            if size == 256:
                check(frame.startswith(PNG), "the 256 px frame is not stored as PNG")
            else:
                got = bitmap_rgba(frame, size)
                want = rendered(rsvg, convert, svg, size)
                worst = max(abs(a - b) for a, b in zip(got, want))
                check(worst <= 2, "the %d px frame is not the SVG drawn at %d px "
                      "(a channel differs by %d)" % (size, size, worst))
            sizes.append(size)
        check(sorted(sizes) == [16, 24, 32, 48, 64, 256], "icon sizes %s" % sorted(sizes))
        print("PASS windows.exe: OS and subsystem 10.0; FileDescription %r, %r; UTF-8 code "
              "page, long paths; icon %s px, 256 as PNG, each smaller one drawn at its size" % (
                  strings["FileDescription"], strings["LegalCopyright"], sorted(sizes)))
        return 0
    except Failure as e:
        print("FAIL windows.exe: %s" % e, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
