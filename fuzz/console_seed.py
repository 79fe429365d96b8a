#!/usr/bin/env python3
"""Seeds of ConsoleServer_fuzz for the job, settings, status and multicast
commands: the address byte (0: the trusted 127.0.0.1), a login, then the
console's frames as the stand-in console sends them.
  console_seed.py OUTDIR"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "OrvaneDll", "message"))
import message_peer  # noqa: E402

message_peer.UNPADDED = True


def record(**columns):
    attrs = "".join(' %s="%s"' % (k, v) for k, v in columns.items())
    return ('<?xml version="1.0" encoding="UTF-8"?>\r\n<Item%s/>\r\n' % attrs).encode()


def f(code, data=b"", p=(0, 0, 0, 0), compress=False):
    return message_peer.frame(code, data, p=p, compress=compress)


LOGIN = f(3, p=(77, 0, 0, 0))


def main(out):
    os.makedirs(out, exist_ok=True)
    settings = b'<?xml version="1.0" encoding="UTF-8" ?>\r\n<root>\r\n<Settings>\r\n' \
               b'<DHCPDns1IP>168364039</DHCPDns1IP>\r\n</Settings>\r\n</root>\r\n'
    seeds = {
        "job_commands": f(10, record(NUMBER1="1", STRING1="point"), (2, 7, 0, 0), True)
        + f(10, b"", (2, 0, 0, 0)) + f(103, b"", (2, 7, 0, 0)) + f(130, record(NUMBER1="0", STRING1="x" * 300),
                                                                 (1, 0, 0, 0), True)
        + f(132, b"", (1, 0, 0, 0)) + f(161, b"", (1, 0, 0, 0)) + f(161, b"", (1, 1, 0, 0)),
        "settings_commands": f(16) + f(20) + f(17, settings, compress=True) + f(17, b"<root") + f(16),
        "multicast_commands": f(110, b"", (5, 0, 0, 0)) + f(113, b"fmt text", (1, 100, 2, 3))
        + f(115, b"", (1, 0, 0, 0)) + f(107) + f(110),
        "jobs_then_leave": f(10, b"", (2, 0, 0, 0)) + f(130, record(NUMBER1="1"), (2, 0, 0, 0)),
    }
    for name, body in seeds.items():
        with open(os.path.join(out, name), "wb") as out_file:
            out_file.write(b"\0" + LOGIN + body)


if __name__ == "__main__":
    main(sys.argv[1])
