#!/usr/bin/python3
"""Installs the program from a build tree into a throw-away prefix, checks the
launcher (desktop-file-validate), the icon, the link and the uninstaller
beside the program (as the program's uninstall command verifies it), then runs
the uninstaller: without --remove-data it leaves the user's data, with it the
data goes too; either way the prefix is left as it was before the install
(the folders that were there stay, those the install made go once empty).
A data or key folder that is a link is not removed, and the uninstaller says
so and fails; so does a key that cannot be removed. The uninstaller's own questions are answered on a terminal (its
standard input).

Usage: install_test.py <build tree> <source tree>
"""

import os
import pty
import re
import shutil
import subprocess
import sys
import tempfile

APP_ID = "com.gromwellcap.sorn"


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
    link = os.path.join(prefix, "bin", "wickerfrond")
    assert os.path.islink(link) and not os.path.isabs(os.readlink(link)), link
    assert os.path.realpath(link) == os.path.realpath(program)
    for path in (program, uninstaller):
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
    the uninstaller): the key is named, removal is not reported, the program
    stays and the exit code is 1; once the folder can be emptied, the same
    uninstaller removes everything."""
    prefix = os.path.join(root, "key-prefix")
    install(build, prefix)
    program = os.path.join(prefix, "libexec", "wickerfrond", "wickerfrond")
    uninstaller = os.path.join(prefix, "libexec", "wickerfrond", "uninstall")
    make_user_data(home, program)
    state_app = f"{home}/state/{APP_ID}"
    keys = f"{state_app}/identity-keys"
    installed = tree_under(prefix)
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
    r = subprocess.run([uninstaller, "--yes", "--remove-data"], env=user_env(home), capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0 and "Wickerfrond was removed" in r.stdout, r
    assert not os.path.exists(state_app) and tree_under(prefix) == [], r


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
        print("install checks passed")
        return 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print("usage: install_test.py <build tree> <source tree>", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))
