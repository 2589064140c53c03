"""The daemon as a real process on a real socket: protocol, logs, locking and lifetime."""

import json
import os
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
import unittest

from tests import support
from tests.support import bash_event, request, wait_for


class ProtocolTest(support.HomeTestCase):
    def setUp(self):
        super().setUp()
        self.write_policy(support.SAMPLE_POLICY)
        self.daemon = self.start_daemon()
        self.sock = self.paths.socket

    def test_check_answers_from_the_policy_and_records_nothing(self):
        cases = [
            (bash_event("ls -la"), "allow", "nothing objected"),
            (bash_event("rm -rf /tmp/x"), "deny", "destructive command"),
            ({"tool_name": "WebFetch", "tool_input": {"url": "https://example.org"}}, "ask", "network access"),
        ]
        for event, decision, reason in cases:
            with self.subTest(event=event):
                raw = support.exchange(self.sock, json.dumps({"event": event, "op": "check"}).encode())
                self.assertTrue(raw.endswith(b"\n"))
                self.assertEqual(raw.count(b"\n"), 1)
                self.assertEqual(json.loads(raw), {"decision": decision, "reason": reason})
        # an event the shim could not read is put to the user, and the log says why
        self.assertEqual(request(self.sock, "check", None)["decision"], "ask")
        self.assertEqual(self.event_lines(), [])
        self.assertIn('check decision=deny by rules[0] tool="Bash"', self.log_text())
        self.assertIn("check decision=ask by unparsed event (the event is null", self.log_text())
        # the decision log holds what was decided, where and why, and nothing of any output
        with open(os.path.join(self.paths.data_dir, "decisions.jsonl"), "rb") as f:
            records = [json.loads(line) for line in f]
        denied = [r for r in records if r["decision"] == "deny"]
        self.assertEqual(len(denied), 1)
        self.assertEqual(
            {k: denied[0][k] for k in ("tool", "command", "rule", "reason")},
            {"tool": "Bash", "command": "rm -rf /tmp/x", "rule": "rules[0]", "reason": "destructive command"},
        )
        self.assertRegex(denied[0]["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertNotIn("url", json.dumps(records))

    def test_capture_and_end_are_appended_as_one_json_line_each(self):
        first = {"tool_name": "Bash", "tool_response": {"stdout": "a\nb"}, "text": "<\u00e9\u2028>"}
        self.assertEqual(request(self.sock, "capture", first), {"ok": True})
        self.assertEqual(request(self.sock, "end", None), {"ok": True})
        lines = self.event_lines()
        self.assertEqual(len(lines), 2)
        records = [json.loads(line) for line in lines]
        self.assertEqual([(r["op"], r["event"]) for r in records], [("capture", first), ("end", None)])
        self.assertRegex(records[0]["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

    def test_invalid_requests_get_an_error_line_and_the_daemon_keeps_serving(self):
        cases = [
            b"",  # what the shim sends when it cannot encode the event
            b"   ",
            b"not json",
            b"[1,2]",
            b'{"event":null}',
            b'{"event":null,"op":"CHECK"}',
            b'{"event":null,"op":7}',
            b'{"op":"check"}',
            b'{"event":[1],"op":"check"}',
            b'{"event":"x","op":"capture"}',
            b'{"event":{},"op":"check"',
            b"\xff\xfe",
        ]
        for payload in cases:
            with self.subTest(payload=payload):
                raw = support.exchange(self.sock, payload)
                self.assertTrue(raw.endswith(b"\n"), raw)
                reply = json.loads(raw)
                self.assertIn("error", reply)
                # a check that could not be read goes to the user instead of falling open
                self.assertEqual(reply["decision"], "ask")
        self.assertEqual(request(self.sock, "check", bash_event("rm -rf /"))["decision"], "deny")
        self.assertEqual(self.log_text().count("invalid request"), len(cases))
        self.assertEqual(self.event_lines(), [])
        self.assertEqual(self.daemon.poll(), None)

    def test_invalid_policy_makes_checks_ask_and_is_logged(self):
        self.write_policy('{"rules": [{"tool": "Bash", "decision": "block"}]}')
        reply = request(self.sock, "check", bash_event("ls"))
        self.assertEqual(reply["decision"], "ask")
        self.assertIn("rules[0].decision", reply["reason"])
        self.assertIn(self.paths.policy, reply["reason"])
        self.assertIn("policy problem", self.log_text())
        self.assertIn("rules[0].decision", self.log_text())

    def test_policy_replaced_while_running_takes_effect_on_the_next_check(self):
        self.assertEqual(request(self.sock, "check", bash_event("ls"))["decision"], "allow")
        self.write_policy({"rules": [{"tool": "Bash", "decision": "deny", "reason": "no shell today"}]})
        reply = request(self.sock, "check", bash_event("ls"))
        self.assertEqual(reply, {"decision": "deny", "reason": "no shell today"})
        os.unlink(self.paths.policy)
        # without a file the built-in example decides
        reply = request(self.sock, "check", bash_event("rm -rf ~"))
        self.assertEqual(reply["decision"], "deny")
        self.assertIn("home directory", reply["reason"])
        self.assertIn("policy in force: built-in example policy", self.log_text())

    def test_concurrent_captures_are_each_logged_exactly_once(self):
        count = 300
        self.assertEqual(support.capture_at_once(self.sock, count, 20000), [])
        ids = sorted(json.loads(line)["event"]["id"] for line in self.event_lines())
        self.assertEqual(ids, list(range(count)))

    def test_checks_answered_at_once_are_each_in_the_decision_log_once_status_answers(self):
        # A check is logged right after its answer, by whichever worker answered it: a status
        # request answered later finds every one of them in the decision log, exactly once.
        count = 120
        replies = {}
        start = threading.Barrier(count)

        def check(i):
            start.wait()
            replies[i] = request(self.sock, "check", bash_event("rm -rf /tmp/n%d" % i))["decision"]

        threads = [threading.Thread(target=check, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sorted(replies), list(range(count)))
        support.settle(self.sock)
        with open(os.path.join(self.paths.data_dir, "decisions.jsonl"), "rb") as f:
            logged = [json.loads(line)["command"] for line in f]
        self.assertEqual(sorted(logged), sorted("rm -rf /tmp/n%d" % i for i in range(count)))

    def test_a_64_mib_event_is_read_whole_and_logged(self):
        big = "y" * (64 * 1024 * 1024)
        self.assertEqual(request(self.sock, "capture", {"big": big}, timeout=120), {"ok": True})
        lines = self.event_lines()
        self.assertEqual(len(lines), 1)
        self.assertEqual(json.loads(lines[0])["event"]["big"], big)
        self.assertEqual(request(self.sock, "check", bash_event("ls"))["decision"], "allow")

    def test_an_event_nested_as_deep_as_the_shim_allows_is_logged(self):
        depth = 9999  # the envelope around it is then at the shim's limit of 10000
        if sys.version_info >= (3, 12):
            self.skipTest("newer interpreters cap the C recursion of the json module below this depth")
        payload = b'{"event":' + b'{"a":' * (depth - 1) + b"[]" + b"}" * (depth - 1) + b',"op":"capture"}'
        self.assertEqual(json.loads(support.exchange(self.sock, payload)), {"ok": True})
        self.assertEqual(len(self.event_lines()), 1)

    def test_a_silent_peer_does_not_hold_up_others(self):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as silent:
            silent.connect(self.sock)
            silent.sendall(b'{"event":null,')  # and nothing more for now
            self.assertEqual(request(self.sock, "check", bash_event("rm -rf x"))["decision"], "deny")
            silent.sendall(b'"op":"check"}\n')
            silent.settimeout(10)
            self.assertEqual(json.loads(silent.makefile("rb").readline())["decision"], "ask")

    def test_peers_that_vanish_mid_request_do_not_disturb_the_daemon(self):
        for partial in (b"", b'{"event":', b'{"event":null,"op":"capture"}'):
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as gone:
                gone.connect(self.sock)
                gone.sendall(partial)
        self.assertEqual(request(self.sock, "end", {}), {"ok": True})
        self.assertEqual(self.daemon.poll(), None)

    def test_the_data_directory_and_its_files_are_private(self):
        request(self.sock, "capture", {})
        support.settle(self.sock)  # the capture is written once a later request is answered
        self.assertEqual(stat.S_IMODE(os.stat(self.paths.data_dir).st_mode), 0o700)
        for path in (self.paths.lock, self.paths.log, self.paths.events):
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)
        self.assertTrue(stat.S_ISSOCK(os.stat(self.sock).st_mode))
        self.assertEqual(stat.S_IMODE(os.stat(self.sock).st_mode) & 0o077, 0)

    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0, "needs root to connect as another uid")
    @unittest.skipUnless(hasattr(socket, "SO_PEERCRED"), "peer credentials are checked on Linux only")
    def test_peers_of_another_user_are_refused(self):
        # Loosen the permissions as a careless user might, so that nobody can reach the socket.
        os.chmod(self.home, 0o711)
        os.chmod(self.paths.data_dir, 0o711)
        os.chmod(self.sock, 0o777)
        # The daemon answers a refused peer without reading its request, so the peer's own
        # write may already fail; either way it must not get a decision.
        code = (
            "import os,socket,sys;os.setgid(65534);os.setuid(65534);"
            "s=socket.socket(socket.AF_UNIX);s.settimeout(10);s.connect(sys.argv[1])\n"
            "try:\n"
            " s.sendall(b'{\"event\":null,\"op\":\"check\"}\\n')\n"
            "except OSError:\n"
            " pass\n"
            "try:\n"
            " sys.stdout.write(s.makefile('rb').readline().decode())\n"
            "except OSError:\n"
            " pass\n"
        )
        result = subprocess.run([sys.executable, "-c", code, self.sock], capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        if result.stdout:
            reply = json.loads(result.stdout)
            self.assertNotIn("decision", reply)
            self.assertIn("error", reply)
        self.assertIn("refused a connection from uid 65534", self.log_text())


class DataDirectoryTest(support.HomeTestCase):
    def test_an_existing_loose_data_directory_is_tightened(self):
        os.mkdir(self.paths.data_dir, 0o755)
        os.chmod(self.paths.data_dir, 0o755)
        self.start_daemon()
        self.assertEqual(stat.S_IMODE(os.stat(self.paths.data_dir).st_mode), 0o700)

    def test_without_home_the_data_directory_is_relative_to_the_working_directory(self):
        env = self.env()
        del env["HOME"]
        proc = self.start_daemon(env=env, wait=False, cwd=self.home)
        wait_for(lambda: support.answers(self.paths.socket), support.START_TIMEOUT, "the daemon")
        self.assertEqual(support.answers(self.paths.socket)["pid"], proc.pid)

    def test_a_socket_path_too_long_to_bind_is_logged_and_ends_the_daemon(self):
        deep = os.path.join(self.home, "d" * 100)
        os.mkdir(deep)
        proc = self.start_daemon(env=self.env(HOME=deep), wait=False)
        self.assertEqual(proc.wait(timeout=support.EXIT_TIMEOUT), 1)
        with open(os.path.join(deep, ".korvane", "daemon.log")) as f:
            self.assertIn("cannot listen", f.read())


class LifetimeTest(support.HomeTestCase):
    def lock_text(self):
        with open(self.paths.lock, "rb") as f:
            return f.read()

    def holder(self):
        from korvane.state import daemon_pid

        return daemon_pid(self.paths)

    def test_daemons_started_together_leave_exactly_one(self):
        procs = [self.start_daemon(wait=False) for _ in range(8)]
        reply = self.wait_listening()
        survivor = reply["pid"]
        for proc in procs:
            if proc.pid != survivor:
                self.assertEqual(proc.wait(timeout=support.EXIT_TIMEOUT), 0)
        self.assertIsNone(next(p for p in procs if p.pid == survivor).poll())
        self.assertEqual(self.holder(), survivor)
        self.assertEqual(support.daemon_processes(self.home), [survivor])

    def test_a_second_daemon_leaves_the_running_one_alone(self):
        first = self.start_daemon()
        second = self.start_daemon(wait=False)
        self.assertEqual(second.wait(timeout=support.EXIT_TIMEOUT), 0)
        self.assertEqual(support.answers(self.paths.socket)["pid"], first.pid)

    def test_a_sigkilled_daemon_is_replaced_by_the_next_one(self):
        first = self.start_daemon()
        first.send_signal(signal.SIGKILL)
        first.wait()
        # A worker forked just before the kill holds the listener until it has closed what it
        # inherited; it ends once it finds its daemon gone.
        wait_for(lambda: not support.daemon_processes(self.home), support.EXIT_TIMEOUT, "the workers to end")
        self.assertTrue(os.path.exists(self.paths.socket), "a killed daemon leaves its socket behind")

        def refused():
            # A worker killed with its daemon gives up its memory (and with it the environment
            # that marks it as this HOME's) a moment before its descriptors, the listener among them.
            try:
                support.exchange(self.paths.socket, b"{}", timeout=5)
            except ConnectionRefusedError:
                return True
            except OSError:
                return False
            return False

        wait_for(refused, support.EXIT_TIMEOUT, "connections to the stale socket to be refused")
        # and a temporary socket, as if killed between bind and rename
        stale_temp = os.path.join(self.paths.data_dir, "s.4194999")
        with socket.socket(socket.AF_UNIX) as s:
            s.bind(stale_temp)
        second = self.start_daemon()
        self.assertEqual(self.holder(), second.pid)
        self.assertEqual(request(self.paths.socket, "check", bash_event("ls"))["decision"], "allow")
        self.assertFalse(os.path.exists(stale_temp))

    def test_idle_time_out_ends_the_daemon_and_removes_its_socket(self):
        proc = self.start_daemon(env=self.env(KORVANE_IDLE_TIMEOUT="0.5"))
        self.assertEqual(proc.wait(timeout=support.EXIT_TIMEOUT), 0)
        self.assertFalse(os.path.exists(self.paths.socket))
        self.assertIsNone(self.holder())
        self.assertIn("exiting: idle", self.log_text())

    def test_requests_restart_the_idle_clock(self):
        proc = self.start_daemon(env=self.env(KORVANE_IDLE_TIMEOUT="3"))
        deadline = time.monotonic() + 4.5
        while time.monotonic() < deadline:
            self.assertEqual(request(self.paths.socket, "end", {})["ok"], True)
            time.sleep(0.1)
        self.assertIsNone(proc.poll(), "the daemon timed out although it was busy")
        self.assertEqual(proc.wait(timeout=support.EXIT_TIMEOUT), 0)

    def test_sigterm_removes_the_socket_and_releases_the_lock(self):
        proc = self.start_daemon()
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=support.EXIT_TIMEOUT), 0)
        self.assertFalse(os.path.exists(self.paths.socket))
        self.assertIsNone(self.holder())
        self.assertIn("exiting: SIGTERM", self.log_text())
        # the lock is free: a new daemon can start right away
        self.start_daemon()

    def test_sigterm_leaves_a_socket_that_is_no_longer_its_own(self):
        proc = self.start_daemon()
        other = socket.socket(socket.AF_UNIX)
        self.addCleanup(other.close)
        temp = self.paths.socket + ".other"
        other.bind(temp)
        os.replace(temp, self.paths.socket)
        ino = os.stat(self.paths.socket).st_ino
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=support.EXIT_TIMEOUT), 0)
        self.assertEqual(os.stat(self.paths.socket).st_ino, ino)

    def test_sigterm_answers_requests_already_waiting(self):
        proc = self.start_daemon()
        with socket.socket(socket.AF_UNIX) as waiting:
            waiting.connect(self.paths.socket)
            waiting.sendall(b'{"event":{"n":1},"op":"capture"}\n')
            proc.send_signal(signal.SIGTERM)
            waiting.settimeout(10)
            self.assertEqual(json.loads(waiting.makefile("rb").readline()), {"ok": True})
        self.assertEqual(proc.wait(timeout=support.EXIT_TIMEOUT), 0)
        self.assertEqual(len(self.event_lines()), 1)

    def test_shutdown_with_an_idle_connection_open_releases_socket_and_lock_together(self):
        proc = self.start_daemon()
        with socket.socket(socket.AF_UNIX) as idle:
            idle.connect(self.paths.socket)
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=support.EXIT_TIMEOUT), 0)
            self.assertFalse(os.path.exists(self.paths.socket))
            self.assertIsNone(self.holder())
            idle.settimeout(10)
            self.assertEqual(idle.recv(10), b"")  # closed, not left hanging

    def test_a_starting_daemon_waits_for_a_stopping_one_that_finishes_a_request(self):
        first = self.start_daemon()
        with socket.socket(socket.AF_UNIX) as busy:
            busy.connect(self.paths.socket)
            busy.sendall(b'{"event":{"n":1},')  # a request in progress
            support.settle(self.paths.socket)  # ... which the daemon has begun to read
            first.send_signal(signal.SIGTERM)
            wait_for(lambda: b"stopping" in self.lock_text(), 10, "the lock to say stopping")
            second = self.start_daemon(wait=False)
            # Both wait: the first for the rest of the request, the second for the lock.
            self.assertEqual(support.answers(self.paths.socket)["pid"], first.pid)
            self.assertIsNone(second.poll())
            busy.sendall(b'"op":"capture"}\n')
            busy.settimeout(10)
            self.assertEqual(json.loads(busy.makefile("rb").readline()), {"ok": True})
        self.assertEqual(first.wait(timeout=support.EXIT_TIMEOUT), 0)
        self.wait_listening(second.pid)
        self.assertEqual(self.holder(), second.pid)
        self.assertEqual(len(self.event_lines()), 1)


