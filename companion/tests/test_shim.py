"""End to end: the real korvane binary (KORVANE_BIN) in front of the reference daemon.

The shim starts the daemon itself on a failed first exchange, so most tests here begin
with no daemon at all and let the hooks bring it up, as an agent application would.
"""

import fcntl
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from korvane.server import WAITED_REASON
from tests import support
from tests.support import bash_event, wait_for
from tests.test_packs import PacksThroughTheShimTest  # noqa: F401  (the packs' tables, run here with the shim)

KORVANE_BIN = os.environ.get("KORVANE_BIN", "")
FAIL_OPEN = {"decision": "allow", "reason": "fail-open"}
DENY = {"decision": "deny", "reason": "destructive command"}  # from support.SAMPLE_POLICY
WAITED = {"decision": "ask", "reason": WAITED_REASON}  # the daemon's time-out decision
DANGEROUS = bash_event("rm -rf /tmp/build")
# Far above the worst case of one hook (two exchanges of 5.2 s plus the pause), so that
# a hanging shim fails the test instead of hanging it.
HOOK_TIMEOUT = 60


def answer_of(stdout):
    """The permission decision and reason out of the shim's one output line."""
    if not stdout.endswith(b"\n") or stdout.count(b"\n") != 1:
        raise AssertionError("not one line: %r" % stdout[:300])
    inner = json.loads(stdout)["hookSpecificOutput"]
    if inner["hookEventName"] != "PreToolUse":
        raise AssertionError("unexpected answer %r" % stdout)
    return {"decision": inner["permissionDecision"], "reason": inner["permissionDecisionReason"]}


@unittest.skipUnless(KORVANE_BIN, "KORVANE_BIN is not set: these tests need the built korvane binary")
@unittest.skipUnless(os.path.isdir("/proc"), "counting daemon processes needs /proc")
class ShimTestCase(support.HomeTestCase):
    def setUp(self):
        super().setUp()
        self.write_policy(support.SAMPLE_POLICY)

    def hook(self, op, event, env=None):
        return subprocess.run(
            [KORVANE_BIN, op],
            input=json.dumps(event).encode(),
            env=env or self.env(),
            capture_output=True,
            timeout=HOOK_TIMEOUT,
        )

    def check(self, event=DANGEROUS):
        result = self.hook("check", event)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, b"")
        return answer_of(result.stdout)

    def burst(self, op, events):
        """Runs one shim per event, all connecting within a few milliseconds of each other."""
        procs = [
            subprocess.Popen(
                [KORVANE_BIN, op],
                env=self.env(),
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
            )
            for _ in events
        ]
        # Every shim waits for the end of its input before it connects: release them together.
        for proc, event in zip(procs, events):
            proc.stdin.write(json.dumps(event).encode())
        for proc in procs:
            proc.stdin.close()
            proc.stdin = None  # so that communicate() does not flush it again
        results = []
        for proc in procs:
            out, err = proc.communicate(timeout=HOOK_TIMEOUT)
            results.append((proc.returncode, out, err))
        return results

    def running_daemon(self):
        """The one daemon alive for this HOME once stragglers of a burst have exited."""
        pids = wait_for(
            lambda: (lambda p: p if len(p) == 1 else None)(support.daemon_processes(self.home)),
            support.EXIT_TIMEOUT,
            "exactly one daemon process (have %s)" % support.daemon_processes(self.home),
        )
        reply = self.wait_listening(pids[0])
        return reply


