#!/usr/bin/env python3
"""Builds a program of its own on the socket layer, the ways another project takes the
layer, and runs it against the test server.

    run_consumer_test.py HOW BUILD_DIR SCRATCH_DIR GENERATOR TOOLCHAIN CONFIG EXPECTED [RUNNER...]

HOW is one of
    installed     installs the layer from BUILD_DIR, the build tree of the whole project,
                  into a scratch prefix, checks its documents and examples there, and
                  builds tests/consumer and the installed examples against the package;
    multiconfig   builds the layer alone (socket/) with Ninja Multi-Config, Debug and
                  Release, installs both into one prefix, and builds and runs a consumer of
                  each configuration (CONFIG is not used);
    subdirectory  builds tests/consumer/embedded, which takes socket/ with add_subdirectory;
    fetchcontent  the same with FetchContent from the local folder.
SCRATCH_DIR (inside the build tree) is made afresh. TOOLCHAIN may be empty. EXPECTED is
the line the program must print. RUNNER is what runs a Windows program here (wine),
nothing on Windows. The server's address comes in RFC868_LISTEN
(tests/server/rfc868_server.py).
"""

import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SOCKET = os.path.join(ROOT, "socket")
PUBLIC_HEADERS = ["CSocket.h", "MessagePump.h", "SocketError.h", "TaggedValue.h"]
EXAMPLES = ["FirstClient", "EchoServer", "EchoClient", "UdpServer", "UdpClient"]
INSTALLED_DOCUMENTS = ["LICENSE", "CHANGELOG.md", "README.md", "REFERENCE.md", "DESIGN.md",
                       "examples/CMakeLists.txt"] + [f"examples/{name}.cpp" for name in EXAMPLES]
LIBRARIES = {"Debug": "libsocket_layerd.a", "Release": "libsocket_layer.a"}  # MinGW's names
TIMEOUT = 180
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")


def fail(message):
    sys.exit(f"run_consumer_test: {message}")


def step(what, command):
    print(f"== {what}: {' '.join(command)}", flush=True)
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=TIMEOUT)
    print(run.stdout.rstrip(), flush=True)
    if run.returncode != 0:
        fail(f"{what} failed ({run.returncode})")
    return run.stdout


def check_readme_copies():
    """The README shows the consumer's CMakeLists.txt and time_fetch.cpp whole; the copies
    must be the files as they are."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as file:
        readme = file.read()
    for name, fence in (("CMakeLists.txt", "cmake"), ("time_fetch.cpp", "cpp")):
        with open(os.path.join(HERE, name), encoding="utf-8") as file:
            if f"```{fence}\n{file.read()}```" not in readme:
                fail(f"README.md's copy of tests/consumer/{name} is not the file as it is")


def own_version():
    """The version the layer's own project() gives it."""
    with open(os.path.join(SOCKET, "CMakeLists.txt"), encoding="utf-8") as file:
        found = re.search(r"project\(socket_layer VERSION (\S+)", file.read())
    if not found:
        fail("socket/CMakeLists.txt has no project(socket_layer VERSION ...)")
    return found.group(1)


def packaged_version(tree):
    """The version in the package version file that a build of the layer in tree wrote."""
    found = [os.path.join(root, "socket_layer-config-version.cmake") for root, _, names in os.walk(tree)
             if "socket_layer-config-version.cmake" in names]
    if len(found) != 1:
        fail(f"socket_layer-config-version.cmake not found once in {tree}: {found}")
    with open(found[0], encoding="utf-8") as file:
        return re.search(r'set\(PACKAGE_VERSION "([^"]*)"\)', file.read()).group(1)


def check_version(tree):
    version, wanted = packaged_version(tree), own_version()
    if version != wanted:
        fail(f"the layer's package says version {version}, its project {wanted}")


def configure(source, tree, generator, toolchain, *options):
    command = [CMAKE, "-S", source, "-B", tree, "-G", generator, *options]
    if toolchain:
        command.append(f"-DCMAKE_TOOLCHAIN_FILE={toolchain}")
    step("configure", command)


def build(tree, config):
    step(f"build {config}", [CMAKE, "--build", tree, "--config", config, "--parallel", "4"])


def check_headers(prefix):
    folder = os.path.join(prefix, "include", "socket_layer")
    headers = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    if headers != PUBLIC_HEADERS:
        fail(f"the installed headers in {folder} are {headers}, not {PUBLIC_HEADERS}")


def linked_libraries(tree):
    """The socket layer's library files that the link of time_fetch names."""
    commands = step("link command", ["ninja", "-C", tree, "-t", "commands", "time_fetch.exe"])
    return sorted(set(re.findall(r"libsocket_layerd?\.a", commands)))


