#!/usr/bin/env python3
"""Load and fault figures for the korvane shim in front of the reference companion daemon.

    python3 scripts/reliability.py [--bin build/default/korvane] [--python PATH] [--starts 20] [--busy N]

--busy N keeps N busy-looping processes running throughout, to show the figures on a
machine whose cores are taken by other work.

Every scenario runs on its own throwaway HOME. Prints the figures and exits 1 when one
of the guarantees does not hold (a check in the 200-burst not answered by the daemon,
more or fewer than one daemon after the cold burst, a capture lost or doubled, ...).
"""

import argparse
import fcntl
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COMPANION = os.path.join(ROOT, "companion")
sys.path.insert(0, COMPANION)

from korvane.state import daemon_pid  # noqa: E402
from korvane.paths import Paths  # noqa: E402
from tests.support import daemon_processes as daemons  # noqa: E402

POLICY = {
    "default": {"decision": "allow", "reason": "nothing objected"},
    "rules": [{"tool": "Bash", "contains": "rm -rf", "decision": "deny", "reason": "destructive command"}],
}
DANGEROUS = {"hook_event_name": "PreToolUse", "tool_name": "Bash", "tool_input": {"command": "rm -rf /tmp/b"}}
DAEMON_ANSWER = ("deny", "destructive command")
FAIL_OPEN = ("allow", "fail-open")
HOOK_TIMEOUT = 60


class Home:
    """A throwaway HOME with the sample policy; stops every daemon of its own on close."""

    def __init__(self, args):
        self.args = args
        self.path = tempfile.mkdtemp(prefix="kr", dir="/tmp")
        self.paths = Paths(os.path.join(self.path, ".korvane"))
        os.mkdir(self.paths.data_dir, 0o700)
        with open(self.paths.policy, "w") as f:
            json.dump(POLICY, f)
        self.env = dict(
            os.environ,
            HOME=self.path,
            KORVANE_PYTHON=args.python,
            PYTHONPATH=COMPANION,
            KORVANE_IDLE_TIMEOUT="120",
        )

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for pid in daemons(self.path):
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
        wait_until(lambda: not daemons(self.path), 30)
        shutil.rmtree(self.path, ignore_errors=True)

    def hook(self, op, event):
        result = subprocess.run(
            [self.args.bin, op], input=json.dumps(event).encode(), env=self.env,
            capture_output=True, timeout=HOOK_TIMEOUT,
        )
        return result.returncode, result.stdout, result.stderr

    def burst(self, op, events, on_release=None):
        procs = [
            subprocess.Popen([self.args.bin, op], env=self.env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            for _ in events
        ]
        for proc, event in zip(procs, events):
            proc.stdin.write(json.dumps(event).encode())
        started = time.monotonic()
        if on_release is not None:
            on_release()
        for proc in procs:  # each shim connects once its input ends: release them together
            proc.stdin.close()
            proc.stdin = None
        results = [proc.communicate(timeout=HOOK_TIMEOUT) + (proc.returncode,) for proc in procs]
        return [(status, out, err) for out, err, status in results], time.monotonic() - started

    def start_daemon(self):
        proc = subprocess.Popen([self.args.python, "-m", "korvane.daemon"], env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: status(self.paths.socket), 30)
        return proc

    def requests(self, op="check"):
        reply = status(self.paths.socket)
        return None if reply is None else reply["requests"][op]

    def event_lines(self):
        try:
            with open(self.paths.events, "rb") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.01)
    return predicate()


def status(path):
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(2)
            s.connect(path)
            s.sendall(b'{"op":"status"}\n')
            return json.loads(s.makefile("rb").readline())
    except (OSError, ValueError):
        return None


def decision(out):
    """(decision, reason) from the shim's output, or None when it is not one well-formed line."""
    try:
        if out.count(b"\n") != 1 or not out.endswith(b"\n"):
            return None
        inner = json.loads(out)["hookSpecificOutput"]
        if inner["hookEventName"] != "PreToolUse":
            return None
        return inner["permissionDecision"], inner["permissionDecisionReason"]
    except (ValueError, KeyError, TypeError):
        return None


class Report:
    def __init__(self):
        self.failures = []

    def line(self, label, value, ok=True):
        print("  %-52s %s%s" % (label, value, "" if ok else "   <-- FAILED"))
        if not ok:
            self.failures.append(label)


