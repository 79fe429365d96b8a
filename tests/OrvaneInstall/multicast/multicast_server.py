#!/usr/bin/env python3
"""A stand-in multicast sender, from the frame layout alone, for the
client's end of the channel.

run CLIENT FORGER   waits for the client's login to the group, sends the
                    login answer, confirmation, keep-alive and a push code
                    first from FORGER (another address of this side), then
                    from this side's own address; prints one JSON line per
                    datagram it receives and "done" once the client's
                    two disk-list requests and keep-alive answer came (or after
                    15 s)
"""
import json
import os
import select
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "OrvaneDll", "message"))
from message_peer import frame  # noqa: E402
from multicast_group import PORT, decode, join  # noqa: E402


def main():
    client, forger_address = sys.argv[2], sys.argv[3]
    sock = join(8 << 20)
    forger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    forger.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    forger.bind((forger_address, PORT))
    print("ready", flush=True)
    end = time.monotonic() + 15
    seen = {6: 0, 112: 0}
    sent = False
    while time.monotonic() < end and (seen[6] < 2 or seen[112] < 1):
        ready, _, _ = select.select([sock, forger], [], [], max(0.01, end - time.monotonic()))
        if not ready:
            break
        at = ready[0]
        dgram, src = at.recvfrom(70000)
        out, data = decode(dgram, src)
        out["at"] = "forger" if at is forger else "sender"
        if data is not None and out.get("cmd") == 108:
            out["xml"] = data.decode("utf-8", "replace")
        print(json.dumps(out), flush=True)
        if out.get("cmd") in seen and sent:
            seen[out["cmd"]] += 1
        if out.get("cmd") == 108 and not sent:
            to = (client, PORT)
            for s in (forger, sock):
                for code, p in ((56, (0, 1, 0, 0)), (14, (0, 0, 0, 0)), (111, (0, 0, 0, 0)),
                                (57, (9, 0, 0, 0))):
                    s.sendto(frame(code, b"", p), to)
            sent = True
    print("done", flush=True)


if __name__ == "__main__":
    main()
