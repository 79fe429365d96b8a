#!/bin/bash
# The whole-system test's wire: a server namespace whose bridge br0
# (10.77.0.1/24, fd77::1/64) has two ports, the machine's tap0 and the veth
# of a client namespace (eth0 there, on the machine's MAC, down until the
# client stands for the machine). Nothing touches the host's interfaces.
#   layout.sh up SERVER_NS CLIENT_NS MAC
#   layout.sh down SERVER_NS CLIENT_NS
#   layout.sh sweep   (the layouts of runs whose test process is gone)
set -u
ACTION=$1
if [ "$ACTION" = sweep ]; then
  for ns in $(ip netns list | awk '{print $1}' | grep -E '^orvsys-s[0-9]+$'); do
    pid=${ns#orvsys-s}
    [ -d "/proc/$pid" ] || "$0" down "$ns" "orvsys-c$pid"
  done
  exit 0
fi
S=$2 C=$3
if [ "$ACTION" = down ]; then
  # Every process still in either namespace goes with it.
  for ns in "$S" "$C"; do
    pids=$(ip netns pids "$ns" 2>/dev/null)
    [ -n "$pids" ] && kill -9 $pids 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done
  exit 0
fi
MAC=$4
set -e
ip netns add "$S"
ip netns add "$C"
ip -n "$S" link set lo up
ip -n "$C" link set lo up
ip -n "$S" link add br0 type bridge
ip -n "$S" link set br0 type bridge stp_state 0 forward_delay 0
ip -n "$S" addr add 10.77.0.1/24 dev br0
ip -n "$S" addr add fd77::1/64 dev br0 nodad
ip -n "$S" tuntap add dev tap0 mode tap
ip -n "$S" link set tap0 master br0
ip -n "$S" link add vsrv type veth peer name eth0 netns "$C"
ip -n "$S" link set vsrv master br0
ip -n "$C" link set eth0 address "$MAC"
ip -n "$S" link set tap0 up
ip -n "$S" link set vsrv up
ip -n "$S" link set br0 up
