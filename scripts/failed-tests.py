#!/usr/bin/env python3
"""After a failed ctest run: the failing lines of each failed test, short,
at the end of the output where a reader of a long log looks first."""
import re
import signal
import sys

signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # a reader that stops early ends the listing quietly
from pathlib import Path

build = Path(sys.argv[1] if len(sys.argv) > 1 else "build/test")
log = build / "Testing" / "Temporary" / "LastTest.log"
failed_list = build / "Testing" / "Temporary" / "LastTestsFailed.log"
if not log.exists() or not failed_list.exists():
    sys.exit(0)
failed = [line.split(":", 1)[1].strip() for line in failed_list.read_text(errors="replace").splitlines() if ":" in line]
text = log.read_text(errors="replace")
# Each test's block runs from "N/M Testing: name" to the next one.
blocks = re.split(r"\n(?=\d+/\d+ Testing: )", text)
interesting = re.compile(r"Failure|Expected|Which is|Value of|Actual|FAILED|ERROR|error:|Sanitizer|SUMMARY|Timeout|failed:|Segmentation|Abort")
print("\n==== failed tests, their failing lines ====")
for name in failed:
    block = next((b for b in blocks if re.match(r"\d+/\d+ Testing: " + re.escape(name) + r"\s*\n", b)), "")
    print(f"---- {name}")
    lines = block.splitlines()
    shown = 0
    printed = -1  # last line printed: context windows do not repeat lines
    for i, line in enumerate(lines):
        if interesting.search(line) and i > printed:
            for k in range(i, min(i + 3, len(lines))):
                print("  " + lines[k][:300])
                printed = k
            shown += 1
            if shown >= 12:
                print("  ...")
                break
    if shown == 0:
        for line in lines[-15:]:
            print("  " + line[:300])
