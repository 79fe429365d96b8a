#!/usr/bin/env python3
"""Turns an image file into fuzz records (see SparseImageInput.h): every run
of non-zero bytes, split at 4 KiB, as offset u32 | length u16 | bytes, plus
one zero byte at the last offset so the file keeps its length.
  sparse_seed.py IMAGE OUT [MAX_BYTES]"""
import struct
import sys

data = open(sys.argv[1], 'rb').read()
limit = int(sys.argv[3]) if len(sys.argv) > 3 else 8192
out = bytearray()
i = 0
while i < len(data) and len(out) < limit:
    if data[i] == 0:
        i += 1
        continue
    j = i
    while j < len(data) and j - i < 4096 and any(data[j:j + 16]):
        j += 16
    j = min(j, len(data))
    out += struct.pack('<IH', i, j - i) + data[i:j]
    i = j
out += struct.pack('<IH', len(data) - 1, 1) + b'\0'
open(sys.argv[2], 'wb').write(out)
