#!/usr/bin/env python3
"""Seeds of iSCSIConnect_fuzz: one selector byte (even: the connection is
bound to a session, odd: not logged in) and then what an initiator sends.
  iscsi_seed.py pcap CAPTURE.pcap OUT   initiator bytes of each TCP stream to
                                        port 3260 (OUT, OUT_1, ...), bound
  iscsi_seed.py synthetic OUTDIR        writes with R2T and unsolicited
                                        Data-Out, task management, NOP, text,
                                        a CHAP login, logout"""
import os
import struct
import sys


def pcap_streams(path):
    data = open(path, 'rb').read()
    linktype = struct.unpack('<I', data[20:24])[0]
    skip = {1: 14, 113: 16, 276: 20, 0: 4}.get(linktype, 0)
    off, conns = 24, {}
    while off + 16 <= len(data):
        incl = struct.unpack('<I', data[off + 8:off + 12])[0]
        ip = data[off + 16 + skip:off + 16 + incl]
        off += 16 + incl
        if not ip or ip[0] >> 4 != 4:
            continue
        tcp = ip[(ip[0] & 15) * 4:struct.unpack('>H', ip[2:4])[0]]
        sport, dport, seq = struct.unpack('>HHI', tcp[:8])
        payload = tcp[(tcp[12] >> 4) * 4:]
        if dport == 3260 and payload:
            conns.setdefault(sport, {}).setdefault(seq, payload)
    return [b''.join(s[k] for k in sorted(s)) for _, s in sorted(conns.items())]


def pdu(h0, h1, itt=0, f20=0, f24=0, f28=0, f32=b'', f36=0, f40=0, f44=0, data=b'', lun=0):
    h = bytearray(48)
    h[0], h[1] = h0, h1
    n = len(data)
    h[5:8] = bytes([n >> 16 & 255, n >> 8 & 255, n & 255])
    struct.pack_into('>QIIII', h, 8, lun, itt, f20, f24, f28)
    if f32:
        h[32:32 + len(f32)] = f32
    else:
        struct.pack_into('>III', h, 32, 0, f36, f40)
    if not f32:
        struct.pack_into('>I', h, 44, f44)
    return bytes(h) + data + b'\0' * (-n % 4)


def keys(*pairs):
    return b''.join(p.encode() + b'\0' for p in pairs)


def login(csg, nsg, transit, cmdsn, expstatsn, data):
    h = pdu(0x43, (0x80 if transit else 0) | csg << 2 | (nsg if transit else 0), 1, 0x0007 << 16, cmdsn,
            expstatsn, data=data)
    return h[:8] + b'\x80\x12\x34\x56\x00\x01\x00\x00' + h[16:]


def write10(cmdsn, itt, lba, edtl, immediate, final):
    cdb = struct.pack('>BBIBHB', 0x2A, 0, lba, 0, edtl // 512, 0) + b'\0' * 6
    return pdu(0x01, (0x80 if final else 0) | 0x21, itt, edtl, cmdsn, 0, cdb, data=immediate)


def read10(cmdsn, itt, lba, edtl):
    cdb = struct.pack('>BBIBHB', 0x28, 0, lba, 0, edtl // 512, 0) + b'\0' * 6
    return pdu(0x01, 0xC1, itt, edtl, cmdsn, 0, cdb)


def dataout(itt, datasn, offset, data, final):
    return pdu(0x05, 0x80 if final else 0, itt, 0xffffffff, 0, 0, f36=datasn, f40=offset, data=data)


def synthetic(outdir):
    normal = login(1, 3, True, 1, 0, keys('InitiatorName=iqn.2010-04.org.ipxe:pc07-0A1B2C3D4E5F-10.0.0.7-10.0.0.1',
                                           'SessionType=Normal', 'TargetName=iqn.2005-02.com.orvanedisk.iscsi:00',
                                           'HeaderDigest=None', 'DataDigest=None', 'MaxRecvDataSegmentLength=8192',
                                           'DefaultTime2Retain=0', 'ErrorRecoveryLevel=0'))
    block = bytes(range(256)) * 16
    seeds = {
        'write_r2t': normal + write10(1, 0x10, 100, 16384, block, True) + dataout(0x10, 0, 4096, block * 3, True)
        + read10(2, 0x11, 100, 4096) + pdu(0x46, 0x80, 0x12, 0, 3),
        'write_unsolicited': normal + write10(1, 0x20, 8, 12288, block, False) + dataout(0x20, 0, 4096, block, False)
        + dataout(0x20, 1, 8192, block, True) + pdu(0x46, 0x80, 0x21, 0, 2),
        'abort_task': normal + write10(1, 0x30, 0, 65536, block, False)
        + pdu(0x42, 0x81, 0x31, 0x30, 2) + pdu(0x42, 0x81, 0x32, 0x30, 2) + pdu(0x42, 0x85, 0x33, 0, 2),
        'nop_text_window': normal + pdu(0x40, 0x80, 0x40, 0xffffffff, 1, data=b'ping') + pdu(0x00, 0x80, 0xffffffff,
                                                                                             1, 1)
        + pdu(0x04, 0x80, 0x41, 0xffffffff, 1, data=keys('SendTargets=All')) + pdu(0x00, 0x80, 0x42, 0xffffffff, 500)
        + pdu(0x46, 0x80, 0x43, 0, 2),
        'chap_login': login(0, 1, True, 1, 0, keys('InitiatorName=iqn.x:pc08', 'SessionType=Normal',
                                                   'AuthMethod=CHAP,None'))
        + login(0, 1, True, 1, 1, keys('CHAP_A=5')) + login(0, 1, True, 1, 2, keys(
            'CHAP_N=alice', 'CHAP_R=0x00112233445566778899aabbccddeeff'))
        + login(1, 3, True, 1, 3, keys('MaxBurstLength=65536', 'FirstBurstLength=8192')) + pdu(0x46, 0x80, 9, 0, 1),
    }
    for name, body in seeds.items():
        open(os.path.join(outdir, name), 'wb').write(b'\0' + body)
    # The same discovery without a bound session.
    discovery = login(1, 3, True, 5, 0, keys('InitiatorName=iqn.x:pc09', 'SessionType=Discovery'))
    open(os.path.join(outdir, 'discovery_unbound'), 'wb').write(
        b'\1' + discovery + pdu(0x04, 0x80, 2, 0xffffffff, 5, data=keys('SendTargets=All')) + pdu(0x46, 0x80, 3, 0, 6))


if sys.argv[1] == 'pcap':
    for i, stream in enumerate(pcap_streams(sys.argv[2])):
        open(sys.argv[3] + ('_%d' % i if i else ''), 'wb').write(b'\0' + stream)
else:
    synthetic(sys.argv[2])
