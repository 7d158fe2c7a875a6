#!/usr/bin/env python3
"""Draws the application icon (a white V on a rounded indigo-to-teal tile)
and writes assets/app_icon.png and assets/app_icon.ico. Standard library only.

Usage: make-app-icon.py [assets folder]
"""
import math
import struct
import sys
import zlib
from pathlib import Path

SIZE = 256
SAMPLES = 3  # per axis, for smooth edges


def inside_tile(x, y):
    radius = 56.0
    margin = 8.0
    lo, hi = margin, SIZE - margin
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2 and lo <= x <= hi and lo <= y <= hi


def distance_to_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def inside_mark(x, y):
    half_width = 19.0
    top, bottom = 70.0, 190.0
    left, right, middle = 70.0, 186.0, 128.0
    return (distance_to_segment(x, y, left, top, middle, bottom) <= half_width
            or distance_to_segment(x, y, right, top, middle, bottom) <= half_width)


def pixel(x, y):
    tile = mark = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            px = x + (sx + 0.5) / SAMPLES
            py = y + (sy + 0.5) / SAMPLES
            if inside_tile(px, py):
                tile += 1
                if inside_mark(px, py):
                    mark += 1
    total = SAMPLES * SAMPLES
    if tile == 0:
        return (0, 0, 0, 0)
    t = (x + y) / (2.0 * SIZE)
    base = (int(79 + (20 - 79) * t), int(70 + (184 - 70) * t), int(229 + (166 - 229) * t))
    share = mark / tile
    colour = tuple(int(round(c + (255 - c) * share)) for c in base)
    return colour + (int(round(255 * tile / total)),)


def png_bytes():
    rows = bytearray()
    for y in range(SIZE):
        rows.append(0)
        for x in range(SIZE):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9))
            + chunk(b"IEND", b""))


def ico_bytes(png):
    # One 256 x 256 entry holding the PNG itself (width and height 0 mean 256).
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(png), 6 + 16)
    return directory + entry + png


def main():
    folder = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2] / "assets"
    png = png_bytes()
    (folder / "app_icon.png").write_bytes(png)
    (folder / "app_icon.ico").write_bytes(ico_bytes(png))


if __name__ == "__main__":
    main()
