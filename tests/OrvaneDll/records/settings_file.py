#!/usr/bin/env python3
"""An independent reader and writer of settings files.

  settings_file.py decode FILE OUT      our file -> its text as UTF-8 in OUT
  settings_file.py encode FORM IN FILE [FORM IN FILE ...]
                                        UTF-8 text of IN -> FILE, FORM is
                                        "compressed" or "utf8"

Compressed form: u32 little-endian L (bytes of the UTF-32 text), then the
zlib stream of the text as UTF-32-LE. UTF-8 form: EF BB BF and the text.
"""
import struct
import sys
import zlib

MARK = b"\xef\xbb\xbf"


def decode(path, out):
    data = open(path, "rb").read()
    if data.startswith(MARK):
        sys.exit("expected the compressed form, found the UTF-8 form")
    (length,) = struct.unpack_from("<I", data, 0)
    raw = zlib.decompress(data[4:])  # raises on a damaged stream
    if len(raw) != length or length % 4:
        sys.exit("length field %d, data %d bytes" % (length, len(raw)))
    text = raw.decode("utf-32-le")
    open(out, "wb").write(text.encode("utf-8"))


def encode(form, source, path):
    text = open(source, "rb").read().decode("utf-8")
    if form == "utf8":
        data = MARK + text.encode("utf-8")
    else:
        raw = text.encode("utf-32-le")
        data = struct.pack("<I", len(raw)) + zlib.compress(raw)
    open(path, "wb").write(data)


if __name__ == "__main__":
    if sys.argv[1] == "decode":
        decode(sys.argv[2], sys.argv[3])
    else:
        args = sys.argv[2:]
        for i in range(0, len(args), 3):
            encode(*args[i : i + 3])
