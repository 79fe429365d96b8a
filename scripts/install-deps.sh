#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: apt-get runs only when something is missing.
set -euo pipefail

PKGS=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config
  clang-14 libclang-rt-14-dev lld
  # libraries
  libboost1.81-dev libboost-json1.81-dev libboost-filesystem1.81-dev
  libboost-thread1.81-dev libboost-date-time1.81-dev
  libssl-dev zlib1g-dev libminizip-dev rapidjson-dev libpugixml-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 libxml2-utils jq zip unzip lsof iproute2 util-linux mount file coreutils
  qemu-utils strace xorriso xxd
  # host-volume tests: file systems on loop devices and the partition-table checkers
  e2fsprogs
  ntfs-3g
  dosfstools
  fdisk
  gdisk
  # DHCP server tests: the DHCP clients, raw requests and sniffing (scapy,
  # tcpdump for its filters and the fuzz seeds), the Wake-on-LAN reference
  # sender, and dnsmasq as the stand-in server of the seed capture and the
  # benchmark's baseline
  busybox
  isc-dhcp-client
  python3-scapy
  tcpdump
  wakeonlan
  dnsmasq-base
  # allocation-reader tests: files copied into FAT volumes and their cluster chains
  # (mcopy, mdel, mshowfat); NTFS volumes, sfdisk and sgdisk come from the group above
  mtools
  # iSCSI peer: libiscsi's initiator tools (iscsi-ls, iscsi-inq)
  libiscsi-bin
  # qemu-img and qemu-io over iscsi:// (the logical-unit peer tests)
  qemu-block-extra
  # a reference iSCSI target the logical-unit benchmarks are measured against
  tgt
  # network boot: the iPXE programs the TFTP server embeds at build time, and
  # the TFTP clients (with busybox above) and server its tests and benchmark
  # run against
  ipxe
  tftp-hpa atftp curl tftpd-hpa
  # boot menus: a real iPXE (the NIC option ROMs of ipxe-qemu) under qemu,
  # legacy BIOS and UEFI (ovmf), reading the generated menu script
  qemu-system-x86 ipxe-qemu ovmf
  # the whole network boot: the booted disk's UEFI marker program (gnu-efi,
  # gcc and binutils), its MBR (binutils), and dnsmasq's router
  # advertisements (from dnsmasq-base above)
  gnu-efi gcc binutils
  # client VHD files: a second reader of differencing chains (vhdiinfo and
  # the python binding)
  libvhdi-utils python3-libvhdi
  # web administration: a browser (headless chromium) on a test page, the
  # WebSocket relay's peers (python3-websockets as the browser side, x11vnc
  # on Xvfb as the VNC server, xsetroot and xlogo drawing on it) and wrk for
  # the benchmarks
  chromium xvfb x11vnc x11-apps x11-xserver-utils python3-websockets wrk imagemagick
  # the admin pages' screen view: the RFB client's ES modules (copied into
  # web/novnc/ by the install step; its nodejs and websockify never run)
  novnc
  # the boot volume's GRUB configuration: grub-script-check
  grub-common
  # the desktop program (wxWidgets 3.2) and its window tests: typed keys and
  # clicks, window geometry, OCR of screenshots and their comparison
  libwxgtk3.2-dev xdotool x11-utils tesseract-ocr tesseract-ocr-eng imagemagick
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
