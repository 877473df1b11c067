#!/usr/bin/python3
"""Checks the include graph and the link graph against the layer order of the subsystems.

    scripts/check-includes.py [ROOT]       prints each violation; exit 1 when any
    scripts/check-includes.py --self-test  checks the rules on small made-up trees

ROOT is the repository (or its src/ folder); the default is this script's
repository.

src/: A file may include headers of its own folder and of the folders in
lower tiers, never of a higher tier. Nothing outside a folder includes its
detail/ headers or spells `<folder>::detail::`. The platform layer's
implementations (platform/linux/) are its own, and so are the system's
headers (<fcntl.h> for open flags aside); its doubles (platform/fake/, and
the fake_* headers of other folders) are for tests and the headless harness
only.

The desktop's libraries belong to platform/linux/ as well (DESKTOP_HEADERS):
the X11 client libraries (<xcb/...>, <X11/...>), GIO and D-Bus (<gio/...>,
<dbus/...>), FUSE, libsecret and libcurl. The window toolkit is the top
layer's own: GTK, GDK, WebKit (with libsoup and JavaScriptCore),
AppIndicator and GLib, the main loop they run on (<glib.h>, <glib-unix.h>),
may also be included in src/shell/ and src/tray/. The kernel's own headers
(<linux/...>) count with the system calls (SYSTEM_INCLUDE): platform/ only.

tests/ and bench/: a file under tests/<folder>/ or bench/<folder>/ tests
that folder: it may include the folders of its own tier and below (the
layers it tests and what they stand on), its own folder's detail/ (white-box
tests), the doubles of those folders and the test helpers of those folders
(tests/files/temp_dir.hpp from tests/clipboard/, say). It may not include a
higher folder, another folder's detail/, or platform/linux/ (the Linux
implementations are tested through their service headers, or in
tests/platform/, which may include them). Files directly in tests/ or bench/
are shared by every folder and may include runtime/ only. Tests and
benchmarks may include any system or desktop header: they drive the real
desktop as an outside program would (an X client, GSettings, GTK). Where a
test has to span layers it gets a line in TEST_ALLOWANCES saying why; tests/e2e/
runs whole programs and may include anything.

CMake: every CMakeLists.txt under src/, tests/ and bench/ is read for its
targets (wf_library, wf_test, wf_bench, add_library, add_executable,
target_link_libraries, target_sources). A target belongs to the folder its
CMakeLists.txt is in (src/<folder>/, tests/<folder>/, bench/<folder>/;
src/CMakeLists.txt stands above every folder). Then:
- a target that includes a header of ours links the library that compiles
  the header's source (foo.hpp: foo.cpp), or any library of the header's
  folder when the header has no source of its own, directly or through the
  public links of what it links, unless it compiles that source itself;
- a target links no library of a higher tier than its own (a test target's
  tier is the highest of its files', allowances included), and no double
  unless it is a test, a benchmark or the headless harness.
"""
import os
import posixpath
import re
import sys

