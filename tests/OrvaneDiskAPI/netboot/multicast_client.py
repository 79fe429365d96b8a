#!/usr/bin/env python3
"""A receiving client of the multicast push, built from the frame layout
alone (frames and the group from message_peer.py and multicast_group.py).
Group 239.3.6.1, port 36001.

multicast_client.py SERVER MAC HOST SECONDS

Joins the group and prints one JSON line per datagram (command, parameters,
offset, data length, MD5 of the data, the whole text of 56, 96 and 113). It
acts as a client would:
  110 or 111 while not registered: 108 registration (p1 7, p2 1, Item XML
      with STRING2 = MAC and STRING3 = HOST) to SERVER
  113 for a disk: 127 then 114 for that disk
  first 124:  119 n=0, 119 n=2^64-1 (nothing), 133 [list end], 123 for another disk, 134 [3+1, 3+1]
  second 124: 134 [3+1, 3+1] again, 123 block 1, then 124 (done)
  115: prints "cancelled" and ends
Ends after SECONDS; the last line is "end N".
"""
import json
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "OrvaneDll", "message"))
from message_peer import frame  # noqa: E402
from multicast_group import PORT, decode, join  # noqa: E402


def numbers(values):
    return b"".join(struct.pack("<I", v) for v in values) + struct.pack("<I", 0)


def main():
    server, mac, host, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    sock = join(128 << 20)
    print("ready", flush=True)

    def send(command, p1=0, p2=0, data=b""):
        sock.sendto(frame(command, data, (p1, p2, 0, 0)), (server, PORT))

    registered = False
    ends = 0
    seen = 0
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            dgram, src = sock.recvfrom(70000)
        except socket.timeout:
            break
        seen += 1
        out, data = decode(dgram, src)
        if data is None:
            print(json.dumps(out), flush=True)
            continue
        cmd, p1 = out["cmd"], out["p"][0]
        if cmd in (56, 96, 113):
            out["text"] = data.decode("utf-8", "replace")
        print(json.dumps(out), flush=True)

        if cmd in (110, 111) and not registered:
            xml = '<Item STRING2="%s" STRING3="%s"/>' % (mac, host)
            send(108, 7, 1, xml.encode())
        elif cmd == 56:
            registered = True
        elif cmd == 113:
            send(127, p1, 1)
            send(114, p1, 1)
        elif cmd == 124:
            ends += 1
            if ends == 1:
                send(119, p1, 0)
                send(119, p1, (1 << 64) - 1)
                send(133, p1, 0, numbers([505]))
                send(123, p1 + 1000, 0)
                send(134, p1, 0, numbers([4, 4]))
            elif ends == 2:
                send(134, p1, 0, numbers([4, 4]))
                send(123, p1, 1)
                send(124, p1, 1)
        elif cmd == 115:
            print("cancelled", flush=True)
            break
    print("end %d" % seen, flush=True)


if __name__ == "__main__":
    main()
