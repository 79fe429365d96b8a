#!/bin/bash
# Seeds of fuzz/DHCPserver_fuzz: the requests that busybox udhcpc and ISC
# dhclient really send, captured with tcpdump across a bridge in private
# namespaces (dnsmasq stands in as the server so that the clients go on to
# their DHCPREQUEST), plus one peer-server state packet. Each seed is the
# fuzz target's setting byte followed by u16 BE length | datagram records:
# one datagram, or a DISCOVER with the REQUEST that followed it. Run as root; writes
# fuzz/corpus/DHCPserver_fuzz/. Bounded by timeouts; cleans up on exit.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
out="$top/fuzz/corpus/DHCPserver_fuzz"
P=dseed$$
W=$(mktemp -d /tmp/dhcp-seed.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  for n in sw srv c1 c2; do ip netns del "$P-$n" 2>/dev/null; done
  rm -rf "$W"
}
trap cleanup EXIT
for n in sw srv c1 c2; do ip netns add "$P-$n" || exit 1; ip -n "$P-$n" link set lo up; done
ip -n "$P-sw" link add br0 type bridge && ip -n "$P-sw" link set br0 up
for n in srv c1 c2; do
  ip -n "$P-sw" link add "p$n" type veth peer name "v$n$$" netns "$P-$n" || exit 1
  ip -n "$P-sw" link set "p$n" master br0; ip -n "$P-sw" link set "p$n" up
  ip -n "$P-$n" link set "v$n$$" name eth0; ip -n "$P-$n" link set eth0 up
done
ip -n "$P-srv" addr add 10.77.0.1/24 dev eth0
ip netns exec "$P-srv" timeout 60 dnsmasq --no-daemon --conf-file=/dev/null --port=0 --interface=eth0 \
  --bind-interfaces --dhcp-range=10.77.0.100,10.77.0.150,255.255.255.0,10m --dhcp-leasefile="$W/leases" \
  --dhcp-boot=gpxe.pxe,,10.77.0.1 >"$W/dnsmasq.log" 2>&1 &
PIDS+=($!)
ip netns exec "$P-srv" timeout 60 tcpdump -i eth0 -U -w "$W/dhcp.pcap" udp port 67 >/dev/null 2>&1 &
PIDS+=($!)
sleep 1
printf '#!/bin/sh\nexit 0\n' >"$W/hook.sh"; chmod 755 "$W/hook.sh"
udhcpc() { ip netns exec "$P-c1" timeout 15 busybox udhcpc -i eth0 -f -q -n -t 3 -T 1 -s "$W/hook.sh" "$@" >/dev/null 2>&1; }
udhcpc
udhcpc -V PXEClient:Arch:00000:UNDI:002001 -x 0x5d:0000
udhcpc -V PXEClient:Arch:00007:UNDI:003016 -x 0x5d:0007
udhcpc -x 0xaf:080101 -x hostname:pc-fuzz
printf 'send vendor-class-identifier "PXEClient:Arch:00000:UNDI:002001";\nrequest subnet-mask, routers, host-name, root-path;\n' >"$W/dhclient.conf"
ip netns exec "$P-c2" timeout 10 dhclient -d -1 -cf "$W/dhclient.conf" -sf "$W/hook.sh" -lf "$W/dhclient.leases" \
  -pf "$W/dhclient.pid" eth0 >/dev/null 2>&1 &
dh=$!
for _ in $(seq 50); do grep -q lease "$W/dhclient.leases" 2>/dev/null && break; sleep 0.1; done
kill $dh 2>/dev/null; wait $dh 2>/dev/null
sleep 0.5
kill "${PIDS[1]}" 2>/dev/null; wait "${PIDS[1]}" 2>/dev/null
mkdir -p "$out"
/usr/bin/python3 - "$W/dhcp.pcap" "$out" <<'PY'
import struct, sys
from scapy.all import UDP, rdpcap
pcap, out = sys.argv[1], sys.argv[2]
names = {1: "discover", 3: "request"}
count = {}
def rec(data):
    return struct.pack(">H", len(data)) + data
seen = {}
for p in rdpcap(pcap):
    if UDP not in p or p[UDP].dport != 67:
        continue
    data = bytes(p[UDP].payload)
    kind = "other"
    at = 240
    while at + 2 < len(data) and data[at] != 255:
        if data[at] == 53:
            kind = names.get(data[at + 2], "other")
        at += 1 if data[at] == 0 else 2 + data[at + 1]
    n = count.setdefault(kind, 0) + 1
    count[kind] = n
    # setting bytes: plain; new computers added with boot menu; relayed with logo
    seen.setdefault(kind, []).append(data)
    for setting, tag in ((0x00, "plain"), (0x06, "added-menu"), (0x09, "relay-logo")):
        open(f"{out}/{kind}-{n}-{tag}", "wb").write(bytes([setting]) + rec(data))
        if kind == "request" and len(seen.get("discover", [])) >= n:
            open(f"{out}/exchange-{n}-{tag}", "wb").write(bytes([setting]) + rec(seen["discover"][n - 1]) + rec(data))
# One peer state packet: op 2, the state sname, load 127, three MACs booted, one in super-user mode.
p = bytearray(240)
p[0:3] = b"\x02\x01\x06"
p[4:8] = struct.pack("<I", 0x01020304)
p[8:10] = struct.pack("<H", 1)
p[10] = 0x80
p[28:34] = bytes.fromhex("5254aa000001")
p[44:44 + 25] = b"orvanediskdhcpclientstate"
p[236:240] = b"c\x82Sc"
opts = b"\x35\x01\x05\xfd\x01\x7f"
opts += bytes([254, 19, 1]) + b"".join(bytes([0, 0, 0, 0, 0, n]) for n in range(3))
opts += bytes([254, 7, 2]) + bytes(6)
opts += b"\xff\x00\x00"
open(f"{out}/state-packet", "wb").write(bytes([0x10]) + rec(bytes(p) + opts))
print(f"seeds: {sorted(count.items())}")
PY
ls "$out" | wc -l
