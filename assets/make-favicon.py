#!/usr/bin/env python3
"""Draws vantel's icon and writes it as favicon.ico.

The picture: a gauge (a green-to-red arc with a white needle) above a pulse
line, on a dark round badge. The file holds one 32x32 image with 32 bits per
pixel, stored as a device-independent bitmap: a 40-byte information header,
the pixels (blue, green, red, alpha; bottom row first) and a 1-bit
transparency mask, 4,286 bytes in all.

    python3 assets/make-favicon.py [OUTPUT] [--preview PNG]

OUTPUT defaults to favicon.ico beside this script; --preview also writes the
picture enlarged eight times as a PNG, to look at. Standard library only; the
output is the same on every run.
"""

import math
import os
import struct
import sys
import zlib

SIZE = 32
SUPERSAMPLE = 4  # per axis: 16 samples a pixel smooth the edges

BADGE = (0x1B, 0x25, 0x40)
BADGE_RIM = (0x2C, 0x3E, 0x6B)
NEEDLE = (0xFF, 0xFF, 0xFF)
PULSE = (0x00, 0xE5, 0xFF)
GAUGE_STOPS = [(0.0, (0x2E, 0xCC, 0x71)), (0.5, (0xF1, 0xC4, 0x0F)), (1.0, (0xE7, 0x4C, 0x3C))]

CENTRE = (16.0, 16.0)
BADGE_RADIUS = 15.6
RIM_WIDTH = 1.2
GAUGE_CENTRE = (16.0, 16.5)
GAUGE_RADIUS = 10.0
GAUGE_WIDTH = 3.2
GAUGE_FROM = 200.0  # degrees, counter-clockwise from the right, y up
GAUGE_TO = -20.0
NEEDLE_ANGLE = 55.0
NEEDLE_LENGTH = 8.5
NEEDLE_WIDTH = 1.7
HUB_RADIUS = 2.1
PULSE_WIDTH = 1.6
PULSE_POINTS = [(5.5, 25.5), (11.0, 25.5), (12.8, 22.0), (15.2, 29.0),
                (17.4, 23.5), (19.0, 25.5), (26.5, 25.5)]


def lerp_colour(stops, t):
    for (t0, c0), (t1, c1) in zip(stops, stops[1:]):
        if t <= t1:
            f = (t - t0) / (t1 - t0)
            return tuple(round(a + (b - a) * f) for a, b in zip(c0, c1))
    return stops[-1][1]


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def sample(x, y):
    """The colour at one point, as (r, g, b, a) with a of 0 or 1."""
    if math.hypot(x - CENTRE[0], y - CENTRE[1]) > BADGE_RADIUS:
        return (0, 0, 0, 0)
    colour = BADGE
    if math.hypot(x - CENTRE[0], y - CENTRE[1]) > BADGE_RADIUS - RIM_WIDTH:
        colour = BADGE_RIM

    # The gauge arc, coloured by how far along it the point lies.
    gx, gy = x - GAUGE_CENTRE[0], GAUGE_CENTRE[1] - y
    r = math.hypot(gx, gy)
    if abs(r - GAUGE_RADIUS) <= GAUGE_WIDTH / 2:
        angle = math.degrees(math.atan2(gy, gx))
        if angle < GAUGE_TO - 90:
            angle += 360
        if GAUGE_TO <= angle <= GAUGE_FROM:
            colour = lerp_colour(GAUGE_STOPS, (GAUGE_FROM - angle) / (GAUGE_FROM - GAUGE_TO))

    # The needle and its hub.
    a = math.radians(NEEDLE_ANGLE)
    tip = (GAUGE_CENTRE[0] + NEEDLE_LENGTH * math.cos(a), GAUGE_CENTRE[1] - NEEDLE_LENGTH * math.sin(a))
    if segment_distance(x, y, *GAUGE_CENTRE, *tip) <= NEEDLE_WIDTH / 2:
        colour = NEEDLE
    if math.hypot(x - GAUGE_CENTRE[0], y - GAUGE_CENTRE[1]) <= HUB_RADIUS:
        colour = NEEDLE

    # The pulse line.
    for (ax, ay), (bx, by) in zip(PULSE_POINTS, PULSE_POINTS[1:]):
        if segment_distance(x, y, ax, ay, bx, by) <= PULSE_WIDTH / 2:
            colour = PULSE
            break
    return colour + (1,)


def render():
    """Rows top first, each a list of (r, g, b, a) bytes, straight alpha."""
    rows = []
    n = SUPERSAMPLE * SUPERSAMPLE
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SUPERSAMPLE):
                for sx in range(SUPERSAMPLE):
                    r, g, b, a = sample(px + (sx + 0.5) / SUPERSAMPLE, py + (sy + 0.5) / SUPERSAMPLE)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            if acc[3] == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append((round(acc[0] / acc[3]), round(acc[1] / acc[3]),
                            round(acc[2] / acc[3]), round(255 * acc[3] / n)))
        rows.append(row)
    return rows


def ico_bytes(rows):
    pixels = bytearray()
    mask = bytearray()
    for row in reversed(rows):  # bottom row first
        bits = 0
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a))
            bits = (bits << 1) | (1 if a == 0 else 0)
        mask += bits.to_bytes(SIZE // 8, "big")  # 4 bytes a row: already aligned
    info = struct.pack("<IiiHHIIiiII",
                       40,           # header size
                       SIZE,         # width
                       2 * SIZE,     # height: colour and mask halves
                       1,            # planes
                       32,           # bits per pixel
                       0,            # no compression
                       len(pixels),  # image size
                       8504, 8504,   # pixels per metre
                       0, 0)         # no palette
    image = info + bytes(pixels) + bytes(mask)
    header = struct.pack("<HHH", 0, 1, 1)  # reserved, icon, one image
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    data = header + entry + image
    assert len(data) == 4286, len(data)
    return data


def png_bytes(rows, scale):
    raw = bytearray()
    for row in rows:
        line = bytearray()
        for r, g, b, a in row:
            line += bytes((r, g, b, a)) * scale
        for _ in range(scale):
            raw += b"\x00" + line

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    ihdr = struct.pack(">IIBBBBB", SIZE * scale, SIZE * scale, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def main(argv):
    output = os.path.join(os.path.dirname(os.path.abspath(__file__)), "favicon.ico")
    preview = None
    args = list(argv)
    while args:
        arg = args.pop(0)
        if arg == "--preview" and args:
            preview = args.pop(0)
        elif not arg.startswith("-"):
            output = arg
        else:
            print(__doc__, file=sys.stderr)
            return 2
    rows = render()
    with open(output, "wb") as f:
        f.write(ico_bytes(rows))
    if preview:
        with open(preview, "wb") as f:
            f.write(png_bytes(rows, 8))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
