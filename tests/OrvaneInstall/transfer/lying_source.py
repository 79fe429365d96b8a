#!/usr/bin/python3
# A download source that tells the truth about its image and its SHA-1
# index but flips one byte of the first block it sends.
# Usage: lying_source.py IMAGE INDEX PORTFILE [honest|reset]
# With "honest" it flips nothing and serves a few links in turn; "reset" is
# honest but ends its first link with a reset in the middle of the answer
# to the first request at or past 4 MiB.
import socket, struct, sys

MAGIC = 0xCDCDCDCD
image = open(sys.argv[1], 'rb').read()
index = open(sys.argv[2], 'rb').read() if sys.argv[2] != '-' else b''
mode = sys.argv[4] if len(sys.argv) > 4 else ''
honest = mode in ('honest', 'reset')
resets = [mode == 'reset']


def head(code, length=0, offset=0, p=(0, 0, 0, 0)):
    return struct.pack('>IHHIIQQQQQII', MAGIC, 0, code, length, 0, offset, *p, 0, MAGIC)


def send(conn, code, data=b'', offset=0, p=(0, 0, 0, 0)):
    conn.sendall(head(code, len(data), offset, p) + data + b'\0' * ((4 - len(data) % 4) % 4))


def recv_exact(conn, n):
    out = b''
    while len(out) < n:
        part = conn.recv(n - len(out))
        if not part:
            raise EOFError
        out += part
    return out


server = socket.socket()
server.bind(('127.0.0.1', 0))
server.listen(1)
with open(sys.argv[3], 'w') as f:
    f.write(str(server.getsockname()[1]))
server.settimeout(20)


def serve(conn):
    conn.settimeout(20)
    while True:
        h = recv_exact(conn, 64)
        _, _, code, length, _, offset, p1, p2, p3, p4, _, _ = struct.unpack('>IHHIIQQQQQII', h)
        if length:
            recv_exact(conn, (length + 3) & ~3)
        if code == 65:
            xml = ('<Item ID="1" NUMBER1="%d" NUMBER2="0" NUMBER3="1700000000" NUMBER4="%d" NUMBER5="0" '
                   'NUMBER6="0" STRING1="img.vhd"/>' % (len(image), 1 if index else 0)).encode()
            send(conn, 66, xml, p=(1, p1, 0, 0))
        elif code == 67:
            for at in range(p3, len(index), 0xA0000):
                send(conn, 68, index[at:at + 0xA0000], offset=at, p=(1, p1, 0, 0))
            send(conn, 69, p=(p1, 0, 0, 0))
        elif code == 34:
            data = bytearray(image[p3:p3 + p2])
            if p3 == 0 and not honest:
                data[1000] ^= 0x01
            if resets[0] and p3 >= 0x400000:
                resets[0] = False
                conn.sendall(head(71, len(data), p3, (1, p1, 0, 0)) + bytes(data[:len(data) // 2]))
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
                conn.close()
                raise ConnectionError('reset')
            send(conn, 71, bytes(data), offset=p3, p=(1, p1, 0, 0))
        elif code == 36:
            send(conn, 73, p=(1, p1, 0, 0))
            print('closed', p1)
            sys.stdout.flush()


for _ in range(4 if honest else 1):
    try:
        conn, _ = server.accept()
    except socket.timeout:
        break
    try:
        serve(conn)
    except (EOFError, socket.timeout, ConnectionError):
        pass
    server.settimeout(3)  # a further link comes at once or not at all
