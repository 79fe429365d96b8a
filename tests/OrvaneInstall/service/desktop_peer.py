#!/usr/bin/env python3
"""A desktop program on the local link, built from the code table alone:
connects, logs in with 3 (p2 = 5), sends one request and waits for its
answer.

Usage: desktop_peer.py HOST PORT CODE P1 WAIT [S1 [S2]]
  sends CODE with param 1 = P1 and, when S1 is given, an argument record of
  STRING1 = S1 and STRING2 = S2; prints "login P2" for the login answer,
  then "answer WAIT P1" for the first message of code WAIT, or "closed"
  when the link closed first (20 s at most); WAIT 0 prints "sent" and
  ends at once.
"""
import os
import socket
import sys
from xml.sax.saxutils import quoteattr

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "OrvaneDll", "message"))
import message_peer  # noqa: E402

HEAD = message_peer.HEAD


def record(s1, s2):
    attrs = " STRING1=%s STRING2=%s" % (quoteattr(s1), quoteattr(s2))
    return ('<?xml version="1.0" encoding="UTF-8"?>\r\n<Item%s/>\r\n' % attrs).encode("utf-8")


def next_frame(sock):
    while True:
        head = message_peer.recv_exact(sock, 64)
        if head is None:
            return None
        _, _, cmd, dl, _, _, p1, p2, p3, p4, _, _ = HEAD.unpack(head)
        padded = message_peer.padded_length(dl)
        if padded and message_peer.recv_exact(sock, padded) is None:
            return None
        if cmd != 0 or dl != 0:
            return cmd, p1, p2


def main():
    host, port, code, p1, wait = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    sock = socket.create_connection((host, port), timeout=20)
    sock.sendall(message_peer.frame(3, p=(7, 5, 0, 0)))
    reply = next_frame(sock)
    if reply is None or reply[0] != 56:
        print("closed", flush=True)
        return
    print("login %d" % reply[2], flush=True)
    data = record(sys.argv[6], sys.argv[7] if len(sys.argv) > 7 else "") if len(sys.argv) > 6 else b""
    sock.sendall(message_peer.frame(code, data, p=(p1, 0, 0, 0)))
    if wait == 0:
        print("sent", flush=True)
        return
    try:
        while True:
            reply = next_frame(sock)
            if reply is None:
                print("closed", flush=True)
                return
            if reply[0] == wait:
                print("answer %d %d" % (reply[0], reply[1]), flush=True)
                return
    except socket.timeout:
        print("closed", flush=True)


if __name__ == "__main__":
    main()
