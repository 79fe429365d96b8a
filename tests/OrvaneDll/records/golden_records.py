#!/usr/bin/env python3
"""Golden byte images of the table records, built with struct from the
published offset tables alone (no code shared with the C++ side).

Usage: golden_records.py OUTDIR
Writes, for every case, OUTDIR/<case>.bin (the image) and OUTDIR/<case>.json
(the column texts a record parsed from the image must hold, keyed by column
name).
"""
import json
import os
import struct
import sys

TEXT = 260


def wtext(s, chars=TEXT):
    """A fixed UTF-32 field: the text, then zeros to the end of the field."""
    assert len(s) <= chars
    return "".join(s).encode("utf-32-le") + b"\0" * (4 * (chars - len(s)))


def put(buf, off, fmt, value):
    struct.pack_into("<" + fmt, buf, off, value)


def write_case(outdir, name, image, columns):
    with open(os.path.join(outdir, name + ".bin"), "wb") as f:
        f.write(bytes(image))
    with open(os.path.join(outdir, name + ".json"), "w", encoding="utf-8") as f:
        json.dump(columns, f, ensure_ascii=False, indent=1)


# ---- disk record: 5264 bytes ------------------------------------------------
def virdisk(outdir):
    def build(name, disk_id, texts, numbers):
        b = bytearray(5264)
        put(b, 0, "I", 5264)
        put(b, 4, "I", disk_id)
        put(b, 8, "I", numbers["_parentId"])
        put(b, 12, "I", numbers["PersonalID"])
        put(b, 16, "I", numbers["Class"])
        put(b, 20, "I", numbers["CopyFromID"])
        put(b, 24, "B", numbers["Type"])
        put(b, 25, "B", numbers["IsSystemDisk"])
        put(b, 26, "B", numbers["IsPersonal"])
        put(b, 27, "B", numbers["NewPersonDisk"])
        put(b, 28, "B", numbers["Sha1Index"])
        put(b, 32, "i", numbers["ClientLetter"])
        put(b, 40, "Q", numbers["Capacity"])
        put(b, 48, "Q", numbers["FileSize"])
        put(b, 56, "q", numbers["LastWriteTime"])
        for off, key in ((64, "Name"), (1104, "DiskPath"), (2144, "TreePath"),
                         (3184, "PersonDiskCopyFrom"), (4224, "SystemVersion")):
            b[off:off + 4 * TEXT] = wtext(texts[key])
        cols = {"ID": str(disk_id)}
        cols.update({k: str(v) for k, v in numbers.items()})
        cols.update(texts)
        write_case(outdir, name, b, cols)

    numbers = {"_parentId": 3, "PersonalID": 12, "Class": 2, "CopyFromID": 5, "Type": 3,
               "IsSystemDisk": 1, "IsPersonal": 1, "NewPersonDisk": 1, "Sha1Index": 1,
               "ClientLetter": -3, "Capacity": 0x123456789A, "FileSize": 2**63 + 5,
               "LastWriteTime": 1670409005}
    texts = {"Name": "Win10 \u00fc\U0001F600", "DiskPath": "/data/win10.vhd", "TreePath": "3.7",
             "PersonDiskCopyFrom": "", "SystemVersion": "0.1.10.0.19045"}
    build("virdisk", 7, texts, numbers)
    # Every text field full: no terminator inside the 260 characters.
    full = dict(texts)
    full["Name"] = "N" * 259 + "Z"
    full["PersonDiskCopyFrom"] = "c" * 260
    build("virdisk_fulltext", 8, full, numbers)

    b = bytearray(32)
    put(b, 0, "I", 32)
    put(b, 4, "I", 7)
    put(b, 8, "I", 1536)
    put(b, 16, "Q", 2**40 + 3)
    put(b, 24, "B", 1)
    write_case(outdir, "viddiskstatus", b, {"ID": "7", "ReadSpeed": "1536", "ReadSize": str(2**40 + 3),
                                            "Opened": "1"})


