#!/usr/bin/env python3
"""Every /basic-api/ command against a started core, from a browser's side.

usage: basic_api_table.py BASE_URL PASSWORD BOOT_DIR OUT_FILE [offline]

One browser (A) sends the commands; a second one (B) listens on its event
stream. Each row names para1, the status, the reply command and whether B
must get the reply as a notice. Every reply and every event goes to
OUT_FILE, one JSON text a line, for the caller's secret scan. With
"offline" the core is detached: every command behind the core gate gets 9.
Prints "ok N" (N checks) and exits 0, or prints the failures and exits 1.
"""
import json
import socket
import sys
import threading
import time
import urllib.request

BASE, PASSWORD, BOOT, OUT = sys.argv[1:5]
OFFLINE = len(sys.argv) > 5 and sys.argv[5] == "offline"
MISSING = object()
failures = []
checks = 0
out = open(OUT, "a")


def check(ok, what):
    global checks
    checks += 1
    if not ok:
        failures.append(what)


def post(command, para1=MISSING, token=None, extra=None):
    body = {"serverid": 7}
    if para1 is not MISSING:
        body["para1"] = para1
    if extra:
        body.update(extra)
    req = urllib.request.Request(BASE + "/basic-api/" + command, data=json.dumps(body).encode(), method="POST")
    if token:
        req.add_header("token", token)
    with urllib.request.urlopen(req, timeout=30) as r:
        text = r.read().decode()
    out.write(text + "\n")
    out.flush()
    return json.loads(text)


class Stream:
    """A browser's event stream: the JSON of every data: line."""

    def __init__(self, token):
        self.events = []
        self.closed = False
        self.lock = threading.Lock()
        host, port = BASE.split("//", 1)[1].split(":")
        # A plain socket: the reader sees each event as soon as it arrives.
        self.sock = socket.create_connection((host, int(port)), timeout=120)
        self.sock.sendall(("GET /basic-api/serversse/connect/%s HTTP/1.1\r\nHost: %s\r\n"
                           "Accept: text/event-stream\r\n\r\n" % (token, host)).encode())
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        pending = b""
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    break
                pending += data
                while b"\n" in pending:
                    raw, pending = pending.split(b"\n", 1)
                    line = raw.decode(errors="replace").rstrip("\r")
                    if line.startswith("data:"):
                        out.write(line[5:].strip() + "\n")
                        out.flush()
                        with self.lock:
                            self.events.append(json.loads(line[5:]))
        except Exception:
            pass
        self.closed = True

    def wait_for(self, predicate, seconds=15):
        end = time.time() + seconds
        while time.time() < end:
            with self.lock:
                for event in self.events:
                    if predicate(event):
                        return event
            time.sleep(0.05)
        return None

    def requests(self):
        with self.lock:
            return [e.get("requestcommand") for e in self.events]


def login(password):
    reply = post("login", {"password": password})
    return reply["rows"]["token"] if reply["status"] == 0 else None


def vhd(name):
    """An image the caller made in the boot folder."""
    return BOOT + "/" + name


