#!/usr/bin/python3
"""The page inside the real program: the program runs on a host of its own
(a network namespace with its own Xvfb and session bus), a headless
controller on a second host. Over the accessibility bus, as assistive
technology sees it, the page shows its `Sharing` landmark and this PC's
name; the second host, found by discovery, appears in the page's device list
(a change in the controller reaching the page); and the page's own sharing
button goes through the program to the controller and back.

Usage: page_program.py <path of wickerfrond> <path of wickerfrond-headless>
Needs root (it creates and removes its own namespaces). The accessibility
checks run inside `dbus-run-session` (this script re-runs itself there with
--inner).
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

WAIT = 90.0
PEER_NAME = "PagePeer"
HOST_NAME = "PageHost"


def wait_for(what, check, timeout=WAIT, step=0.25):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(step)


# ---------------------------------------------------------------- inner side

def accessible_tree(node, depth=0, limit=40):
    """(role, name, node) for `node` and everything below it."""
    out = []
    try:
        out.append((node.get_role_name(), node.get_name() or "", node))
        if depth < limit:
            for i in range(node.get_child_count()):
                child = node.get_child_at_index(i)
                if child is not None:
                    out.extend(accessible_tree(child, depth + 1, limit))
    except Exception:  # a node that went away while we walked
        pass
    return out


def inner(program, home):
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi

    env = dict(os.environ)
    env.update(HOME=home, XDG_DATA_HOME=f"{home}/data", XDG_CONFIG_HOME=f"{home}/config",
               XDG_STATE_HOME=f"{home}/state", XDG_RUNTIME_DIR=f"{home}/run", HOSTNAME=HOST_NAME,
               LANG="C.UTF-8", GTK_A11Y="atspi")
    for name in ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "NO_AT_BRIDGE", "COMPUTERNAME"):
        env.pop(name, None)
    os.makedirs(f"{home}/run", mode=0o700, exist_ok=True)
    # A keyring of this session's own, unlocked, for the program's identity.
    keyring = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input="wf-test-only",
                             env=env, capture_output=True, text=True, timeout=30, check=True)
    for line in keyring.stdout.splitlines():
        name, _, value = line.partition("=")
        if name and value:
            env[name] = value
    log_path = f"{home}/program.log"
    with open(log_path, "w") as log:
        proc = subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT)

    def page():
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is None:
                continue
            nodes = accessible_tree(app)
            documents = [node for role, _, node in nodes if role == "document web"]
            if documents:
                nodes = accessible_tree(documents[0])
                if any(role == "landmark" and name == "Sharing" for role, name, _ in nodes):
                    return nodes
        return None

    def find(nodes, role, predicate):
        return [node for r, name, node in nodes if r == role and predicate(name)]

    def texts():
        return [text_of(node) for _, _, node in page() or []]

    def stopped_notice():
        # Start-up that stopped is published as the error phase with its text
        # as the notice; the page shows it in its status line.
        return [text_of(node) for role, _, node in page() or [] if role == "status bar" and text_of(node)]

    try:
        wait_for("the page's Sharing landmark", page)
        outcome = wait_for("the program's state on the page",
                           lambda: ("ready" if "Looking for nearby PCs" in " ".join(texts()) else
                                    "stopped" if stopped_notice() else None))
        assert outcome == "ready", f"the program stopped at start-up: {stopped_notice()}"
        wait_for("this PC's name on the page", lambda: HOST_NAME in texts())
        wait_for(f"{PEER_NAME} in the page's device list",
                 lambda: find(page() or [], "push button", lambda n: PEER_NAME in n))
        labels = {"Pause": "Resume", "Resume": "Pause"}

        def sharing_button(enabled_only=True):
            buttons = find(page() or [], "push button", lambda n: n in labels)
            usable = [b for b in buttons
                      if not enabled_only or b.get_state_set().contains(Atspi.StateType.ENABLED)]
            return usable[0] if len(buttons) == 1 and usable else None

        button = wait_for("the sharing button to be usable", sharing_button)
        before = button.get_name()
        Atspi.Action.do_action(button, 0)
        wait_for(f"the sharing button to read {labels[before]}",
                 lambda: find(page() or [], "push button", lambda n: n == labels[before]))
        print(f"page: {PEER_NAME} listed; the sharing button went {before} -> {labels[before]} "
              "through the program")
    except BaseException:
        print("---- the page as assistive technology sees it", file=sys.stderr)
        for role, name, node in (page() or [])[:150]:
            print(f"{role}: {name!r} {text_of(node)[:80]!r}", file=sys.stderr)
        print("---- program output and logs", file=sys.stderr)
        logs = f"{home}/data/com.gromwellcap.sorn/logs"
        kept = sorted(os.path.join(logs, n) for n in os.listdir(logs)) if os.path.isdir(logs) else []
        for path in [log_path] + kept:
            with open(path, errors="replace") as f:
                sys.stderr.write(f.read()[-4000:])
        raise
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    assert proc.returncode == 0, f"the program ended with {proc.returncode}"


def text_of(node):
    from gi.repository import Atspi
    try:
        return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node)) or ""
    except Exception:
        return ""


# ---------------------------------------------------------------- outer side

def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--inner":
        inner(sys.argv[2], sys.argv[3])
        return 0
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    program, headless = (os.path.abspath(p) for p in sys.argv[1:3])

    import two_hosts
    from desktop_pair import Xvfb

    root = tempfile.mkdtemp(prefix="wf-page-e2e-")
    os.makedirs(f"{root}/program/run", mode=0o700)
    hosts = two_hosts.Hosts(count=2)
    xvfb = peer = None
    try:
        xvfb = Xvfb(hosts.names[0])
        peer = two_hosts.Program(hosts.names[1], f"{root}/peer", PEER_NAME, harness=headless)
        result = subprocess.run(
            ["ip", "netns", "exec", hosts.names[0], "dbus-run-session", "--", "/usr/bin/python3",
             os.path.abspath(__file__), "--inner", program, f"{root}/program"],
            env=xvfb.env({"HOME": f"{root}/program", "XDG_RUNTIME_DIR": f"{root}/program/run"}),
            timeout=WAIT * 4)
        return result.returncode
    finally:
        if peer:
            peer.kill()
        if xvfb:
            xvfb.close()
        hosts.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
