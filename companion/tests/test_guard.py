"""Every check gets the daemon's own answer in time, whatever it holds, and captures are
acknowledged at once and logged exactly as sent: a real daemon on a real socket."""

import json
import os
import socket
import threading
import time
import unittest

from tests import support
from tests.support import bash_event, request

# The shim falls open 5 s after connecting; the daemon's own bound is 1 s. Tests check the
# first, which a loaded machine cannot break, and leave the figures to the benchmarks.
SHIM_DEADLINE = 5.0

RUNAWAY_POLICY = {
    "default": {"decision": "allow", "reason": "nothing objected"},
    "rules": [
        # Nested repetition: exponential on a run of "a" that does not end the text.
        {"tool": "Bash", "field": "command", "matches": "^(a+)+$", "decision": "deny", "reason": "a run of a"},
        {"tool": "Bash", "contains": "rm -rf", "decision": "deny", "reason": "destructive command"},
    ],
}
RUNAWAY = bash_event("a" * 64 + "!")


def policy_has_timeout():
    from korvane.policy import PolicyError, parse_policy

    try:
        return getattr(parse_policy(b'{"timeout":{"decision":"deny"}}'), "timeout_decision", None) == "deny"
    except PolicyError:
        return False


def timed_request(path, op, event, timeout=30.0):
    start = time.monotonic()
    reply = request(path, op, event, timeout=timeout)
    return reply, time.monotonic() - start