# The forms of para1 each command needs, and a value of the wrong kind.
FORMS = {
    "text": 5, "nonempty": "", "record": "text", "recordorlist": 5, "present": MISSING,
}
TABLE = {
    # name: (gate, form)
    "login": ("open", None), "logout": ("open", None), "bigscreen_serverall": ("open", None),
    "bigscreen_serverinfo": ("open", None),
    "admininfo": ("login", None), "admininfoall": ("login", None), "serverinfoall": ("login", None),
    "serverinfo": ("login", None), "serverstatusall": ("login", None), "startiscsi": ("login", None),
    "stopiscsi": ("login", None), "restartiscsi": ("login", None),
    "serverstatus": ("core", None), "computerinfo": ("core", "text"), "computerinfoall": ("core", None),
    "computerinfobase": ("core", None), "computerstatus": ("core", None), "computerstatuslog": ("core", "present"),
    "diskinfo": ("core", "text"), "diskinfoall": ("core", None), "diskstatus": ("core", None),
    "diskcacheinfo": ("core", "text"), "diskcacheinfoall": ("core", None), "diskcachestatus": ("core", None),
    "personalinfo": ("core", "text"), "personalinfoall": ("core", None), "personalstatus": ("core", None),
    "diskclass": ("core", None), "computerclass": ("core", None), "personalclass": ("core", None),
    "getoption": ("core", None), "getoptions": ("core", None),
    "setoption": ("core", "record"), "changepwd": ("core", "record"),
    "adddisk": ("core", "recordorlist"), "editdisk": ("core", "recordorlist"),
    "addrestore": ("core", "recordorlist"), "editrestore": ("core", "recordorlist"),
    "removedisk": ("core", "nonempty"), "removediskfile": ("core", "nonempty"),
    "addcomputer": ("core", "recordorlist"), "editcomputer": ("core", "recordorlist"),
    "editcomputers": ("core", "record"), "removecomputer": ("core", "nonempty"),
    "addpersonal": ("core", "recordorlist"), "editpersonal": ("core", "recordorlist"),
    "editpersonals": ("core", "record"), "removepersonal": ("core", "nonempty"),
    "adddiskclass": ("core", "recordorlist"), "editdiskclass": ("core", "recordorlist"),
    "deldiskclass": ("core", "nonempty"), "addcomputerclass": ("core", "recordorlist"),
    "editcomputerclass": ("core", "recordorlist"), "delcomputerclass": ("core", "nonempty"),
    "addpersonalclass": ("core", "recordorlist"), "editpersonalclass": ("core", "recordorlist"),
    "delpersonalclass": ("core", "nonempty"),
    "poweroncomputer": ("core", "present"), "rebootcomputer": ("core", "present"),
    "shutdowncomputer": ("core", "present"), "resetcomputer": ("core", "present"),
    "switchuploadcomputer": ("core", "present"), "rebootsavecomputer": ("core", "present"),
    "startupdate": ("core", "present"), "stopupdate": ("core", "present"), "vnccomputer": ("core", "present"),
    "installvhds": ("core", "present"),
    "savewriteback": ("core", "record"), "querywriteback": ("core", "record"), "cancelwriteback": ("core", "record"),
    "compress": ("core", "record"), "querycompress": ("core", "record"), "cancelcompress": ("core", "record"),
    "startdiskcache": ("core", "recordorlist"), "stopdiskcache": ("core", "nonempty"),
    "switchdiskcachedriver": ("core", None), "browerfiles": ("core", None),
    "startdisk": ("core", "nonempty"), "stopdisk": ("core", "nonempty"),
}
check(len(TABLE) == 79, "the table holds 79 commands")

token_a = login(PASSWORD)
token_b = login(PASSWORD)
check(token_a and token_b and token_a != token_b, "two browsers log in with their own tokens")
stream_b = Stream(token_b)
time.sleep(0.2)  # the stream's request reaches the server before the first change


def row(command, para1=MISSING, status=0, reply_command=None, notice=None, token=None):
    """One command; its reply after the frame's checks."""
    reply = post(command, para1, token or token_a)
    expect_cmd = reply_command or command.lower() + "response"
    check(reply.get("status") == status, "%s %r: status %r, wanted %r: %s" %
          (command, para1, reply.get("status"), status, json.dumps(reply)[:300]))
    check(reply.get("command") == expect_cmd, "%s: reply command %r, wanted %r" % (command, reply.get("command"),
                                                                                    expect_cmd))
    check(reply.get("requestcommand") == command and reply.get("serverid") == 7, "%s: requestcommand, serverid" %
          command)
    check(all(k in reply for k in ("message", "total", "rows")), "%s: the frame's keys" % command)
    if notice:
        seen = stream_b.wait_for(lambda e: e.get("requestcommand") == command and e.get("command") == expect_cmd)
        check(seen is not None, "%s: the other browser got no notice" % command)
    return reply


if OFFLINE:
    for name, (gate, form) in TABLE.items():
        if name in ("login", "logout"):
            continue
        reply = post(name, {"x": 1} if form in ("record", "recordorlist") else "1", token_a)
        if gate == "core":
            check(reply["status"] == 9 and reply["command"] == "serveroffline", "%s offline: %s" % (name, reply))
        else:
            check(reply["status"] != 9, "%s answers without the core: %s" % (name, reply))
    print("ok %d" % checks if not failures else "\n".join(failures))
    sys.exit(1 if failures else 0)

