#!/usr/bin/env python3
"""Reads the resources of a built program: its icon must hold every size Windows shows, in
32-bit colour with 256 pixels as PNG, each image drawn (transparent corners, covered
middle); its version resource and its manifest must carry the project's version; the
programs in LANGUAGES have their version texts in that language only, with the licence's
copyright line as LegalCopyright.

    check_resources.py PROGRAM.exe VERSION      (VERSION as major.minor.patch.0)
"""

import os
import re
import struct
import sys
import xml.etree.ElementTree as ElementTree
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "blackbox"))
from portable_executable import PortableExecutable  # noqa: E402

SIZES = [16, 20, 24, 32, 40, 48, 64, 256]
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def pixels(image, size):
    """The image's (red, green, blue, alpha) rows, top to bottom, from a 32-bit bitmap or
    an 8-bit RGBA PNG without filters (what the icon scripts write)."""
    if image.startswith(PNG_SIGNATURE):
        width, height, depth, kind = struct.unpack_from(">IIBB", image, 16)
        if (width, height, depth, kind) != (size, size, 8, 6):
            raise AssertionError(f"the {size} px PNG is {width} x {height}, depth {depth}, colour type {kind}")
        data, at = b"", 8
        while at < len(image):
            length, chunk = struct.unpack_from(">I4s", image, at)
            if chunk == b"IDAT":
                data += image[at + 8:at + 8 + length]
            at += 12 + length
        raw = zlib.decompress(data)
        stride = 1 + 4 * size
        return [[tuple(raw[y * stride + 1 + 4 * x:y * stride + 5 + 4 * x]) for x in range(size)] for y in range(size)]
    _, width, height, _, bits = struct.unpack_from("<IiiHH", image, 0)
    if (width, height, bits) != (size, 2 * size, 32):
        raise AssertionError(f"the {size} px bitmap is {width} x {height // 2} at {bits} bits")
    colour = image[40:40 + 4 * size * size]
    rows = [[(b, g, r, a) for b, g, r, a in struct.iter_unpack("<BBBB", colour[4 * size * y:4 * size * (y + 1)])]
            for y in range(size)]
    return [[(r, g, b, a) for b, g, r, a in row] for row in reversed(rows)]


def check_icon(exe):
    group = exe.resource(RT_GROUP_ICON, None)
    _, kind, count = struct.unpack_from("<HHH", group, 0)
    entries = [struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i) for i in range(count)]
    sizes = sorted(width or 256 for width, *_ in entries)
    if kind != 1 or sizes != SIZES:
        raise AssertionError(f"the icon has the sizes {sizes}, not {SIZES}")
    for width, height, _, _, _, bits, _, number in entries:
        size = width or 256
        if (height or 256) != size or bits != 32:
            raise AssertionError(f"the {size} px image is {height or 256} high at {bits} bits")
        image = exe.resource(RT_ICON, number)
        if size == 256 and not image.startswith(PNG_SIGNATURE):
            raise AssertionError("the 256 px image is not a PNG")
        rows = pixels(image, size)
        if rows[0][0][3] != 0 or rows[size // 2][size // 2][3] != 255:
            raise AssertionError(f"the {size} px image is not drawn: corner alpha {rows[0][0][3]}, "
                                 f"middle alpha {rows[size // 2][size // 2][3]}")
    return sizes


def check_version(exe, version):
    info = exe.resource(RT_VERSION, None)
    fixed = info.find(struct.pack("<I", 0xFEEF04BD))
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", info, fixed + 8)
    wanted = [int(part) for part in version.split(".")]
    for what, ms, ls in (("file", file_ms, file_ls), ("product", product_ms, product_ls)):
        numbers = [ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF]
        if numbers != wanted:
            raise AssertionError(f"the {what} version is {numbers}, not {wanted}")
    text = info.decode("utf-16-le", "replace")
    for name in ("FileVersion", "ProductVersion"):
        found = re.search(name + "\0+([^\0]*)", text)
        if not found or found.group(1) != version:
            raise AssertionError(f"the {name} text is {found and found.group(1)!r}, not {version!r}")
    manifest = ElementTree.fromstring(exe.resource(RT_MANIFEST, 1))
    identity = manifest.find("{urn:schemas-microsoft-com:asm.v1}assemblyIdentity")
    if identity is None or identity.get("version") != version:
        raise AssertionError(f"the manifest's version is {identity is not None and identity.get('version')!r}, "
                             f"not {version!r}")


# The language of each program's version texts (a Windows language identifier), as its
# window speaks.
LANGUAGES = {"orvane.exe": 0x0409, "pellicor.exe": 0x0407}
UNICODE_CODE_PAGE = 1200


def licence_copyright():
    """The copyright line of the project's licence."""
    root = os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..")
    for name in ("LICENSE", "LICENSE.txt"):
        path = os.path.join(root, name)
        if os.path.exists(path):
            with open(path, encoding="utf-8") as licence:
                for line in licence:
                    if line.startswith("Copyright"):
                        return line.strip()
    raise AssertionError("the project's licence has no copyright line")


def check_texts(exe, language):
    """One block of version texts, in the language, declared so, with the copyright."""
    info = exe.resource(RT_VERSION, None)
    text = info.decode("utf-16-le", "replace")
    # Each block of texts is named by its language and code page in hexadecimal (the code
    # pages of version texts: Unicode, Western and none).
    blocks = re.findall(r"([0-9A-Fa-f]{4}(?:04[bB]0|04[eE]4|0000))\0", text)
    wanted = f"{language:04x}{UNICODE_CODE_PAGE:04x}"
    if [block.lower() for block in blocks] != [wanted]:
        raise AssertionError(f"the version texts are in the blocks {blocks}, not [{wanted!r}]")
    key = "Translation\0".encode("utf-16-le")
    at = info.find(key)
    if at < 0:
        raise AssertionError("the version resource declares no translation")
    at = (at + len(key) + 3) // 4 * 4
    declared = struct.unpack_from("<HH", info, at)
    if declared != (language, UNICODE_CODE_PAGE):
        raise AssertionError(f"the translation is {declared[0]:04x}, {declared[1]}, not {language:04x}, "
                             f"{UNICODE_CODE_PAGE}")
    found = re.search("LegalCopyright\0+([^\0]*)", text)
    copyright_line = licence_copyright()
    if not found or not found.group(1).startswith(copyright_line):
        raise AssertionError(f"the LegalCopyright text is {found and found.group(1)!r}, not {copyright_line!r} "
                             f"and the licence's name")
    return f"texts {wanted}, {found.group(1)!r}"


def main():
    program, version = sys.argv[1:3]
    exe = PortableExecutable(program)
    try:
        sizes = check_icon(exe)
        check_version(exe, version)
        language = LANGUAGES.get(os.path.basename(program).lower())
        texts = check_texts(exe, language) if language is not None else "texts unchecked"
    except AssertionError as error:
        sys.exit(f"check_resources: {os.path.basename(program)}: {error}")
    print(f"check_resources: {os.path.basename(program)}: icon {sizes} px, version {version}, {texts}")


if __name__ == "__main__":
    main()
