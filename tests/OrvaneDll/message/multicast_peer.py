#!/usr/bin/env python3
"""Independent multicast peer, built from the frame layout alone (frames
from message_peer.py). Group 239.3.6.1, port 36001.

recv COUNT SECONDS     join the group on the any-address, print "ready", then
                       one JSON line per datagram until COUNT arrived or
                       SECONDS passed; then "end N"
send LOCAL             from LOCAL: one exact unpadded datagram, one a byte
                       short, a 20-byte scrap, a bad head magic, a compressed
                       text and a full 65,504-byte datagram; then "sent"
flood LOCAL N SIZE     N datagrams of SIZE data bytes, back to back; "sent"
"""
import hashlib
import json
import os
import socket
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from message_peer import HEAD, MAGIC, frame  # noqa: E402

GROUP = "239.3.6.1"
PORT = 36001
SO_RCVBUFFORCE = 33


def pattern(n):
    return bytes((i * 7) & 0xFF for i in range(n))


def recv(count, seconds):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 8 << 20)
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    sock.bind(("", PORT))
    mreq = struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton("0.0.0.0"))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    print("ready", flush=True)
    end = time.monotonic() + seconds
    seen = 0
    while seen < count:
        left = end - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            dgram, src = sock.recvfrom(70000)
        except socket.timeout:
            break
        out = {"size": len(dgram), "src": src[0]}
        if len(dgram) >= 64:
            magic, reserved, cmd, dl, ul, off, p1, p2, p3, p4, crc, tail = HEAD.unpack(dgram[:64])
            body = dgram[64:]
            data, pad = body[:dl], body[dl:]
            out.update({"cmd": cmd, "dl": dl, "ul": ul, "off": off, "p": [p1, p2, p3, p4],
                        "ok": magic == MAGIC and tail == MAGIC and reserved == 0 and crc == 0,
                        "pad": len(pad), "pad_zero": pad == b"\0" * len(pad)})
            if ul:
                data = zlib.decompress(data)
            out["md5"] = hashlib.md5(data).hexdigest()
            out["text"] = data[:40].decode("latin-1")
        print(json.dumps(out), flush=True)
        seen += 1
    print("end %d" % seen, flush=True)


def sender(local):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((local, 0))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(local))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    return sock


def send(local):
    sock = sender(local)
    exact = frame(31, b"0123456789abc", (1, 2, 3, 4))[:64 + 13]
    xml = ("<Items>" + "".join('<Item ID="%d">peer</Item>' % i for i in range(200)) + "</Items>").encode()
    bad = bytearray(frame(32, b"x" * 100))
    bad[0] ^= 1
    for dgram in (exact, exact[:-1], b"\xcd" * 20, bytes(bad), frame(33, xml, (7, 0, 0, 0), compress=True),
                  frame(34, pattern(65440), (8, 0, 0, 0))):
        sock.sendto(dgram, (GROUP, PORT))
        time.sleep(0.01)
    print("sent", flush=True)


def flood(local, count, size):
    sock = sender(local)
    data = pattern(size)
    for i in range(count):
        sock.sendto(frame(40, data, (i, 0, 0, 0)), (GROUP, PORT))
    print("sent", flush=True)


def main():
    mode = sys.argv[1]
    if mode == "recv":
        recv(int(sys.argv[2]), float(sys.argv[3]))
    elif mode == "send":
        send(sys.argv[2])
    elif mode == "flood":
        flood(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))


if __name__ == "__main__":
    main()
