#!/usr/bin/env python3
"""Draws the built-in boot logo: a 640x480 RGB PNG (the size of the console
mode iPXE picks for it), a dark field with a ring and a band. Deterministic,
so the build embeds the same bytes every time.

usage: make_logo.py OUTPUT.png
"""
import struct
import sys
import zlib

WIDTH, HEIGHT = 640, 480
FIELD = (12, 28, 56)
BAND = (28, 72, 128)
RING = (220, 150, 40)


def pixel(x, y):
    cx, cy = WIDTH // 2, HEIGHT // 2 - 30
    d2 = (x - cx) ** 2 + (y - cy) ** 2
    if 70 ** 2 <= d2 <= 90 ** 2:
        return RING
    if 360 <= y < 372:
        return BAND
    return FIELD


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main():
    rows = bytearray()
    for y in range(HEIGHT):
        rows.append(0)  # filter: none
        for x in range(WIDTH):
            rows.extend(pixel(x, y))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(sys.argv[1], "wb") as out:
        out.write(png)


if __name__ == "__main__":
    main()
