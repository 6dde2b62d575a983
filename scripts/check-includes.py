#!/usr/bin/env python3
"""Holds the #include lines of platform/, engine/ and cli/ to the order below.

Every include runs downward: from a layer to itself or one below it, and inside
a layer from a folder to itself or to a folder on a lower step. Folders on one
step include neither each other. Only cli/main.cpp and platform/posix/ itself
include platform/posix/, and no header at the top of platform/ includes a
socket or thread header of the system. The README's Layout states the same
order in the lines that `--print-order` prints; the check fails when they
differ.

  check-includes.py [--root DIR]   check the tree (the repository by default)
  check-includes.py --print-order  the order as the README states it
  check-includes.py --self-test    check a copy of the tree, then plant a
                                   wrong-way include of each kind in it and
                                   expect each to be named

Exits 0 when every include is in order, 1 otherwise (each fault on a line of
its own: file, line, the include and the rule it breaks).
"""

import argparse
import os
import re
import shutil
import sys
import tempfile

# The layers from the top down.
LAYERS = ["cli", "engine", "platform"]

# Each layer's folders, step by step from the top down; "." is the layer's own
# folder. A folder that is on no step fails the check, so a new folder must
# take its place here (and in the README) first.
STEPS = {
    "cli": [
        ["."],
        ["run"],
        ["fallback", "output", "upload"],
        ["report"],
        ["options", "config", "settings"],
        ["log", "system"],
        ["text", "digest"],
    ],
    "engine": [
        ["selection"],
        ["suite"],
        ["stages/packetloss"],
        ["stages"],
        ["measure", "stats"],
        ["connection"],
        ["protocol"],
        ["config"],
    ],
    "platform": [
        ["posix", "http"],
        ["."],
    ],
}

# The one file outside platform/posix/ that may include it: it makes the system
# services and hands them down.
POSIX = "platform/posix"
POSIX_USERS = {"cli/main.cpp"}

# Headers that CMake writes into the build tree; any file may include them.
GENERATED = ("tachymark/",)

# System headers that only platform/posix/ (and the sources at the top of
# platform/) may use: the interfaces at the top of platform/ stay free of them.
SYSTEM_HEADER = re.compile(
    r"^(sys/socket\.h|sys/un\.h|sys/select\.h|sys/epoll\.h|poll\.h|netdb\.h|ifaddrs\.h"
    r"|netinet/.*|arpa/.*|net/.*|pthread\.h)$"
)

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_SUFFIXES = (".h", ".cpp")
README = "README.md"


def order_lines():
    """The order as the README states it, one line per layer and a line of layers."""
    lines = ["layers: " + " > ".join(LAYERS)]
    for layer in LAYERS:
        lines.append(f"{layer}: " + " > ".join(" ".join(step) for step in STEPS[layer]))
    return lines


def sources(root):
    """Every .h and .cpp of the layers, as paths from the root with '/'."""
    for layer in LAYERS:
        for directory, folders, files in os.walk(os.path.join(root, layer)):
            folders.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    path = os.path.relpath(os.path.join(directory, name), root)
                    yield path.replace(os.sep, "/")


def place(path):
    """(layer, folder) of a path from the root; folder "." for a file at the layer's top."""
    layer, _, rest = path.partition("/")
    folder = os.path.dirname(rest) or "."
    return layer, folder


def shown(layer, folder):
    return f"{layer}/" if folder == "." else f"{layer}/{folder}/"


def step_of(layer, folder):
    for index, step in enumerate(STEPS[layer]):
        if folder in step:
            return index
    return None


def check_include(path, target, quoted):
    """The rule that `path` breaks by including `target`, or None."""
    layer, folder = place(path)
    if not quoted:
        if layer == "platform" and folder == "." and path.endswith(".h"):
            if SYSTEM_HEADER.match(target):
                return "a header at the top of platform/ includes a socket or thread header"
        return None
    if target.startswith(GENERATED):
        return None
    target_layer, target_folder = place(target)
    if target_layer not in LAYERS or "/" not in target:
        return "not a path from the tree's root (platform/, engine/, cli/)"
    if target.startswith(POSIX + "/"):
        if not path.startswith(POSIX + "/") and path not in POSIX_USERS:
            return "only cli/main.cpp and platform/posix/ include platform/posix/"
    if LAYERS.index(target_layer) < LAYERS.index(layer):
        return f"{layer}/ is below {target_layer}/"
    if target_layer != layer or target_folder == folder:
        return None
    here = step_of(layer, folder)
    there = step_of(layer, target_folder)
    if here is None:
        return None  # the folder's own fault says so
    if there is None:
        return f"{shown(layer, target_folder)} is on no step of the order"
    if there == here:
        return f"{shown(layer, folder)} and {shown(layer, target_folder)} are on one step"
    if there < here:
        return f"{shown(layer, folder)} is below {shown(layer, target_folder)}"
    return None


def check(root):
    """Every fault of the tree at `root`, as printable lines."""
    faults = []
    for path in sources(root):
        layer, folder = place(path)
        if step_of(layer, folder) is None:
            faults.append(f"{path}: {shown(layer, folder)} is on no step of the order")
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                quoted, target = match.group(1) == '"', match.group(2)
                rule = check_include(path, target, quoted)
                if rule:
                    written = f'"{target}"' if quoted else f"<{target}>"
                    faults.append(f"{path}:{number}: includes {written}: {rule}")
    readme = os.path.join(root, README)
    stated = set()
    if os.path.exists(readme):
        with open(readme, encoding="utf-8") as text:
            stated = {line.strip() for line in text}
    for line in order_lines():
        if line not in stated:
            faults.append(f"{README}: its Layout does not state the order line: {line}")
    return faults


