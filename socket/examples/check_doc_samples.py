#!/usr/bin/env python3
"""Checks that every C++ sample in the socket layer's documents is a program, or a part of
one, that the tests build and run: each ```cpp block of socket/README.md,
socket/REFERENCE.md, socket/DESIGN.md and the top README.md must be a run of whole lines of
a file in socket/examples/ or tests/consumer/, as it is there (indentation aside).

    check_doc_samples.py
"""

import glob
import os
import re
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
SOCKET = os.path.dirname(HERE)
ROOT = os.path.dirname(SOCKET)
DOCUMENTS = [os.path.join(SOCKET, name) for name in ("README.md", "REFERENCE.md", "DESIGN.md")]
DOCUMENTS.append(os.path.join(ROOT, "README.md"))
PROGRAMS = sorted(glob.glob(os.path.join(HERE, "*.cpp")) + glob.glob(os.path.join(ROOT, "tests", "consumer", "*.cpp")))


def dedent(lines):
    indent = min((len(line) - len(line.lstrip(" ")) for line in lines if line.strip()), default=0)
    return [line[indent:] for line in lines]


def blocks(text):
    """The lines of each ```cpp block, with the fence's own indentation taken off."""
    for found in re.finditer(r"^( *)```cpp\n(.*?)^\1```$", text, re.S | re.M):
        yield dedent(found.group(2).rstrip("\n").split("\n"))


def found_in(block, lines):
    for start in range(len(lines) - len(block) + 1):
        if dedent(lines[start:start + len(block)]) == block:
            return True
    return False


def main():
    programs = {path: open(path, encoding="utf-8").read().split("\n") for path in PROGRAMS}
    failed, checked = 0, 0
    for document in DOCUMENTS:
        if not os.path.isfile(document):
            continue
        for block in blocks(open(document, encoding="utf-8").read()):
            checked += 1
            where = [path for path, lines in programs.items() if found_in(block, lines)]
            name = os.path.relpath(document, ROOT)
            if where:
                print(f"ok: {name}: the sample beginning {block[0].strip()!r} is in "
                      f"{os.path.relpath(where[0], ROOT)}")
            else:
                print(f"FAILED: {name}: the sample beginning {block[0].strip()!r} is in no example")
                failed += 1
    if checked == 0:
        print("FAILED: no C++ samples found")
        return 1
    print(f"check_doc_samples: {checked} samples, {failed} not in an example")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
