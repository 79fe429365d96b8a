#!/usr/bin/env python3
"""A normal-session iSCSI initiator of the standard library only: logs in
with AuthMethod=None through the security and operational stages.

usage: iscsi_login.py HOST PORT TARGET INITIATOR COUNT HOLD_SECONDS
Logs in COUNT connections one after the other (each a session of its own
ISID), prints "tsih N" per accepted login or "closed" when the target
closes without an answer, holds the connections HOLD_SECONDS, then closes.
"""
import socket
import struct
import sys
import time


def keys(*pairs):
    data = b"".join(p.encode() + b"\0" for p in pairs)
    return data


def login_pdu(flags, isid, itt, cmdsn, expstatsn, data):
    bhs = bytearray(48)
    bhs[0] = 0x43  # immediate Login Request
    bhs[1] = flags
    struct.pack_into(">I", bhs, 4, len(data))  # AHS length 0, data length
    bhs[8:14] = isid
    struct.pack_into(">I", bhs, 16, itt)
    struct.pack_into(">HH", bhs, 20, 0, 0)
    struct.pack_into(">II", bhs, 24, cmdsn, expstatsn)
    pad = (-len(data)) % 4
    return bytes(bhs) + data + b"\0" * pad


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


def read_pdu(sock):
    bhs = read_exact(sock, 48)
    if bhs is None:
        return None
    length = struct.unpack(">I", b"\0" + bhs[5:8])[0]
    data = read_exact(sock, length + ((-length) % 4)) if length else b""
    if data is None:
        return None
    return bhs, data[:length]


def login(host, port, target, initiator, isid):
    sock = socket.create_connection((host, port), timeout=10)
    first = keys("InitiatorName=" + initiator, "SessionType=Normal", "TargetName=" + target,
                 "AuthMethod=None")
    sock.sendall(login_pdu(0x81, isid, 1, 0, 0, first))  # security -> operational
    answer = read_pdu(sock)
    if answer is None:
        return sock, None
    bhs, _ = answer
    if bhs[0] & 0x3F != 0x23 or bhs[36] != 0:
        raise SystemExit("login refused at the security stage: class %d" % bhs[36])
    statsn = struct.unpack(">I", bhs[24:28])[0]
    second = keys("HeaderDigest=None", "DataDigest=None", "MaxRecvDataSegmentLength=65536",
                  "DefaultTime2Wait=2", "DefaultTime2Retain=0", "ErrorRecoveryLevel=0")
    sock.sendall(login_pdu(0x87, isid, 2, 0, statsn + 1, second))  # operational -> full feature
    answer = read_pdu(sock)
    if answer is None:
        return sock, None
    bhs, _ = answer
    if bhs[36] != 0 or not bhs[1] & 0x80 or bhs[1] & 0x03 != 3:
        raise SystemExit("login not granted: flags %#x class %d" % (bhs[1], bhs[36]))
    return sock, struct.unpack(">H", bhs[14:16])[0]


def main():
    host, port, target, initiator = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    count, hold = int(sys.argv[5]), float(sys.argv[6])
    socks = []
    for i in range(count):
        sock, tsih = login(host, port, target, initiator, bytes([0x80, 0, 0, 0x2A, 0, i + 1]))
        socks.append(sock)
        print("closed" if tsih is None else "tsih %d" % tsih, flush=True)
    time.sleep(hold)
    for sock in socks:
        sock.close()


if __name__ == "__main__":
    main()