# Lowest first. Folders in one tier may include each other.
TIERS = [
    ["runtime"],
    ["protocol"],
    ["platform"],  # may use the shared records (the single-instance socket reads with the protocol's rules)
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
ANGLE_INCLUDE = re.compile(r"^\s*#\s*include\s*<([^>]+)>", re.M)
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s*<((?:sys|linux|net|netinet|arpa)/[^>]+|unistd\.h|poll\.h|dirent\.h|pwd\.h|netdb\.h|ifaddrs\.h|dlfcn\.h)>', re.M)
DETAIL_NAME = re.compile(r"\b([a-z_]+)::detail::")

PLATFORM_LINUX = ("platform/linux/",)
TOOLKIT_HOMES = PLATFORM_LINUX + ("shell/", "tray/")
# The desktop's libraries: (header pattern, what they are, where under src/ they may be included).
DESKTOP_HEADERS = [
    (re.compile(r"(xcb|X11)/"), "the X11 client libraries", PLATFORM_LINUX),
    (re.compile(r"(gio|dbus)/|gio-unix|gdbus"), "GIO and D-Bus", PLATFORM_LINUX),
    (re.compile(r"fuse3?/|fuse(_lowlevel|_common)?\.h$"), "FUSE", PLATFORM_LINUX),
    (re.compile(r"libsecret/"), "libsecret", PLATFORM_LINUX),
    (re.compile(r"curl/"), "libcurl", PLATFORM_LINUX),
    (re.compile(r"(gtk|gdk|gdkx|webkit2?|webkitgtk[^/]*|JavaScriptCore|jsc|libsoup)/"), "GTK and WebKit", TOOLKIT_HOMES),
    (re.compile(r"lib(ayatana-)?appindicator[^/]*/"), "AppIndicator", TOOLKIT_HOMES),
    (re.compile(r"(glib|gobject)/|glib(-unix|-object)?\.h$"), "GLib, the toolkit's main loop", TOOLKIT_HOMES),
]

# Tests that span layers, each with the tier it may reach and why.
TEST_ALLOWANCES = {
    # Every text the program shows, from every layer, must be in the tables.
    "tests/localization/program_texts_test.cpp": (TOP, "reads the texts of every layer"),
    # Tests the GSettings reading of the Linux system state through its
    # implementation's header; its home is tests/platform/.
    "tests/crossing_fx/system_state_test.cpp": (None, "tests platform/linux/system_state_glib"),
}
# The whole-program tests stand above every folder.
TEST_ANYTHING = ("tests/e2e/",)
# Folders of tests/ that test something other than one folder of src/.
TEST_FOLDERS_APART = {"e2e", "page", "scripts"}


def is_double(path):
    return "/fake/" in "/" + path or os.path.basename(path).startswith("fake_")


def line_of(text, position):
    return text.count("\n", 0, position) + 1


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
        for line_number, target in ((line_of(text, m.start()), m.group(1)) for m in INCLUDE.finditer(text)):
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
                problems.append(f"src/{path}:{line_of(text, m.start())}: includes <{m.group(1)}>: system calls belong in src/platform/")
        for m in ANGLE_INCLUDE.finditer(text):
            for pattern, what, homes in DESKTOP_HEADERS:
                if pattern.match(m.group(1)) and not path.startswith(homes):
                    places = ", ".join(f"src/{h}" for h in homes)
                    problems.append(f"src/{path}:{line_of(text, m.start())}: includes <{m.group(1)}>: {what}, only in {places}")
                    break
        for m in DETAIL_NAME.finditer(text):
            if m.group(1) in RANK and m.group(1) != own:
                problems.append(f"src/{path}:{line_of(text, m.start())}: {m.group(0)} is internal to src/{m.group(1)}/")
    return problems


# ---------------------------------------------------------------- tests, bench


def resolve(tree, includer, target):
    """The repository path a quoted include names, or None for a header we do not have."""
    top = includer.split("/")[0]
    candidates = [posixpath.normpath(posixpath.join(posixpath.dirname(includer), target))]
    if top == "bench":
        candidates.append(posixpath.normpath(posixpath.join("bench", target)))
    candidates.append("src/" + target)
    for candidate in candidates:
        if candidate in tree:
            return candidate
    return None


def folder_of(path):
    """(area, folder) of a repository path: ("src", "runtime"), ("tests", "files"), ("bench", None)..."""
    parts = path.split("/")
    return parts[0], (parts[1] if len(parts) > 2 else None)


def test_rank(path):
    """The tier a file of tests/ or bench/ may reach, and whether it may include platform/linux/."""
    if path.startswith(TEST_ANYTHING):
        return TOP, True
    area, folder = folder_of(path)
    allowed = TEST_ALLOWANCES.get(path)
    if allowed:
        return (allowed[0] if allowed[0] is not None else RANK.get(folder, 0)), True
    if folder is None:
        return RANK["runtime"], False
    return RANK.get(folder, 0), folder == "platform"


def check_tests(tree):
    """tree: {repository path: text}. The include rules of tests/ and bench/."""
    problems = []
    for path, text in sorted(tree.items()):
        area, folder = folder_of(path)
        if area not in ("tests", "bench") or not path.endswith(SOURCE_SUFFIXES):
            continue
        if folder is not None and folder not in RANK and folder not in TEST_FOLDERS_APART:
            problems.append(f"{path}: {area}/{folder}/ mirrors no folder of src/ in the layer order")
            continue
        reach, may_use_linux = test_rank(path)
        for m in INCLUDE.finditer(text):
            target = m.group(1)
            found = resolve(tree, path, target)
            if found is None:
                continue
            where = f"{path}:{line_of(text, m.start())}: includes \"{target}\""
            other_area, other = folder_of(found)
            if other_area == "src" and other is None:
                problems.append(f"{where}: src/{found[4:]} is the program itself")
                continue
            if other is None or other in TEST_FOLDERS_APART:
                continue  # a helper shared by every folder
            if RANK.get(other, TOP) > reach:
                problems.append(f"{where}: {other} is above {area}/{folder or ''} in the layer order")
            inner = found.split("/")[2:-1]
            if other_area == "src" and other != folder and "detail" in inner and not path.startswith(TEST_ANYTHING):
                problems.append(f"{where}: another folder's detail/ is internal")
            if other_area == "src" and other == "platform" and inner[:1] == ["linux"] and not may_use_linux:
                problems.append(f"{where}: test the platform service's header, or test the implementation in tests/platform/")
        for m in DETAIL_NAME.finditer(text):
            if m.group(1) in RANK and m.group(1) != folder and not path.startswith(TEST_ANYTHING):
                problems.append(f"{path}:{line_of(text, m.start())}: {m.group(0)} is internal to src/{m.group(1)}/")
    return problems


# ---------------------------------------------------------------- CMake

CMAKE_COMMAND = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)\s*\(")
CMAKE_TOKEN = re.compile(r'"((?:[^"\\]|\\.)*)"|([^\s()"]+)|([()])')
VARIABLE = re.compile(r"\$\{([A-Za-z0-9_]+)\}")
LINK_ONLY = re.compile(r"^\$<LINK_ONLY:([^>]+)>$")
TARGET_OBJECTS = re.compile(r"^\$<TARGET_OBJECTS:([^>]+)>$")
KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "STATIC", "SHARED", "OBJECT", "MODULE", "EXCLUDE_FROM_ALL"}


