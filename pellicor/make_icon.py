#!/usr/bin/env python3
"""Writes Pellicor's icon: a 32 x 32, 16-colour clock face, as a .ico file."""
import math
import struct
import sys

SIZE = 32

# The standard 16-colour palette, as (blue, green, red, 0).
PALETTE = [
    (0x00, 0x00, 0x00), (0x00, 0x00, 0x80), (0x00, 0x80, 0x00), (0x00, 0x80, 0x80),
    (0x80, 0x00, 0x00), (0x80, 0x00, 0x80), (0x80, 0x80, 0x00), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0x00, 0x00, 0xFF), (0x00, 0xFF, 0x00), (0x00, 0xFF, 0xFF),
    (0xFF, 0x00, 0x00), (0xFF, 0x00, 0xFF), (0xFF, 0xFF, 0x00), (0xFF, 0xFF, 0xFF),
]  # (red, green, blue)
BLACK, NAVY, GREY, RED, WHITE = 0, 1, 8, 12, 15


def on_segment(x, y, angle_deg, length, width):
    """Whether the pixel centre lies on a hand from the centre at the given angle."""
    a = math.radians(angle_deg)
    dx, dy = math.sin(a), -math.cos(a)
    px, py = x - 15.5, y - 15.5
    along = px * dx + py * dy
    across = abs(px * dy - py * dx)
    return -1.0 <= along <= length and across <= width


def picture():
    """Rows top to bottom of (colour index, opaque)."""
    rows = []
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            r = math.hypot(x - 15.5, y - 15.5)
            if r > 15.5:
                row.append((BLACK, False))
                continue
            colour = WHITE
            if r > 13.5:
                colour = NAVY
            else:
                angle = math.degrees(math.atan2(x - 15.5, -(y - 15.5))) % 360
                if r > 10.5 and min(angle % 30, 30 - angle % 30) < 4:
                    colour = GREY
                if on_segment(x, y, 300, 7.5, 1.2):    # hour hand at ten
                    colour = BLACK
                if on_segment(x, y, 60, 11.0, 0.9):    # minute hand at ten past
                    colour = BLACK
                if on_segment(x, y, 180, 12.0, 0.5):   # second hand
                    colour = RED
            row.append((colour, True))
        rows.append(row)
    return rows


def icon_bytes():
    rows = picture()
    header = struct.pack('<IiiHHIIiiII', 40, SIZE, SIZE * 2, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b''.join(struct.pack('<BBBB', b, g, r, 0) for r, g, b in PALETTE)
    xor = bytearray()
    mask = bytearray()
    for row in reversed(rows):  # bottom-up
        for x in range(0, SIZE, 2):
            xor.append(row[x][0] << 4 | row[x + 1][0])
        for x in range(0, SIZE, 8):
            bits = 0
            for i in range(8):
                if not row[x + i][1]:
                    bits |= 0x80 >> i
            mask.append(bits)
    image = header + palette + bytes(xor) + bytes(mask)
    directory = struct.pack('<HHH', 0, 1, 1)
    entry = struct.pack('<BBBBHHII', SIZE, SIZE, 16, 0, 1, 4, len(image), 6 + 16)
    return directory + entry + image


if __name__ == '__main__':
    with open(sys.argv[1], 'wb') as out:
        out.write(icon_bytes())
