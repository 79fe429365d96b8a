#!/usr/bin/env python3
"""Seeds of iSCSIConnect_fuzz: one selector byte (bit 0 clear: the connection
is bound to a session, set: not logged in; bit 1: the harness logs in with
CHAP first; bits 2-4: its operational keys), then records of
u8 kind | u16 BE length | bytes (0 stream bytes, 1 a PDU the harness numbers,
2 a clock step of BE16 x 16 ms and a tick, 3 the peer stops reading, 4 it
reads again).
  iscsi_seed.py pcap CAPTURE.pcap OUT   initiator bytes of each TCP stream to
                                        port 3260 (OUT, OUT_1, ...), bound
  iscsi_seed.py synthetic OUTDIR        writes with R2T and unsolicited
                                        Data-Out, task management, NOP, text,
                                        a CHAP login, logout; and after the
                                        harness's own CHAP login: reads,
                                        writes answered through R2T, idle
                                        ticks, a peer that stops reading"""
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


def rec(kind, data=b''):
    out = b''
    while True:
        out += bytes([kind]) + struct.pack('>H', min(len(data), 65535)) + data[:65535]
        data = data[65535:]
        if not data:
            return out


def stream(data):
    return rec(0, data)


stream_records = stream


def numbered(p):
    """A PDU for the harness to number: the header as built, no padding."""
    n = (p[5] << 16) | (p[6] << 8) | p[7]
    return rec(1, p[:48 + n])


def step(units):
    return rec(2, struct.pack('>H', units))


def logged_in(outdir):
    block = bytes(range(256)) * 16
    inquiry = pdu(0x01, 0xC1, 0, 96, 0, 0, bytes([0x12, 0, 0, 0, 96, 0]) + bytes(10))
    seeds = {
        'ff_read_write_r2t': numbered(inquiry) + numbered(read10(0, 0, 0, 8192))
        + numbered(write10(0, 0, 16, 16384, b'', True)) + numbered(dataout(0, 0, 0, block * 2, False))
        + numbered(dataout(0, 0, 0, block * 2, True)) + numbered(pdu(0x06, 0x80, 0x50, 0, 0)),
        'ff_idle_nop_in': numbered(inquiry) + step(0x0400) + numbered(pdu(0x00, 0x80, 0xffffffff, 0x10, 0))
        + step(0x0400) + step(0x0400) + step(0x4000),
        'ff_peer_stops_reading': rec(3) + b''.join(numbered(read10(0, 0, i * 128, 65536)) for i in range(12))
        + step(0x0800) + rec(4) + numbered(read10(0, 0, 0, 512)),
        'ff_task_management': numbered(write10(0, 0, 0, 65536, block, False))
        + numbered(pdu(0x42, 0x81, 0x31, 0x100, 0)) + numbered(pdu(0x42, 0x86, 0x32, 0, 0)) + step(0x0100),
    }
    for name, body in seeds.items():
        for opkeys in (0, 3):
            open(os.path.join(outdir, '%s_%d' % (name, opkeys)), 'wb').write(bytes([0x02 | opkeys << 2]) + body)
    # A login that never ends, on a connection the clock lets go of.
    open(os.path.join(outdir, 'login_timeout_unbound'), 'wb').write(
        b'\1' + stream(login(0, 1, False, 1, 0, keys('InitiatorName=iqn.x:slow'))) + step(0x2000) + step(0xffff))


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
        open(os.path.join(outdir, name), 'wb').write(b'\0' + stream(body))
    # The same discovery without a bound session.
    discovery = login(1, 3, True, 5, 0, keys('InitiatorName=iqn.x:pc09', 'SessionType=Discovery'))
    open(os.path.join(outdir, 'discovery_unbound'), 'wb').write(
        b'\1' + stream(discovery + pdu(0x04, 0x80, 2, 0xffffffff, 5, data=keys('SendTargets=All'))
                       + pdu(0x46, 0x80, 3, 0, 6)))
    logged_in(outdir)


if sys.argv[1] == 'pcap':
    for i, stream in enumerate(pcap_streams(sys.argv[2])):
        open(sys.argv[3] + ('_%d' % i if i else ''), 'wb').write(b'\0' + stream_records(stream))
else:
    synthetic(sys.argv[2])
