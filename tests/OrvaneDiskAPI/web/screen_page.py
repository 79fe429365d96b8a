#!/usr/bin/python3
"""The screen page in headless chromium against a VNC server.

usage: screen_page.py BASE_URL DEVTOOLS_PORT ROOT_PPM TARGET [TARGET...]

Each TARGET is "address[:port]=picture" or "address[:port]=none": the page
opens the relay to it; with "picture" its canvas's colours must agree with
the root window image ROOT_PPM (the share of each colour within 2 %), with
"none" no picture may arrive. Prints "ok N" or the failures.
"""
import asyncio
import time
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp_tab import Tab  # noqa: E402

BASE, PORT, PPM = sys.argv[1], int(sys.argv[2]), sys.argv[3]
TARGETS = sys.argv[4:]
failures = []
checks = 0


def check(ok, what):
    global checks
    checks += 1
    if not ok:
        failures.append(what)


def shares(pixels):
    """Share of each colour among (r, g, b) triples, the rare ones pooled."""
    counts = {}
    for p in pixels:
        counts[p] = counts.get(p, 0) + 1
    total = max(len(pixels), 1)
    out = {"other": 0.0}
    for colour, n in counts.items():
        if n / total >= 0.005:
            out[colour] = n / total
        else:
            out["other"] += n / total
    return out


def read_ppm(path):
    data = open(path, "rb").read()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    at += 1
    assert fields[0] == b"P6" and fields[3] == b"255"
    pixels = data[at:]
    return [tuple(pixels[i:i + 3]) for i in range(0, len(pixels) - 2, 3)]


CANVAS = """(() => { const c = document.querySelector('#screen canvas');
  if (!c || !c.width) return null;
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  const out = []; for (let i = 0; i < d.length; i += 4) out.push(d[i], d[i + 1], d[i + 2]);
  return [c.width, c.height, out]; })()"""


async def main():
    root = shares(read_ppm(PPM))
    tab = await Tab.open(PORT, BASE)
    await tab.go("index.html")
    await tab.js("document.getElementById('password').value = ''; document.getElementById('loginbutton').click()")
    check(await tab.until("location.pathname.endsWith('/dashboard.html')"), "logged in")
    for target in TARGETS:
        address, want = target.split("=")
        await tab.go("screen.html?auto=1&ip=" + address)
        if want == "none":
            # Long enough for a picture to have come, were one coming.
            got = await tab.until("(() => { const c = document.querySelector('#screen canvas');"
                                  " return c && c.width > 0; })()", 8)
            check(not got, "%s: no picture for an unknown address" % address)
            continue
        # The first updates may still be on their way: wait for agreement.
        # Bounded by time, not tries: on a loaded machine the relay and the
        # first frames can take most of a minute.
        agreed, seen = False, None
        end = time.time() + 120
        while time.time() < end:
            value = await tab.js(CANVAS)
            if value:
                width, height, flat = value
                seen = shares([tuple(flat[i:i + 3]) for i in range(0, len(flat), 3)])
                keys = set(seen) | set(root)
                if all(abs(seen.get(k, 0) - root.get(k, 0)) < 0.02 for k in keys):
                    agreed = True
                    break
            await asyncio.sleep(0.2)
        check(agreed, "%s: the canvas %r does not agree with the root %r" % (address, seen, root))
        await tab.shot(os.path.join(os.path.dirname(PPM), "screen-%s.png" % address.replace(":", "_")))


asyncio.get_event_loop().run_until_complete(asyncio.wait_for(main(), 250))
print("ok %d" % checks if not failures else "\n".join(failures))
sys.exit(1 if failures else 0)
