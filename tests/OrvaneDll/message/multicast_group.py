"""What the multicast test peers share, built from the frame layout alone
(frames from message_peer.py): the group and port, joining the group on the
any-address with a receive buffer forced to a size, and one received
datagram read into the fields the peers print."""
import hashlib
import socket
import struct
import zlib

from message_peer import HEAD, MAGIC

GROUP = "239.3.6.1"
PORT = 36001
SO_RCVBUFFORCE = 33


def join(rcvbuf):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, rcvbuf)
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.bind(("", PORT))
    mreq = struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton("0.0.0.0"))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    return sock


def decode(dgram, src):
    """The datagram's fields and its data (inflated); a datagram shorter
    than a header gives its size and source only, and no data."""
    out = {"size": len(dgram), "src": src[0]}
    if len(dgram) < 64:
        return out, None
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
    return out, data