# ---- personal-user record: 4224 bytes ---------------------------------------
def personal(outdir):
    def build(name, last_ip, last_ip_text):
        b = bytearray(4224)
        put(b, 0, "I", 4224)
        put(b, 4, "I", 41)
        put(b, 8, "I", 6)
        put(b, 12, "I", 3)
        put(b, 16, "B", 1)
        put(b, 17, "B", 1)
        put(b, 18, "B", 1)
        put(b, 19, "B", 2)
        put(b, 20, "i", 68)
        put(b, 24, "I", 99)
        put(b, 28, "I", last_ip)
        put(b, 32, "Q", 2**41)
        put(b, 40, "Q", 2**33 + 1)
        put(b, 48, "q", 1670409005)
        put(b, 56, "q", 1670400000)
        b[64:64 + 4 * TEXT] = wtext("alice")
        b[1104:1104 + 4 * TEXT] = wtext("s3cr\u00e9t")
        b[2144:2144 + 4 * TEXT] = wtext("/data/alice.vhd")
        b[3184:3184 + 4 * TEXT] = wtext("")
        cols = {"ID": "41", "TypeID": "6", "ParentDiskID": "3", "IsSystemDisk": "1", "Disable": "1",
                "NewPersonDisk": "1", "PersonDiskIndex": "2", "PersonDiskLetter": "68", "LoginTimes": "99",
                "LastLoginIP": last_ip_text, "PersonDiskCapacity": str(2**41),
                "PersonDiskFileSize": str(2**33 + 1), "LastWriteTime": "1670409005",
                "LastLoginTime": "1670400000", "Name": "alice", "Password": "s3cr\u00e9t",
                "PersonDisk": "/data/alice.vhd", "PersonDiskCopyFrom": ""}
        write_case(outdir, name, b, cols)

    build("personalinfo", (192 << 24) | (168 << 16) | (1 << 8) | 20, "192.168.1.20")
    build("personalinfo_noip", 0, "")


# ---- server cache disk: info 457 bytes, status 132 bytes --------------------
def harddisk(outdir):
    info = bytearray(457)
    put(info, 0, "I", 5)
    put(info, 4, "i", ord("D"))
    put(info, 12, "B", 2)
    put(info, 13, "q", 500107862016)
    put(info, 21, "q", 2**32)
    put(info, 29, "q", 2**35)
    put(info, 37, "i", ord("E"))
    info[41:41 + 400] = wtext("Samsung SSD", 100)
    put(info, 441, "i", 1)
    put(info, 445, "i", 0)
    put(info, 449, "q", 1670409005)
    info_cols = {"ID": "5", "DiskPath": str(ord("D")), "Type": "2", "Capacity": "500107862016",
                 "MemCacheSize": str(2**32), "FileCacheSize": str(2**35), "FileCachePath": str(ord("E")),
                 "Name": "Samsung SSD", "TrimEnable": "1", "Usb": "0", "LastModify": "1670409005"}
    write_case(outdir, "dravcel_info", info, info_cols)

    st = bytearray(132)
    put(st, 4, "I", 1)
    put(st, 8, "I", 37)
    put(st, 12, "q", 2**31)
    put(st, 20, "q", 2**34)
    put(st, 28, "Q", 2**63 + 11)
    put(st, 44, "Q", 1000)
    put(st, 60, "Q", 2000)
    put(st, 76, "q", 3000)
    put(st, 84, "q", 4000)
    put(st, 92, "q", 5000)
    put(st, 108, "q", 6000)
    put(st, 124, "q", 1670409006)
    st_cols = {"Opened": "1", "UsagePercent": "37", "CurMemCacheSize": str(2**31),
               "CurFileCacheSize": str(2**34), "ReadSize": str(2**63 + 11), "ReadMemSize": "1000",
               "ReadSddSize": "2000", "ReadSpeed": "3000", "WriteSpeed": "4000", "MemReadSpeed": "5000",
               "FileReadSpeed": "6000", "LastModify": "1670409006"}
    write_case(outdir, "dravcel_status", st, st_cols)
    both = dict(info_cols)
    both.update(st_cols)
    write_case(outdir, "dravcel_infostatus", info + st, both)


