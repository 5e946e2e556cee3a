"""make_icon.py SMALL.ico LARGE.png OUT.ico

The program's icon: the small frames as ImageMagick writes them (32-bit bitmaps, each
rendered from the SVG at its own size), and the 256 px frame stored as the PNG it is, as
Windows Vista and later read it (as a bitmap it would be a quarter of a megabyte).
"""

import struct
import sys


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], "rb") as f:
        small = f.read()
    with open(argv[2], "rb") as f:
        large = f.read()
    reserved, kind, count = struct.unpack_from("<HHH", small)
    if reserved != 0 or kind != 1 or count == 0:
        print("make_icon.py: %s is no icon" % argv[1], file=sys.stderr)
        return 1
    if large[:8] != b"\x89PNG\r\n\x1a\n" or struct.unpack_from(">II", large, 16) != (256, 256):
        print("make_icon.py: %s is no 256 x 256 PNG" % argv[2], file=sys.stderr)
        return 1
    entries = [struct.unpack_from("<BBBBHHII", small, 6 + 16 * i) for i in range(count)]
    frames = [(e[:7], small[e[7]:e[7] + e[6]]) for e in entries]
    # Width and height 0 mean 256.
    frames.append(((0, 0, 0, 0, 1, 32, len(large)), large))
    out = bytearray(struct.pack("<HHH", 0, 1, len(frames)))
    offset = 6 + 16 * len(frames)
    for head, data in frames:
        out += struct.pack("<BBBBHHII", *head, offset)
        offset += len(data)
    for _, data in frames:
        out += data
    with open(argv[3], "wb") as f:
        f.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
