"""Writes a Windows icon file (.ico) from one drawing, in every size Windows shows: 16, 20,
24, 32, 40, 48 and 64 pixels as 32-bit bitmaps (colour and alpha, with the AND mask older
code reads), and 256 pixels as PNG, which Windows takes inside an icon at that size.
The programs' make_icon.py hold their drawings and call write_icon.

A drawing is a function colour_at(x, y) over a canvas of CANVAS x CANVAS units (y down)
that returns (red, green, blue) at that point, or None where the icon is transparent. Each
pixel averages several points of its area: edges are smooth and the alpha is the part of
the pixel that the drawing covers.
"""

import math
import struct
import zlib

CANVAS = 32
SIZES = (16, 20, 24, 32, 40, 48, 64, 256)
PNG_FROM = 256  # sizes from here on are stored as PNG


def on_hand(px, py, angle_deg, length, width, behind):
    """Whether the point (px, py), from the centre of a clock face, lies on a hand at the
    given angle (0 at twelve, clockwise): up to length out, width to either side, and
    behind back through the centre."""
    a = math.radians(angle_deg)
    dx, dy = math.sin(a), -math.cos(a)
    along = px * dx + py * dy
    across = abs(px * dy - py * dx)
    return -behind <= along <= length and across <= width


def render(colour_at, size):
    """Rows, top to bottom, of (red, green, blue, alpha) pixels at size x size."""
    samples = 4 if size <= 64 else 2  # points per axis and pixel
    scale = CANVAS / size
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            total, covered = [0, 0, 0], 0
            for sy in range(samples):
                for sx in range(samples):
                    colour = colour_at((x + (sx + 0.5) / samples) * scale, (y + (sy + 0.5) / samples) * scale)
                    if colour is not None:
                        covered += 1
                        for i in range(3):
                            total[i] += colour[i]
            if covered:
                row.append(tuple(round(t / covered) for t in total) + (round(255 * covered / samples**2),))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def bitmap(rows):
    """The icon image as a 32-bit bitmap: header, colour rows bottom-up, AND mask."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour, mask = bytearray(), bytearray()
    mask_row = (size + 31) // 32 * 4  # bits, padded to whole 32-bit words
    for row in reversed(rows):
        for r, g, b, a in row:
            colour += bytes((b, g, r, a))
        bits = bytearray(mask_row)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(colour) + bytes(mask)


def png(rows):
    """The icon image as a PNG: 8-bit RGBA, unfiltered rows."""
    size = len(rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\0" + bytes(value for pixel in row for value in pixel) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def icon_bytes(colour_at, drawn=None):
    """`drawn` maps a size to rows drawn for it pixel by pixel, in place of the drawing."""
    drawn = drawn or {}
    images = []
    for size in SIZES:
        rows = drawn.get(size) or render(colour_at, size)
        images.append(png(rows) if size >= PNG_FROM else bitmap(rows))
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    entries = b""
    for size, image in zip(SIZES, images):
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return directory + entries + b"".join(images)


def write_icon(path, colour_at, drawn=None):
    with open(path, "wb") as out:
        out.write(icon_bytes(colour_at, drawn))
