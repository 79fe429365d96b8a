#!/usr/bin/env python3
"""Writes every Unicode scalar value, in ascending order, encoded by Python's
own codecs: <dir>/all.utf8 (UTF-8) and <dir>/all.utf16le (UTF-16-LE)."""
import os
import sys

out = sys.argv[1]
text = ''.join(chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF)
with open(os.path.join(out, 'all.utf8'), 'wb') as f:
    f.write(text.encode('utf-8'))
with open(os.path.join(out, 'all.utf16le'), 'wb') as f:
    f.write(text.encode('utf-16-le'))
