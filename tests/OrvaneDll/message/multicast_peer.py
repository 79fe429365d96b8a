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
import json
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from message_peer import frame  # noqa: E402
from multicast_group import GROUP, PORT, decode, join  # noqa: E402


def pattern(n):
    return bytes((i * 7) & 0xFF for i in range(n))


def recv(count, seconds):
    sock = join(8 << 20)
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
        out, _ = decode(dgram, src)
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