def stream_check(path, size, piece=b"\\u003c"):
    """A check whose event holds `size` bytes of escaped text, sent piece by piece as the
    shim writes it; returns the reply line."""
    head = b'{"event":{"tool_input":{"content":"'
    tail = b'","file_path":"/tmp/x"},"tool_name":"Write"},"op":"check"}\n'
    block = piece * ((1 << 20) // len(piece))
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(60)
        sock.connect(path)
        sock.sendall(head)
        sent = 0
        while sent < size:
            sock.sendall(block)
            sent += len(block)
        sock.sendall(tail)
        return sock.makefile("rb").readline()


class GuardTest(support.HomeTestCase):
    def setUp(self):
        super().setUp()
        self.write_policy(RUNAWAY_POLICY)
        self.start_daemon()
        self.sock = self.paths.socket

    def test_a_runaway_decision_is_cut_off_while_other_checks_are_answered(self):
        results = {}

        def runaway():
            results["runaway"] = timed_request(self.sock, "check", RUNAWAY)

        thread = threading.Thread(target=runaway)
        thread.start()
        try:
            # Status is answered by the daemon's loop after it took on the runaway check.
            support.settle(self.sock)
            for command, decision in (("ls -la", "allow"), ("rm -rf /tmp/x", "deny")):
                reply, took = timed_request(self.sock, "check", bash_event(command))
                self.assertEqual(reply["decision"], decision)
                self.assertLess(took, SHIM_DEADLINE)
        finally:
            thread.join()
        reply, took = results["runaway"]
        self.assertEqual(reply["decision"], "ask")
        self.assertIn("took longer", reply["reason"])
        self.assertLess(took, SHIM_DEADLINE)
        self.assertIn("by timeout", self.log_text())
        # A fresh worker decides the next check from the same policy.
        self.assertEqual(request(self.sock, "check", bash_event("rm -rf x"))["decision"], "deny")

    def test_several_runaways_at_once_each_get_an_answer(self):
        replies = []

        def runaway():
            replies.append(timed_request(self.sock, "check", RUNAWAY))

        threads = [threading.Thread(target=runaway) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual([r["decision"] for r, _ in replies], ["ask"] * 6)
        self.assertLess(max(took for _, took in replies), SHIM_DEADLINE)
        self.assertEqual(request(self.sock, "check", bash_event("ls"))["decision"], "allow")

    def test_checks_too_large_to_judge_in_time_are_answered_by_the_daemon(self):
        # 9 MiB is over the check limit and read whole; 300 MiB of the shim's escape for "<"
        # (50 MiB of "<" in a Write) is over the request limit and discarded as it comes.
        for size in (9 << 20, 300 << 20):
            with self.subTest(size=size):
                start = time.monotonic()
                reply = json.loads(stream_check(self.sock, size))
                self.assertEqual(reply["decision"], "ask")
                self.assertIn("more than", reply["reason"])
                self.assertLess(time.monotonic() - start, 60)
        self.assertEqual(request(self.sock, "check", bash_event("ls"))["decision"], "allow")

    def test_a_check_nested_deeper_than_can_be_decoded_is_put_to_the_user(self):
        for depth, decision in ((200, "allow"), (5000, "ask")):
            with self.subTest(depth=depth):
                event = b'{"tool_input":{"command":"ls","x":' + b"[" * depth + b"]" * depth + b'},"tool_name":"Bash"}'
                reply = json.loads(support.exchange(self.sock, b'{"event":' + event + b',"op":"check"}'))
                self.assertEqual(reply["decision"], decision)

    @unittest.skipUnless(policy_has_timeout(), "this policy format has no timeout member")
    def test_the_policy_decides_what_cannot_be_decided_in_time(self):
        policy = dict(RUNAWAY_POLICY, timeout={"decision": "deny", "reason": "too slow to judge"})
        self.write_policy(policy)
        request(self.sock, "check", bash_event("ls"))  # the worker reads the new policy
        self.assertEqual(request(self.sock, "check", RUNAWAY), {"decision": "deny", "reason": "too slow to judge"})


class LateSupervisorTest(support.HomeTestCase):
    """The supervisor, starved of the processor, comes to a check's deadline only after its
    worker decided and answered the shim: that answer stands, and no second one follows.
    A supervisor object driven by hand, with the copy of a real connection."""

    def test_an_answer_given_in_time_stands(self):
        from korvane import supervisor
        from korvane.scoreboard import BUSY_CHECK

        boss = supervisor.Supervisor(self.paths, None)
        ours, shim = socket.socketpair()
        self.addCleanup(shim.close)
        worker_end = ours.dup()
        channel, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(theirs.close)
        handle = supervisor.WorkerHandle(0, 1, channel, time.monotonic())
        handle.copies[7] = ours
        boss.board.slots[1].busy_with(BUSY_CHECK, 7, time.monotonic())
        worker_end.sendall(b'{"decision":"deny","reason":"destructive command"}\n')
        worker_end.shutdown(socket.SHUT_RDWR)  # what a worker does once it has answered
        worker_end.close()
        boss._answer_cut_off(handle, "no decision 4 s after its arrival")
        shim.settimeout(60)
        self.assertEqual(json.loads(shim.makefile("rb").readline())["decision"], "deny")
        self.assertEqual(shim.recv(100), b"")  # no second answer on the connection
        channel.close()


class CaptureTest(support.HomeTestCase):
    def setUp(self):
        super().setUp()
        self.start_daemon()
        self.sock = self.paths.socket

    def test_the_event_is_logged_exactly_as_sent(self):
        # What the shim writes: compact, sorted, non-ASCII as UTF-8, "<" escaped.
        texts = [
            '{"a":"\u00e9\u2028\\u003c","b":[1,-0,1e+21,{"c":null}]}',
            "null",
            "{}",
            '{"deep":' + "[" * 3000 + "]" * 3000 + "}",  # deeper than the json module decodes
        ]
        for text in texts:
            payload = b'{"event":' + text.encode() + b',"op":"capture"}'
            self.assertEqual(json.loads(support.exchange(self.sock, payload)), {"ok": True})
        lines = self.event_lines()
        self.assertEqual(len(lines), len(texts))
        for line, text in zip(lines, texts):
            prefix, _, rest = line.partition(b',"op":"capture","event":')
            self.assertRegex(prefix, rb'^\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"$')
            self.assertEqual(rest, text.encode() + b"}")

    def test_a_64_mib_capture_is_acknowledged_at_once_and_logged_once(self):
        event = {"rows": [{"i": i, "s": "x" * 20} for i in range(64 * 1024 * 1024 // 32)]}
        payload = json.dumps({"event": event, "op": "capture"}, separators=(",", ":"), sort_keys=True).encode()
        start = time.monotonic()
        reply = support.exchange(self.sock, payload, timeout=60)
        took = time.monotonic() - start
        self.assertEqual(json.loads(reply), {"ok": True})
        self.assertLess(took, SHIM_DEADLINE)
        lines = self.event_lines()
        self.assertEqual(len(lines), 1)
        self.assertTrue(lines[0].endswith(b',"op":"capture","event":' + payload[9:-16] + b"}"))

    def test_a_torn_line_is_closed_before_the_next_event(self):
        request(self.sock, "capture", {"n": 1})
        self.assertEqual(self.cli("stop").returncode, 0)
        with open(self.paths.events, "ab") as f:
            f.write(b'{"time":"2025-01-31T12:00:00.000Z","op":"capture","event":{"cut')  # a crash
        self.start_daemon()
        request(self.sock, "capture", {"n": 2})
        lines = self.event_lines()
        self.assertEqual(len(lines), 3)
        self.assertEqual(json.loads(lines[2])["event"], {"n": 2})
        done = self.cli("events", "-n", "5")
        self.assertEqual([json.loads(line)["event"]["n"] for line in done.stdout.splitlines()], [1, 2])
        self.assertIn(b"skipped 1 damaged line", done.stderr)


if __name__ == "__main__":
    unittest.main()