def strip_cmake_comments(text):
    out, quoted = [], False
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\" and quoted:
            out.append(text[i:i + 2])
            i += 2
            continue
        if c == '"':
            quoted = not quoted
        elif c == "#" and not quoted:
            while i < len(text) and text[i] != "\n":
                i += 1
            continue
        out.append(c)
        i += 1
    return "".join(out)


def cmake_commands(text):
    """Yields (command, [arguments]) for each command of a CMakeLists.txt."""
    text = strip_cmake_comments(text)
    position = 0
    while True:
        m = CMAKE_COMMAND.search(text, position)
        if not m:
            return
        depth, args, i = 1, [], m.end()
        for t in CMAKE_TOKEN.finditer(text, m.end()):
            i = t.end()
            if t.group(3) == "(":
                depth += 1
            elif t.group(3) == ")":
                depth -= 1
                if depth == 0:
                    break
            else:
                args.append(t.group(1) if t.group(1) is not None else t.group(2))
        position = i
        yield m.group(1).lower(), args


class Target:
    def __init__(self, name, directory, kind):
        self.name, self.directory, self.kind = name, directory, kind
        self.sources = []      # repository paths
        self.objects = []      # targets whose objects it takes in
        self.links = []        # (target, public)

    @property
    def area_folder(self):
        parts = self.directory.split("/")
        return parts[0], (parts[1] if len(parts) > 1 else None)


