#!/usr/bin/env python3
"""Reads a pcap of one TCP conversation on port 3266 and prints the message
frames of the first connection, one line each: direction (C client to
server, S server to client), code, p1, p2, then the payload (zlib-inflated
when compressed) written to OUTDIR/<n>-<code>.xml.
  wire_frames.py CAPTURE OUTDIR"""
import os
import struct
import sys
import zlib

HEAD = '>IHHIIQQQQQII'


def packets(path):
    data = open(path, 'rb').read()
    magic = struct.unpack('<I', data[:4])[0]
    endian = '<' if magic in (0xa1b2c3d4, 0xa1b23c4d) else '>'
    link = struct.unpack(endian + 'I', data[20:24])[0]
    at = 24
    while at + 16 <= len(data):
        _, _, cap, _ = struct.unpack(endian + 'IIII', data[at:at + 16])
        at += 16
        yield link, data[at:at + cap]
        at += cap


def main(path, out):
    os.makedirs(out, exist_ok=True)
    streams = {}
    first = None
    for link, frame in packets(path):
        ip = frame[14:] if link == 1 else frame[16:] if link == 113 else frame
        if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 6:
            continue
        ihl = (ip[0] & 15) * 4
        tcp = ip[ihl:]
        sport, dport, seq = struct.unpack('>HHI', tcp[:8])
        off = (tcp[12] >> 4) * 4
        flags = tcp[13]
        client_port = sport if dport == 3266 else dport
        if first is None and flags & 0x02 and not flags & 0x10:
            first = client_port
        if client_port != first:
            continue
        side = 'C' if dport == 3266 else 'S'
        payload = tcp[off:len(ip) - ihl]
        s = streams.setdefault(side, {})
        if payload:
            s[seq] = payload
    for side in ('C', 'S'):
        segs = streams.get(side, {})
        data = b''
        seen = set()
        for seq in sorted(segs):
            if seq in seen:
                continue
            seen.add(seq)
            data += segs[seq]
        at, n = 0, 0
        while at + 64 <= len(data):
            _, _, code, length, plain, _, p1, p2, _, _, _, _ = struct.unpack(HEAD, data[at:at + 64])
            body = data[at + 64:at + 64 + length]
            at += 64 + ((length + 3) & ~3)
            if plain and plain != length:
                try:
                    body = zlib.decompress(body)
                except zlib.error:
                    body = b''
            if code == 0 and not body:
                continue
            n += 1
            if body:
                open(os.path.join(out, '%s%02d-%d.xml' % (side, n, code)), 'wb').write(body)
            print(side, code, p1, p2)


main(sys.argv[1], sys.argv[2])
