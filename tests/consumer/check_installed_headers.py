#!/usr/bin/env python3
"""Compiles each installed header of the socket layer alone, as the first include of a
program that defines nothing (no NOMINMAX, no WIN32_LEAN_AND_MEAN), with the min and max
macros that the Windows SDK's <windows.h> defines then: with the MinGW-w64 g++ and with
clang++ for the same target. A header that calls std::min(...) or std::max(...) fails.

    check_installed_headers.py BUILD_DIR SCRATCH_DIR GXX

The headers come from installing BUILD_DIR's socket_layer component into SCRATCH_DIR.
MinGW-w64's <windows.h> leaves min and max undefined in C++, the SDK's does not; a
<windows.h> in front of it here adds them as the SDK does. The standard headers are
included before, since libstdc++ (unlike the SDK's own library) breaks under those macros.
"""

import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")

# As the SDK's minwindef.h has them for a program without NOMINMAX. (libstdc++ defines
# NOMINMAX itself for MinGW-w64, which MSVC's library does not: so no test of it here.)
SDK_WINDOWS_H = """#pragma once
#include_next <windows.h>
#ifndef max
#define max(a,b)            (((a) > (b)) ? (a) : (b))
#endif
#ifndef min
#define min(a,b)            (((a) < (b)) ? (a) : (b))
#endif
"""

STANDARD_HEADERS = """algorithm array atomic chrono cstddef cstdint cstdio cstdlib cstring exception functional
    iterator limits map memory new optional set span stdexcept string string_view system_error tuple
    type_traits unordered_map utility variant vector""".split()

# What a program may define before it includes the header.
VARIANTS = {"nothing": [], "UNICODE": ["-DUNICODE", "-D_UNICODE"], "WIN32_LEAN_AND_MEAN": ["-DWIN32_LEAN_AND_MEAN"],
            "SOCKET_LAYER_NO_GLOBAL_NAMES": ["-DSOCKET_LAYER_NO_GLOBAL_NAMES"]}


def compilers(gxx):
    """(name, command) of each compiler at hand for the target, as tools/clang-check runs clang++."""
    loader = importlib.machinery.SourceFileLoader("clang_check", os.path.join(ROOT, "tools", "clang-check"))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("clang_check", loader))
    loader.exec_module(module)
    return module.compilers(gxx)


def main():
    build, scratch, gxx = sys.argv[1:4]
    shutil.rmtree(scratch, ignore_errors=True)
    prefix, sdk = os.path.join(scratch, "prefix"), os.path.join(scratch, "sdk")
    subprocess.run([CMAKE, "--install", build, "--prefix", prefix, "--component", "socket_layer"],
                   check=True, stdout=subprocess.DEVNULL)
    include = os.path.join(prefix, "include", "socket_layer")
    headers = sorted(name for name in os.listdir(include) if name.endswith(".h"))
    if not headers:
        sys.exit(f"check_installed_headers: no headers installed in {include}")
    os.makedirs(sdk)
    with open(os.path.join(sdk, "windows.h"), "w") as file:
        file.write(SDK_WINDOWS_H)

    failed = []
    for compiler, command in compilers(gxx):
        for variant, defines in VARIANTS.items():
            for header in headers:
                source = os.path.join(scratch, f"{header}.cpp")
                with open(source, "w") as file:
                    file.write("".join(f"#include <{name}>\n" for name in STANDARD_HEADERS))
                    file.write(f"#include <{header}>\n")
                run = subprocess.run(command + ["-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
                                                *defines, f"-I{sdk}", f"-I{include}", source],
                                     capture_output=True, text=True)
                if run.returncode != 0:
                    failed.append(f"{header} with {compiler}, defining {variant}")
                    print((run.stdout + run.stderr).strip(), file=sys.stderr)
        print(f"check_installed_headers: {compiler}: {len(headers)} headers, {len(VARIANTS)} ways")
    if failed:
        print("check_installed_headers: these do not compile with the SDK's min and max:", file=sys.stderr)
        for entry in failed:
            print(f"  {entry}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