def run_program(tree, runner, expected):
    program = [os.path.join(root, name) for root, _, names in os.walk(tree) for name in names
               if name.lower() == "time_fetch.exe"]
    if len(program) != 1:
        fail(f"time_fetch.exe not found once in {tree}: {program}")
    host, port = os.environ["RFC868_LISTEN"].split()[0].rsplit(":", 1)
    out = step("run", runner + [program[0], host, port])
    if expected not in out.splitlines():
        fail(f"the program did not print {expected!r}")


def installed(build_dir, scratch, generator, toolchain, config, expected, runner):
    prefix, consumer = os.path.join(scratch, "prefix"), os.path.join(scratch, "consumer")
    step("install", [CMAKE, "--install", build_dir, "--prefix", prefix, "--config", config,
                     "--component", "socket_layer"])
    check_headers(prefix)
    check_version(prefix)
    documents = os.path.join(prefix, "share", "doc", "socket_layer")
    for document in INSTALLED_DOCUMENTS:
        if not os.path.isfile(os.path.join(documents, document)):
            fail(f"{document} is not installed with the layer")
    configure(HERE, consumer, generator, toolchain, f"-DCMAKE_BUILD_TYPE={config}", f"-DCMAKE_PREFIX_PATH={prefix}")
    build(consumer, config)
    run_program(consumer, runner, expected)
    # The installed examples build against the installed package, as a reader of the
    # installed documents builds them.
    examples = os.path.join(scratch, "examples")
    configure(os.path.join(documents, "examples"), examples, generator, toolchain, f"-DCMAKE_BUILD_TYPE={config}",
              f"-DCMAKE_PREFIX_PATH={prefix}")
    build(examples, config)
    for example in EXAMPLES:
        if not any(name.lower() == f"{example.lower()}.exe" for _, _, names in os.walk(examples) for name in names):
            fail(f"the installed examples did not build {example}")


def multiconfig(build_dir, scratch, generator, toolchain, config, expected, runner):
    """Both configurations of one multi-config build in one prefix; each consumer links its own."""
    layer, prefix = os.path.join(scratch, "layer"), os.path.join(scratch, "prefix")
    configure(SOCKET, layer, "Ninja Multi-Config", toolchain)
    for config in LIBRARIES:
        build(layer, config)
        step(f"install {config}", [CMAKE, "--install", layer, "--prefix", prefix, "--config", config])
    check_headers(prefix)
    installed_libraries = sorted(os.listdir(os.path.join(prefix, "lib")))
    for library in LIBRARIES.values():
        if library not in installed_libraries:
            fail(f"{library} is not in the prefix, which holds {installed_libraries}")
    for config, library in LIBRARIES.items():
        consumer = os.path.join(scratch, f"consumer-{config}")
        configure(HERE, consumer, "Ninja", toolchain, f"-DCMAKE_BUILD_TYPE={config}", f"-DCMAKE_PREFIX_PATH={prefix}")
        build(consumer, config)
        linked = linked_libraries(consumer)
        if linked != [library]:
            fail(f"the {config} program links {linked}, not {library}")
        run_program(consumer, runner, expected)


def embedded(how):
    def run(build_dir, scratch, generator, toolchain, config, expected, runner):
        consumer = os.path.join(scratch, "consumer")
        configure(os.path.join(HERE, "embedded"), consumer, generator, toolchain, f"-DCMAKE_BUILD_TYPE={config}",
                  f"-DSOCKET_LAYER_SOURCE={SOCKET}", f"-DSOCKET_LAYER_HOW={how}")
        check_version(consumer)
        build(consumer, config)
        run_program(consumer, runner, expected)
    return run


WAYS = {"installed": installed, "multiconfig": multiconfig,
        "subdirectory": embedded("subdirectory"), "fetchcontent": embedded("fetchcontent")}


def main():
    if len(sys.argv) < 8 or sys.argv[1] not in WAYS:
        fail(f"usage: run_consumer_test.py {'|'.join(WAYS)} BUILD_DIR SCRATCH_DIR GENERATOR TOOLCHAIN CONFIG "
             "EXPECTED [RUNNER...]")
    check_readme_copies()
    how, build_dir, scratch, generator, toolchain, config, expected = sys.argv[1:8]
    shutil.rmtree(scratch, ignore_errors=True)
    WAYS[how](build_dir, scratch, generator, toolchain, config, expected, sys.argv[8:])
    print(f"run_consumer_test: {how}: passed")


if __name__ == "__main__":
    main()
