#!/usr/bin/env python3
"""Independent peer of the block-list message link, built from the frame
layout alone (struct, zlib). Usage: message_peer.py PORT MODE [ARG].

decode N   read N frames that are not heartbeats, check each and print one
           JSON line per frame; then "end"
send       send a fixed set of frames, then read until the link closes
echo       answer every heartbeat with one, until the link closes
silent     send nothing, read until the link closes
badtail    send one header whose tail magic is wrong
reset      send a header promising 1000 data bytes, 100 of them, then reset
budget     send three header-only frames at once
"""
import hashlib
import json
import socket
import struct
import sys
import time
import zlib

MAGIC = 0xCDCDCDCD
HEAD = struct.Struct(">IHHIIQQQQQII")
assert HEAD.size == 64


def frame(command, data=b"", p=(0, 0, 0, 0), offset=0, compress=False, pad=b"\0\0\0", tail=MAGIC):
    ul = 0
    if compress:
        packed = zlib.compress(data)
        if len(packed) < len(data):
            data, ul = packed, len(data)
    head = HEAD.pack(MAGIC, 0, command, len(data), ul, offset, *p, 0, tail)
    padded = (len(data) + 3) & ~3
    return head + data + pad[: padded - len(data)]


def recv_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


def drain(sock):
    sock.settimeout(20)
    try:
        while sock.recv(65536):
            pass
    except OSError:
        pass
    print("closed", flush=True)


def decode(sock, count):
    sock.settimeout(20)
    seen = 0
    while seen < count:
        head = recv_exact(sock, 64)
        if head is None:
            print("eof", flush=True)
            return
        magic, reserved, cmd, dl, ul, off, p1, p2, p3, p4, crc, tail = HEAD.unpack(head)
        padded = (dl + 3) & ~3
        body = recv_exact(sock, padded) if padded else b""
        if body is None:
            print("eof", flush=True)
            return
        data, pad = body[:dl], body[dl:]
        if cmd == 0 and dl == 0:
            continue
        out = {"cmd": cmd, "p": [p1, p2, p3, p4], "dl": dl, "ul": ul, "off": off,
               "ok": magic == MAGIC and tail == MAGIC and reserved == 0 and crc == 0,
               "pad": len(pad), "pad_zero": pad == b"\0" * len(pad)}
        if ul:
            # RFC 1950: CM 8, window up to 32 KiB, check bits; adler32 checked by zlib.
            out["rfc1950"] = (data[0] & 0x0F) == 8 and (data[0] >> 4) <= 7 and ((data[0] << 8) | data[1]) % 31 == 0
            data = zlib.decompress(data)
            out["inflated"] = len(data)
        out["md5"] = hashlib.md5(data).hexdigest()
        out["text"] = data[:40].decode("latin-1")
        print(json.dumps(out), flush=True)
        seen += 1
    print("end", flush=True)


def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    if mode == "decode":
        decode(sock, int(sys.argv[3]))
        drain(sock)
    elif mode == "send":
        xml = ("<Items>" + "".join('<Item ID="%d">peer</Item>' % i for i in range(500)) + "</Items>").encode()
        block = bytes((i * 7) & 0xFF for i in range(0x10000))
        sock.sendall(frame(12, xml, (1, 2, 3, 4), compress=True)
                     + frame(13, b"0123456789", (5, 0, 0, 0), pad=b"\xff\xff")
                     + frame(0)
                     + frame(14, block, (6, 0, 0, 0), offset=0x12345)
                     + frame(15, b"", (0xFFFFFFFFFFFFFFFF, 0, 0, 7)))
        drain(sock)
    elif mode == "echo":
        sock.settimeout(20)
        while True:
            head = recv_exact(sock, 64)
            if head is None:
                break
            dl = HEAD.unpack(head)[3]
            if dl and recv_exact(sock, (dl + 3) & ~3) is None:
                break
            if HEAD.unpack(head)[2] == 0:
                sock.sendall(frame(0))
        print("closed", flush=True)
    elif mode == "silent":
        drain(sock)
    elif mode == "badtail":
        sock.sendall(frame(5, tail=0xCDCDCDCC))
        drain(sock)
    elif mode == "reset":
        head = HEAD.pack(MAGIC, 0, 21, 1000, 0, 0, 0, 0, 0, 0, 0, MAGIC)
        sock.sendall(head + b"r" * 100)
        time.sleep(0.2)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        at = time.monotonic()
        sock.close()
        print("reset %.6f" % at, flush=True)
    elif mode == "budget":
        sock.sendall(frame(5) + frame(6) + frame(7))
        drain(sock)


if __name__ == "__main__":
    main()
