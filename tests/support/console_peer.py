#!/usr/bin/env python3
"""Stand-in administration console for the console port, built from the
frame tables alone on the link peer's framing (64-byte big-endian header,
unpadded data, zlib when shorter). Later commands add their verbs here.

Usage: console_peer.py HOST PORT STEP...
  login P2 [PASSWORD]  send command 3 (an argument record whose STRING1 is
                       the password when given); prints "login 1" or
                       "login 0", or "closed" when no reply came
  cmd CODE             send a header-only command CODE and print "reply N"
                       for the first reply, or "closed" when the link
                       closed without one
  ask CODE P1 REPLY S1 S2
                       send command CODE with param 1 = P1 and an argument
                       record of STRING1 = S1 and STRING2 = S2 ("-" for
                       empty); print "result C N" for each result notice
                       (codes 0 to 2) on the way and "reply REPLY P1" for
                       the answer, or "closed"; REPLY 0 stops at the
                       first result notice
  send CODE P1         send a header-only command and wait for nothing
  post CODE P1 P2 P3 S1 S2
                       send CODE with params 1-3 and an argument record of
                       STRING1 = S1 and STRING2 = S2 ("-" for empty); wait
                       for nothing
  img CODE P1 P2 P3 IN OUT
                       send command CODE with params 1-3 and the bytes of
                       file IN as its payload ("-" for none, sent
                       uncompressed); print "reply CODE P1 P2 P3 LENGTH" for
                       the first reply of that code and write its payload to
                       file OUT ("-" to drop it). CODE 36 waits for nothing
                       and prints "sent 36"
  raw HEXFILE          send the bytes of a file as they stand
  job CODE P1 P2 N1 S1 send a job command CODE with params 1-2 and an
                       argument record of NUMBER1 = N1 and STRING1 = S1;
                       print "reply CODE P1" for the start's answer; when
                       it is non-zero, read on: "progress" once for the
                       first progress report (CODE + 1, its percent within
                       0..100) and "final CODE P1" for the last report
  q CODE P1 P2 P3 P4 IN
                       send CODE with params 1-4 and the bytes of file IN
                       ("-" none) and print every message up to and
                       including the first one that is not a push, as
                       "got CODE P1 P2 LENGTH" (QUIET codes are pushes)
  xml CODE OUT         send a header-only CODE; write the data of the reply
                       of that code to file OUT and print "reply CODE P1"
  touch PATH           create the file
  waitfile PATH        wait (at most 60 s) until the file exists
  drop                 close the connection at once (state "closed")
  rec CODE P1 P2 P3 FILE
                       send command CODE with params 1-3 and the bytes of
                       file FILE as its payload ("-" for none); wait for
                       nothing
  until CODE P1 DIR    read every message, printing "got C P1 P2 P3 LENGTH"
                       for each, until one of command CODE whose param 1 is
                       P1 ("-" any); a payload goes to DIR/NNN-C.xml ("-"
                       keeps none); "timeout" after 60 s without it
Each step runs in order on one connection; a step after "closed" is
skipped. The last line is "open" or "closed" (the state at the end).

       console_peer.py echo PORT
serves 127.0.0.1:PORT with the same framing: every message read comes
back as it came (command, parameters, data), one connection at a time,
until killed; prints "ready" once it listens. The baseline of the console
round-trip benchmark.
"""
import os
import socket
import sys
from xml.sax.saxutils import quoteattr

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "OrvaneDll", "message"))
import message_peer  # noqa: E402

message_peer.UNPADDED = True
HEAD = message_peer.HEAD
LOGIN = 3
VERBS = ("login", "cmd", "ask", "send", "post", "img", "raw", "job", "q", "xml", "touch", "waitfile", "drop", "rec", "until")
# Codes the service pushes on its own (status tables and record changes).
QUIET = {4, 5, 7, 8, 9, 13, 14, 15, 16, 18, 19, 28, 29, 30, 43, 44, 45, 46, 48, 49, 50, 53, 54, 55, 136, 137,
         138, 139}


def argument_record(**columns):
    attrs = "".join(" %s=%s" % (name, quoteattr(value)) for name, value in columns.items())
    return ('<?xml version="1.0" encoding="UTF-8"?>\r\n<Item%s/>\r\n' % attrs).encode("utf-8")


def read_reply(sock):
    head = message_peer.recv_exact(sock, 64)
    if head is None:
        return None
    magic, reserved, cmd, dl, ul, off, p1, p2, p3, p4, crc, tail = HEAD.unpack(head)
    if magic != message_peer.MAGIC or tail != message_peer.MAGIC:
        raise ValueError("bad magic in reply")
    data = message_peer.recv_exact(sock, dl) if dl else b""
    if data is None:
        return None
    if ul:
        import zlib
        data = zlib.decompress(data)
    return cmd, (p1, p2, p3, p4), data


