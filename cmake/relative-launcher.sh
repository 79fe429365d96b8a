#!/bin/sh
# Compiler launcher of the clang builds, for the compiler cache to serve a
# clone in another folder. The cache makes most paths relative itself, but not
# those clang's precompiled header is passed by (after -Xclang): made relative
# here. The header itself holds the absolute path it was made from and clang
# refuses it elsewhere, so each clone makes its own, outside the cache, with a
# checksum beside it of what it is made of (command line without the clone's
# folder, and every file it read); the cache keys the units that use the
# header by that checksum instead of by the header's bytes.
top=$(cd "$(dirname "$0")/.." && pwd)
here=$(pwd)/
emit= out= dep= prev=
for a do
  shift
  case $a in
    "$here"*) a=${a#"$here"} ;;
  esac
  [ "$prev" = -o ] && out=$a
  [ "$prev" = -MF ] && dep=$a
  [ "$a" = -emit-pch ] && emit=1
  prev=$a
  set -- "$@" "$a"
done
export CCACHE_PCH_EXTSUM=1
[ -n "$emit" ] && [ -n "$dep" ] || exec "$@"
rm -f "$out.sum"
CCACHE_DISABLE=1 "$@" || exit
sum=$( {
  printf '%s\n' "$@" | sed "s|$top||g"
  # The dependency file: "target: file file \" lines.
  sed -e 's/^[^:]*://' -e 's/\\$//' "$dep" | tr ' ' '\n' | grep -v '^$' | while read -r f; do
    printf '%s\n' "$f" | sed "s|$top||g"
    cat "$f"
  done
} | sha256sum) || exit
printf '%s\n' "$sum" >"$out.sum"
