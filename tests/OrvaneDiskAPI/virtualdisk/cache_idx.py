#!/usr/bin/env python3
"""Reads and writes write-cache index files with struct alone.

  cache_idx.py read IDX             head fields, then one line per entry
  cache_idx.py bad CACHE OUT DISK   copies of CACHE (data + .idx) into OUT,
                                    re-encoded as laid out ("same") and with
                                    one fault each; DISK is the disk's blocks
"""
import os
import shutil
import struct
import sys

HEAD = struct.Struct("<8sIQIIIQQ464s")  # magic, 0, size, head sectors, count, block size, time, base time
ENTRY = struct.Struct("<II16s")
assert HEAD.size == 512 and ENTRY.size == 24


def load(path):
    raw = open(path, "rb").read()
    head = list(HEAD.unpack_from(raw, 0))
    start = head[3] * 512
    entries = [list(ENTRY.unpack_from(raw, start + i * 24)) for i in range(head[4])]
    return head, entries, raw


def dump(path, head, entries, extra=b""):
    with open(path, "wb") as out:
        out.write(HEAD.pack(*head))
        for e in entries:
            out.write(ENTRY.pack(*e))
        out.write(extra)


def sectors(bitmap):
    """Marked sectors as ranges: sector i is bit 7 - i % 8 of byte i // 8."""
    marked = [i for i in range(128) if bitmap[i // 8] & (0x80 >> (i % 8))]
    runs, first = [], None
    for i in marked:
        if first is None:
            first = last = i
        elif i == last + 1:
            last = i
        else:
            runs.append("%d-%d" % (first, last))
            first = last = i
    if first is not None:
        runs.append("%d-%d" % (first, last))
    return ",".join(runs) or "none"


def main():
    if sys.argv[1] == "read":
        head, entries, raw = load(sys.argv[2])
        print("magic=%s reserved=%d size=%d headsectors=%d count=%d blocksize=%d base=%d zeros=%d length=%d" % (
            head[0].decode("ascii", "replace"), head[1], head[2], head[3], head[4], head[5], head[7],
            int(head[8] == bytes(464)), len(raw)))
        for e in entries:
            print("%d %d %s" % (e[0], e[1], sectors(e[2])))
        return
    cache, out, disk = sys.argv[2], sys.argv[3], int(sys.argv[4])
    head, entries, _ = load(cache + ".idx")

    def make(name, h, es, extra=b""):
        shutil.copyfile(cache, os.path.join(out, name + ".cache"))
        dump(os.path.join(out, name + ".cache.idx"), h, es, extra)

    make("same", head, entries)
    make("onebyte", head, entries, b"\0")
    dup = [list(e) for e in entries]
    dup[1][0] = dup[0][0]
    make("duplicate", head, dup)
    beyond = [list(e) for e in entries]
    beyond[-1][0] = disk
    make("beyond", head, beyond)


main()
