#!/usr/bin/python3
"""Peer of the DHCP server tests, run inside a client namespace.

  send IFACE WAIT CASE...   builds each named request with scapy, sends it at
                            layer 2 and prints, as one JSON object, the
                            replies (UDP from port 67) seen until none has come
                            for WAIT seconds
  wol READY SECONDS COUNT   writes the number of datagrams received so far
                            to the file READY (0 once listening), then prints
                            the UDP datagrams to port 40000 (up to COUNT, within
                            SECONDS) with their arrival times, as JSON
A case is NAME[:MAC[:XID]]; MAC defaults to the interface's own.
"""
import json
import os
import socket
import sys
import threading
import time


def load_scapy():
    """scapy is slow to import: only the modes that use it load it."""
    global BOOTP, DHCP, IP, UDP, Ether, Raw, AsyncSniffer, get_if_hwaddr, sendp
    from scapy.config import conf
    conf.verb = 0
    from scapy.all import BOOTP, DHCP, IP, UDP, Ether, Raw, AsyncSniffer, get_if_hwaddr, sendp

COOKIE = b"c\x82Sc"


def mac_bytes(text):
    return bytes(int(x, 16) for x in text.split(":"))


def request(name, mac, xid):
    """(ip src, sport, ip dst, BOOTP payload) of a named case."""
    chaddr = mac_bytes(mac) + b"\0" * 10
    base = dict(op=1, htype=1, hlen=6, xid=xid, chaddr=chaddr)
    discover = [("message-type", "discover")]
    src, sport, dst = "0.0.0.0", 68, "255.255.255.255"
    if name == "discover":
        pkt = BOOTP(options=COOKIE, **base) / DHCP(options=discover + ["end"])
    elif name == "pxe":
        pkt = BOOTP(options=COOKIE, **base) / DHCP(
            options=discover + [("vendor_class_id", b"PXEClient:Arch:00000:UNDI:002001"), "end"])
    elif name == "hlen16":
        base["hlen"] = 16
        pkt = BOOTP(options=COOKIE, **base) / DHCP(options=discover + ["end"])
    elif name == "nocookie":
        pkt = BOOTP(**base) / Raw(b"\x35\x01\x01\xff")
    elif name == "inform":
        pkt = BOOTP(options=COOKIE, **base) / DHCP(options=[("message-type", "inform"), "end"])
    elif name == "type-len2":
        pkt = BOOTP(options=COOKIE, **base) / Raw(b"\x35\x02\x01\x01\xff")
    elif name == "past-data":
        pkt = BOOTP(options=COOKIE, **base) / Raw(b"\x3c\x04PXE\x35\x20\x01")
    elif name == "ciaddr-broadcast":
        pkt = BOOTP(options=COOKIE, ciaddr="255.255.255.255", **base) / DHCP(options=discover + ["end"])
    elif name == "relayed":
        src, sport, dst = "10.77.0.60", 67, "10.77.0.1"
        pkt = BOOTP(options=COOKIE, giaddr="10.77.0.60", hops=1, **base) / DHCP(options=discover + ["end"])
    else:
        raise SystemExit("unknown case " + name)
    return src, sport, dst, bytes(pkt)


def parse_reply(data):
    out = {"length": len(data)}
    if len(data) < 240:
        return out
    out["op"] = data[0]
    out["xid"] = int.from_bytes(data[4:8], "big")
    for field, at in (("ciaddr", 12), ("yiaddr", 16), ("siaddr", 20), ("giaddr", 24)):
        out[field] = socket.inet_ntoa(data[at:at + 4])
    out["chaddr"] = data[28:34].hex(":")
    out["sname"] = data[44:108].split(b"\0")[0].decode("latin-1")
    out["file"] = data[108:236].split(b"\0")[0].decode("latin-1")
    options, at, well = {}, 240, False
    while at < len(data):
        code = data[at]
        if code == 255:
            well = data[at + 1:] == b"\0\0"
            break
        if code == 0:
            at += 1
            continue
        length = data[at + 1]
        options.setdefault(str(code), data[at + 2:at + 2 + length].hex())
        at += 2 + length
    out["options"] = options
    out["wellFormed"] = well and data[236:240] == COOKIE
    return out


def send(iface, wait, cases):
    """One sniffer for all cases; each case has its own xid."""
    own = get_if_hwaddr(iface)
    seen = []
    listening = threading.Event()
    sniffer = AsyncSniffer(iface=iface, store=False, lfilter=lambda p: UDP in p and p[UDP].sport == 67,
                           prn=lambda p: seen.append((time.monotonic(), p)), started_callback=listening.set)
    sniffer.start()
    if not listening.wait(10):
        raise SystemExit("the sniffer did not start")
    sent = {}
    for n, case in enumerate(cases):
        parts = case.split(":", 1)
        rest = parts[1] if len(parts) > 1 else ""
        mac = rest[:17] if rest else own
        xid = int(rest[18:], 16) if len(rest) > 18 else 0x5E000000 + n
        src, sport, dst, payload = request(parts[0], mac, xid)
        sent[xid] = (case, time.monotonic())
        frame = Ether(src=own, dst="ff:ff:ff:ff:ff:ff") / IP(src=src, dst=dst) / UDP(sport=sport, dport=67) / Raw(payload)
        sendp(frame, iface=iface)
        time.sleep(0.05)
    # Done once no reply has come for WAIT seconds: a slow server's late
    # replies are still seen, within a bound.
    last, limit, checked = time.monotonic(), time.monotonic() + 15, 0
    while time.monotonic() < limit:
        while checked < len(seen):
            when, p = seen[checked]
            checked += 1
            if int.from_bytes(bytes(p[UDP].payload)[4:8], "big") in sent:
                last = max(last, when)
        if time.monotonic() - last >= wait:
            break
        time.sleep(0.05)
    sniffer.stop()
    result = {case: [] for case in cases}
    for when, p in seen:
        r = parse_reply(bytes(p[UDP].payload))
        if r.get("op") != 2 or r.get("xid") not in sent:
            continue  # our own requests, or other traffic
        case, t0 = sent[r["xid"]]
        r.update({"src": p[IP].src, "dst": p[IP].dst, "dport": p[UDP].dport, "ms": round((when - t0) * 1000, 1)})
        result[case].append(r)
    print(json.dumps(result))


def wol(ready, seconds, count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 40000))
    s.settimeout(0.2)

    def progress(n):
        # Written whole, then renamed: the test never reads half a number.
        with open(ready + ".part", "w") as f:
            f.write(str(n))
        os.rename(ready + ".part", ready)

    progress(0)
    got, end = [], time.monotonic() + seconds
    while time.monotonic() < end and len(got) < count:
        try:
            data, peer = s.recvfrom(2048)
        except socket.timeout:
            continue
        got.append({"ms": round(time.monotonic() * 1000, 1), "hex": data.hex(), "from": peer[0]})
        progress(len(got))
    print(json.dumps(got))


if __name__ == "__main__":
    if sys.argv[1] == "send":
        load_scapy()
        send(sys.argv[2], float(sys.argv[3]), sys.argv[4:])
    elif sys.argv[1] == "wol":
        wol(sys.argv[2], float(sys.argv[3]), int(sys.argv[4]))
