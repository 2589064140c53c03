"""The daemon under a service manager that holds its socket (socket activation), tried with
systemd-socket-activate, which passes a listening socket as systemd does: a hook that connects
while no daemon runs waits for the daemon the manager starts, even on a busy machine."""

import json
import os
import shutil
import subprocess
import sys
import threading
import unittest

from tests.support import HomeTestCase, wait_for, answers
from korvane import activation

KORVANE_BIN = os.environ.get("KORVANE_BIN", "")
ACTIVATOR = shutil.which("systemd-socket-activate")
RM_HOME = json.dumps({"hook_event_name": "PreToolUse", "session_id": "s", "tool_name": "Bash",
                      "tool_input": {"command": "rm -rf ~"}}).encode()


class HeldDescriptorTest(unittest.TestCase):
    def test_only_a_socket_passed_to_this_very_process_counts(self):
        rows = [
            ({"LISTEN_PID": str(os.getpid()), "LISTEN_FDS": "1"}, 3),
            ({"LISTEN_PID": str(os.getpid()), "LISTEN_FDS": "1", "LISTEN_FDNAMES": "x"}, 3),
            ({"LISTEN_PID": str(os.getppid()), "LISTEN_FDS": "1"}, None),  # meant for the parent
            ({"LISTEN_PID": str(os.getpid()), "LISTEN_FDS": "0"}, None),
            ({"LISTEN_FDS": "1"}, None),
            ({}, None),
        ]
        for environ, expected in rows:
            with self.subTest(environ=environ):
                environ = dict(environ, OTHER="kept")
                self.assertEqual(activation._from_systemd(environ), expected)
                self.assertEqual(environ, {"OTHER": "kept"}, "nothing the daemon starts sees them")


@unittest.skipUnless(ACTIVATOR, "systemd-socket-activate is not installed (Debian: systemd)")
class SocketActivationTest(HomeTestCase):
    def activate(self):
        """The manager, listening on daemon.sock; it runs the daemon at the first connection."""
        os.makedirs(self.paths.data_dir, mode=0o700, exist_ok=True)
        env = self.env()
        log = os.path.join(self.home, "activator.log")
        with open(log, "wb") as err:
            proc = subprocess.Popen(
                [ACTIVATOR, "-l", self.paths.socket, "-E", "HOME", "-E", "PYTHONPATH", "-E", "KORVANE_IDLE_TIMEOUT",
                 sys.executable, "-m", "korvane.daemon"],
                env=env, cwd="/", stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        self.processes.append(proc)

        def listening():
            with open(log, "rb") as f:
                return b"Listening on" in f.read()

        wait_for(listening, 60, "systemd-socket-activate to listen")
        return proc

    @unittest.skipUnless(KORVANE_BIN, "KORVANE_BIN is not set")
    def test_checks_wait_for_the_daemon_the_manager_starts_on_a_busy_machine(self):
        manager = self.activate()
        busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(os.cpu_count() or 2)]
        self.processes.extend(busy)
        # No interpreter for the shim: a shim cannot start a daemon of its own, so every answer
        # that is not the fail-open one came from the daemon the manager started.
        env = {"HOME": self.home, "PATH": "/usr/bin:/bin", "KORVANE_PYTHON": "/nonexistent/python3"}
        results = []

        def check():
            done = subprocess.run([KORVANE_BIN, "check"], input=RM_HOME, env=env, capture_output=True, timeout=120)
            results.append(json.loads(done.stdout)["hookSpecificOutput"])

        threads = [threading.Thread(target=check) for _ in range(20)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for proc in busy:
            proc.kill()
            proc.wait()
        decisions = [(r["permissionDecision"], r["permissionDecisionReason"]) for r in results]
        self.assertEqual(len(decisions), 20)
        self.assertEqual([d for d in decisions if d[0] != "deny" or d[1] == "fail-open"], [], decisions)
        status = answers(self.paths.socket)
        self.assertEqual(status["pid"], manager.pid, "the manager's process became the daemon")

        # The socket file is the manager's: a daemon that stops leaves it where it is.
        self.cli("stop")
        manager.wait(timeout=60)
        self.assertTrue(os.path.exists(self.paths.socket))

    def test_a_daemon_started_by_a_shim_leaves_the_managers_socket_alone(self):
        manager = self.activate()
        socket_before = os.stat(self.paths.socket).st_ino
        # What a shim starts after a failed exchange: it finds the manager listening and leaves.
        direct = self.start_daemon(wait=False, cwd="/")
        self.assertEqual(direct.wait(timeout=60), 0)
        reply = wait_for(lambda: answers(self.paths.socket), 60, "the manager's daemon to answer")
        self.assertEqual(reply["pid"], manager.pid)
        self.assertEqual(os.stat(self.paths.socket).st_ino, socket_before, "the path still leads to the manager")


if __name__ == "__main__":
    unittest.main()