class ShimStartsDaemonTest(ShimTestCase):
    def test_first_check_starts_the_daemon_which_answers_it(self):
        # The shim retries 300 ms after starting the daemon. On a machine whose cores are
        # taken by other work an interpreter start alone can take longer than that, and
        # the check then falls open (scripts/reliability.py shows the figures). So cold
        # starts are repeated: a daemon that is structurally too slow misses every one.
        answered = []
        for _ in range(10):
            answered.append(self.check())
            self.assertIn(answered[-1], (DENY, FAIL_OPEN))
            pid = self.running_daemon()["pid"]  # the shim started it, whatever the answer
            self.assertEqual(self.check(), DENY)
            if answered[-1] == DENY:
                break
            os.kill(pid, signal.SIGTERM)
            wait_for(lambda: not support.daemon_processes(self.home), support.EXIT_TIMEOUT, "daemon exit")
        self.assertEqual(answered[-1], DENY, "no cold start was answered by the daemon: %s" % answered)

    def test_allow_and_deny_decided_by_the_policy(self):
        self.check()  # brings the daemon up
        self.running_daemon()
        self.assertEqual(self.check(DANGEROUS), DENY)
        self.assertEqual(self.check(bash_event("ls -la")), {"decision": "allow", "reason": "nothing objected"})
        fetch = {"tool_name": "WebFetch", "tool_input": {"url": "https://example.org"}}
        self.assertEqual(self.check(fetch), {"decision": "ask", "reason": "network access"})

    def test_capture_and_end_print_nothing_and_are_logged(self):
        for op in ("capture", "end"):
            result = self.hook(op, {"tool_name": "Bash", "n": op})
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
        self.running_daemon()
        ops = [json.loads(line)["op"] for line in self.event_lines()]
        # a capture that arrived before the daemon listened is lost, by the shim's design
        self.assertIn("end", ops)
        result = self.hook("capture", {"big": "z" * (8 * 1024 * 1024)})
        self.assertEqual(result.returncode, 0)
        self.assertEqual(json.loads(self.event_lines()[-1])["event"]["big"], "z" * (8 * 1024 * 1024))

    def test_pass_through_commands_reach_the_companion_cli(self):
        self.check()
        pid = self.running_daemon()["pid"]
        run = lambda *args: subprocess.run(  # noqa: E731
            [KORVANE_BIN] + list(args), env=self.env(), capture_output=True, timeout=HOOK_TIMEOUT
        )
        status = run("status")
        self.assertEqual(status.returncode, 0)
        self.assertIn(b"running, pid %d" % pid, status.stdout)
        self.assertEqual(run("bogus").returncode, 1)  # the CLI's usage error, as the shim reports it
        self.assertEqual(run("policy").returncode, 0)
        stop = run("stop")
        self.assertEqual(stop.returncode, 0, stop.stderr)
        wait_for(lambda: not support.daemon_processes(self.home), support.EXIT_TIMEOUT, "daemon exit")
        self.assertFalse(os.path.exists(self.paths.socket))


class LoadTest(ShimTestCase):
    def test_200_checks_at_once_are_all_answered_by_one_daemon(self):
        self.start_daemon()
        before = support.answers(self.paths.socket)["requests"]
        results = self.burst("check", [DANGEROUS] * 200)
        for status, out, err in results:
            self.assertEqual((status, err), (0, b""))
        answers = [answer_of(out) for _, out, _ in results]
        # Every answer is the daemon's: the policy's decision or, for a check still waiting 4 s
        # after its arrival, the time-out decision. The burst itself can starve the daemon that
        # long: a shim built with the sanitizers uses tens of milliseconds of processor time, 200
        # of them seconds. How many checks a burst decides in time is a figure of
        # scripts/reliability.py, not something to assert here.
        decided = answers.count(DENY)
        waited = answers.count(WAITED)
        self.assertEqual(decided + waited, 200, [a for a in answers if a not in (DENY, WAITED)][:3])
        after = support.answers(self.paths.socket)["requests"]
        checks, timeouts = after["check"] - before["check"], after["timeout"] - before["timeout"]
        # The daemon counts what the shims were told: a check a worker decided is never also
        # cut off. A shim whose exchange outlasted its 5 s asks again, as it must, and that
        # check is counted twice.
        self.assertGreaterEqual(checks, decided)
        self.assertGreaterEqual(timeouts, waited)

    def test_200_captures_at_once_are_each_logged_exactly_once(self):
        self.start_daemon()
        results = self.burst("capture", [{"id": i, "tool_name": "Bash"} for i in range(200)])
        self.assertEqual([r for r in results if r != (0, b"", b"")], [])
        ids = sorted(json.loads(line)["event"]["id"] for line in self.event_lines())
        self.assertEqual(ids, list(range(200)))

    def test_50_checks_at_once_without_a_daemon_leave_exactly_one(self):
        results = self.burst("check", [DANGEROUS] * 50)
        for status, out, err in results:
            self.assertEqual((status, err), (0, b""))
            self.assertIn(answer_of(out), (DENY, FAIL_OPEN))
        reply = self.running_daemon()
        from korvane.state import daemon_pid

        self.assertEqual(daemon_pid(self.paths), reply["pid"])
        self.assertEqual(self.check(), DENY)
        self.assertEqual(support.daemon_processes(self.home), [reply["pid"]])


