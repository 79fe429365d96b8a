#!/usr/bin/env python3
"""Writes each datagram to UDP 40000 as one hex line into OUT until COUNT
arrived or SECONDS passed; touches OUT.ready once bound."""
import socket
import sys
import time

out, count, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("0.0.0.0", 40000))
sock.settimeout(0.1)
open(out + ".ready", "w").close()
end = time.monotonic() + seconds
got = []
while len(got) < count and time.monotonic() < end:
    try:
        data, _ = sock.recvfrom(2048)
    except socket.timeout:
        continue
    got.append(data.hex())
with open(out, "w") as f:
    f.write("\n".join(got))
