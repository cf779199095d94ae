#!/usr/bin/env python3
"""Draws Pellicor's icon, a clock face at ten past ten, into a .ico file in every size
Windows shows (tools/lib/icon.py). At 16, 20 and 24 pixels the face is drawn in whole
pixels: scaled down, the hands blur into two dots over a pink stroke, which reads as a face.

    make_icon.py OUTPUT.ico
"""
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "tools", "lib"))
import icon  # noqa: E402

CENTRE = 16.0
RADIUS = 15.5

FACE = (0xFF, 0xFF, 0xFF)
RIM = (0x00, 0x00, 0x80)
TICK = (0x80, 0x80, 0x80)
HAND = (0x00, 0x00, 0x00)
SECOND = (0xFF, 0x00, 0x00)


def on_hand(px, py, angle_deg, length, width):
    return icon.on_hand(px, py, angle_deg, length, width, behind=1.0)


def colour_at(x, y):
    px, py = x - CENTRE, y - CENTRE
    r = math.hypot(px, py)
    if r > RADIUS:
        return None
    if r > RADIUS - 2.0:
        return RIM
    if on_hand(px, py, 180, 12.0, 0.5):  # second hand
        return SECOND
    if on_hand(px, py, 60, 11.0, 0.9) or on_hand(px, py, 300, 7.5, 1.2):  # minute, hour
        return HAND
    angle = math.degrees(math.atan2(px, -py)) % 360
    if r > RADIUS - 5.0 and min(angle % 30, 30 - angle % 30) < 4:  # the hour marks
        return TICK
    return FACE


# The 16 px image: the rim, a mark at 12, 3, 6 and 9, the minute hand to 2 and the shorter
# hour hand to 10 as unbroken lines out of the hub, the second hand a thin red line to 6.
PIXELS_16 = [
    "......RRRR......",
    "....RRWWWWRR....",
    "...RWWWWTWWWR...",
    "..RWWWWWWWWWWR..",
    ".RWWWWWWWWWWHWR.",
    ".RWWWWWWWWWHWWR.",
    "RWWWHWWWWWHWWWWR",
    "RWWWWHHWWHWWWWWR",
    "RTWWWWWHHWWWWWTR",
    "RWWWWWWHSWWWWWWR",
    ".RWWWWWWSWWWWWR.",
    ".RWWWWWWSWWWWWR.",
    "..RWWWWWSWWWWR..",
    "...RWWWWSWWWR...",
    "....RRWWTWRR....",
    "......RRRR......",
]
PALETTE = {"R": RIM, "W": FACE, "T": TICK, "H": HAND, "S": SECOND}


def drawn_16():
    return [[PALETTE[c] + (255,) if c != "." else (0, 0, 0, 0) for c in row] for row in PIXELS_16]


def drawn_crisp(size):
    """The face in whole pixels for the small sizes above 16 (20 and 24: the small icon at
    125 and 150 %): rim, marks and one-pixel hands, nothing blended."""
    c = (size - 1) / 2.0
    r = size / 2.0
    grid = [[None] * size for _ in range(size)]
    for y in range(size):
        for x in range(size):
            d = math.hypot(x - c, y - c)
            if d <= r - 0.3:
                grid[y][x] = RIM if d > r - 1.5 else FACE

    def line(angle_deg, length, colour):
        a = math.radians(angle_deg)
        steps = int(length * 4)
        for i in range(steps + 1):
            t = length * i / steps
            grid[round(c - t * math.cos(a))][round(c + t * math.sin(a))] = colour

    for angle in (0, 90, 180, 270):  # the marks at 12, 3, 6 and 9
        a = math.radians(angle)
        grid[round(c - (r - 2.2) * math.cos(a))][round(c + (r - 2.2) * math.sin(a))] = TICK
    line(180, r - 2.2, SECOND)
    line(60, r * 0.72, HAND)  # minute
    line(300, r * 0.45, HAND)  # hour
    return [[colour + (255,) if colour else (0, 0, 0, 0) for colour in row] for row in grid]


if __name__ == "__main__":
    icon.write_icon(sys.argv[1], colour_at, drawn={16: drawn_16(), 20: drawn_crisp(20), 24: drawn_crisp(24)})
