#!/usr/bin/env python3
"""Turns a small NTFS image into fuzz records (see SparseImageInput.h) that
keep only what the NTFS reader looks at: the boot sectors, the MFT, the
$Bitmap data and the root directory's index blocks (the log file and the
upper-case table would make the seed large for nothing).
  ntfs_seed.py IMAGE OUT"""
import struct
import sys

data = bytearray(open(sys.argv[1], 'rb').read())
bps = struct.unpack_from('<H', data, 11)[0]
spc = data[13]
k = bps * spc
mft = struct.unpack_from('<q', data, 48)[0] * k
code = struct.unpack_from('<b', data, 64)[0]
r = 1 << -code if code < 0 else code * k


def record(n):
    rec = bytearray(data[mft + n * r:mft + (n + 1) * r])
    usa, count = struct.unpack_from('<HH', rec, 4)
    for i in range(1, count):
        rec[i * 512 - 2:i * 512] = rec[usa + 2 * i:usa + 2 * i + 2]
    return rec


def runs_of(rec, wanted):
    at = struct.unpack_from('<H', rec, 20)[0]
    while at + 8 <= len(rec):
        kind, length = struct.unpack_from('<II', rec, at)
        if kind == 0xFFFFFFFF or length == 0:
            return []
        if kind == wanted and rec[at + 8]:
            p = at + struct.unpack_from('<H', rec, at + 32)[0]
            out, lcn = [], 0
            while rec[p]:
                ls, os_ = rec[p] & 15, rec[p] >> 4
                count = int.from_bytes(rec[p + 1:p + 1 + ls], 'little')
                lcn += int.from_bytes(rec[p + 1 + ls:p + 1 + ls + os_], 'little', signed=True)
                out.append((lcn * k, count * k))
                p += 1 + ls + os_
            return out
        at += length
    return []


# Of the MFT only the records in use; the rest of it reads as zeros.
areas = [(0, 512), (len(data) - 512, 512)]
for start, length in runs_of(record(0), 0x80):
    for at in range(start, start + length, r):
        if data[at:at + 4] == b'FILE' and struct.unpack_from('<H', data, at + 22)[0] & 1:
            areas.append((at, r))
areas += runs_of(record(6), 0x80) + runs_of(record(5), 0xA0)
out = bytearray()
for start, length in sorted(areas):
    for i in range(start, start + length, 4096):
        chunk = bytes(data[i:min(i + 4096, start + length)])
        if any(chunk):
            out += struct.pack('<IH', i, len(chunk)) + chunk
out += struct.pack('<IH', len(data) - 1, 1) + data[-1:]
open(sys.argv[2], 'wb').write(out)
