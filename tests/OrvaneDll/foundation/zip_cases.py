#!/usr/bin/env python3
"""Writes zip archives that exercise the unpacker.

usage: zip_cases.py CASE ARCHIVE [ARG]

Hostile cases put one harmless entry "first.txt" before the bad one, so the
unpacker has to refuse the bad entry itself rather than the whole archive.
"""
import sys
import zipfile


def hostile(path, bad_name):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("first.txt", "harmless")
        z.writestr(zipfile.ZipInfo(bad_name), "escaped")


def with_nul(path):
    # zipfile cuts names at NUL, so store a placeholder and patch both the
    # local header and the central directory copy of the name.
    hostile(path, "evilXname")
    data = open(path, "rb").read()
    assert data.count(b"evilXname") == 2
    open(path, "wb").write(data.replace(b"evilXname", b"evil\x00name"))


def main():
    case, path = sys.argv[1], sys.argv[2]
    arg = sys.argv[3] if len(sys.argv) > 3 else ""
    if case == "name":  # any single hostile name given on the command line
        hostile(path, arg)
    elif case == "long":
        hostile(path, "n" * 300)
    elif case == "nul":
        with_nul(path)
    elif case == "layout":
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr(zipfile.ZipInfo("d/"), "")
            z.writestr("x/y/z.txt", "deep")
            info = zipfile.ZipInfo("dated.txt", date_time=(2020, 5, 6, 7, 8, 10))
            z.writestr(info, "dated")
            z.writestr("Case.txt", "upper")
    else:
        sys.exit("unknown case " + case)


if __name__ == "__main__":
    main()
