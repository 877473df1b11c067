#!/usr/bin/python3
"""Installs the program from a build tree into a throw-away prefix, checks the
launcher (desktop-file-validate), the icon, the link and the uninstaller
beside the program (as the program's uninstall command verifies it), then runs
the uninstaller: without --remove-data it leaves the user's data, with it the
data goes too; either way the prefix is left as it was before the install
(the folders that were there stay, those the install made go once empty).
A data or key folder that is a link is not removed, and the uninstaller says
so and fails; so does a key that cannot be removed, before anything goes: a
key folder that cannot be looked at, a key the store says is in a keyring
that cannot be reached, one in a locked keyring whose unlock is refused (a
real keyring daemon on a bus of the test's own); so does a store that cannot
be read, whose reason is said in words. The uninstaller's own
questions are answered on a terminal (its standard input), and in its dialogs
on an X display of the test's own, where its outcome dialog is read in the
language of its question.

Usage: install_test.py <build tree> <source tree>
"""

import json
import os
import pty
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import uuid

APP_ID = "com.gromwellcap.sorn"
NOBODY = 65534
KEY_SCHEMA = "com.gromwellcap.sorn.IdentityKey"


def files_under(root):
    found = []
    for directory, _, names in os.walk(root):
        for name in names:
            found.append(os.path.relpath(os.path.join(directory, name), root))
    return sorted(found)


def install(build, prefix, destdir=None):
    env = dict(os.environ, DESTDIR=destdir) if destdir else {k: v for k, v in os.environ.items() if k != "DESTDIR"}
    subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL, env=env)


def tree_under(root):
    """Every file and folder below root, folders ending in "/"."""
    found = []
    for directory, folders, names in os.walk(root):
        found += [os.path.relpath(os.path.join(directory, n), root) + "/" for n in folders]
        found += [os.path.relpath(os.path.join(directory, n), root) for n in names]
    return sorted(found)


def manifest_lines(prefix):
    return open(os.path.join(prefix, "libexec", "wickerfrond", "installed-files"), encoding="utf-8").read().split()


