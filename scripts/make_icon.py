#!/usr/bin/env python3
"""Draws the window icon (app/docs/icon.png): a rounded tile holding a small
spectrogram waterfall with a drifting tone, split into a 2 x 2 tile grid.
Standard library only; rerun to regenerate."""
import math, random, struct, sys, zlib

W = H = 256
R = 44  # corner radius
random.seed(7)

def colormap(v):
    # dark blue -> teal -> yellow, like a power scale
    v = max(0.0, min(1.0, v))
    stops = [(0.0, (12, 20, 60)), (0.45, (20, 120, 150)), (0.8, (120, 210, 120)), (1.0, (250, 240, 110))]
    for (a, ca), (b, cb) in zip(stops, stops[1:]):
        if v <= b:
            t = (v - a) / (b - a)
            return tuple(int(ca[i] + (cb[i] - ca[i]) * t) for i in range(3))
    return stops[-1][1]

def inside(x, y):
    cx = min(max(x, R), W - 1 - R)
    cy = min(max(y, R), H - 1 - R)
    d = math.hypot(x - cx, y - cy)
    return max(0.0, min(1.0, R - d + 0.5))

rows = []
margin = 30
for y in range(H):
    row = bytearray([0])
    for x in range(W):
        a = inside(x, y)
        if margin <= x < W - margin and margin <= y < H - margin:
            u = (x - margin) / (W - 2 * margin)
            t = (y - margin) / (H - 2 * margin)
            tone = 0.5 + 0.28 * math.sin(t * 2.4 + 0.6)  # the drifting line
            v = 0.18 + 0.12 * random.random() + 0.9 * math.exp(-((u - tone) / 0.035) ** 2)
            v += 0.35 * math.exp(-((u - 0.2) / 0.02) ** 2) * (0.5 + 0.5 * math.sin(t * 20))
            r, g, b = colormap(v)
            # tile grid lines
            if abs(x - W / 2) < 1.5 or abs(y - H / 2) < 1.5:
                r, g, b = 230, 235, 245
        else:
            r, g, b = 28, 34, 52
        row += bytes((r, g, b, int(255 * a)))
    rows.append(bytes(row))

def chunk(tag, data):
    return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
out = sys.argv[1] if len(sys.argv) > 1 else "app/docs/icon.png"
open(out, "wb").write(png)
