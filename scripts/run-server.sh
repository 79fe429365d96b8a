#!/usr/bin/env bash
# Installs, builds (Release) and runs the Orvanedisk server in its own
# folder, as root: ORVANE_HOME (default /opt/orvanedisk) gets the program and
# the web files, the server runs there and keeps its settings and logs there.
# The script stays in the foreground following the log; Ctrl-C or SIGTERM
# stops the server and waits for it to exit. With ORVANE_BUILD_DIR set to a
# build folder holding Orvanedisk, nothing is installed or built.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
home=${ORVANE_HOME:-/opt/orvanedisk}
program="$home/Orvanedisk"

# The pid of the server running from $program, if any.
server_pid() {
  local p
  for p in /proc/[0-9]*; do
    if [ "$(readlink "$p/exe" 2>/dev/null)" = "$program" ]; then
      basename "$p"
      return 0
    fi
  done
  return 1
}

# A main setting of a settings file (plain UTF-8 or the compressed form).
setting() {
  python3 - "$1" "$2" <<'PY'
import re, sys, zlib
try:
    data = open(sys.argv[1], "rb").read()
except OSError:
    sys.exit(0)
text = None
if data.startswith(b"\xef\xbb\xbf") or data.lstrip().startswith(b"<"):
    text = data.decode("utf-8", "replace")
else:
    for skip in (4, 0):
        try:
            raw = zlib.decompress(data[skip:])
        except zlib.error:
            continue
        text = raw.decode("utf-16-le" if b"\0" in raw[:8] else "utf-8", "replace")
        break
m = re.search(r"<%s>(.*?)</%s>" % (sys.argv[2], sys.argv[2]), text or "", re.S)
print(m.group(1) if m else "")
PY
}

if pid=$(server_pid); then
  echo "Orvanedisk runs already from $home (pid $pid); following its log (Ctrl-C leaves it running)."
  exec tail -n 20 -F "$(ls -t "$home"/iSCSIlog_*.txt 2>/dev/null | head -1 || echo "$home/iSCSIlog.txt")"
fi

if [ -z "${ORVANE_BUILD_DIR:-}" ]; then
  bash "$top/scripts/install-deps.sh"
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  cmake -S "$top" -B "$top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build "$top/build/release" -j "$(nproc)" --target Orvanedisk
  build="$top/build/release"
else
  build=$ORVANE_BUILD_DIR
fi
mkdir -p "$home"
install -m 0755 "$build/Orvanedisk" "$program"
if [ -d "$top/web" ]; then
  mkdir -p "$home/web"
  cp -a "$top/web/." "$home/web/"
  # The screen page's RFB client: a copy, so the file server never follows
  # a link out of web/.
  if [ -d /usr/share/novnc/core ]; then
    rm -rf "$home/web/novnc"
    mkdir -p "$home/web/novnc/vendor"
    cp -rL /usr/share/novnc/core "$home/web/novnc/core"
    cp -rL /usr/share/novnc/vendor/pako "$home/web/novnc/vendor/pako"
  fi
fi

"$program"
pid=""
for _ in $(seq 50); do
  pid=$(server_pid) && break
  sleep 0.1
done
if [ -z "$pid" ]; then
  echo "Orvanedisk did not stay up; see the logs in $home." >&2
  exit 1
fi
echo "Orvanedisk runs from $home (pid $pid)."

stop() {
  trap - INT TERM
  echo "Stopping Orvanedisk (pid $pid)..."
  kill -TERM "$pid" 2>/dev/null || true
  while [ -d "/proc/$pid" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$program" ]; do
    sleep 0.2
  done
  [ -n "${tailpid:-}" ] && kill "$tailpid" 2>/dev/null || true
  echo "Orvanedisk has stopped."
  exit 0
}
trap stop INT TERM

addresses=$(ip -4 -o addr show scope global 2>/dev/null | awk '{print $4}' | cut -d/ -f1)
[ -n "$addresses" ] || addresses=127.0.0.1
echo "Web administration:"
for a in $addresses; do
  echo "  http://$a:9000/"
  echo "  https://$a:9443/"
done
cert=""
for _ in $(seq 30); do
  cert=$(ls "$home"/cert/server.crt 2>/dev/null || true)
  [ -n "$cert" ] && break
  sleep 0.1
done
if [ -n "$cert" ]; then
  echo "Certificate $cert, $(openssl x509 -noout -fingerprint -sha256 -in "$cert")"
else
  echo "No web certificate in $home yet."
fi
password=$(setting "$home/OrvaneDisk.set" Password)
[ -n "$password" ] || password=$(setting "$home/OrvaneDiskAPI.set" Password)
if [ -z "$password" ]; then
  echo "No administrator password is set. Log in from this machine itself (console port 3265 at"
  echo "127.0.0.1 as root, or the web pages at http://127.0.0.1:9000/), or through an SSH tunnel"
  echo "(ssh -L 9000:127.0.0.1:9000 root@THIS-SERVER), and set one in the settings."
fi
echo "Following the log; Ctrl-C stops the server."

log=""
for _ in $(seq 50); do
  log=$(ls -t "$home"/iSCSIlog_*.txt 2>/dev/null | head -1 || true)
  [ -n "$log" ] && break
  sleep 0.1
done
tail -n 20 -F --pid="$pid" "${log:-$home/iSCSIlog.txt}" &
tailpid=$!
while [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$program" ]; do
  wait "$tailpid" || sleep 1
done
echo "Orvanedisk has exited."
