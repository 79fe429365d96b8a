#!/usr/bin/env python3
"""A stand-in for the server's multicast push, from the frame layout alone.

push CLIENT LOCAL IMAGE ANNOUNCE_XML DISK PAYLOAD SKIP
    waits for the client's login, answers it, announces the image to the
    group, sends every PAYLOAD-byte piece of IMAGE except each SKIP-th one,
    then the end (124); answers each loss report (134) by sending the pieces
    it names; prints one JSON line per datagram it receives and "done" once
    the client confirmed the end (124) and was answered (125), or after 30 s
"""
import json
import os
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "OrvaneDll", "message"))
from message_peer import frame  # noqa: E402
from multicast_group import GROUP, PORT, decode, join  # noqa: E402


def main():
    client, local, image, announce, disk, payload, skip = sys.argv[2:9]
    disk, payload, skip = int(disk), int(payload), int(skip)
    data = open(image, "rb").read()
    xml = open(announce, "rb").read()
    sock = join(8 << 20)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(local))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    print("ready", flush=True)
    pieces = (len(data) + payload - 1) // payload

    def piece(n):
        sock.sendto(frame(122, data[n * payload:(n + 1) * payload], (disk, n, 0, 0), offset=n * payload),
                    (GROUP, PORT))

    end = time.monotonic() + 30
    while time.monotonic() < end:
        sock.settimeout(max(0.01, end - time.monotonic()))
        try:
            dgram, src = sock.recvfrom(70000)
        except socket.timeout:
            break
        if src[0] != client:
            continue
        out, body = decode(dgram, src)
        cmd = out.get("cmd")
        if cmd in (133, 134) and body is not None:
            out["numbers"] = [int.from_bytes(body[i:i + 4], "little") for i in range(0, len(body), 4)]
        print(json.dumps(out), flush=True)
        if cmd == 108:
            sock.sendto(frame(56, b"", (0, 1, 0, 0)), (client, PORT))
            sock.sendto(frame(113, xml, (disk, 0, 0, 0)), (GROUP, PORT))
        elif cmd == 114:
            sock.sendto(frame(121, b"", (disk, 0, 0, 0)), (GROUP, PORT))
            for n in range(pieces):
                if skip == 0 or n % skip != skip - 1:
                    piece(n)
                    time.sleep(0.0005)
            sock.sendto(frame(124, b"", (disk, 0, 0, 0)), (GROUP, PORT))
        elif cmd == 134:
            for number in out["numbers"]:
                piece(number - 1)
        elif cmd == 124:
            sock.sendto(frame(125, b"", (disk, 0, 0, 0)), (client, PORT))
            break
    print("done", flush=True)


if __name__ == "__main__":
    main()