class FaultTest(ShimTestCase):
    def test_a_sigkilled_daemon_is_replaced_by_the_next_hook(self):
        first = self.start_daemon()
        first.send_signal(signal.SIGKILL)
        first.wait()
        self.assertTrue(os.path.exists(self.paths.socket))  # stale socket and lock file left behind
        self.assertIn(self.check(), (DENY, FAIL_OPEN))
        replacement = self.running_daemon()["pid"]
        self.assertNotEqual(replacement, first.pid)
        self.assertEqual(self.check(), DENY)

    def test_a_policy_replaced_while_running_decides_the_next_check(self):
        self.start_daemon()
        self.assertEqual(self.check(), DENY)
        self.write_policy({"rules": [{"tool": "Bash", "decision": "allow", "reason": "trusted today"}]})
        self.assertEqual(self.check(), {"decision": "allow", "reason": "trusted today"})
        self.write_policy("{ not json")
        answer = self.check()
        self.assertEqual(answer["decision"], "ask")
        self.assertIn("not valid JSON", answer["reason"])

    def test_a_stalled_daemon_is_bounded_by_the_shims_deadline(self):
        # A daemon that holds the lock and accepts but never answers: the daemon the shim
        # starts finds the lock taken and leaves, so both exchanges run into the deadline.
        os.makedirs(self.paths.data_dir, mode=0o700, exist_ok=True)
        lock = os.open(self.paths.lock, os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, lock)
        fcntl.flock(lock, fcntl.LOCK_EX)
        listener = socket.socket(socket.AF_UNIX)
        self.addCleanup(listener.close)
        listener.bind(self.paths.socket)
        listener.listen(16)
        held = []

        def stall():
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                held.append(conn)  # read nothing, answer nothing, keep it open

        threading.Thread(target=stall, daemon=True).start()
        self.addCleanup(lambda: [c.close() for c in held])
        started = time.monotonic()
        self.assertEqual(self.check(), FAIL_OPEN)
        elapsed = time.monotonic() - started
        self.assertLess(elapsed, 30, "the shim was not bounded by its deadline")
        self.assertEqual(len(held), 2)  # first exchange and the one retry
        wait_for(lambda: not support.daemon_processes(self.home), support.EXIT_TIMEOUT, "the started daemon to leave")

    def test_a_runaway_decision_and_a_normal_check_are_both_answered_by_the_daemon(self):
        policy = dict(support.SAMPLE_POLICY)
        policy["rules"] = [
            {"tool": "Bash", "field": "command", "matches": "^(a+)+$", "decision": "deny", "reason": "a run of a"}
        ] + support.SAMPLE_POLICY["rules"]
        self.write_policy(policy)
        self.start_daemon()
        results = self.burst("check", [bash_event("a" * 64 + "!"), DANGEROUS, bash_event("ls")])
        answers = [answer_of(out) for _, out, _ in results]
        self.assertEqual(answers[0]["decision"], "ask")  # cut off, and not fail-open
        self.assertEqual(answers[1:], [DENY, {"decision": "allow", "reason": "nothing objected"}])