# ---- every para1 form refused with 3 and the command's own reply command
for name, (gate, form) in TABLE.items():
    if form:
        reply = post(name, FORMS[form], token_a)
        wanted = "admineditresponse" if name == "changepwd" else name + "response"
        check(reply["status"] == 3 and reply["command"] == wanted, "%s wrong para1: %s" % (name, reply))
check(post("nosuchcommand", "1", token_a)["status"] == 4, "an unknown name gives 4")
check(post("AddDisk", 5, token_a)["requestcommand"] == "AddDisk", "names match without case")

# ---- dashboard, administrator, service
big = row("bigscreen_serverall", token="")
check("serverinfo" in big["rows"] and big["total"] == len(big["rows"]), "bigscreen_serverall rows: %s" % big)
row("bigscreen_serverinfo")
row("admininfo")
check(len(row("admininfoall")["rows"]) == 1, "admininfoall one row")
for name in ("serverinfoall", "serverinfo", "serverstatusall"):
    check(row(name)["rows"][0]["online"] == 1, name + " online")
row("startiscsi", status=1)
status = row("serverstatus")
check(status.get("id") == 0 and status["rows"] == [], "serverstatus members in the reply itself: %s" % status)

# ---- disks
base = vhd("base5.vhd")
row("adddisk", {"ID": 5, "Name": "base5", "Type": 3, "IsSystemDisk": 1, "DiskPath": base}, notice=True)
row("adddisk", {"ID": 5, "Name": "again", "Type": 3, "DiskPath": vhd("again.vhd")}, status=22)
row("addrestore", {"ID": 7, "_parentId": 5, "Name": "rp7", "Type": 3, "DiskPath": BOOT + "/rp7.vhd"}, notice=True)
row("editdisk", {"ID": 5, "Name": "base5b"}, notice=True)
row("editrestore", {"ID": 7, "Name": "rp7b"}, notice=True)
check(len(row("diskinfo", "5")["rows"]) == 1, "diskinfo 5")
ids = sorted(r["ID"] for r in row("diskinfoall")["rows"])
check(ids == [5, 7], "diskinfoall: %s" % ids)
row("diskstatus")
row("stopdisk", "7")
row("startdisk", "7")

# ---- computers
xss = "<img src=x onerror=alert(1)>"
added = row("addcomputer", {"Name": xss, "IP": "10.9.0.5", "MAC": "00:11:22:33:44:55",
                            "LoginPassword": "LoginSecret7", "WindowsKey": "KEYSECRET5"}, notice=True)
pc = added["rows"]["ID"]
row("computerinfo", str(pc))
check(row("computerinfoall")["rows"][0]["Name"] == xss, "the computer's name as stored")
row("computerinfobase")
paged = row("computerstatus", {"PageSize": 10, "PageNum": 1})
check(paged["total"] >= 1, "computerstatus paged: %s" % paged)
row("computerstatus")
row("computerstatuslog", {})
row("editcomputer", {"ID": pc, "Comment": "room 1"}, notice=True)
row("editcomputers", {"IDs": str(pc), "Comment": "room 2"}, notice=True)
row("removecomputer", "999999", status=29)
row("rebootcomputer", "999999", status=1)
for name in ("poweroncomputer", "shutdowncomputer", "resetcomputer", "startupdate", "stopupdate", "vnccomputer",
             "installvhds", "switchuploadcomputer", "rebootsavecomputer"):
    row(name, "999999", status=1)

# ---- personal users
alice = row("addpersonal", {"Name": "alice", "Password": "PersonalSecret9"}, notice=True)["rows"]["ID"]
row("personalinfo", str(alice))
row("personalinfoall")
row("personalstatus")
row("personalstatus", {"PageSize": 5})
row("editpersonal", {"ID": alice, "Comment": "x"}, notice=True)
row("editpersonals", {"IDs": str(alice), "Comment": "y"}, notice=True)
row("removepersonal", "999999", status=29)

