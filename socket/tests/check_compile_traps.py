#!/usr/bin/env python3
"""Calls of the socket layer that must not compile, each beside the call that is meant,
which must.

    check_compile_traps.py CXX INCLUDE_DIR SCRATCH_DIR

Each case is a small program, compiled with CXX and, when it is there, with clang++ for
the same target on the public headers. The meant form compiles; the trap
fails, and for the reason named: the compiler's message must match the case's pattern,
so that a trap failing for another reason (a missing header, a typo) does not pass.
"""

import importlib.machinery
import importlib.util
import os
import re
import shutil
import subprocess
import sys

PROGRAM = """#include <CSocket.h>
#include <string>

std::size_t Use(CSocket& socket)
{{
    std::string buffer;
    return {call};
}}
"""

# (name, the call meant, the trap, what the compiler must say of the trap)
# g++, clang++ and MSVC: the deleted GetData(std::string&, T) is chosen; a braced number
# would need ByteLimit's explicit constructor.
DELETED_GETDATA = r"use of deleted function .*GetData|call to deleted member function 'GetData'|C2280"
EXPLICIT_BYTELIMIT = r"explicit constructor .*ByteLimit|cannot convert initializer list argument to .(socket_layer::)?ByteLimit.|C3445"
CASES = [
    ("a type code as the byte limit", "socket.GetData(buffer, ByteLimit(8))",
     "socket.GetData(buffer, VarType::Text)", DELETED_GETDATA),
    ("a plain number as the byte limit", "socket.GetData(buffer, ByteLimit(1024))",
     "socket.GetData(buffer, 1024)", DELETED_GETDATA),
    ("a braced number as the byte limit", "socket.GetData(buffer, ByteLimit::None())",
     "socket.GetData(buffer, {8})", EXPLICIT_BYTELIMIT),
]
FLAGS = ["-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-DUNICODE", "-D_UNICODE", "-DNOMINMAX",
         "-DWIN32_LEAN_AND_MEAN"]


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))


def compilers(cxx):
    """(name, command) of each compiler at hand for the target, as tools/clang-check runs clang++."""
    loader = importlib.machinery.SourceFileLoader("clang_check", os.path.join(ROOT, "tools", "clang-check"))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("clang_check", loader))
    loader.exec_module(module)
    return module.compilers(cxx)


def compile_call(command, include, scratch, name, call):
    source = os.path.join(scratch, re.sub(r"\W+", "_", name) + ".cpp")
    with open(source, "w") as file:
        file.write(PROGRAM.format(call=call))
    run = subprocess.run(command + [*FLAGS, f"-I{include}", source], capture_output=True, text=True)
    return run.returncode, run.stdout + run.stderr


def main():
    cxx, include, scratch = sys.argv[1:4]
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    failed = 0
    for (compiler, command), (name, meant, trap, reason) in ((c, case) for c in compilers(cxx) for case in CASES):
        name = f"{compiler}: {name}"
        code, output = compile_call(command, include, scratch, f"{name} meant", meant)
        if code != 0:
            print(f"FAILED: {name}: the meant call {meant} does not compile:\n{output}")
            failed += 1
            continue
        code, output = compile_call(command, include, scratch, f"{name} trap", trap)
        if code == 0:
            print(f"FAILED: {name}: {trap} compiles")
            failed += 1
        elif not re.search(reason, output):
            print(f"FAILED: {name}: {trap} fails, but not with /{reason}/:\n{output}")
            failed += 1
        else:
            print(f"ok: {name}: {trap} does not compile; {meant} does")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
