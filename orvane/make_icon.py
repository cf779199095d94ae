#!/usr/bin/env python3
"""Draws Orvane's icon, a 32 x 32 true-colour globe with clock hands, into a .ico file."""
import math
import struct
import sys

SIZE = 32
SAMPLES = 4  # per axis, for smooth edges
CENTRE = SIZE / 2
RADIUS = 14.5

OCEAN = (0x1F, 0x6F, 0xB4)
GRID = (0x8C, 0xC4, 0xEE)
RIM = (0x0D, 0x3B, 0x66)
HAND = (0xFF, 0xFF, 0xFF)
TIP = (0xF2, 0x8C, 0x1C)


def near_hand(px, py, angle_deg, length, width):
    a = math.radians(angle_deg)
    dx, dy = math.sin(a), -math.cos(a)
    along = px * dx + py * dy
    across = abs(px * dy - py * dx)
    return -1.5 <= along <= length and across <= width


def colour_at(x, y):
    """The colour at a point (pixel units), or None outside the globe."""
    px, py = x - CENTRE, y - CENTRE
    r = math.hypot(px, py)
    if r > RADIUS:
        return None
    if r > RADIUS - 1.3:
        return RIM
    if near_hand(px, py, 40, 10.0, 0.9):
        return TIP if r > 8.0 else HAND
    if near_hand(px, py, 300, 7.0, 1.3):
        return HAND
    if r < 1.6:
        return HAND
    # Meridians as ellipses through the poles, and parallels as lines.
    for k in (0.0, 0.5, 0.85):
        if k == 0.0:
            if abs(px) < 0.45:
                return GRID
            continue
        half_width = RADIUS * k * math.sqrt(max(0.0, 1 - (py / RADIUS) ** 2))
        if abs(abs(px) - half_width) < 0.45:
            return GRID
    for lat in (-0.5, 0.0, 0.5):
        if abs(py - lat * RADIUS) < 0.45:
            return GRID
    return OCEAN


def pixel(x, y):
    """(blue, green, red, alpha) of one pixel, averaged over its samples."""
    total = [0.0, 0.0, 0.0]
    covered = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            c = colour_at(x + (sx + 0.5) / SAMPLES, y + (sy + 0.5) / SAMPLES)
            if c is not None:
                covered += 1
                for i in range(3):
                    total[i] += c[i]
    if covered == 0:
        return (0, 0, 0, 0)
    r, g, b = (round(t / covered) for t in total)
    return (b, g, r, round(255 * covered / SAMPLES ** 2))


def icon_bytes():
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    header = struct.pack('<IiiHHIIiiII', 40, SIZE, SIZE * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = bytearray()
    mask = bytearray()
    for row in reversed(rows):  # bottom-up
        for b, g, r, a in row:
            colour += bytes((b, g, r, a))
        for x in range(0, SIZE, 8):
            bits = 0
            for i in range(8):
                if row[x + i][3] == 0:
                    bits |= 0x80 >> i
            mask.append(bits)  # 32 pixels: four bytes, no padding
    image = header + bytes(colour) + bytes(mask)
    directory = struct.pack('<HHH', 0, 1, 1)
    entry = struct.pack('<BBBBHHII', SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    return directory + entry + image


if __name__ == '__main__':
    with open(sys.argv[1], 'wb') as out:
        out.write(icon_bytes())