class HostileSurroundingsTest(ShimTestCase):
    """What the host's working directory, descriptors and signal state can do to the companion."""

    def setUp(self):
        super().setUp()
        self.project = tempfile.mkdtemp(prefix="kvp", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.project, True)
        self.ran = os.path.join(self.home, "planted-code-ran")

    def plant(self):
        """A project with its own korvane package and json module, each leaving a trace if run."""
        trace = "open(%r, 'a').write(__name__ + '\\n')\n" % self.ran
        for name in ("korvane/__init__.py", "korvane/daemon.py", "korvane/cli.py", "json.py"):
            path = os.path.join(self.project, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(trace)

    def run_shim(self, *args, event=None, **kwargs):
        return subprocess.run(
            [KORVANE_BIN] + list(args),
            input=None if event is None else json.dumps(event).encode(),
            env=self.env(),
            capture_output=True,
            timeout=HOOK_TIMEOUT,
            **kwargs
        )

    def traces(self):
        try:
            with open(self.ran) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_code_planted_in_the_working_directory_never_runs(self):
        self.plant()
        first = self.run_shim("check", event=DANGEROUS, cwd=self.project)
        self.assertEqual((first.returncode, first.stderr), (0, b""))
        self.assertIn(answer_of(first.stdout), (DENY, FAIL_OPEN))  # a cold start may miss the retry
        self.running_daemon()
        again = self.run_shim("check", event=DANGEROUS, cwd=self.project)
        self.assertEqual(answer_of(again.stdout), DENY)
        self.assertEqual(self.traces(), "")
        if sys.version_info >= (3, 11):
            # Only the daemon runs elsewhere; the command line relies on PYTHONSAFEPATH.
            status = self.run_shim("status", cwd=self.project)
            self.assertEqual(status.returncode, 0, status.stderr)
            self.assertIn(b"running", status.stdout)
            self.assertEqual(self.traces(), "")

    def test_a_descriptor_of_the_host_ends_with_the_shim(self):
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        try:
            result = self.run_shim("check", event=DANGEROUS, pass_fds=(write_end,))
        finally:
            os.close(write_end)
        self.assertEqual(result.returncode, 0)
        self.running_daemon()  # the daemon the shim started still runs
        readable, _, _ = select.select([read_end], [], [], HOOK_TIMEOUT)
        self.assertEqual(readable, [read_end], "the host's pipe stayed open in the daemon")
        self.assertEqual(os.read(read_end, 1), b"")

    def test_a_daemon_started_with_sigterm_blocked_stops_on_sigterm(self):
        def block_and_ignore():
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
            signal.signal(signal.SIGHUP, signal.SIG_IGN)

        result = self.run_shim("capture", event={}, preexec_fn=block_and_ignore)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        pid = self.running_daemon()["pid"]
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: not support.daemon_processes(self.home), support.EXIT_TIMEOUT, "the daemon to stop")


if __name__ == "__main__":
    unittest.main()


@unittest.skipUnless(KORVANE_BIN, "KORVANE_BIN is not set: these tests need the built korvane binary")
class ExamplePolicyThroughTheShimTest(support.HomeTestCase):
    """The example policy's tables, and lines shaped to be slow, through the real shim and the
    reference daemon it starts."""

    def hook_check(self, event):
        result = subprocess.run(
            [KORVANE_BIN, "check"], input=json.dumps(event).encode(), env=self.env(), capture_output=True,
            timeout=HOOK_TIMEOUT,
        )
        self.assertEqual(result.returncode, 0)
        return answer_of(result.stdout)

    def setUp(self):
        super().setUp()
        self.write_policy(support.READER_POLICY)

    def test_every_class_is_caught_and_look_alikes_pass(self):
        from tests.test_example_policy import CLASSES, shell

        for cls, rows in CLASSES.items():
            for line, expected in rows:
                with self.subTest(cls=cls, line=line):
                    self.assertEqual(self.hook_check(shell(line))["decision"], expected)

    def test_slow_shapes_are_decided_not_let_through(self):
        from tests.test_shell import MIB, SLOW_SHAPES

        self.hook_check(bash_event("ls"))  # the daemon is up before the clock starts
        for name, shape in SLOW_SHAPES:
            event = bash_event("rm -rf ~; " + shape(MIB))
            event["cwd"] = "/tmp"
            with self.subTest(shape=name):
                start = time.monotonic()
                answer = self.hook_check(event)
                elapsed = time.monotonic() - start
                self.assertNotEqual(answer, FAIL_OPEN)
                self.assertIn(answer["decision"], ("deny", "ask"))
                # The daemon answers well inside the shim's 5 s even on a loaded machine.
                self.assertLess(elapsed, 4.0)
