#!/usr/bin/python3
"""The admin pages in headless chromium, driven over its DevTools protocol.

usage: admin_pages.py BASE_URL DEVTOOLS_PORT BOOT_IMAGE SHOT_DIR

Chromium must already listen on DEVTOOLS_PORT. Two tabs (two browsers:
sessionStorage is per tab) log in with the empty password; A adds a disk
and B's page shows it from its event stream; A adds a computer whose name
is markup and the page shows it as text; a compression runs to 100 on the
disks page; every page is captured into SHOT_DIR/<page>.png. Prints
"ok N" or the failures.
"""
import asyncio
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp_tab import Tab  # noqa: E402

BASE, PORT, IMAGE, SHOTS = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
XSS = "<img src=x onerror=alert(1)>"
failures = []
checks = 0


def check(ok, what):
    global checks
    checks += 1
    if not ok:
        failures.append(what)
        print("FAILED: " + what, file=sys.stderr, flush=True)


def fill(form, values):
    """Script that fills a form's inputs by name and submits it."""
    sets = "".join("f.elements[%s].value = %s;" % (json.dumps(k), json.dumps(v)) for k, v in values.items())
    return "(() => { const f = document.getElementById(%s); %s f.requestSubmit(); return true; })()" % (
        json.dumps(form), sets)


async def login(tab):
    await tab.go("index.html")
    await tab.shot("%s/index.png" % SHOTS)
    check(await tab.js("!!document.getElementById('password') && !!document.getElementById('loginbutton')"),
          "the login page has its form")
    await tab.js("document.getElementById('password').value = ''; document.getElementById('loginbutton').click()")
    check(await tab.until("location.pathname.endsWith('/dashboard.html')"), "the login leads to the dashboard")


async def main():
    a = await Tab.open(PORT, BASE)
    b = await Tab.open(PORT, BASE)
    await login(a)
    await login(b)
    check(await a.until("document.querySelectorAll('#counters .counter').length > 0"), "the dashboard counters")
    await a.shot("%s/dashboard.png" % SHOTS)

    # A adds a disk; B, on the disks page, sees it through its event stream.
    await b.go("disks.html")
    await a.go("disks.html")
    await b.until("!!document.querySelector('#disks thead')")
    await a.js(fill("adddisk", {"Name": "web-disk", "DiskPath": IMAGE, "Type": "3", "IsSystemDisk": "1"}))
    check(await a.until("[...document.querySelectorAll('#disks td')].some(td => td.textContent === 'web-disk')"),
          "the disk shows on the page that added it")
    check(await b.until("[...document.querySelectorAll('#disks td')].some(td => td.textContent === 'web-disk')"),
          "the other browser's page shows the new disk")
    # A compression of it runs to 100 on the page.
    await a.js("[...document.querySelectorAll('#disks tbody tr')].find(tr => tr.textContent.includes('web-disk'))"
               ".querySelectorAll('button')[3].click()")
    check(await a.until("document.getElementById('percent').textContent.trim() === '100%'", 120),
          "the compression's progress reaches 100: %r" % await a.js("document.getElementById('percent').textContent"))
    await a.shot("%s/disks.png" % SHOTS)

    # A computer named with markup shows as that text, and no element is made.
    await a.go("computers.html")
    await a.until("!!document.querySelector('#computers thead')")
    await a.js(fill("addcomputer", {"Name": XSS, "IP": "10.9.0.5", "Mac": "00:11:22:33:44:55"}))
    check(await a.until("[...document.querySelectorAll('#computers td')].some(td => td.textContent === %s)"
                        % json.dumps(XSS)), "the computer's name shows as text")
    check(await a.js("document.querySelectorAll('img').length") == 0, "no image element was made")
    rows = await a.js("document.querySelectorAll('#computers tbody tr').length")
    total = await a.js("fetch('/basic-api/computerstatus', {method: 'POST', headers: {token: "
                       "sessionStorage.getItem('token')}, body: '{}'}).then(r => r.json()).then(j => j.total)")
    check(rows == total == 1, "the computer table's rows: %r of %r" % (rows, total))
    await a.shot("%s/computers.png" % SHOTS)

    for page, key in (("personal.html", "#addpersonal"), ("settings.html", "#changepwd"),
                      ("screen.html", "#screen")):
        await a.go(page)
        check(await a.until("!!document.querySelector(%s)" % json.dumps(key)), page + " has " + key)
        if page == "settings.html":
            check(await a.until("document.querySelectorAll('#settings input').length > 10"), "the settings form")
        await a.shot("%s/%s.png" % (SHOTS, page.split(".")[0]))
    check(not a.dialogs and not b.dialogs, "no script ran from a record: %r" % (a.dialogs + b.dialogs))


asyncio.get_event_loop().run_until_complete(asyncio.wait_for(main(), 280))
print("ok %d" % checks if not failures else "\n".join(failures))
sys.exit(1 if failures else 0)
