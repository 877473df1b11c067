"""How the stop tests judge a stop: by what the program controls.

A stop ends in order (the harness's last line is {"stopped":true}, the
program logs "Wickerfrond stopped cleanly") or by the bound (exit code 1, and
the log says the stop did not finish in order). Either way the program
decides to end within DECIDED_WITHIN seconds of the request: that moment is
the program's own (the stopped line as it arrives, or the time stamp of the
log line that says how it ended). What follows is the system's: tearing a
process down (its threads, a sanitizer build's memory) takes seconds on a
loaded machine, so the process need only be gone within GONE_WITHIN seconds
of its decision. The store, when there is one, was closed in order: neither a
write-ahead log nor a rollback journal is left beside it.

Only the standard library is imported here.
"""

import datetime
import os
import signal
import threading
import time

# The bound is 4 s; closing the stores and writing the line may take one more.
DECIDED_WITHIN = 5.0
GONE_WITHIN = 30.0
NOT_IN_ORDER = "The stop did not finish in order in time"
STOPPED_CLEANLY = "Wickerfrond stopped cleanly"


def data_folder(home):
    return f"{home}/data/com.gromwellcap.sorn"


def log_text(home):
    logs = f"{data_folder(home)}/logs"
    if not os.path.isdir(logs):
        return ""
    return "".join(open(os.path.join(logs, n), encoding="utf-8").read() for n in sorted(os.listdir(logs)))


def store_closed(home):
    """Whether the store, if there is one, was closed in order."""
    store = f"{data_folder(home)}/sorn.sqlite3"
    return not any(os.path.exists(store + suffix) for suffix in ("-wal", "-journal"))


def sigterm_in(pid, field):
    """Whether SIGTERM is in the signal set `field` ("SigCgt:", "ShdPnd:") of
    process `pid`; None once the process cannot be read."""
    try:
        with open(f"/proc/{pid}/status", encoding="utf-8") as f:
            signals = int([line.split()[1] for line in f if line.startswith(field)][0], 16)
    except (OSError, IndexError, ValueError):
        return None
    return bool(signals & (1 << (signal.SIGTERM - 1)))


def hears_sigterm(pid):
    """Whether the process has its own SIGTERM handler in place (before that,
    a SIGTERM ends it by the default action, which proves nothing here)."""
    return bool(sigterm_in(pid, "SigCgt:"))


def logged_at(text, phrase):
    """The wall-clock time (seconds since 1970) of the first log line in
    `text` that holds `phrase`; None when there is none. Log lines start with
    their UTC time stamp, "2026-12-13T14:20:54.123456Z"."""
    for line in text.splitlines():
        if phrase in line:
            stamp = line.split(" ", 1)[0]
            try:
                when = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ")
            except ValueError:
                continue
            return when.replace(tzinfo=datetime.timezone.utc).timestamp()
    return None


class Lines:
    """The lines a process writes to `stream`, each with the monotonic time it
    arrived, read on a thread of their own."""

    def __init__(self, stream):
        self.lines = []
        self.at = []
        self.ended = threading.Event()  # set once the stream has ended
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        try:
            for line in stream:
                self.at.append(time.monotonic())
                self.lines.append(line)
        finally:
            self.ended.set()

    def __bool__(self):
        return bool(self.lines)

    def any(self, text):
        return any(text in line for line in self.lines)

    def last(self):
        return self.lines[-1].strip() if self.lines else ""


def main_and_waiting_threads(pid):
    """The process's main thread and its threads in an uninterruptible wait:
    name, state and the kernel function each waits in."""
    found = []
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
            with open(f"/proc/{pid}/task/{tid}/wchan", encoding="utf-8", errors="replace") as f:
                wchan = f.read().strip()
        except OSError:
            continue
        state = stat[stat.rindex(")") + 2:].split(" ", 1)[0]
        if tid == str(pid) or state == "D":
            found.append(f"{stat[stat.index('(') + 1:stat.rindex(')')]} {state} {wchan or '-'}")
    return found


