#!/usr/bin/python3
"""Checks the include graph of src/ against the layer order of the subsystems.

    scripts/check-includes.py [SRC_DIR]    prints each violation; exit 1 when any
    scripts/check-includes.py --self-test  checks the rules on a small made-up tree

A file may include headers of its own folder and of the folders in lower
tiers, never of a higher tier. Nothing outside a folder includes its detail/
headers or spells `<folder>::detail::`. The platform layer's implementations
(platform/linux/) are its own, and so are the system's headers (<fcntl.h>
for open flags aside); its doubles (platform/fake/, and the fake_*
headers of other folders) are for tests and the headless harness only.
"""
import os
import re
import sys

# Lowest first. Folders in one tier may include each other.
TIERS = [
    ["runtime"],
    ["protocol"],
    ["platform"],  # its services speak the shared records (InputInjector takes input.* bodies)
    ["localization"],
    ["database"],
    ["network"],
    ["discovery"],
    ["files"],
    ["input", "clipboard", "crossing_fx"],
    ["application"],
    ["updates", "tray", "shell"],
]
RANK = {folder: rank for rank, tier in enumerate(TIERS) for folder in tier}
TOP = len(TIERS)  # files directly in src/ (main.cpp) stand above every folder

# The whole-program harness is a test program: it may use the doubles.
HARNESS = "application/headless/"

SOURCE_SUFFIXES = (".hpp", ".cpp", ".h", ".ipp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s*<((?:sys|linux|net|netinet|arpa)/[^>]+|unistd\.h|poll\.h|dirent\.h|pwd\.h|netdb\.h|ifaddrs\.h|dlfcn\.h)>', re.M)
DETAIL_NAME = re.compile(r"\b([a-z_]+)::detail::")


def is_double(path):
    return "/fake/" in "/" + path or os.path.basename(path).startswith("fake_")


def check(files):
    """files: {path relative to src/: text}. Returns the violations as text."""
    problems = []
    folders = {p.split("/")[0] for p in files if "/" in p}
    for folder in sorted(folders - RANK.keys()):
        problems.append(f"src/{folder}/: not in the layer order; add it to TIERS in {sys.argv[0]}")
    for path, text in sorted(files.items()):
        own = path.split("/")[0] if "/" in path else None
        own_rank = RANK.get(own, TOP) if own else TOP
        may_use_doubles = path.startswith(HARNESS) or is_double(path)
        for line_number, target in (
            (text.count("\n", 0, m.start()) + 1, m.group(1)) for m in INCLUDE.finditer(text)
        ):
            parts = target.split("/")
            if len(parts) < 2 or parts[0] not in folders | RANK.keys():
                continue  # a header beside the file, or a system header
            where = f"src/{path}:{line_number}: includes \"{target}\""
            other = parts[0]
            if other != own:
                if RANK.get(other, TOP) > own_rank:
                    problems.append(f"{where}: {other} is above {own or 'src/'} in the layer order")
                if "detail" in parts[1:-1]:
                    problems.append(f"{where}: another folder's detail/ is internal")
                if other == "platform" and parts[1] == "linux":
                    problems.append(f"{where}: use the platform service's header, not its implementation")
            if is_double(target) and not may_use_doubles:
                problems.append(f"{where}: test doubles are for tests and the headless harness")
        if own != "platform" and not path.startswith(HARNESS):
            for m in SYSTEM_INCLUDE.finditer(text):
                line_number = text.count("\n", 0, m.start()) + 1
                problems.append(f"src/{path}:{line_number}: includes <{m.group(1)}>: system calls belong in src/platform/")
        for m in DETAIL_NAME.finditer(text):
            if m.group(1) in RANK and m.group(1) != own:
                line_number = text.count("\n", 0, m.start()) + 1
                problems.append(f"src/{path}:{line_number}: {m.group(0)} is internal to src/{m.group(1)}/")
    return problems


def read_tree(root):
    files = {}
    for directory, _, names in os.walk(root):
        for name in names:
            if name.endswith(SOURCE_SUFFIXES):
                full = os.path.join(directory, name)
                with open(full, encoding="utf-8") as f:
                    files[os.path.relpath(full, root)] = f.read()
    return files


def self_test():
    clean = {
        "runtime/task.hpp": '#include "runtime/detail/wait.hpp"\n',
        "runtime/detail/wait.hpp": "",
        "network/secure.hpp": '#include "database/identity.hpp"\n#include "runtime/task.hpp"\n',
        "database/identity.hpp": '#include "platform/host_name.hpp"\n',
        "platform/host_name.hpp": "",
        "platform/linux/host_name.cpp": '#include "platform/host_name.hpp"\n#include <unistd.h>\n',
        "platform/fake/clock.hpp": '#include "platform/host_name.hpp"\n',
        "input/controller.hpp": '#include "crossing_fx/crossing_fx.hpp"\n',
        "crossing_fx/crossing_fx.hpp": '#include "protocol/body.hpp"\n',
        "crossing_fx/fake_crossing_fx.hpp": '#include "crossing_fx/crossing_fx.hpp"\n',
        "protocol/body.hpp": "",
        "application/headless/main.cpp": '#include "platform/fake/clock.hpp"\n#include "crossing_fx/fake_crossing_fx.hpp"\n#include <sys/stat.h>\n',
        "files/manifest.cpp": '#include <fcntl.h>\n#include <vector>\n',
        "main.cpp": '#include "application/app.hpp"\n#include <cstdio>\n',
        "application/app.hpp": '#include "local.hpp"\n',
    }
    faults = {
        "database/up.hpp": '#include "network/secure.hpp"\n',
        "network/peek.cpp": '#include "runtime/detail/wait.hpp"\n',
        "network/peek2.cpp": "runtime::detail::Waiter* w;\n",
        "application/os.cpp": '#include "platform/linux/host_name.cpp"\n',
        "application/fake.cpp": '#include "platform/fake/clock.hpp"\n',
        "application/fx.cpp": '#include "crossing_fx/fake_crossing_fx.hpp"\n',
        "newfolder/x.hpp": "",
        "discovery/socket.cpp": '#include <sys/socket.h>\n',
        "database/host.cpp": "  #include <unistd.h>\n",
    }
    ok = check(clean)
    if ok:
        print("self-test: a clean tree was refused:\n  " + "\n  ".join(ok))
        return 1
    failed = 0
    for path, text in faults.items():
        found = check({**clean, path: text})
        if not found:
            print(f"self-test: src/{path} was not refused")
            failed = 1
    if not failed:
        print(f"self-test: {len(faults)} faults refused, the clean tree passes")
    return failed


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    files = read_tree(root)
    problems = check(files)
    for p in problems:
        print(p)
    print(f"{len(files)} files, {len(problems)} include problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
