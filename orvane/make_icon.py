#!/usr/bin/env python3
"""Draws Orvane's icon, a globe with clock hands, into a .ico file in every size Windows
shows (tools/lib/icon.py).

    make_icon.py OUTPUT.ico
"""
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "tools", "lib"))
import icon  # noqa: E402

CENTRE = 16.0
RADIUS = 14.5

OCEAN = (0x1F, 0x6F, 0xB4)
GRID = (0x8C, 0xC4, 0xEE)
RIM = (0x0D, 0x3B, 0x66)
HAND = (0xFF, 0xFF, 0xFF)
TIP = (0xF2, 0x8C, 0x1C)


def near_hand(px, py, angle_deg, length, width):
    return icon.on_hand(px, py, angle_deg, length, width, behind=1.5)


def colour_at(x, y):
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
    if abs(px) < 0.45:
        return GRID
    for k in (0.5, 0.85):
        half_width = RADIUS * k * math.sqrt(max(0.0, 1 - (py / RADIUS) ** 2))
        if abs(abs(px) - half_width) < 0.45:
            return GRID
    for lat in (-0.5, 0.0, 0.5):
        if abs(py - lat * RADIUS) < 0.45:
            return GRID
    return OCEAN


if __name__ == "__main__":
    icon.write_icon(sys.argv[1], colour_at)