# Planted faults: the file written into a copy of the tree, its content, and
# what the fault line must say. Each one alone must fail the check.
PLANTED = [
    ("platform/Planted.h", '#include "engine/config/Suite.h"\n', "platform/ is below engine/"),
    ("engine/config/Planted.cpp", '#include "cli/run/Runner.h"\n', "engine/ is below cli/"),
    ("engine/config/Planted.h", '#include "engine/suite/Suite.h"\n',
     "engine/config/ is below engine/suite/"),
    ("engine/stages/Planted.h", '#include "engine/stages/packetloss/PacketLossSendStage.h"\n',
     "engine/stages/ is below engine/stages/packetloss/"),
    ("engine/measure/Planted.h", '#include "engine/stats/SuiteStats.h"\n',
     "engine/measure/ and engine/stats/ are on one step"),
    ("engine/suite/Planted.cpp", '#include "platform/posix/SocketApi.h"\n',
     "only cli/main.cpp and platform/posix/ include platform/posix/"),
    ("cli/run/Planted.cpp", '#include "platform/posix/SystemServices.h"\n',
     "only cli/main.cpp and platform/posix/ include platform/posix/"),
    ("platform/http/Planted.cpp", '#include "platform/posix/Socket.h"\n',
     "only cli/main.cpp and platform/posix/ include platform/posix/"),
    ("platform/Planted.h", "#include <sys/socket.h>\n", "socket or thread header"),
    ("platform/Planted.h", "#include <pthread.h>\n", "socket or thread header"),
    ("cli/text/Planted.h", '#include "cli/run/Runner.h"\n', "cli/text/ is below cli/run/"),
    ("cli/report/Planted.h", '#include "cli/output/OutputterFactory.h"\n',
     "cli/report/ is below cli/output/"),
    ("cli/output/Planted.h", '#include "cli/upload/ResultSaver.h"\n',
     "cli/output/ and cli/upload/ are on one step"),
    ("cli/system/Planted.h", '#include "cli/main.cpp"\n', "cli/system/ is below cli/"),
    ("cli/unplaced/Planted.h", "#include <string>\n", "cli/unplaced/ is on no step"),
    ("cli/run/Planted.h", '#include "Runner.h"\n', "not a path from the tree's root"),
]
# Includes that must pass: posix code and the sources at the top of platform/
# may use the system's socket headers.
ALLOWED = [
    ("platform/posix/Planted.cpp", "#include <sys/socket.h>\n"),
    ("platform/Planted.cpp", "#include <netdb.h>\n"),
    ("cli/run/Planted.cpp", '#include "tachymark/BuildSettings.h"\n'),
]


def self_test(root):
    failures = []
    with tempfile.TemporaryDirectory(prefix="check-includes-") as scratch:
        copy = os.path.join(scratch, "tree")
        os.makedirs(copy)
        for layer in LAYERS:
            shutil.copytree(os.path.join(root, layer), os.path.join(copy, layer),
                            ignore=lambda folder, names: [
                                name for name in names
                                if not name.endswith(SOURCE_SUFFIXES)
                                and not os.path.isdir(os.path.join(folder, name))])
        shutil.copy(os.path.join(root, README), os.path.join(copy, README))
        faults = check(copy)
        if faults:
            failures.append("the tree itself is out of order:\n  " + "\n  ".join(faults))

        def planted(path, content):
            full = os.path.join(copy, path)
            made = not os.path.exists(os.path.dirname(full))
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as out:
                out.write("// Planted by the self-test.\n" + content)
            try:
                return check(copy)
            finally:
                os.remove(full)
                if made:
                    os.rmdir(os.path.dirname(full))

        for path, content, expected in PLANTED:
            faults = planted(path, content)
            named = [fault for fault in faults if fault.startswith(path) and expected in fault]
            if len(faults) != 1 or not named:
                failures.append(f"{path} with {content.strip()}: expected one fault saying "
                                f"'{expected}', got {faults or 'none'}")
        for path, content in ALLOWED:
            faults = planted(path, content)
            if faults:
                failures.append(f"{path} with {content.strip()}: expected no fault, got {faults}")

        readme = os.path.join(copy, README)
        with open(readme, encoding="utf-8") as text:
            stated = text.read()
        cli_line = order_lines()[1]
        swapped = cli_line.replace("> report >", "> report > text digest >", 1)
        with open(readme, "w", encoding="utf-8") as out:
            out.write(stated.replace(cli_line, swapped))
        faults = check(copy)
        if len(faults) != 1 or "does not state the order line: cli:" not in faults[0]:
            failures.append(f"a README with another cli order: expected one fault, got {faults}")

    cases = len(PLANTED) + len(ALLOWED) + 2
    for failure in failures:
        print("FAIL: " + failure)
    print(f"{cases - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--print-order", action="store_true")
    parser.add_argument("--self-test", action="store_true")
    arguments = parser.parse_args()
    if arguments.print_order:
        print("\n".join(order_lines()))
        return 0
    if arguments.self_test:
        return self_test(arguments.root)
    faults = check(arguments.root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} fault(s) of the include order (the order: scripts/check-includes.py)")
        return 1
    print(f"includes in order ({sum(1 for _ in sources(arguments.root))} files)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
