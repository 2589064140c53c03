"""Shared fixtures: a throwaway HOME, real daemon processes, a real socket client."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

COMPANION_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if COMPANION_DIR not in sys.path:
    sys.path.insert(0, COMPANION_DIR)

from korvane.paths import Paths  # noqa: E402

# Generous bounds: these are limits for a loaded 2-core machine, not expectations.
START_TIMEOUT = 30.0
EXIT_TIMEOUT = 30.0


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %g s waiting for %s" % (timeout, what))
        time.sleep(0.02)


def exchange(path, payload, timeout=10.0):
    """One request line, one reply line, as the shim does it. `payload` excludes the line feed."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(timeout)
        sock.connect(path)
        sock.sendall(payload + b"\n")
        data = b""
        while b"\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    return data


def request(path, op, event, timeout=10.0):
    """The decoded reply to an envelope like the shim's."""
    payload = json.dumps({"event": event, "op": op}, separators=(",", ":"), sort_keys=True).encode()
    reply = exchange(path, payload, timeout)
    if not reply.endswith(b"\n"):
        raise AssertionError("reply without line feed: %r" % reply[:200])
    return json.loads(reply)


def capture_at_once(path, count, payload_size):
    """Sends `count` captures from as many threads released together; event i is
    {"id": i, "payload": ...} with a payload of up to `payload_size` bytes. Returns the
    failures: the ids that got another reply, and (id, exception) pairs."""
    errors = []
    start = threading.Barrier(count)

    def send(i):
        try:
            start.wait()
            event = {"id": i, "payload": "x" * (i * 97 % payload_size)}
            if request(path, "capture", event) != {"ok": True}:
                errors.append(i)
        except Exception as exc:  # reported by the caller with its index
            errors.append((i, exc))

    threads = [threading.Thread(target=send, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors


def answers(path):
    try:
        return request(path, "status", None, timeout=2.0)
    except (OSError, ValueError, AssertionError):
        return None


def settle(path):
    """Waits until the daemon has answered a status request. Its one loop logs a finished
    check and writes an acknowledged capture before it reads a later request, so whatever was
    answered before is on disk then. On a loaded machine that can take seconds: the wait is
    long, and a daemon that does not answer fails the test instead of racing it. With no
    daemon listening there is nothing to wait for."""
    try:
        return request(path, "status", None, timeout=60.0)
    except (FileNotFoundError, ConnectionRefusedError):
        return None


def bash_event(command):
    return {"hook_event_name": "PreToolUse", "tool_name": "Bash", "tool_input": {"command": command}}


# The rules the built-in policy had before it was made of packs: a fixed policy for the tables
# that hold the shell reader to bash, whatever the packs come to say about each line.
READER_POLICY = {
    "version": 1,
    "default": {"decision": "allow", "reason": "no rule objected"},
    "unparsed": {"decision": "ask"},
    "timeout": {"decision": "ask"},
    "rules": [
        {
            "tool": ["Write", "Edit", "MultiEdit", "NotebookEdit"],
            "path": "~/.korvane",
            "ignore_case": True,
            "decision": "deny",
            "reason": "korvane's own files (its policy included) are edited by hand, not by the agent",
        },
        {
            "tool": "Bash",
            "shell": "fork bomb",
            "decision": "deny",
            "reason": "fork bomb: a function that runs more than one copy of itself at a time",
        },
        {
            "tool": "Bash",
            "command": {"name": "rm", "flags": ["-r", "-R", "--recursive"]},
            "ignore_case": True,
            "decision": "deny",
            "reason": "recursive deletion",
        },
        {
            "tool": "Bash",
            "command": [
                {"name": ["mkfs", "mkfs.*", "mke2fs", "mkdosfs", "mkntfs", "mkexfatfs", "mkswap", "newfs", "newfs_*"]},
                {"name": ["wipefs", "blkdiscard"]},
                {
                    "name": "diskutil",
                    "args": ["eraseDisk", "eraseVolume", "partitionDisk", "zeroDisk", "secureErase", "reformat"],
                },
            ],
            "ignore_case": True,
            "decision": "deny",
            "reason": "creates or wipes a file system",
        },
        {
            "tool": "Bash",
            "writes": [
                "/dev",
                "!/dev/null",
                "!/dev/zero",
                "!/dev/full",
                "!/dev/random",
                "!/dev/urandom",
                "!/dev/stdin",
                "!/dev/stdout",
                "!/dev/stderr",
                "!/dev/fd",
                "!/dev/tty",
                "!/dev/pts",
                "!/dev/shm",
            ],
            "ignore_case": True,
            "decision": "deny",
            "reason": "writes to a device",
        },
        {
            "tool": "Bash",
            "writes": ["~/.ssh", "/etc", "~/.korvane"],
            "ignore_case": True,
            "decision": "deny",
            "reason": "writes to a protected location",
        },
        {
            "tool": "Bash",
            "command": ["curl", "wget"],
            "ignore_case": True,
            "decision": "ask",
            "reason": "downloads from the network",
        },
        {
            "tool": ["Write", "Edit", "MultiEdit", "NotebookEdit"],
            "path": ["~/.ssh", "/etc"],
            "ignore_case": True,
            "decision": "deny",
            "reason": "writes to a protected location",
        },
        {
            "tool": ["Write", "Edit", "MultiEdit", "NotebookEdit"],
            "path": "/dev",
            "ignore_case": True,
            "decision": "deny",
            "reason": "writes to a device",
        },
        {
            "tool": "Bash",
            "shell": "hidden destructive command",
            "decision": "ask",
            "reason": "a command the line does not show, given a recursive flag and a path, or a device",
        },
    ],
}


SAMPLE_POLICY = {
    "default": {"decision": "allow", "reason": "nothing objected"},
    "rules": [
        {"tool": "Bash", "contains": "rm -rf", "decision": "deny", "reason": "destructive command"},
        {"tool": "WebFetch", "decision": "ask", "reason": "network access"},
    ],
}


def daemon_processes(home):
    """Pids of live reference daemons whose HOME is `home` (Linux /proc; none elsewhere).
    A daemon's worker processes, forked from it, are not daemons of their own."""
    found = {}
    if not os.path.isdir("/proc"):
        return []
    marker = b"HOME=" + os.fsencode(home) + b"\0"
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read()
            if b"korvane.daemon" not in cmdline:
                continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                environ = f.read()
            with open("/proc/%s/stat" % entry, "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        if (environ.startswith(marker) or b"\0" + marker in environ) and fields[0] != b"Z":
            found[int(entry)] = int(fields[1])
    return sorted(pid for pid, parent in found.items() if parent not in found)


class HomeTestCase(unittest.TestCase):
    """A fresh, short HOME per test; every daemon it started is stopped afterwards."""

    idle_timeout = "300"

    def setUp(self):
        # /tmp rather than TMPDIR: the socket path must stay far below the 104-byte limit.
        self.home = tempfile.mkdtemp(prefix="kv", dir="/tmp")
        self.paths = Paths(os.path.join(self.home, ".korvane"))
        self.processes = []
        self.addCleanup(self._cleanup)

    def env(self, **extra):
        env = dict(os.environ)
        env.update(
            HOME=self.home,
            PYTHONPATH=COMPANION_DIR,
            KORVANE_PYTHON=sys.executable,
            KORVANE_IDLE_TIMEOUT=self.idle_timeout,
        )
        env.update(extra)
        return env

    def start_daemon(self, env=None, wait=True, cwd=None):
        proc = subprocess.Popen(
            [sys.executable, "-m", "korvane.daemon"],
            env=env or self.env(),
            cwd=cwd,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        self.processes.append(proc)
        if wait:
            self.wait_listening(proc.pid)
        return proc

    def wait_listening(self, pid=None):
        def ready():
            reply = answers(self.paths.socket)
            return reply is not None and (pid is None or reply["pid"] == pid) and reply

        return wait_for(ready, START_TIMEOUT, "the daemon to answer on %s" % self.paths.socket)

    def cli(self, *args, env=None):
        return subprocess.run(
            [sys.executable, "-m", "korvane.cli"] + list(args),
            env=env or self.env(),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=60,
        )

    def write_policy(self, policy):
        os.makedirs(self.paths.data_dir, mode=0o700, exist_ok=True)
        text = policy if isinstance(policy, (str, bytes)) else json.dumps(policy)
        temp = self.paths.policy + ".new"
        with open(temp, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)
        os.chmod(temp, 0o400)  # the daemon trusts no policy file with write bits
        os.replace(temp, self.paths.policy)

    def log_text(self):
        settle(self.paths.socket)  # whatever was answered before is in the log then
        try:
            with open(self.paths.log, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def event_lines(self):
        # The daemon acknowledges a capture before it writes the line, in the same turn of
        # its one loop; any later request it answers therefore comes after that write.
        settle(self.paths.socket)
        try:
            with open(self.paths.events, "rb") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def _cleanup(self):
        pids = set(p.pid for p in self.processes)
        if os.path.isdir("/proc"):
            pids.update(daemon_processes(self.home))
        for pid in pids:
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
        deadline = time.monotonic() + EXIT_TIMEOUT
        for proc in self.processes:
            try:
                proc.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if os.path.isdir("/proc"):
            try:
                wait_for(lambda: not daemon_processes(self.home), EXIT_TIMEOUT, "daemons to exit")
            except AssertionError:
                for pid in daemon_processes(self.home):
                    os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.home, ignore_errors=True)