# ---- classes
for kind, query in (("disk", "diskclass"), ("computer", "computerclass"), ("personal", "personalclass")):
    made = row("add%sclass" % kind, {"Name": kind + "-class"}, notice=True)
    made_rows = made["rows"] if isinstance(made["rows"], list) else [made["rows"]]
    cid = made_rows[0]["ID"]
    row("edit%sclass" % kind, {"ID": cid, "Name": kind + "-class-2"}, notice=True)
    check(any(r.get("ID") == cid for r in row(query)["rows"]), "%s lists the new class" % query)
    row("del%sclass" % kind, str(cid), notice=True)

# ---- settings
options = row("getoption")
check("Password" not in options["rows"], "getoption holds no Password")
row("getoptions")
row("getoptions", "1")
vnc = row("setoption", {"ServerVNCListenPort": 5599}, notice=True)
check(vnc["total"] == 1 and "Password" not in vnc["rows"], "setoption of ServerVNCListenPort: %s" % vnc)

# ---- disk cache, files, jobs
for name, para1 in (("diskcacheinfo", "1"), ("diskcacheinfoall", MISSING), ("diskcachestatus", MISSING),
                    ("switchdiskcachedriver", 5), ("startdiskcache", [{"ID": 1}, {"ID": 2}, {"ID": 3}]),
                    ("startdiskcache", []), ("stopdiskcache", "3;1;2")):
    row(name, para1, status=1)
row("browerfiles", {"path": BOOT})
row("querycompress", {"SystemDiskID": 5})
row("cancelcompress", {"SystemDiskID": 5}, status=1)
row("querywriteback", {"SystemDiskID": 5, "ComputerID": pc})
row("cancelwriteback", {"SystemDiskID": 5, "ComputerID": pc}, status=1)

# ---- removals: 7 goes with its parent 5
gone = row("removedisk", "5;7", notice=True)
check(gone["total"] == len(gone["rows"]) and gone["total"] >= 1, "removedisk 5;7: %s" % gone)
check(row("diskinfoall")["rows"] == [], "no disk left")
row("removecomputer", str(pc), notice=True)
row("removepersonal", str(alice), notice=True)

# ---- no notice for what must not notice
noticed = set(stream_b.requests())
for name in ("getoption", "serverstatus", "computerinfo", "rebootcomputer", "browerfiles", "startdisk",
             "diskcacheinfo"):
    check(name not in noticed, "%s pushed a notice" % name)
check(stream_b.wait_for(lambda e: e.get("requestcommand") == "adddisk" and e.get("status") == 22, 0.5) is None,
      "a failed adddisk pushed a notice")

# ---- the password change: every logged-in browser is logged out
row("changepwd", {"passwordOld": PASSWORD, "passwordNew": "n1", "passwordNew1": "n2"}, status=1,
    reply_command="admineditresponse")
row("changepwd", {"passwordOld": "wrong", "passwordNew": "n1", "passwordNew1": "n1"}, status=1,
    reply_command="admineditresponse")
row("changepwd", {"passwordOld": PASSWORD, "passwordNew": PASSWORD, "passwordNew1": PASSWORD}, status=1,
    reply_command="admineditresponse")
changed = row("changepwd", {"passwordOld": PASSWORD, "passwordNew": "NewSecret3", "passwordNew1": "NewSecret3"},
              reply_command="admineditresponse")
check(changed["total"] == 1, "changepwd total 1")
end = time.time() + 20
while not stream_b.closed and time.time() < end:
    time.sleep(0.05)
check(stream_b.closed, "the other browser's stream closed after the password change")
check(post("admininfo", MISSING, token_a)["status"] == 7, "the old token died")
check(post("admininfo", MISSING, token_b)["status"] == 7, "the other browser's old token died")
check(login(PASSWORD) is None, "the old password no longer logs in")
token_c = login("NewSecret3")
check(token_c is not None, "the new password logs in")
if token_c:
    # Put the caller's password back for what follows.
    post("changepwd", {"passwordOld": "NewSecret3", "passwordNew": PASSWORD, "passwordNew1": PASSWORD}, token_c)

print("ok %d" % checks if not failures else "\n".join(failures))
sys.exit(1 if failures else 0)