# ---- computer image: 248-byte fixed part, then the texts --------------------
USER_FIXED = [  # (offset, struct format, column)
    (4, "I", "ID"), (8, "I", "TypeID"),
    (12, "B", "DisableBoot"), (13, "B", "SaveData"), (14, "B", "PxexBoot"), (15, "B", "NewPersonDisk"),
    (16, "B", "Dravcel"), (17, "B", "DenyUsbDisk"), (18, "B", "UnrestoreSystemImage"), (19, "B", "ISOfile"),
    (20, "B", "BootLun"), (21, "B", "PersonDiskIndex"), (22, "B", "UpdateStatus"), (23, "B", "UserProfile"),
    (24, "B", "WriteBack"), (25, "B", "LocalDHCP"), (26, "B", "VHDUpdateMode"), (27, "B", "UserProfileSuper"),
    (28, "B", "UserProfileDisableDefault"), (29, "B", "LocalKeepMode"),
    (32, "i", "PersonDiskLetter"), (36, "i", "MapDiskLetter"), (40, "I", "LastImageID"),
    (44, "I", "DHCPIP"), (48, "I", "DHCPMask"), (52, "I", "DHCPGateway"), (56, "I", "DHCPDns1"),
    (60, "I", "DHCPDns2"),
    (64, "q", "CacheSize"), (72, "q", "FileCacheSize"), (80, "q", "PersonDiskCapacity"),
    (88, "q", "PersonDiskFileSize"), (96, "q", "ValiddataSize"), (104, "q", "LastWriteTime"),
    (112, "q", "LastImageWriteTime"),
    (176, "q", "LastOfflineTime"), (184, "q", "LastRebootTime"), (192, "q", "LastShutdownTime"),
    (200, "q", "RebootCmdTime"), (208, "q", "ShutdownCmdTime"),
    (216, "B", "RebootDelay"), (217, "B", "RebootStart"), (218, "B", "RebootEnd"), (219, "B", "ShutdownDelay"),
    (220, "B", "ShutdownStart"), (221, "B", "ShutdownEnd"), (222, "B", "UpdateDelay"), (223, "B", "UpdateStart"),
    (224, "B", "UpdateEnd"), (225, "B", "UpdateP2pMode"),
    (232, "q", "UpdateCmdTime"), (240, "q", "UpdateFinishTime"),
]
USER_TEXTS = ["Name", "SystemDisk", "Disks", "IP", "Mac", "PersonDisk", "PersonDiskCopyFrom", "Screen", "CPU",
              "Memory", "NIC", "VGA", "SystemVersion", "Printers", "DefaultPrinter", "Comment", "ShareFolder",
              "LoginName", "LoginPassword", "MotherBoard", "VolumeList", "UserProfileFolders",
              "UserProfileFiles", "IMEs", "DefaultIME", "TargetIP", "WindowsKey", "UpdateServerIPs"]


def user_image(numbers, texts):
    b = bytearray(248)
    for off, fmt, col in USER_FIXED:
        put(b, off, fmt, numbers.get(col, 0))
    for slot, col in enumerate(USER_TEXTS):
        t = texts.get(col, "")
        if not t:
            continue
        put(b, 120 + 2 * slot, "H", len(b))
        b += t.encode("utf-32-le") + b"\0\0\0\0"
    put(b, 0, "I", len(b))
    return b


def user(outdir):
    numbers = {}
    for i, (off, fmt, col) in enumerate(USER_FIXED):
        if fmt == "B":
            numbers[col] = (i * 37 + 5) % 256
        elif fmt == "i":
            numbers[col] = -1000 - i
        elif fmt == "I":
            numbers[col] = 0x01000000 * (i % 200) + i
        else:
            numbers[col] = -(2**40) - i if i % 2 else 2**50 + i
    numbers["ID"] = 77
    numbers["DHCPIP"] = (192 << 24) | (168 << 16) | (1 << 8) | 20
    texts = {col: "%s-%d" % (col, slot) for slot, col in enumerate(USER_TEXTS)}
    texts["Name"] = "PC\u00e9\U0001F600"
    texts["IP"] = "192.168.1.20"
    texts["Mac"] = "00:1A:2B:3C:4D:5E"
    texts["LoginPassword"] = "hunter2"
    texts["WindowsKey"] = "ABCDE-FGHIJ"
    texts["Comment"] = ""  # one empty slot in the middle
    cols = {k: str(v) for k, v in numbers.items()}
    cols.update(texts)
    write_case(outdir, "userinfo_full", user_image(numbers, texts), cols)

    write_case(outdir, "userinfo_empty", user_image({"ID": 3}, {}), {"ID": "3"})
    write_case(outdir, "userinfo_nameonly", user_image({"ID": 4}, {"Name": "abcdef"}), {"ID": "4", "Name": "abcdef"})


def main():
    outdir = sys.argv[1]
    virdisk(outdir)
    personal(outdir)
    harddisk(outdir)
    user(outdir)


if __name__ == "__main__":
    main()