def closed_without_reply(sock):
    sock.settimeout(10)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def run(host, port, steps):
    sock = socket.create_connection((host, port), timeout=10)
    state = "open"
    i = 0
    while i < len(steps):
        verb = steps[i]
        if verb == "login":
            p2 = int(steps[i + 1])
            i += 2
            password = None
            if i < len(steps) and steps[i] not in VERBS:
                password = steps[i]
                i += 1
            data = argument_record(STRING1=password) if password is not None else b""
            if state == "closed":
                continue
            sock.sendall(message_peer.frame(LOGIN, data, p=(77, p2, 0, 0), compress=True))
            reply = read_reply(sock)
            if reply is None:
                print("closed", flush=True)
                state = "closed"
                continue
            cmd, params, _ = reply
            if cmd != LOGIN or params[0] != 77:
                print("unexpected %d %r" % (cmd, params), flush=True)
            print("login %d" % params[1], flush=True)
            if params[1] == 0 and closed_without_reply(sock):
                state = "closed"
        elif verb == "cmd":
            code = int(steps[i + 1])
            i += 2
            if state == "closed":
                continue
            sock.sendall(message_peer.frame(code, b"", p=(1, 0, 0, 0)))
            sock.settimeout(10)
            try:
                reply = read_reply(sock)
            except (ConnectionResetError, socket.timeout):
                reply = None
            if reply is None:
                print("closed", flush=True)
                state = "closed"
            else:
                print("reply %d" % reply[0], flush=True)
        elif verb == "ask":
            code, p1, want = int(steps[i + 1]), int(steps[i + 2]), int(steps[i + 3])
            names = ["" if name == "-" else name for name in steps[i + 4:i + 6]]
            i += 6
            if state == "closed":
                continue
            sock.sendall(message_peer.frame(code, argument_record(STRING1=names[0], STRING2=names[1]),
                                            p=(p1, 0, 0, 0), compress=True))
            sock.settimeout(60)
            while True:
                try:
                    reply = read_reply(sock)
                except (ConnectionResetError, socket.timeout):
                    reply = None
                if reply is None:
                    print("closed", flush=True)
                    state = "closed"
                    break
                if reply[0] in (0, 1, 2):
                    print("result %d %d" % (reply[0], reply[1][0]), flush=True)
                    if want == 0:
                        break
                elif reply[0] == want:
                    print("reply %d %d" % (want, reply[1][0]), flush=True)
                    break
        elif verb == "send":
            code, p1 = int(steps[i + 1]), int(steps[i + 2])
            i += 3
            if state != "closed":
                sock.sendall(message_peer.frame(code, b"", p=(p1, 0, 0, 0)))
        elif verb == "post":
            code, p1, p2, p3 = (int(v) for v in steps[i + 1:i + 5])
            names = ["" if name == "-" else name for name in steps[i + 5:i + 7]]
            i += 7
            if state != "closed":
                sock.sendall(message_peer.frame(code, argument_record(STRING1=names[0], STRING2=names[1]),
                                                p=(p1, p2, p3, 0), compress=True))
        elif verb == "img":
            code, p1, p2, p3 = (int(v, 0) for v in steps[i + 1:i + 5])
            infile, outfile = steps[i + 5], steps[i + 6]
            i += 7
            if state == "closed":
                continue
            data = b""
            if infile != "-":
                with open(infile, "rb") as f:
                    data = f.read()
            sock.sendall(message_peer.frame(code, data, p=(p1, p2, p3, 0)))
            if code == 36:
                print("sent 36", flush=True)
                continue
            sock.settimeout(60)
            while True:
                try:
                    reply = read_reply(sock)
                except (ConnectionResetError, socket.timeout):
                    reply = None
                if reply is None:
                    print("closed", flush=True)
                    state = "closed"
                    break
                if reply[0] in (0, 1, 2):
                    print("result %d %d" % (reply[0], reply[1][0]), flush=True)
                elif reply[0] == code:
                    r = reply[1]
                    print("reply %d %d %d %d %d" % (code, r[0], r[1], r[2], len(reply[2])), flush=True)
                    if outfile != "-":
                        with open(outfile, "wb") as f:
                            f.write(reply[2])
                    break
        elif verb == "raw":
            with open(steps[i + 1], "rb") as f:
                blob = f.read()
            i += 2
            if state != "closed":
                sock.sendall(blob)
        elif verb == "rec":
            code, p1, p2, p3 = (int(v, 0) for v in steps[i + 1:i + 5])
            infile = steps[i + 5]
            i += 6
            data = b""
            if infile != "-":
                with open(infile, "rb") as f:
                    data = f.read()
            if state != "closed":
                sock.sendall(message_peer.frame(code, data, p=(p1, p2, p3, 0), compress=True))
        elif verb == "until":
            code, want, folder = int(steps[i + 1]), steps[i + 2], steps[i + 3]
            i += 4
            if state == "closed":
                continue
            sock.settimeout(60)
            while True:
                try:
                    reply = read_reply(sock)
                except socket.timeout:
                    print("timeout", flush=True)
                    break
                except ConnectionResetError:
                    reply = None
                if reply is None:
                    print("closed", flush=True)
                    state = "closed"
                    break
                cmd, r, data = reply
                print("got %d %d %d %d %d" % (cmd, r[0], r[1], r[2], len(data)), flush=True)
                if folder != "-" and data:
                    run.saved = getattr(run, "saved", 0) + 1
                    with open(os.path.join(folder, "%03d-%d.xml" % (run.saved, cmd)), "wb") as f:
                        f.write(data)
                if cmd == code and (want == "-" or r[0] == int(want)):
                    break
        elif verb == "job":
            code, p1, p2, n1 = (int(v) for v in steps[i + 1:i + 5])
            s1 = "" if steps[i + 5] == "-" else steps[i + 5]
            i += 6
            if state == "closed":
                continue
            sock.sendall(message_peer.frame(code, argument_record(NUMBER1=str(n1), STRING1=s1),
                                            p=(p1, p2, 0, 0), compress=True))
            sock.settimeout(60)
            answered = progress = False
            while True:
                try:
                    reply = read_reply(sock)
                except (ConnectionResetError, socket.timeout):
                    reply = None
                if reply is None:
                    print("closed", flush=True)
                    state = "closed"
                    break
                rc, rp, _ = reply
                if rc == code and not answered:
                    answered = True
                    print("reply %d %d" % (code, rp[0]), flush=True)
                    if rp[0] == 0:
                        break
                elif rc == code + 1 and answered:
                    if not progress and 0 <= rp[1] <= 100:
                        print("progress", flush=True)
                    progress = True
                elif rc == code and rp[1] == 1:
                    print("final %d %d" % (code, rp[0]), flush=True)
                    break
                elif rc not in QUIET:
                    print("unexpected %d %r" % (rc, rp), flush=True)
        elif verb == "q":
            code, p1, p2, p3, p4 = (int(v, 0) for v in steps[i + 1:i + 6])
            infile = steps[i + 6]
            i += 7
            if state == "closed":
                continue
            data = b""
            if infile != "-":
                with open(infile, "rb") as f:
                    data = f.read()
            sock.sendall(message_peer.frame(code, data, p=(p1, p2, p3, p4), compress=True))
            sock.settimeout(60)
            while True:
                try:
                    reply = read_reply(sock)
                except (ConnectionResetError, socket.timeout):
                    reply = None
                if reply is None:
                    print("closed", flush=True)
                    state = "closed"
                    break
                print("got %d %d %d %d" % (reply[0], reply[1][0], reply[1][1], len(reply[2])), flush=True)
                if reply[0] not in QUIET:
                    break
        elif verb == "xml":
            code, outfile = int(steps[i + 1]), steps[i + 2]
            i += 3
            if state == "closed":
                continue
            sock.sendall(message_peer.frame(code, b"", p=(0, 0, 0, 0)))
            sock.settimeout(60)
            while True:
                try:
                    reply = read_reply(sock)
                except (ConnectionResetError, socket.timeout):
                    reply = None
                if reply is None:
                    print("closed", flush=True)
                    state = "closed"
                    break
                if reply[0] == code:
                    with open(outfile, "wb") as f:
                        f.write(reply[2])
                    print("reply %d %d" % (code, reply[1][0]), flush=True)
                    break
        elif verb == "touch":
            open(steps[i + 1], "wb").close()
            i += 2
        elif verb == "waitfile":
            import time
            deadline = time.monotonic() + 60
            while not os.path.exists(steps[i + 1]) and time.monotonic() < deadline:
                time.sleep(0.02)
            i += 2
        elif verb == "drop":
            i += 1
            if state != "closed":
                sock.close()
                state = "closed"
        else:
            raise SystemExit("unknown step " + verb)
    print(state, flush=True)
    if state != "closed":
        sock.close()


def echo(port):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(16)
    print("ready", flush=True)
    while True:
        sock, _ = server.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with sock:
            while True:
                head = message_peer.recv_exact(sock, 64)
                if head is None:
                    break
                fields = HEAD.unpack(head)
                data = message_peer.recv_exact(sock, fields[3]) if fields[3] else b""
                if data is None:
                    break
                sock.sendall(head + data)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "echo":
        echo(int(sys.argv[2]))
        sys.exit(0)
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    run(sys.argv[1], int(sys.argv[2]), sys.argv[3:])
