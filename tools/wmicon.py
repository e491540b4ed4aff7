#!/usr/bin/env python3
"""Reads a window's _NET_WM_ICON as xprop prints it in 32c form on stdin
and says how much of its largest image is the program's own blue (the
SVG's #2f5d8a); exits 1 when that is too little to be the program's icon
(a default icon, or none).

  xprop -id WIN -notype -f _NET_WM_ICON 32c ' $0+' _NET_WM_ICON | wmicon.py [OUT.png]

With OUT.png, that image is saved there too.
"""
import struct
import sys
import zlib


def save_png(path, w, h, pixels):
    rows = b"".join(b"\0" + b"".join(struct.pack(">I", ((p & 0xFFFFFF) << 8) | (p >> 24 & 255))
                                      for p in pixels[y * w:(y + 1) * w]) for y in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def main():
    text = sys.stdin.read()
    if "=" in text:
        text = text.split("=", 1)[1]
    # The property's name may lead; then width, height and pixels, each
    # image in turn.
    values = [int(x) for x in text.replace(",", " ").split() if x.isdigit()]
    if not values:
        print("no icon: " + text.strip()[:200])
        return 1
    best = None
    i = 0
    while i + 2 <= len(values):  # width, height, then ARGB pixels
        w, h = values[i], values[i + 1]
        pixels = values[i + 2:i + 2 + w * h]
        if w * h and (best is None or w > best[0]):
            best = (w, h, pixels)
        i += 2 + w * h
    if best is None:
        print("no icon")
        return 1
    w, h, pixels = best
    if len(sys.argv) > 1:
        save_png(sys.argv[1], w, h, pixels)

    def blue(p):
        return abs((p >> 16 & 255) - 0x2F) + abs((p >> 8 & 255) - 0x5D) + abs((p & 255) - 0x8A) < 60

    share = sum(1 for p in pixels if blue(p)) / len(pixels)
    print("window icon %dx%d: %.0f %% of it the program's blue" % (w, h, 100 * share))
    return 0 if share > 0.4 else 1


if __name__ == "__main__":
    sys.exit(main())