def read_targets(tree):
    targets = {}
    for path in sorted(p for p in tree if p.endswith("CMakeLists.txt") and p.split("/")[0] in ("src", "tests", "bench")):
        directory = posixpath.dirname(path)
        # Paths from variables start at the repository's root ("/src/...").
        variables = {"CMAKE_CURRENT_SOURCE_DIR": "/" + directory, "PROJECT_SOURCE_DIR": ""}

        def expand(word):
            return VARIABLE.sub(lambda m: variables.get(m.group(1), "\0"), word)

        def add_sources(target, words):
            for word in words:
                objects = TARGET_OBJECTS.match(word)
                if objects:
                    target.objects.append(objects.group(1))
                    continue
                word = expand(word)
                if "\0" in word or "$<" in word:
                    continue  # generated, or a generator expression
                source = posixpath.normpath(posixpath.join("/" + directory, word))[1:]
                if source in tree:
                    target.sources.append(source)

        def add_links(target, words, public):
            for word in words:
                if word in KEYWORDS:
                    public = word != "PRIVATE"
                    continue
                only = LINK_ONLY.match(word)
                target.links.append((only.group(1) if only else word, public))

        for command, args in cmake_commands(tree[path]):
            if command == "set" and args:
                variables[args[0]] = " ".join(expand(a) for a in args[1:])
            elif command in ("wf_library", "wf_test", "wf_bench") and args:
                kind = {"wf_library": "library", "wf_test": "test", "wf_bench": "bench"}[command]
                target = targets.setdefault(args[0], Target(args[0], directory, kind))
                section, sources, deps = None, [], []
                for a in args[1:]:
                    if a in ("SOURCES", "DEPS", "LABEL"):
                        section = a
                    elif a in ("ASIO", "HEADERS_ONLY"):
                        section = None
                    elif section == "SOURCES":
                        sources.append(a)
                    elif section == "DEPS":
                        deps.append(a)
                add_sources(target, sources)
                add_links(target, deps, public=kind == "library")
            elif command in ("add_library", "add_executable") and args:
                kind = "library" if command == "add_library" else "program"
                target = targets.setdefault(args[0], Target(args[0], directory, kind))
                add_sources(target, [a for a in args[1:] if a not in KEYWORDS])
            elif command == "target_link_libraries" and args and args[0] in targets:
                add_links(targets[args[0]], args[1:], public=True)
            elif command == "target_sources" and args and args[0] in targets:
                add_sources(targets[args[0]], [a for a in args[1:] if a not in KEYWORDS])
    for target in targets.values():
        for name in target.objects:
            if name in targets:
                target.sources += targets[name].sources
    return targets


def target_rank(target):
    area, folder = target.area_folder
    if area == "src":
        return RANK.get(folder, TOP) if folder else TOP
    ranks = [test_rank(s)[0] for s in target.sources] or [RANK.get(folder, 0)]
    return max(ranks)


def is_test_target(target):
    """A test, a benchmark, or the headless harness (a program made of HARNESS's files)."""
    if target.area_folder[0] in ("tests", "bench"):
        return True
    return bool(target.sources) and all(s.startswith("src/" + HARNESS) for s in target.sources)


def check_cmake(tree):
    """The link graph against the includes and the layer order."""
    problems = []
    targets = read_targets(tree)
    compiled_by = {}
    for target in targets.values():
        for source in target.sources:
            compiled_by.setdefault(source, set()).add(target.name)
    libraries_of_folder = {}
    for target in targets.values():
        area, folder = target.area_folder
        if area == "src" and folder and target.kind == "library":
            libraries_of_folder.setdefault(folder, set()).add(target.name)

    def reach(target):
        seen, stack = set(), [(name, True) for name, _ in target.links]
        while stack:
            name, _ = stack.pop()
            if name in seen or name not in targets:
                continue
            seen.add(name)
            stack += [(n, p) for n, p in targets[name].links if p]
        return seen

    for name, target in sorted(targets.items()):
        area, folder = target.area_folder
        own_rank = target_rank(target)
        for link, _ in target.links:
            if link not in targets or not targets[link].directory.startswith("src/"):
                continue
            linked = targets[link]
            if target_rank(linked) > own_rank:
                problems.append(f"{target.directory}/CMakeLists.txt: {name} links {link}, "
                                f"of src/{linked.area_folder[1]}/ above {area}/{folder or ''} in the layer order")
            if "doubles" in link or link.endswith("_fake"):
                if not is_test_target(target) and not is_double_target(target):
                    problems.append(f"{target.directory}/CMakeLists.txt: {name} links the test doubles {link}")
        # The headers its files include, following its own headers.
        own_prefix = target.directory + "/" if area != "src" else f"src/{folder}/" if folder else None
        reached = reach(target)
        compiled = set(target.sources)
        queue, visited, needed = list(target.sources), set(), {}
        while queue:
            path = queue.pop()
            if path in visited:
                continue
            visited.add(path)
            for m in INCLUDE.finditer(tree.get(path, "")):
                found = resolve(tree, path, m.group(1))
                if found is None:
                    continue
                inside = found.startswith(("tests/", "bench/")) or (own_prefix and found.startswith(own_prefix))
                if inside:
                    queue.append(found)
                if found.startswith("src/") and found.count("/") >= 2:
                    needed.setdefault(found, path)
        for header, includer in sorted(needed.items()):
            stem = os.path.splitext(header)[0]
            paired = [stem + s for s in (".cpp",) if stem + s in tree]
            if any(p in compiled for p in paired):
                continue
            owners = set().union(*(compiled_by.get(p, set()) for p in paired)) if paired else set()
            if not owners:
                owners = libraries_of_folder.get(folder_of(header)[1], set())
            if not owners or owners & reached or name in owners:
                continue
            problems.append(f"{target.directory}/CMakeLists.txt: {name} includes \"{header[4:]}\" ({includer}) "
                            f"but links none of {', '.join(sorted(owners))}")
    return problems