def time_to_listen(args, report):
    print("\nTime from daemon start to listening (%d cold starts, %s -m korvane.daemon)"
          % (args.starts, args.python))
    listen, bare = [], []
    for _ in range(args.starts):
        with Home(args) as home:
            started = time.monotonic()
            proc = subprocess.Popen([args.python, "-m", "korvane.daemon"], env=home.env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            while True:
                try:
                    with socket.socket(socket.AF_UNIX) as s:
                        s.connect(home.paths.socket)
                    break
                except OSError:
                    if time.monotonic() - started > 30:
                        break
                    time.sleep(0.0005)
            listen.append((time.monotonic() - started) * 1000)
            proc.send_signal(signal.SIGTERM)
            proc.wait()
        started = time.monotonic()
        subprocess.run([args.python, "-c", "pass"], env=home.env, check=True)
        bare.append((time.monotonic() - started) * 1000)
    report.line("time to listen, median / max", "%.0f ms / %.0f ms" % (statistics.median(listen), max(listen)),
                max(listen) < 300)
    report.line("bare interpreter start and exit, median (for scale)", "%.0f ms" % statistics.median(bare))


def cold_first_checks(args, report):
    print("\nFirst check with no daemon running (the shim starts it, waits 300 ms, retries)")
    answered = 0
    for _ in range(args.starts):
        with Home(args) as home:
            status_code, out, _ = home.hook("check", DANGEROUS)
            answered += decision(out) == DAEMON_ANSWER and status_code == 0
            wait_until(lambda: status(home.paths.socket), 30)
    report.line("first checks answered by the daemon it started", "%d of %d" % (answered, args.starts),
                answered == args.starts)


def warm_burst(args, report):
    print("\nLoad: 200 checks at once against one running daemon")
    with Home(args) as home:
        home.start_daemon()
        before = home.requests()
        results, wall = home.burst("check", [DANGEROUS] * 200)
        after = home.requests()
        exits = sum(1 for status_code, _, err in results if status_code == 0 and not err)
        by_daemon = sum(1 for _, out, _ in results if decision(out) == DAEMON_ANSWER)
        fail_open = sum(1 for _, out, _ in results if decision(out) == FAIL_OPEN)
        report.line("runs", "200")
        report.line("exited 0 with nothing on stderr", "%d" % exits, exits == 200)
        report.line("answered with the daemon's decision", "%d (fail-open: %d)" % (by_daemon, fail_open),
                    by_daemon == 200)
        report.line("requests the daemon received", "%d" % (after - before), after - before == 200)
        report.line("wall time of the burst", "%.2f s" % wall)

    print("\nNothing lost: 200 captures at once against one running daemon")
    with Home(args) as home:
        home.start_daemon()
        results, wall = home.burst("capture", [{"id": i, "tool_name": "Bash"} for i in range(200)])
        ids = [json.loads(line)["event"]["id"] for line in home.event_lines()]
        once = sum(1 for i in range(200) if ids.count(i) == 1)
        quiet = sum(1 for r in results if r == (0, b"", b""))
        report.line("exited 0, printed nothing", "%d of 200" % quiet, quiet == 200)
        report.line("captures logged exactly once", "%d of 200 (lines in log: %d)" % (once, len(ids)),
                    once == 200 and len(ids) == 200)


def cold_burst(args, report):
    print("\nLoad: 50 checks at once with no daemon running")
    with Home(args) as home:
        first_listen = []

        def watch():
            started = time.monotonic()
            while time.monotonic() - started < 60:
                try:
                    with socket.socket(socket.AF_UNIX) as s:
                        s.connect(home.paths.socket)
                    first_listen.append(time.monotonic() - started)
                    return
                except OSError:
                    time.sleep(0.002)

        watcher = threading.Thread(target=watch)
        results, wall = home.burst("check", [DANGEROUS] * 50, on_release=watcher.start)
        watcher.join()
        exits = sum(1 for status_code, _, err in results if status_code == 0 and not err)
        formed = sum(1 for _, out, _ in results if decision(out) is not None)
        by_daemon = sum(1 for _, out, _ in results if decision(out) == DAEMON_ANSWER)
        # losers of the lock may still be on their way out
        wait_until(lambda: len(daemons(home.path)) == 1, 30)
        alive = daemons(home.path)
        listening = status(home.paths.socket)
        holder = daemon_pid(home.paths)
        _, out, _ = home.hook("check", DANGEROUS)
        report.line("runs", "50")
        report.line("exited 0 with a well-formed answer", "%d" % min(exits, formed), exits == 50 and formed == 50)
        report.line("answered by a daemon (rest fell open)", "%d" % by_daemon)
        report.line("first daemon listening, after the shims' release", "%.2f s" % first_listen[0]
                    if first_listen else "never", bool(first_listen))
        ok = len(alive) == 1 and listening is not None and listening["pid"] == alive[0] == holder
        report.line("daemons alive afterwards / listening",
                    "%d / %s" % (len(alive), "yes" if listening else "no"), ok)
        report.line("following check answered by the daemon", "yes" if decision(out) == DAEMON_ANSWER else "no",
                    decision(out) == DAEMON_ANSWER)


def faults(args, report):
    print("\nFaults")
    with Home(args) as home:
        first = home.start_daemon()
        first.send_signal(signal.SIGKILL)
        first.wait()
        stale = os.path.exists(home.paths.socket)
        _, out, _ = home.hook("check", DANGEROUS)
        replaced = wait_until(lambda: status(home.paths.socket), 30)
        _, following, _ = home.hook("check", DANGEROUS)
        ok = stale and replaced and replaced["pid"] != first.pid and decision(following) == DAEMON_ANSWER
        by_whom = "the new daemon" if decision(out) == DAEMON_ANSWER else "fail-open"
        report.line("SIGKILLed daemon replaced by the next hook",
                    "yes; that hook answered by %s" % by_whom if ok else "no", ok)

        with open(home.paths.policy, "w") as f:
            json.dump({"rules": [{"tool": "Bash", "decision": "ask", "reason": "replaced"}]}, f)
        _, out, _ = home.hook("check", DANGEROUS)
        report.line("policy replaced while running: next check", "%s (%s)" % (decision(out) or ("?", "?")),
                    decision(out) == ("ask", "replaced"))

    with Home(args) as home:
        lock = os.open(home.paths.lock, os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(lock, fcntl.LOCK_EX)
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(home.paths.socket)
        listener.listen(16)
        held = []

        def stall():
            while True:
                try:
                    held.append(listener.accept()[0])
                except OSError:
                    return

        threading.Thread(target=stall, daemon=True).start()
        started = time.monotonic()
        _, out, _ = home.hook("check", DANGEROUS)
        elapsed = time.monotonic() - started
        listener.close()
        for conn in held:
            conn.close()
        os.close(lock)
        answer = "%s (%s)" % (decision(out) or ("?", "?"))
        report.line("stalled daemon: check ends after / answer", "%.1f s / %s" % (elapsed, answer),
                    decision(out) == FAIL_OPEN and elapsed < 12)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=os.environ.get("KORVANE_BIN", os.path.join(ROOT, "build/default/korvane")),
                        help="the korvane binary (default: $KORVANE_BIN or build/default/korvane)")
    parser.add_argument("--python", default=sys.executable, help="interpreter for the daemon (default: this one)")
    parser.add_argument("--starts", type=int, default=20, help="cold starts to time (default 20)")
    parser.add_argument("--busy", type=int, default=0, metavar="N",
                        help="keep N CPU-bound processes running meanwhile (default 0)")
    args = parser.parse_args()
    if not os.access(args.bin, os.X_OK):
        parser.error("no korvane binary at %s (build it, or pass --bin)" % args.bin)
    print("korvane reliability: %s, daemon under %s, %d CPUs, load average %.2f, %d busy loops"
          % (args.bin, args.python, os.cpu_count() or 0, os.getloadavg()[0], args.busy))
    report = Report()
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(args.busy)]
    try:
        time_to_listen(args, report)
        cold_first_checks(args, report)
        warm_burst(args, report)
        cold_burst(args, report)
        faults(args, report)
    finally:
        for proc in busy:
            proc.kill()
            proc.wait()
    print()
    if report.failures:
        print("FAILED: %s" % "; ".join(report.failures))
        return 1
    print("All guarantees held.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
