#!/usr/bin/env python3
"""Checks a .sha1 block index against the image file beside it, with hashlib.

Usage: sha1_index.py IMAGE INDEX

Every 64 KiB block of the image file (the last one as long as the file
allows) must have its presence bit set and an entry equal to the SHA-1 of
its bytes; only a block of zeros may carry the zero entry of space that
holds no data. Prints the counts; exit status 0 when all hold, 1 otherwise.
"""
import hashlib
import struct
import sys

BLOCK = 65536
BITMAP_OFFSET, BITMAP_LENGTH = 512, 204800
TABLE_OFFSET, ENTRY = 205312, 20


def main():
    image_path, index_path = sys.argv[1], sys.argv[2]
    with open(index_path, "rb") as f:
        index = f.read()
    if index[:8] != b"tovilnar" or len(index) != TABLE_OFFSET + BITMAP_LENGTH * 8 * ENTRY:
        print("not an index file")
        return 1
    bitmap = index[BITMAP_OFFSET:BITMAP_OFFSET + BITMAP_LENGTH]
    hashed = zeros = bad = 0
    with open(image_path, "rb") as image:
        block = 0
        while True:
            data = image.read(BLOCK)
            if not data:
                break
            bit = bitmap[block // 8] >> (7 - block % 8) & 1
            entry = index[TABLE_OFFSET + block * ENTRY:TABLE_OFFSET + (block + 1) * ENTRY]
            # Five state words H0..H4, each stored little-endian.
            want = struct.pack("<5I", *struct.unpack(">5I", hashlib.sha1(data).digest()))
            if bit and entry == want:
                hashed += 1
            elif bit and entry == bytes(ENTRY) and data == bytes(len(data)):
                zeros += 1
            else:
                bad += 1
                if bad <= 5:
                    print("block %d: bit %d entry %s want %s" % (block, bit, entry.hex(), want.hex()))
            block += 1
    print("hashed %d zero %d bad %d" % (hashed, zeros, bad))
    return 0 if bad == 0 and hashed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
