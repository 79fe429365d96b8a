#!/usr/bin/env python3
"""Builds a computer image from a JSON description with struct alone, from
the published layout: a 248-byte little-endian head, then each non-empty
text as UTF-32LE with a 0 character, its byte offset in a 16-bit slot.

usage: userinfo_image.py description.json image.bin
"""
import json
import struct
import sys

# (offset, struct code, key) of every number of the head.
HEAD = [
    (4, "I", "id"), (8, "I", "class"), (12, "B", "boot_mode"), (13, "B", "super_user"),
    (14, "B", "pxe"), (15, "B", "personal_update_mode"), (16, "B", "cache_state"),
    (17, "B", "deny_usb"), (18, "B", "unrestore"), (19, "B", "iso_file"),
    (22, "B", "vhd_state"), (23, "B", "user_profile"), (24, "B", "write_back"),
    (25, "B", "local_dhcp"), (26, "B", "vhd_update_mode"), (27, "B", "profile_super"),
    (28, "B", "profile_disable_default"), (29, "B", "local_keep"),
    (32, "i", "personal_letter"), (36, "i", "map_letter"), (40, "I", "last_image_id"),
    (44, "I", "dhcp_ip"), (48, "I", "dhcp_mask"), (52, "I", "dhcp_gateway"),
    (56, "I", "dhcp_dns1"), (60, "I", "dhcp_dns2"),
    (64, "Q", "cache_size"), (72, "Q", "file_cache_size"), (80, "Q", "personal_capacity"),
    (88, "Q", "personal_file_size"), (96, "Q", "valid_data_size"),
    (104, "q", "personal_write_time"), (112, "q", "last_image_write_time"),
    (176, "q", "last_offline"), (184, "q", "last_reboot"), (192, "q", "last_shutdown"),
    (200, "q", "reboot_cmd_time"), (208, "q", "shutdown_cmd_time"),
    (216, "B", "reboot_delay"), (217, "B", "reboot_start"), (218, "B", "reboot_end"),
    (219, "B", "shutdown_delay"), (220, "B", "shutdown_start"), (221, "B", "shutdown_end"),
    (222, "B", "update_delay"), (223, "B", "update_start"), (224, "B", "update_end"),
    (225, "B", "p2p_mode"), (232, "q", "update_cmd_time"), (240, "q", "update_finish_time"),
]
SLOTS = ["Name", "SystemDisk", "Disks", "IP", "Mac", "PersonDisk", "PersonDiskCopyFrom", "Screen",
         "CPU", "Memory", "NIC", "VGA", "SystemVersion", "Printers", "DefaultPrinter", "Comment",
         "ShareFolder", "LoginName", "LoginPassword", "MotherBoard", "VolumeList",
         "UserProfileFolders", "UserProfileFiles", "IMEs", "DefaultIME", "TargetIP", "WindowsKey",
         "UpdateServerIPs"]


def build(d):
    head = bytearray(248)
    for offset, code, key in HEAD:
        struct.pack_into("<" + code, head, offset, d.get(key, 0))
    body = bytearray()
    for i, name in enumerate(SLOTS):
        text = d["texts"].get(name, "")
        if not text:
            continue
        struct.pack_into("<H", head, 120 + 2 * i, 248 + len(body))
        body += text.encode("utf-32-le") + b"\0\0\0\0"
    image = head + body
    struct.pack_into("<I", image, 0, len(image))
    return bytes(image)


if __name__ == "__main__":
    with open(sys.argv[1], encoding="utf-8") as f:
        description = json.load(f)
    with open(sys.argv[2], "wb") as f:
        f.write(build(description))