def is_double_target(target):
    return "doubles" in target.name or target.name.endswith("_fake")


# ---------------------------------------------------------------- the tree


def read_tree(root):
    files = {}
    for area in ("src", "tests", "bench"):
        for directory, _, names in os.walk(os.path.join(root, area)):
            for name in names:
                if name.endswith(SOURCE_SUFFIXES) or name == "CMakeLists.txt":
                    full = os.path.join(directory, name)
                    with open(full, encoding="utf-8") as f:
                        files[os.path.relpath(full, root).replace(os.sep, "/")] = f.read()
    return files


def check_tree(tree):
    src = {p[4:]: t for p, t in tree.items() if p.startswith("src/") and p.endswith(SOURCE_SUFFIXES)}
    return check(src) + check_tests(tree) + check_cmake(tree)


def self_test():
    clean = {
        "src/runtime/task.hpp": '#include "runtime/detail/wait.hpp"\n',
        "src/runtime/task.cpp": '#include "runtime/task.hpp"\n',
        "src/runtime/detail/wait.hpp": "",
        "src/runtime/CMakeLists.txt": "wf_library(wf_runtime SOURCES task.cpp DEPS Boost::headers ASIO)\n",
        "src/network/secure.hpp": '#include "database/identity.hpp"\n#include "runtime/task.hpp"\n',
        "src/network/secure.cpp": '#include "network/secure.hpp"\n',
        "src/network/CMakeLists.txt": "# the channel\nwf_library(wf_network SOURCES secure.cpp DEPS wf_database wf_runtime)\n",
        "src/database/identity.hpp": '#include "platform/host_name.hpp"\n',
        "src/database/identity.cpp": '#include "database/identity.hpp"\n',
        "src/database/CMakeLists.txt": "wf_library(wf_database\n  SOURCES identity.cpp\n  DEPS wf_platform)\n",
        "src/platform/host_name.hpp": "",
        "src/platform/linux/host_name.cpp": '#include "platform/host_name.hpp"\n#include <unistd.h>\n#include <xcb/xcb.h>\n',
        "src/platform/linux/notify.cpp": '#include <gio/gio.h>\n#include <glib.h>\n#include "runtime/task.hpp"\n',
        "src/platform/fake/clock.hpp": '#include "platform/host_name.hpp"\n',
        "src/platform/fake/clock.cpp": '#include "platform/fake/clock.hpp"\n',
        "src/platform/CMakeLists.txt": (
            "add_library(wf_platform_notify OBJECT linux/notify.cpp)\n"
            "target_link_libraries(wf_platform_notify PRIVATE wf_runtime PkgConfig::GIO)\n"
            "wf_library(wf_platform SOURCES linux/host_name.cpp $<TARGET_OBJECTS:wf_platform_notify> DEPS wf_runtime)\n"
            "target_link_libraries(wf_platform PRIVATE $<LINK_ONLY:PkgConfig::GIO>)\n"
            "wf_library(wf_platform_fake SOURCES fake/clock.cpp DEPS wf_platform)\n"),
        "src/input/controller.hpp": '#include "crossing_fx/crossing_fx.hpp"\n',
        "src/input/controller.cpp": '#include "input/controller.hpp"\n',
        "src/input/CMakeLists.txt": "wf_library(wf_input SOURCES controller.cpp DEPS wf_crossing_fx)\n",
        "src/crossing_fx/crossing_fx.hpp": '#include "protocol/body.hpp"\n',
        "src/crossing_fx/fake_crossing_fx.hpp": '#include "crossing_fx/crossing_fx.hpp"\n',
        "src/crossing_fx/CMakeLists.txt": "wf_library(wf_crossing_fx HEADERS_ONLY DEPS wf_protocol)\n",
        "src/protocol/body.hpp": "",
        "src/protocol/CMakeLists.txt": "wf_library(wf_protocol HEADERS_ONLY DEPS wf_runtime)\n",
        "src/application/headless/main.cpp": '#include "platform/fake/clock.hpp"\n#include "crossing_fx/fake_crossing_fx.hpp"\n#include <sys/stat.h>\n',
        "src/application/app.hpp": '#include "local.hpp"\n',
        "src/application/local.hpp": "",
        "src/application/app.cpp": '#include "application/app.hpp"\n#include "input/controller.hpp"\n',
        "src/application/CMakeLists.txt": (
            "wf_library(wf_application SOURCES app.cpp DEPS wf_input wf_network)\n"
            "add_executable(wickerfrond-headless headless/main.cpp)\n"
            "target_link_libraries(wickerfrond-headless PRIVATE wf_application wf_platform_fake)\n"),
        "src/files/manifest.cpp": '#include <fcntl.h>\n#include <vector>\n',
        "src/files/CMakeLists.txt": "wf_library(wf_files SOURCES manifest.cpp)\n",
        "src/shell/window.cpp": '#include <gtk/gtk.h>\n#include <glib-unix.h>\n#include <webkit2/webkit2.h>\n#include "application/app.hpp"\n',
        "src/shell/CMakeLists.txt": "wf_library(wf_shell SOURCES window.cpp DEPS wf_application PkgConfig::GTK)\n",
        "src/tray/indicator.cpp": '#include <libayatana-appindicator/app-indicator.h>\n',
        "src/main.cpp": '#include "application/app.hpp"\n#include <cstdio>\n',
        "src/CMakeLists.txt": "add_executable(wickerfrond main.cpp)\ntarget_link_libraries(wickerfrond PRIVATE wf_shell)\n",
        "tests/runtime/support.hpp": '#include "runtime/task.hpp"\n',
        "tests/network/secure_test.cpp": '#include "network/secure.hpp"\n#include "platform/fake/clock.hpp"\n#include "../runtime/support.hpp"\n',
        "tests/network/CMakeLists.txt": "wf_test(network_tests LABEL unit SOURCES secure_test.cpp DEPS wf_network wf_platform_fake)\n",
        "tests/runtime/wait_test.cpp": '#include "runtime/detail/wait.hpp"\n#include "support.hpp"\n#include <xcb/xcb.h>\n',
        "tests/platform/host_name_test.cpp": '#include "platform/linux/host_name.cpp"\n',
        "tests/e2e/whole.cpp": '#include "application/headless/main.cpp"\n',
        "tests/application/fixture.hpp": "",
        "tests/application/app_test.cpp": '#include "application/app.hpp"\n#include "crossing_fx/fake_crossing_fx.hpp"\n#include "input/controller.hpp"\n',
        "tests/application/CMakeLists.txt": "wf_test(application_tests LABEL unit\n  SOURCES app_test.cpp\n  DEPS wf_application)\n",
        "bench/report.hpp": "",
        "bench/network/secure_bench.cpp": '#include "report.hpp"\n#include "network/secure.hpp"\n',
        "bench/network/CMakeLists.txt": 'wf_bench(secure_bench SOURCES secure_bench.cpp DEPS wf_network)\nfile(GENERATE OUTPUT x CONTENT "#!/bin/sh\\n")\n',
    }
    faults = {
        "src/database/up.hpp": '#include "network/secure.hpp"\n',
        "src/network/peek.cpp": '#include "runtime/detail/wait.hpp"\n',
        "src/network/peek2.cpp": "runtime::detail::Waiter* w;\n",
        "src/application/os.cpp": '#include "platform/linux/host_name.cpp"\n',
        "src/application/fake.cpp": '#include "platform/fake/clock.hpp"\n',
        "src/application/fx.cpp": '#include "crossing_fx/fake_crossing_fx.hpp"\n',
        "src/newfolder/x.hpp": "",
        "src/discovery/socket.cpp": '#include <sys/socket.h>\n',
        "src/database/host.cpp": "  #include <unistd.h>\n",
        # The desktop's libraries outside their homes.
        "src/input/capture.cpp": '#include <xcb/xinput.h>\n',
        "src/application/lock.cpp": '#include <gio/gio.h>\n',
        "src/clipboard/mount.cpp": '#include <fuse.h>\n',
        "src/database/keyring.cpp": '#include <libsecret/secret.h>\n',
        "src/updates/fetch.cpp": '#include <curl/curl.h>\n',
        "src/application/window.cpp": '#include <gtk/gtk.h>\n',
        "src/crossing_fx/loop.cpp": '#include <glib.h>\n',
        "src/shell/bus.cpp": '#include <gio/gio.h>\n',
        "src/tray/x.cpp": '#include <X11/Xlib.h>\n',
        "src/platform/input_capture.hpp": '#include <xcb/xcb.h>\n',
        "src/files/netlink.cpp": '#include <linux/netlink.h>\n',
        # Tests and benchmarks.
        "tests/network/up_test.cpp": '#include "application/app.hpp"\n',
        "tests/network/inner_test.cpp": '#include "runtime/detail/wait.hpp"\n',
        "tests/network/linux_test.cpp": '#include "platform/linux/host_name.cpp"\n',
        "tests/network/helper_test.cpp": '#include "../application/fixture.hpp"\n',
        "tests/nosuch/x_test.cpp": "",
        "tests/helper.hpp": '#include "network/secure.hpp"\n',
        "tests/network/main_test.cpp": '#include "main.cpp"\n',
        "bench/network/up_bench.cpp": '#include "shell/window.cpp"\n',
        "bench/runtime/detail_bench.cpp": "network::detail::Frame f;\n",
        # CMake: links against the includes and the layer order.
        "src/files/CMakeLists.txt": "wf_library(wf_files SOURCES manifest.cpp DEPS wf_application)\n",
        "src/input/controller.cpp": '#include "input/controller.hpp"\n#include "network/secure.hpp"\n',
        "tests/application/CMakeLists.txt": "wf_test(application_tests LABEL unit SOURCES app_test.cpp DEPS wf_application wf_shell)\n",
        "tests/runtime/CMakeLists.txt": "wf_test(runtime_tests LABEL unit SOURCES wait_test.cpp DEPS wf_protocol)\n",
        "src/shell/CMakeLists.txt": "wf_library(wf_shell SOURCES window.cpp DEPS wf_application wf_platform_fake)\n",
        "src/platform/CMakeLists.txt": (
            "add_library(wf_platform_notify OBJECT linux/notify.cpp)\n"
            "wf_library(wf_platform SOURCES linux/host_name.cpp $<TARGET_OBJECTS:wf_platform_notify> DEPS wf_runtime)\n"
            "wf_library(wf_platform_fake SOURCES fake/clock.cpp DEPS wf_platform)\n"),
        "src/network/CMakeLists.txt": "wf_library(wf_network SOURCES secure.cpp DEPS wf_runtime)\n",
        "bench/network/CMakeLists.txt": "wf_bench(secure_bench SOURCES secure_bench.cpp DEPS wf_runtime)\n",
    }
    ok = check_tree(clean)
    if ok:
        print("self-test: a clean tree was refused:\n  " + "\n  ".join(ok))
        return 1
    failed = 0
    for path, text in faults.items():
        if not check_tree({**clean, path: text}):
            print(f"self-test: {path} was not refused")
            failed = 1
    if not failed:
        print(f"self-test: {len(faults)} faults refused, the clean tree passes")
    return failed


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    if not os.path.isdir(os.path.join(root, "src")) and os.path.isdir(os.path.join(root, "..", "tests")):
        root = os.path.join(root, "..")  # given src/ itself
    tree = read_tree(root)
    problems = check_tree(tree)
    for p in problems:
        print(p)
    sources = sum(1 for p in tree if p.endswith(SOURCE_SUFFIXES))
    targets = len(read_targets(tree))
    print(f"{sources} files, {targets} targets, {len(problems)} include and link problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
