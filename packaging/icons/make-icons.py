#!/usr/bin/env python3
"""Draws the application icon (the clock face of the tray icon) at the sizes the desktop asks
for, as PNG files beside this script, plus the scalable SVG. Run it again after changing the
drawing; the outputs are kept in the repository so a build needs no image tools."""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
INDIGO = (0x63, 0x66, 0xF1)


def draw(size):
    # The drawing lives on a 32-unit square, as the built-in 32 x 32 tray icon does.
    scale = size / 32.0

    def cover(d):  # d in drawing units; one pixel of anti-aliasing at any size
        return min(max(0.5 - d * scale, 0.0), 1.0)

    rows = []
    for y in range(size):
        row = bytearray([0])  # filter type: none
        for x in range(size):
            px = (x + 0.5) / scale - 16.0
            py = (y + 0.5) / scale - 16.0
            r = math.hypot(px, py)
            disc = cover(r - 15.0)
            rim = cover(abs(r - 12.5) - 1.0)
            up = cover(abs(px) - 1.0) if -9.5 <= py <= 0 else 0.0
            right = cover(abs(py) - 1.0) if 0 <= px <= 7.5 else 0.0
            white = max(rim, up, right) * disc
            rgb = [round(c * (1 - white) + 255 * white) for c in INDIGO]
            row += bytes(rgb + [round(255 * disc)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(draw(size), 9)) + chunk(b"IEND", b""))


SVG = """<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">
  <circle cx="16" cy="16" r="15" fill="#6366f1"/>
  <circle cx="16" cy="16" r="12.5" fill="none" stroke="#ffffff" stroke-width="2"/>
  <rect x="15" y="6.5" width="2" height="9.5" fill="#ffffff"/>
  <rect x="16" y="15" width="7.5" height="2" fill="#ffffff"/>
</svg>
"""

if __name__ == "__main__":
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(png(size))
    with open(os.path.join(HERE, "scalable.svg"), "w") as f:
        f.write(SVG)