class HygieneTest(support.HomeTestCase):
    def test_inherited_descriptors_are_closed_and_the_directory_let_go(self):
        read_end, write_end = os.pipe()
        proc = subprocess.Popen(
            [sys.executable, "-m", "korvane.daemon"], env=self.env(), cwd=self.home, pass_fds=[write_end],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        self.processes.append(proc)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as pipe:
            # A host waiting for end of file on such a pipe gets it, not after 15 minutes.
            self.assertEqual(pipe.read(), b"")
        self.wait_listening(proc.pid)
        if os.path.isdir("/proc/self"):
            self.assertEqual(os.readlink("/proc/%d/cwd" % proc.pid), "/")

    @unittest.skipUnless(os.geteuid() == 0, "needs root to make a HOME owned by somebody else")
    def test_no_data_directory_is_made_in_a_home_of_another_user(self):
        os.chown(self.home, 65534, 65534)
        proc = self.start_daemon(wait=False)
        self.assertEqual(proc.wait(timeout=support.EXIT_TIMEOUT), 1)
        self.assertFalse(os.path.exists(self.paths.data_dir))


class PeerCredentialsTest(unittest.TestCase):
    def test_struct_xucred_is_decoded_by_hand(self):
        import struct

        from korvane.server import XUCRED, xucred_uid

        self.assertEqual(XUCRED.size, 76)  # as sizeof(struct xucred) on macOS
        groups = [20, 12, 61, 79, 80, 81, 98, 701, 33, 100, 204, 250, 395, 398, 399, 400]
        cases = [
            (struct.pack("<IIh2x16I", 0, 501, 16, *groups), 501),
            (struct.pack("<IIh2x16I", 0, 0, 1, 0, *[0] * 15), 0),
            (struct.pack("<IIh2x16I", 1, 501, 1, 20, *[0] * 15), None),  # another version
            (struct.pack("<IIh2x16I", 0, 501, 1, 20, *[0] * 15)[:40], None),  # cut short
        ]
        for data, uid in cases:
            with self.subTest(uid=uid, size=len(data)):
                self.assertEqual(xucred_uid(data), uid)


if __name__ == "__main__":
    unittest.main()
