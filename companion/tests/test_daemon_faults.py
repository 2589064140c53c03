"""Faults of the data directory, the machine and the daemon's own workers, each ending with
the check answered by the daemon (never the shim's fail-open) and no acknowledged capture
lost or written twice. Through the real shim (KORVANE_BIN) where the shim is involved."""

import json
import os
import resource
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

from tests import support
from tests.support import bash_event, request, wait_for
from tests.test_shim import DANGEROUS, DENY, FAIL_OPEN, KORVANE_BIN, ShimTestCase


def worker_pids(daemon_pid):
    """The daemon's worker processes: its children (Linux /proc)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == daemon_pid and fields[0] not in (b"Z", b"X"):
            found.append(int(entry))
    return found


class DataFileTest(ShimTestCase):
    def test_a_fifo_in_place_of_the_log_or_the_events_is_set_aside_and_serving_goes_on(self):
        self.start_daemon()
        for name in (self.paths.events, self.paths.log):
            if os.path.exists(name):
                os.unlink(name)
            os.mkfifo(name, 0o600)
        self.assertEqual(self.hook("capture", {"n": 1}).returncode, 0)
        self.assertEqual(self.check(), DENY)
        self.assertEqual([json.loads(line)["event"] for line in self.event_lines()], [{"n": 1}])
        self.assertIn("events.jsonl is a FIFO, not a regular file; moved to", self.log_text())
        self.assertIn("daemon.log is a FIFO, not a regular file; moved to", self.log_text())
        stop = self.cli("stop")
        self.assertEqual(stop.returncode, 0, stop.stderr)

    def test_a_fifo_at_the_lock_neither_keeps_the_daemon_out_nor_hangs_the_command_line(self):
        os.makedirs(self.paths.data_dir, mode=0o700, exist_ok=True)
        os.mkfifo(self.paths.lock, 0o600)
        self.assertIn(self.check(), (DENY, FAIL_OPEN))  # a cold start may miss the retry
        self.running_daemon()
        self.assertEqual(self.check(), DENY)
        self.assertIn("daemon.lock is a FIFO", self.log_text())
        # One planted while the daemon runs: it holds its own lock and goes on; the command
        # line says what is wrong instead of hanging in open().
        os.unlink(self.paths.lock)
        os.mkfifo(self.paths.lock, 0o600)
        for command in (["status"], ["stop"]):
            with self.subTest(command=command):
                done = self.cli(*command)
                self.assertEqual(done.returncode, 1)
                self.assertIn(b"daemon.lock is a FIFO, not a regular file", done.stderr)
        self.assertEqual(self.check(), DENY)
        events = self.cli("events", "-n", "3")
        self.assertEqual(events.returncode, 0, events.stderr)

    def test_a_policy_that_raises_while_it_is_read_makes_every_check_ask(self):
        patterns = [
            "x{99999999999999999999}",  # OverflowError while compiling
            "(" * 600 + "x" + ")" * 600,  # RecursionError while compiling
        ]
        self.start_daemon()
        for pattern in patterns:
            with self.subTest(pattern=pattern[:30]):
                self.write_policy({"rules": [{"tool": "Bash", "matches": pattern, "decision": "allow"}]})
                answer = self.check()
                self.assertEqual(answer["decision"], "ask")
                self.assertIn("cannot be read as a policy", answer["reason"])
                for command in (["policy"], ["policy", "check"], ["status"]):
                    done = self.cli(*command)
                    self.assertNotIn(b"Traceback", done.stderr + done.stdout)
                    self.assertIn(b"cannot be read as a policy", done.stderr + done.stdout)
        log = self.log_text()
        self.assertNotIn("worker failed", log)
        self.assertNotIn("ended (", log)  # no worker died, none was forked again


class StopTest(ShimTestCase):
    def test_a_stopping_daemon_answers_new_checks_while_a_request_is_in_progress(self):
        daemon = self.start_daemon()
        with socket.socket(socket.AF_UNIX) as partial:
            partial.connect(self.paths.socket)
            partial.sendall(b'{"event":{"n":1},')
            support.settle(self.paths.socket)
            daemon.send_signal(signal.SIGTERM)
            wait_for(lambda: b"stopping" in _read(self.paths.lock), 30, "the lock to say stopping")
            # a hook meanwhile is answered by this daemon, not left in its backlog
            self.assertEqual(self.check(), DENY)
            partial.sendall(b'"op":"capture"}\n')
            partial.settimeout(30)
            self.assertEqual(json.loads(partial.makefile("rb").readline()), {"ok": True})
        self.assertEqual(daemon.wait(timeout=support.EXIT_TIMEOUT), 0)
        self.assertEqual([json.loads(line)["event"] for line in self.event_lines()], [{"n": 1}])
        # and the next hook starts the successor and is answered by it
        self.assertIn(self.check(), (DENY, FAIL_OPEN))
        self.running_daemon()
        self.assertEqual(self.check(), DENY)

    def test_stop_returns_once_an_idle_daemon_has_gone(self):
        daemon = self.start_daemon()
        stop = self.cli("stop", "--timeout", "30")
        self.assertEqual(stop.returncode, 0, stop.stderr)
        self.assertIsNotNone(daemon.poll())
        self.assertFalse(os.path.exists(self.paths.socket))


class ResourceTest(ShimTestCase):
    def open_silent(self, count):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < count + 64:
            wanted = count + 64 if hard == resource.RLIM_INFINITY else min(hard, count + 64)
            if wanted < count + 64:
                self.skipTest("this process may not open %d descriptors" % count)
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        for _ in range(count):
            s = socket.socket(socket.AF_UNIX)
            s.setblocking(False)
            try:
                s.connect(self.paths.socket)
            except BlockingIOError:
                pass  # queued in a full backlog: still a connection that says nothing
            held.append(s)
        return held

    def test_idle_connections_do_not_keep_a_check_out(self):
        self.start_daemon()
        self.open_silent(1500)
        self.assertEqual(self.check(), DENY)

    def test_a_daemon_short_of_descriptors_still_answers(self):
        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (48, 48))

        daemon = subprocess.Popen(
            [sys.executable, "-m", "korvane.daemon"],
            env=self.env(),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            preexec_fn=few_descriptors,
        )
        self.processes.append(daemon)
        self.wait_listening(daemon.pid)
        self.open_silent(300)
        self.assertEqual(self.check(), DENY)
        self.assertIsNone(daemon.poll())

    def test_a_stopped_worker_holds_up_no_check(self):
        daemon = self.start_daemon()
        stopped = worker_pids(daemon.pid)
        self.assertTrue(stopped)
        for pid in stopped:
            os.kill(pid, signal.SIGSTOP)
        self.addCleanup(lambda: [_signal(pid, signal.SIGCONT) for pid in stopped])
        answer = self.check(bash_event("rm -rf /tmp/x " + "a" * (2 << 20)))
        self.assertEqual(answer, DENY)
        self.assertNotEqual(answer, FAIL_OPEN)
        # the stopped ones are cut off and replaced
        wait_for(lambda: not set(stopped) & set(worker_pids(daemon.pid)), 60, "the stopped workers to be ended")
        self.assertEqual(self.check(), DENY)

    def test_an_idle_time_out_below_the_floor_still_serves_the_hook_that_started_it(self):
        daemon = self.start_daemon(env=self.env(KORVANE_IDLE_TIMEOUT="0.001"))
        self.assertEqual(self.check(), DENY)
        self.assertEqual(daemon.wait(timeout=support.EXIT_TIMEOUT), 0)
        self.assertIn("below the floor", self.log_text())


class HostileInputTest(support.HomeTestCase):
    def setUp(self):
        super().setUp()
        self.write_policy(support.SAMPLE_POLICY)
        self.daemon = self.start_daemon()
        self.sock = self.paths.socket

    def test_a_tool_name_nested_deep_is_decided_and_the_daemon_lives(self):
        deep = "[" * 984 + "]" * 984
        payload = b'{"event":{"tool_input":{},"tool_name":' + deep.encode() + b'},"op":"check"}'
        reply = json.loads(support.exchange(self.sock, payload, timeout=60))
        self.assertEqual(reply["decision"], "ask")
        self.assertEqual(request(self.sock, "check", DANGEROUS)["decision"], "deny")
        self.assertIsNone(self.daemon.poll())

    def test_a_large_request_in_another_form_is_not_decoded(self):
        # "op" first: not the shim's form, so reading it would mean decoding 40 MiB.
        payload = b'{"op":"check","event":{"tool_name":"Bash","tool_input":{"command":"' + b"a" * (40 << 20) + b'"}}}'
        reply = json.loads(support.exchange(self.sock, payload, timeout=120))
        self.assertEqual(reply["decision"], "ask")
        self.assertIn("bytes", reply["reason"])
        self.assertEqual(request(self.sock, "check", DANGEROUS)["decision"], "deny")


class PoolTest(support.HomeTestCase):
    def test_a_pool_grown_while_a_worker_stood_still_shrinks_under_steady_traffic(self):
        # Every worker waits on the listener, so each connection wakes all of them: once the
        # worker that stood still is back, the pool goes back to one worker even while checks
        # keep coming one at a time.
        self.write_policy(support.SAMPLE_POLICY)
        daemon = self.start_daemon()
        for attempt in range(3):
            [first] = wait_for(lambda: _one(worker_pids(daemon.pid)), 60, "a pool of one worker")
            os.kill(first, signal.SIGSTOP)
            try:
                wait_for(lambda: len(worker_pids(daemon.pid)) > 1, 60, "a second worker")
            finally:
                os.kill(first, signal.SIGCONT)
            if first in worker_pids(daemon.pid):
                break  # back before the supervisor cut it off as stalled
        else:
            self.fail("the stopped worker was cut off each time before it could go on")
        grown = worker_pids(daemon.pid)

        def shrunk():
            self.assertEqual(request(self.paths.socket, "check", bash_event("rm -rf /tmp/x"))["decision"], "deny")
            return len(worker_pids(daemon.pid)) == 1

        wait_for(shrunk, 60, "the pool of %d workers to shrink to one" % len(grown))


class KilledDuringRotationTest(support.HomeTestCase):
    """kill -9 of the whole daemon, again and again, while captures stream in across a small
    cap: every acknowledged capture is in the files once, none is there twice."""

    def test_acknowledged_captures_survive_kill_9_once_each(self):
        env = self.env(KORVANE_EVENTS_MAX_BYTES="4096", KORVANE_EVENTS_KEEP="1000")
        acknowledged = set()
        sent = []
        lock = threading.Lock()
        done = threading.Event()

        def sender(first):
            n = first
            while not done.is_set():
                event = {"id": n, "pad": "x" * (n * 37 % 700)}
                try:
                    reply = request(self.paths.socket, "capture", event, timeout=30)
                except (OSError, ValueError, AssertionError):
                    reply = None
                with lock:
                    sent.append(n)
                    if reply == {"ok": True}:
                        acknowledged.add(n)
                if reply is None:
                    time.sleep(0.01)  # no daemon for a moment: the test starts the next one
                n += 8

        threads = [threading.Thread(target=sender, args=(i,)) for i in range(8)]
        daemon = self.start_daemon(env=env)
        for t in threads:
            t.start()
        try:
            for _ in range(5):
                goal = len(acknowledged) + 200
                wait_for(lambda: len(acknowledged) >= goal, 120, "captures to be acknowledged")
                os.killpg(daemon.pid, signal.SIGKILL)  # the daemon and its workers at once
                daemon.wait()
                wait_for(lambda: not support.daemon_processes(self.home), support.EXIT_TIMEOUT, "the workers to end")
                daemon = self.start_daemon(env=env)
        finally:
            done.set()
            for t in threads:
                t.join()
        from korvane import logfiles

        support.settle(self.paths.socket)
        counts = {}
        for g in logfiles.open_generations(self.paths.events):
            with g.file:
                for line in g.file:
                    record = json.loads(line)
                    counts[record["event"]["id"]] = counts.get(record["event"]["id"], 0) + 1
        self.assertEqual(sorted(n for n in acknowledged if counts.get(n) != 1), [])
        self.assertEqual(sorted(n for n, c in counts.items() if c > 1), [])
        self.assertGreater(len(logfiles.generation_numbers(self.paths.events)), 5)


@unittest.skipUnless(KORVANE_BIN, "KORVANE_BIN is not set: these tests need the built korvane binary")
class HostileSignalStateTest(ShimTestCase):
    def test_a_daemon_started_with_sigchld_ignored_and_sigterm_blocked_reaps_and_stops(self):
        def hostile():
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGCHLD})
            signal.signal(signal.SIGCHLD, signal.SIG_IGN)

        policy = dict(support.SAMPLE_POLICY)
        policy["rules"] = [
            {"tool": "Bash", "field": "command", "matches": "^(a+)+$", "decision": "deny", "reason": "a run of a"}
        ] + support.SAMPLE_POLICY["rules"]
        self.write_policy(policy)
        started = subprocess.run(
            [KORVANE_BIN, "capture"], input=b"{}", env=self.env(), capture_output=True, timeout=60, preexec_fn=hostile
        )
        self.assertEqual(started.returncode, 0)
        pid = self.running_daemon()["pid"]
        # a runaway: its worker is ended by the system, reaped and replaced by the daemon
        self.assertEqual(self.check(bash_event("a" * 64 + "!"))["decision"], "ask")
        self.assertEqual(self.check(), DENY)
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: not support.daemon_processes(self.home), support.EXIT_TIMEOUT, "the daemon to stop")


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def _one(pids):
    return pids if len(pids) == 1 else None


def _signal(pid, signum):
    try:
        os.kill(pid, signum)
    except OSError:
        pass


if __name__ == "__main__":
    unittest.main()
