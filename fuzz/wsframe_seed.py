#!/usr/bin/python3
# Seeds for WebSocketFrames_fuzz: browser frame streams as python3-websockets
# (the browser-side peer of the relay tests) serialises them, masked. The
# first byte of each seed is the harness's flags byte.
import os, sys
from websockets.frames import Frame, Opcode, Close

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), 'corpus', 'WebSocketFrames_fuzz')
os.makedirs(out, exist_ok=True)

def f(op, data=b'', fin=True):
    return Frame(op, data, fin).serialize(mask=True)

rfb_client = b'RFB 003.008\n' + b'\x01' + b'\x01'          # version, security None, shared ClientInit
update_req = bytes([3, 0, 0, 0, 0, 0, 2, 128, 1, 224])     # FramebufferUpdateRequest 640x480
seeds = {
    'rfb-login': (1, f(Opcode.BINARY, rfb_client) + f(Opcode.BINARY, update_req)),
    'ping-pong': (0, f(Opcode.PING, b'hi') + f(Opcode.PONG, b'') + f(Opcode.BINARY, b'x' * 10)),
    'fragments': (0, f(Opcode.BINARY, b'ab', fin=False) + f(Opcode.PING, b'') + f(Opcode.CONT, b'cd', fin=False)
                  + f(Opcode.CONT, b'ef')),
    'text': (0, f(Opcode.TEXT, 'vnc \u00e9'.encode())),
    'close': (0, f(Opcode.BINARY, b'k') + Frame(Opcode.CLOSE, Close(1000, 'bye').serialize()).serialize(mask=True)),
    'big': (3, f(Opcode.BINARY, bytes(range(256)) * 80)),
    'quiet': (2, b''),
    'cut': (5, f(Opcode.BINARY, b'0123456789')[:9]),
}
for name, (flags, body) in seeds.items():
    with open(os.path.join(out, name), 'wb') as fh:
        fh.write(bytes([flags]) + body)
