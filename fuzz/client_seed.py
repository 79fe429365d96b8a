#!/usr/bin/env python3
"""Seeds of ClientConnect_fuzz: the login selector byte, then records of
u8 code | u64 p1 | u64 p2 | u64 p3 | u32 p4 | u16 length | body, as the
client program sends them after its login: a local update of disk 3, a
system-image upload, a restore point and a few session requests.
  client_seed.py OUTDIR"""
import os
import struct
import sys

CODES = [34, 35, 36, 57, 59, 61, 63, 65, 67, 74, 76, 163, 6, 9, 40, 70, 79, 83, 87, 92, 94, 95, 105, 157]
INDEX_SIZE = 50 * 655360 + 205312


def rec(code, p1=0, p2=0, p3=0, p4=0, body=b''):
    sel = CODES.index(code) if code in CODES else code
    return struct.pack('>BQQQIH', sel, p1, p2, p3, p4, len(body)) + body


def main(out):
    os.makedirs(out, exist_ok=True)
    block = bytes([0x5A]) * 32768
    seeds = {
        'local_update': b'\0' + rec(65, 3) + rec(34, 3, 4096, 0) + rec(34, 3, 512, 1 << 40)
        + rec(67, 3, 0, INDEX_SIZE - 4096) + rec(36, 3),
        'system_upload': b'\1' + rec(57, 0, 1, 32 << 20, 0, b'up.vhd') + rec(59, 0, 0, 0, 0, block)
        + rec(35, 0, 0, 0, 1, block) + rec(61, 0, 65536, 0, 0, bytes(20)) + rec(63),
        'upload_discarded': b'\1' + rec(57, 0, 0, 16 << 20, 0, b'gone.vmdk') + rec(59, 0, 0, 0, 0, block)
        + rec(36, 0),
        'restore_point': b'\1' + rec(74, 0, 0, 0, 32 << 20, b'point') + rec(59, 0, 0, 0, 0, block) + rec(76),
        'session_requests': b'\0' + rec(6, 1) + rec(40) + rec(70) + rec(94, 20) + rec(95, 1, 9) + rec(163, 0, 0),
        'new_computer': b'\2' + rec(65, 3) + rec(6, 1),
        'refused_level': b'\4' + rec(65, 3),
    }
    for name, body in seeds.items():
        open(os.path.join(out, name), 'wb').write(body)


main(sys.argv[1])