class Request:
    """A stop asked now: its time on both clocks. A stop asked by SIGTERM
    (`sigterm`) also says, on the way, how long the signal waited to be
    taken and which threads were held while it waited."""

    def __init__(self):
        self.wall = time.time()
        self.mono = time.monotonic()
        self.gone = None
        self.pid = None
        self.taken = None  # seconds after the request, once no longer pending
        self.held = []  # the threads while it was last seen pending

    def sigterm(self, proc):
        self.pid = proc.pid
        proc.send_signal(signal.SIGTERM)

    def look(self):
        if self.pid is None or self.taken is not None:
            return
        waiting = sigterm_in(self.pid, "ShdPnd:")  # sent to the process, not yet taken by a thread
        if waiting:
            self.held = main_and_waiting_threads(self.pid)
        elif waiting is False:
            self.taken = time.monotonic() - self.mono

    def signal_report(self):
        if self.pid is None:
            return ""
        if self.taken is None:
            return f", SIGTERM not seen taken (threads then: {'; '.join(self.held)})"
        return f", SIGTERM taken within {self.taken:.2f} s" + \
            (f" (threads while it waited: {'; '.join(self.held)})" if self.taken > 0.5 else "")


def wait_gone(proc, name, asked, decided=lambda: None):
    """The exit code of `proc`, which must end within GONE_WITHIN seconds of
    deciding to end (`decided()`: seconds after the request, or None while it
    has not) and within DECIDED_WITHIN + GONE_WITHIN of the request. Sets
    `asked.gone` to how long after the request it was gone."""
    deadline = asked.mono + DECIDED_WITHIN + GONE_WITHIN
    while True:
        asked.look()
        code = proc.poll()
        if code is not None:
            asked.gone = time.monotonic() - asked.mono
            return code
        after = decided()
        if after is not None:
            deadline = min(deadline, asked.mono + after + GONE_WITHIN)
        if time.monotonic() > deadline:
            proc.kill()
            proc.wait()
            said = "not decided" if after is None else f"decided to end {after:.2f} s after the request"
            raise AssertionError(f"{name}: still running {time.monotonic() - asked.mono:.1f} s after the request "
                                 f"({said})")
        time.sleep(0.05)


def judge(name, code, decided, ended_in_order, said, asked):
    """Checks one stop's end: in order with exit code 0, or by the bound with
    exit code 1 and the log's line; decided within DECIDED_WITHIN seconds.
    Returns how it ended, for the row's report."""
    if code == 0:
        assert ended_in_order, f"{name}: exit code 0, but it did not say that it stopped in order:\n{said[-2000:]}"
        how = "in order"
    else:
        assert code == 1 and NOT_IN_ORDER in said, (name, code, said[-2000:])
        how = "by the bound"
    assert decided is not None and decided <= DECIDED_WITHIN, \
        f"{name}: ended {how}, decided {decided} s after the request (bound {DECIDED_WITHIN} s)" \
        f"{asked.signal_report()}"
    return f"ended {how}, decided {decided:.2f} s and gone {asked.gone:.2f} s after the request, exit code {code}" \
        f"{asked.signal_report()}"


def harness_end(proc, name, out, err_path, asked):
    """Waits for the harness `proc` (its standard output read into `out`, its
    standard error written to `err_path`) to end and judges the end."""

    def decided():
        for at, line in zip(out.at, out.lines):
            if line.strip() == '{"stopped":true}':
                return at - asked.mono
        at = logged_at(open(err_path, encoding="utf-8", errors="replace").read(), NOT_IN_ORDER)
        return None if at is None else at - asked.wall

    code = wait_gone(proc, name, asked, decided)
    # The reader has every line once it has read to the end of the stream,
    # which the process's end closes.
    assert out.ended.wait(GONE_WITHIN), f"{name}: its standard output did not end after it was gone"
    return judge(name, code, decided(), out.last() == '{"stopped":true}',
                 open(err_path, encoding="utf-8", errors="replace").read(), asked)


def program_end(proc, name, home, err_path, asked):
    """Waits for the program `proc` (its log in `home`, its standard error
    written to `err_path`) to end and judges the end."""

    def said():
        return log_text(home) + open(err_path, encoding="utf-8", errors="replace").read()

    def decided():
        text = said()
        at = logged_at(text, STOPPED_CLEANLY) or logged_at(text, NOT_IN_ORDER)
        return None if at is None else at - asked.wall

    code = wait_gone(proc, name, asked, decided)
    return judge(name, code, decided(), STOPPED_CLEANLY in said(), said(), asked)