def check_installed(prefix, source):
    program_dir = os.path.join(prefix, "libexec", "wickerfrond")
    program = os.path.join(program_dir, "wickerfrond")
    uninstaller = os.path.join(program_dir, "uninstall")
    guard = os.path.join(program_dir, "wf-input-guard")  # found beside the program
    link = os.path.join(prefix, "bin", "wickerfrond")
    assert os.path.islink(link) and not os.path.isabs(os.readlink(link)), link
    assert os.path.realpath(link) == os.path.realpath(program)
    for path in (program, uninstaller, guard):
        assert os.path.isfile(path) and os.access(path, os.X_OK), path
    # The program's uninstall command: the canonical uninstaller's parent is
    # the canonical folder of the running program, and it is a regular file.
    running_folder = os.path.realpath(os.path.dirname(os.path.realpath(link)))
    found = os.path.realpath(os.path.join(running_folder, "uninstall"))
    assert os.path.dirname(found) == running_folder and os.path.isfile(found) and not os.path.islink(found)

    launcher = os.path.join(prefix, "share", "applications", f"{APP_ID}.desktop")
    check = subprocess.run(["desktop-file-validate", launcher], capture_output=True, text=True)
    assert check.returncode == 0 and check.stdout.strip() == "", check.stdout + check.stderr
    fields = dict(line.split("=", 1) for line in open(launcher, encoding="utf-8").read().splitlines()
                  if "=" in line)
    assert fields["Name"] == "Wickerfrond", fields
    assert fields["Comment"], fields
    assert fields["Exec"] == f'"{os.path.realpath(program)}"' or fields["Exec"] == f'"{program}"', fields
    assert fields["Icon"] == APP_ID, fields
    assert fields["StartupWMClass"] == "Wickerfrond", fields
    assert "Network" in fields["Categories"].split(";"), fields

    icon = os.path.join(prefix, "share", "icons", "hicolor", "64x64", "apps", f"{APP_ID}.png")
    data = open(icon, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[16:24] == (64).to_bytes(4, "big") * 2, icon
    # The same picture as the program's own window and tray icon.
    embedded = open(os.path.join(source, "src", "tray", "icon.cpp"), encoding="utf-8").read()
    body = embedded[embedded.index("kIconPng[] = {"):]
    body = body[:body.index("};")]
    assert bytes(int(x, 16) for x in re.findall(r"0x([0-9a-f]{2})", body)) == data, "icon differs from the embedded one"

    listed = [line for line in manifest_lines(prefix) if not line.endswith("/")]
    assert sorted(listed) == files_under(prefix), (listed, files_under(prefix))
    return program, uninstaller


def user_env(home):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    env.update(HOME=home, XDG_DATA_HOME=f"{home}/data", XDG_CONFIG_HOME=f"{home}/config",
               XDG_STATE_HOME=f"{home}/state", XDG_RUNTIME_DIR=f"{home}/run")
    return env


def make_user_data(home, program):
    data = f"{home}/data/{APP_ID}"
    os.makedirs(f"{data}/logs", exist_ok=True)
    open(f"{data}/sorn.sqlite3", "w").close()
    os.makedirs(f"{home}/state/{APP_ID}/identity-keys", exist_ok=True)
    open(f"{home}/state/{APP_ID}/identity-keys/k.key", "w").close()
    os.makedirs(f"{home}/config/autostart", exist_ok=True)
    with open(f"{home}/config/autostart/wickerfrond.desktop", "w") as f:
        f.write(f'[Desktop Entry]\nType=Application\nName=Wickerfrond\nExec="{program}"\n'
                f"Icon={APP_ID}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n")
    os.makedirs(f"{home}/run", mode=0o700, exist_ok=True)
    return data


def run_on_terminal(argv, env, answers):
    """Runs argv with a terminal as its standard input, typing `answers`."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(argv[0], argv, env)
    output = b""
    sent = 0
    while True:
        try:
            chunk = os.read(fd, 1024)
        except OSError:
            break
        if not chunk:
            break
        output += chunk
        while sent < len(answers) and output.count(b"[y/N]") > sent:
            os.write(fd, answers[sent].encode() + b"\n")
            sent += 1
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), output.decode(errors="replace")


def check_made_folders(build, root, home):
    """Folders that were there before the install stay, even empty; those
    the install made go once empty, also after a second install over the
    first; a made folder that holds a user's file stays with it."""
    prefix = os.path.join(root, "made-prefix")
    before = ["bin/", "share/", "share/applications/"]
    for folder in before:
        os.makedirs(os.path.join(prefix, folder))
    install(build, prefix)
    made = sorted(line for line in manifest_lines(prefix) if line.endswith("/"))
    assert made == ["libexec/", "libexec/wickerfrond/", "share/icons/", "share/icons/hicolor/",
                    "share/icons/hicolor/64x64/", "share/icons/hicolor/64x64/apps/"], made
    install(build, prefix)  # over the first: it made those folders, not this one
    assert sorted(line for line in manifest_lines(prefix) if line.endswith("/")) == made, manifest_lines(prefix)
    uninstaller = os.path.join(prefix, "libexec", "wickerfrond", "uninstall")
    r = subprocess.run([uninstaller, "--yes"], env=user_env(home), capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r
    assert tree_under(prefix) == before, tree_under(prefix)

    install(build, prefix)
    theme = os.path.join(prefix, "share", "icons", "hicolor")
    open(os.path.join(theme, "index.theme"), "w").close()  # the user's own, in a folder the install made
    r = subprocess.run([uninstaller, "--yes"], env=user_env(home), capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r
    assert tree_under(prefix) == before + ["share/icons/", "share/icons/hicolor/", "share/icons/hicolor/index.theme"], \
        tree_under(prefix)

    # A staged install (DESTDIR) cannot know the folders of the system it is
    # for: only the program's own folder counts as made.
    stage = os.path.join(root, "stage")
    install(build, "/usr/local", destdir=stage)
    staged = manifest_lines(os.path.join(stage, "usr", "local"))
    assert [line for line in staged if line.endswith("/")] == ["libexec/wickerfrond/"], staged


def check_linked_data(build, root, home):
    """--remove-data with a data or key folder that is a link: the data where
    it leads stays, and the uninstaller says so, removes nothing and fails."""
    prefix = os.path.join(root, "link-prefix")
    elsewhere = os.path.join(root, "elsewhere")
    state_app = f"{home}/state/{APP_ID}"
    cases = [("data folder", lambda: f"{home}/data/{APP_ID}"),
             ("key folder", lambda: f"{state_app}/identity-keys"),
             ("key folder's parent", lambda: state_app)]
    for what, folder_of in cases:
        install(build, prefix)
        program = os.path.join(prefix, "libexec", "wickerfrond", "wickerfrond")
        make_user_data(home, program)
        folder = folder_of()
        shutil.rmtree(elsewhere, ignore_errors=True)
        shutil.move(folder, elsewhere)
        os.symlink(elsewhere, folder)
        kept = tree_under(elsewhere)
        assert kept, what
        installed = tree_under(prefix)
        r = subprocess.run([os.path.join(prefix, "libexec", "wickerfrond", "uninstall"), "--yes", "--remove-data"],
                           env=user_env(home), capture_output=True, text=True, timeout=60)
        assert r.returncode == 1, (what, r)
        assert "was removed" not in r.stdout + r.stderr, (what, r)
        assert f"your data at {folder} was not removed" in r.stderr, (what, r)
        assert tree_under(elsewhere) == kept and os.path.islink(folder), what
        assert tree_under(prefix) == installed, (what, "nothing goes while the data stays")
        os.unlink(folder)
        shutil.move(elsewhere, folder)
        r = subprocess.run([os.path.join(prefix, "libexec", "wickerfrond", "uninstall"), "--yes", "--remove-data"],
                           env=user_env(home), capture_output=True, text=True, timeout=60)
        assert r.returncode == 0 and "Wickerfrond was removed" in r.stdout, (what, r)
        assert not os.path.exists(f"{home}/data/{APP_ID}") and not os.path.exists(state_app), what


def check_key_that_stays(build, root, home):
    """--remove-data with a key folder that cannot be emptied (read-only for
    the uninstaller): the key is named, removal is not reported, nothing goes
    (the program and the data stay) and the exit code is 1; once the folder
    can be emptied, the same uninstaller removes everything."""
    prefix = os.path.join(root, "key-prefix")
    install(build, prefix)
    program = os.path.join(prefix, "libexec", "wickerfrond", "wickerfrond")
    uninstaller = os.path.join(prefix, "libexec", "wickerfrond", "uninstall")
    data = make_user_data(home, program)
    state_app = f"{home}/state/{APP_ID}"
    keys = f"{state_app}/identity-keys"
    installed, kept = tree_under(prefix), tree_under(data)
    if os.geteuid() == 0:  # permissions do not hold root back; a read-only mount does
        argv = ["unshare", "--mount", "sh", "-c", 'mount --bind -o ro "$0" "$0" && exec "$@"', keys,
                uninstaller, "--yes", "--remove-data"]
    else:
        os.chmod(keys, 0o500)
        argv = [uninstaller, "--yes", "--remove-data"]
    r = subprocess.run(argv, env=user_env(home), capture_output=True, text=True, timeout=60)
    os.chmod(keys, 0o700)
    assert r.returncode == 1, r
    assert "was removed" not in r.stdout + r.stderr, r
    assert f"uninstall: not removed: the identity key folder {keys} (" in r.stderr and "k.key" in r.stderr, r
    assert "Wickerfrond was not removed" in r.stderr, r
    assert os.path.isfile(f"{keys}/k.key"), "the key stays"
    assert tree_under(prefix) == installed, "the program stays while a key does"
    assert tree_under(data) == kept, "the data stays while a key does"
    r = subprocess.run([uninstaller, "--yes", "--remove-data"], env=user_env(home), capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0 and "Wickerfrond was removed" in r.stdout, r
    assert not os.path.exists(state_app) and tree_under(prefix) == [], r


def as_unprivileged(argv, *trees):
    """argv run as a user that permissions hold back: as root (whom they do
    not), the trees are handed to an unused uid that runs it instead."""
    if os.geteuid() != 0:
        return argv
    for tree in trees:
        for directory, folders, names in os.walk(tree):
            for name in [directory] + [os.path.join(directory, n) for n in folders + names]:
                os.lchown(name, NOBODY, NOBODY)
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"] + argv


def write_store(data, installation_id, key_source):
    """A store whose identity's private key is sealed with its key kept in the
    keyring (key source 1) or in a key file (2)."""
    os.makedirs(data, exist_ok=True)
    store = os.path.join(data, "sorn.sqlite3")
    if os.path.exists(store):
        os.remove(store)
    with sqlite3.connect(store) as db:
        db.execute("CREATE TABLE identity (singleton INTEGER PRIMARY KEY CHECK(singleton=1), "
                   "installation_id TEXT NOT NULL UNIQUE, device_id TEXT NOT NULL UNIQUE, device_name TEXT NOT NULL, "
                   "public_key BLOB NOT NULL CHECK(length(public_key)=32), protected_private_key BLOB NOT NULL, "
                   "created_at INTEGER NOT NULL)")
        db.execute("INSERT INTO identity VALUES (1, ?, ?, 'PC', ?, ?, 0)",
                   (installation_id, "d" * 43, bytes(32), bytes([1, key_source]) + os.urandom(60)))
    db.close()


def check_unsearchable_state_folders(build, root, home):
    """--remove-data as a user whose state folder or the program's state
    folder cannot be searched: the key folder cannot be looked at, which is
    not "no key folder": it is named, nothing is removed, and the exit code is
    1; once it can be searched, everything goes."""
    prefix = os.path.join(root, "search-prefix")
    state = f"{home}/state"
    keys = f"{state}/{APP_ID}/identity-keys"
    data = f"{home}/data/{APP_ID}"
    uninstaller = os.path.join(prefix, "libexec", "wickerfrond", "uninstall")
    os.chmod(root, 0o755)
    for what, folder, mode in [("state folder", state, 0o000), ("program's state folder", f"{state}/{APP_ID}", 0o600)]:
        install(build, prefix)
        make_user_data(home, os.path.join(prefix, "libexec", "wickerfrond", "wickerfrond"))
        argv = as_unprivileged([uninstaller, "--yes", "--remove-data"], prefix, home)
        installed, kept = tree_under(prefix), tree_under(data)
        os.chmod(folder, mode)
        r = subprocess.run(argv, env=user_env(home), capture_output=True, text=True, timeout=60)
        os.chmod(folder, 0o700)
        assert r.returncode == 1, (what, r)
        assert "was removed" not in r.stdout + r.stderr, (what, r)
        assert (f"uninstall: not removed: the identity key folder {keys} (it cannot be looked at: Permission denied)"
                in r.stderr), (what, r)
        assert tree_under(prefix) == installed, (what, "the program stays")
        assert tree_under(data) == kept and os.path.isfile(f"{keys}/k.key"), (what, "the data and the key stay")
        r = subprocess.run(argv, env=user_env(home), capture_output=True, text=True, timeout=60)
        assert r.returncode == 0 and "Wickerfrond was removed" in r.stdout, (what, r)
        assert not os.path.exists(data) and not os.path.exists(f"{state}/{APP_ID}"), what


def check_unreadable_store(build, root, home):
    """--remove-data with a store that cannot be read (its folder cannot be
    searched, or it is not a store): nothing is removed, the exit code is 1,
    and the reason is said in words, without a call's name or an error's
    number; once it can be read, everything goes."""
    prefix = os.path.join(root, "unreadable-prefix")
    data = f"{home}/data/{APP_ID}"
    store = f"{data}/sorn.sqlite3"
    uninstaller = os.path.join(prefix, "libexec", "wickerfrond", "uninstall")
    os.chmod(root, 0o755)

    def not_a_store():
        with open(store, "wb") as f:
            f.write(b"not a store" * 100)

    cases = [("a data folder that cannot be searched", lambda: os.chmod(data, 0o600), lambda: os.chmod(data, 0o700),
              "Permission denied"),
             ("a file that is not a store", not_a_store, lambda: os.remove(store), "file is not a database")]
    for what, spoil, mend, reason in cases:
        install(build, prefix)
        make_user_data(home, os.path.join(prefix, "libexec", "wickerfrond", "wickerfrond"))
        spoil()
        argv = as_unprivileged([uninstaller, "--yes", "--remove-data"], prefix, home)
        installed = tree_under(prefix)
        r = subprocess.run(argv, env=user_env(home), capture_output=True, text=True, timeout=60)
        mend()
        assert r.returncode == 1 and "was removed" not in r.stdout + r.stderr, (what, r)
        assert (f"its store {store} cannot be read to find where the identity key is kept ({reason})\n"
                in r.stderr), (what, r.stderr)
        assert tree_under(prefix) == installed and os.path.isfile(f"{home}/state/{APP_ID}/identity-keys/k.key"), \
            (what, "nothing goes")
        r = subprocess.run(argv, env=user_env(home), capture_output=True, text=True, timeout=60)
        assert r.returncode == 0 and "Wickerfrond was removed" in r.stdout, (what, r)
        assert not os.path.exists(data), what


def check_store_says_keyring(build, root, home):
    """--remove-data without a session bus: when the store says the identity
    key is in the keyring, that key is named, nothing is removed and the exit
    code is 1; when it says the key file, everything goes."""
    prefix = os.path.join(root, "store-prefix")
    data = f"{home}/data/{APP_ID}"
    keys = f"{home}/state/{APP_ID}/identity-keys"
    uninstaller = os.path.join(prefix, "libexec", "wickerfrond", "uninstall")
    for key_source, code in [(1, 1), (2, 0)]:
        install(build, prefix)
        make_user_data(home, os.path.join(prefix, "libexec", "wickerfrond", "wickerfrond"))
        installation = str(uuid.uuid4())
        write_store(data, installation, key_source)
        installed, kept = tree_under(prefix), tree_under(data)
        r = subprocess.run([uninstaller, "--yes", "--remove-data"], env=user_env(home), capture_output=True, text=True,
                           timeout=60)
        assert r.returncode == code, (key_source, r)
        if code == 0:
            assert "Wickerfrond was removed" in r.stdout and not os.path.exists(data) and not os.path.exists(keys), r
            continue
        assert "was removed" not in r.stdout + r.stderr, r
        assert (f"uninstall: not removed: the identity key of installation {installation} in the keyring "
                "(the keyring cannot be reached: no session bus)") in r.stderr, r
        assert tree_under(prefix) == installed and tree_under(data) == kept and os.path.isfile(f"{keys}/k.key"), \
            "nothing goes while the key stays"
        shutil.rmtree(data)
        r = subprocess.run([uninstaller, "--yes", "--remove-data"], env=user_env(home), capture_output=True, text=True,
                           timeout=60)
        assert r.returncode == 0, r


class PrivateSessionBus:
    """A session bus of the test's own (its services are the system's, started
    on demand); what runs on it ends with it."""

    def __init__(self, env):
        self.process = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.process.stdout.readline().strip()
        assert self.address, "dbus-daemon gave no address"

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def bus_call(env, *args):
    return subprocess.run(["gdbus", "call", "--session"] + list(args), env=env, capture_output=True, text=True,
                          check=True, timeout=60).stdout


def end_keyring_daemon(env):
    """Ends the keyring daemon on the bus in env; the next call starts
    another, which loads the login keyring from disk, locked (as after a
    sign-in that does not unlock it)."""
    bus = ["--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method"]
    owner = bus_call(env, *bus, "org.freedesktop.DBus.GetConnectionUnixProcessID", "org.freedesktop.secrets")
    pid = int(re.search(r"uint32 (\d+)", owner).group(1))
    assert open(f"/proc/{pid}/comm").read().strip() == "gnome-keyring-d", pid
    os.kill(pid, 15)
    for _ in range(300):
        if "false" in bus_call(env, *bus, "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"):
            return
        time.sleep(0.01)
    raise AssertionError("the keyring daemon did not end")


def check_locked_keyring(build, root, home):
    """--remove-data with the identity key in a login keyring that the keyring
    daemon (a real one, on a bus of the test's own) loaded locked: the keyring
    is asked to unlock it, and with no display its prompt is refused: the key
    is named, nothing at all is removed, and the exit code is 1. Once the
    keyring is unlocked, everything goes, the keyring's key too."""
    prefix = os.path.join(root, "keyring-prefix")
    data = f"{home}/data/{APP_ID}"
    keys = f"{home}/state/{APP_ID}/identity-keys"
    uninstaller = os.path.join(prefix, "libexec", "wickerfrond", "uninstall")
    install(build, prefix)
    make_user_data(home, os.path.join(prefix, "libexec", "wickerfrond", "wickerfrond"))
    bus = PrivateSessionBus(user_env(home))
    try:
        env = dict(user_env(home), DBUS_SESSION_BUS_ADDRESS=bus.address)

        def unlocked_keyring():
            started = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"],
                                     input="wf-test-only", env=env, capture_output=True, text=True, timeout=60)
            assert started.returncode == 0, started

        unlocked_keyring()
        installation = str(uuid.uuid4())
        subprocess.run(["secret-tool", "store", "--label=Wickerfrond identity key", "xdg:schema", KEY_SCHEMA,
                        "installation_id", installation], input="k", env=env, check=True, text=True, timeout=60)
        write_store(data, installation, 1)

        def search():
            return bus_call(env, "--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
                            "--method", "org.freedesktop.Secret.Service.SearchItems",
                            f"{{'installation_id': '{installation}'}}")

        end_keyring_daemon(env)
        installed, kept = tree_under(prefix), tree_under(data)
        r = subprocess.run([uninstaller, "--yes", "--remove-data"], env=env, capture_output=True, text=True,
                           timeout=200)
        assert r.returncode == 1, r
        assert "was removed" not in r.stdout + r.stderr, r
        assert (f"uninstall: not removed: the identity key of installation {installation} in the keyring "
                "(the keyring is locked") in r.stderr, r
        assert tree_under(prefix) == installed and tree_under(data) == kept and os.path.isfile(f"{keys}/k.key"), \
            "nothing goes while the key stays"
        assert " [], [objectpath '" in search(), "the key stays locked in the keyring"

        end_keyring_daemon(env)
        unlocked_keyring()
        r = subprocess.run([uninstaller, "--yes", "--remove-data"], env=env, capture_output=True, text=True,
                           timeout=200)
        assert r.returncode == 0 and "Wickerfrond was removed" in r.stdout, r
        assert not os.path.exists(data) and not os.path.exists(keys) and tree_under(prefix) == [], r
        left = search()
        assert "objectpath" not in left, ("the keyring's key is gone", left)
    finally:
        bus.close()
        shutil.rmtree(f"{home}/data/keyrings", ignore_errors=True)


def check_outcome_dialog(build, source, root, home):
    """Asked in a dialog (the uninstaller without --yes on a display), it says
    its outcome in a dialog in the language of its question: in German and in
    Japanese, that Wickerfrond was not removed, the key folder that stays and
    why, and what to do; in English, that it was removed. Standard error stays
    English. The dialogs are pictured in the build tree
    (tests/shell/uninstall-outcome-<language>.png)."""
    prefix = os.path.join(root, "dialog-prefix")
    data = f"{home}/data/{APP_ID}"
    keys = f"{home}/state/{APP_ID}/identity-keys"
    uninstaller = os.path.join(prefix, "libexec", "wickerfrond", "uninstall")
    pictures = os.path.join(build, "tests", "shell")
    os.makedirs(pictures, exist_ok=True)
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    bus = None
    try:
        display = ":" + xvfb.stdout.readline().strip()
        bus = PrivateSessionBus(user_env(home))
        plain = {k: v for k, v in user_env(home).items() if k not in ("LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES")}
        # The leak check's suppressions, as for the shell's own tests: the font
        # cache that fontconfig keeps until the process ends, and the
        # accessibility bus connection of GTK's bridge (libdbus).
        suppressions = os.path.join(root, "gtk-leaks.supp")
        with open(suppressions, "w") as f:
            f.write("leak:libfontconfig.so\nleak:libdbus-1.so\n")
        # (language, LANG, the key folder made read-only, exit code, outcome)
        rows = [("de-DE", "de_DE.UTF-8", True, 1, "uninstallNotRemoved"),
                ("ja-JP", "ja_JP.UTF-8", True, 1, "uninstallNotRemoved"),
                ("en-US", "C.UTF-8", False, 0, "uninstallRemoved")]
        for language, lang, read_only, code, outcome in rows:
            table = json.load(open(os.path.join(source, "locales", f"{language}.json"), encoding="utf-8"))
            install(build, prefix)
            make_user_data(home, os.path.join(prefix, "libexec", "wickerfrond", "wickerfrond"))
            env = dict(plain, LANG=lang, DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=bus.address,
                       LSAN_OPTIONS=f"suppressions={suppressions}")
            argv = [uninstaller, "--remove-data"]
            if read_only and os.geteuid() == 0:  # permissions do not hold root back; a read-only mount does
                argv = ["unshare", "--mount", "sh", "-c", 'mount --bind -o ro "$0" "$0" && exec "$@"', keys] + argv
            elif read_only:
                os.chmod(keys, 0o500)
            installed, kept = tree_under(prefix), tree_under(data)
            uninstalling = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            picture = os.path.join(pictures, f"uninstall-outcome-{language}.png")
            driver = subprocess.run(["/usr/bin/python3", os.path.join(source, "tests", "shell", "uninstall_dialogs.py"),
                                     table["uninstall"], table["uninstallRemoveData"], table["close"], picture],
                                    env=env, capture_output=True, text=True, timeout=200)
            try:
                out, err = uninstalling.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                uninstalling.kill()
                out, err = uninstalling.communicate()
            if os.path.isdir(keys):
                os.chmod(keys, 0o700)
            assert driver.returncode == 0, (language, driver, err)
            assert uninstalling.returncode == code, (language, uninstalling.returncode, out, err)
            texts = json.loads(driver.stdout)
            assert texts[0] == table[outcome], (language, texts)
            if code == 0:
                assert "Wickerfrond was removed" in out and tree_under(prefix) == [] and not os.path.exists(data), out
                continue
            details = texts[1]
            head = table["uninstallKeyFolderStays"].split("{reason}")[0].replace("{path}", keys)
            assert head in details and "it holds" not in details, (language, details)
            assert details.endswith(table["uninstallRunAgain"]), (language, details)
            assert f"uninstall: not removed: the identity key folder {keys} (it cannot be removed: " in err, err
            assert tree_under(prefix) == installed and tree_under(data) == kept, "nothing goes while the key stays"
    finally:
        if bus is not None:
            bus.close()
        xvfb.terminate()
        xvfb.wait(timeout=30)


def main(build, source):
    root = tempfile.mkdtemp(prefix="wf-install-")
    try:
        prefix = os.path.join(root, "prefix")
        home = os.path.join(root, "home")

        # 1. Installed; removed without the data, which stays.
        install(build, prefix)
        program, uninstaller = check_installed(prefix, source)
        data = make_user_data(home, program)
        other_autostart = f"{home}/config/autostart/other.desktop"
        open(other_autostart, "w").close()
        r = subprocess.run([uninstaller, "--yes"], env=user_env(home), capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r
        assert tree_under(prefix) == [], tree_under(prefix)
        assert os.path.isfile(f"{data}/sorn.sqlite3"), "the data stays unless asked"
        assert os.path.isfile(f"{home}/state/{APP_ID}/identity-keys/k.key")
        assert not os.path.exists(f"{home}/config/autostart/wickerfrond.desktop"), "its autostart entry goes"
        assert os.path.exists(other_autostart)

        # 2. Asked on the terminal: no removes nothing.
        install(build, prefix)
        code, out = run_on_terminal([uninstaller], user_env(home), ["n"])
        assert code == 0 and "Remove Wickerfrond" in out, out
        assert os.path.isfile(uninstaller)

        # 3. Asked on the terminal: yes, and yes to the data.
        make_user_data(home, program)
        code, out = run_on_terminal([uninstaller], user_env(home), ["y", "y"])
        assert code == 0, out
        assert files_under(prefix) == [], files_under(prefix)
        assert not os.path.exists(data) and not os.path.exists(f"{home}/state/{APP_ID}"), "the data goes when asked"

        # 4. --remove-data without questions; a copy that is not installed says so.
        install(build, prefix)
        make_user_data(home, program)
        r = subprocess.run([uninstaller, "--yes", "--remove-data"], env=user_env(home), capture_output=True,
                           text=True, timeout=60)
        assert r.returncode == 0 and files_under(prefix) == [] and not os.path.exists(data), r
        loose = os.path.join(root, "loose")
        os.makedirs(loose)
        shutil.copy(os.path.join(build, "libexec", "uninstall"), loose)
        r = subprocess.run([os.path.join(loose, "uninstall"), "--yes"], env=user_env(home), capture_output=True,
                           text=True, timeout=60)
        assert r.returncode == 1 and "was not installed" in r.stderr, r

        check_made_folders(build, root, home)
        check_linked_data(build, root, home)
        check_key_that_stays(build, root, home)
        check_store_says_keyring(build, root, home)
        check_locked_keyring(build, root, home)
        check_outcome_dialog(build, source, root, home)
        check_unsearchable_state_folders(build, root, home)
        check_unreadable_store(build, root, home)
        print("install checks passed")
        return 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print("usage: install_test.py <build tree> <source tree>", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))
