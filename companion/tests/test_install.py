"""An installation as a user has it, driven through the real korvane binary (KORVANE_BIN):
PREFIX/bin/korvane with the companion beside it, registered in a host settings file that
already holds other hooks; setup, doctor, a check through the registered command, undo and
uninstall; and doctor on each broken setup."""

import json
import os
import shutil
import subprocess
import sys
import threading
import unittest

from tests.support import COMPANION_DIR, HomeTestCase, answers, wait_for
from korvane import hostsettings

KORVANE_BIN = os.environ.get("KORVANE_BIN", "")
USERS_SETTINGS = {
    "model": "their-choice",
    "hooks": {
        "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "audit.sh"}]}],
        "Stop": [{"hooks": [{"type": "command", "command": "echo done"}]}],
    },
}
RM_HOME = {"hook_event_name": "PreToolUse", "session_id": "s", "tool_name": "Bash",
           "tool_input": {"command": "rm -rf ~"}}


@unittest.skipUnless(KORVANE_BIN, "KORVANE_BIN is not set: these tests need the built korvane binary")
class InstalledTestCase(HomeTestCase):
    def setUp(self):
        super().setUp()
        self.prefix = os.path.join(self.home, "p")
        self.shim = os.path.join(self.prefix, "bin", "korvane")
        os.makedirs(os.path.dirname(self.shim))
        shutil.copy(KORVANE_BIN, self.shim)
        self.lib = os.path.join(self.prefix, "lib", "korvane", "python")
        shutil.copytree(os.path.join(COMPANION_DIR, "korvane"), os.path.join(self.lib, "korvane"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        self.settings = os.path.join(self.home, "host", "settings.json")
        os.makedirs(os.path.dirname(self.settings))
        with open(self.settings, "w") as f:
            json.dump(USERS_SETTINGS, f)

    def user_env(self, **extra):
        """The user's terminal: the interpreter named, no PYTHONPATH (the shim finds its own)."""
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "KORVANE_IDLE_TIMEOUT")}
        env.update(HOME=self.home, KORVANE_PYTHON=sys.executable, KORVANE_IDLE_TIMEOUT="300")
        env.update(extra)
        return env

    def korvane(self, *args, env=None):
        return subprocess.run([self.shim] + list(args), env=env or self.user_env(), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120, cwd=self.home)

    def setup_hooks(self):
        done = self.korvane("setup", "--host-settings", self.settings, "--no-service")
        self.assertEqual(done.returncode, 0, done.stderr)

    def hook_command(self, event="PreToolUse"):
        with open(self.settings) as f:
            groups = hostsettings.present(json.load(f))
        return groups[event][0]["hooks"][0]["command"]

    def run_hook(self, command, event):
        """The command as the host runs it: through the shell, in a bare environment."""
        env = {"HOME": self.home, "PATH": "/usr/bin:/bin", "KORVANE_IDLE_TIMEOUT": "300"}
        return subprocess.run(["/bin/sh", "-c", command], input=json.dumps(event).encode(), env=env,
                              capture_output=True, timeout=60, cwd=self.home)


class SetupTest(InstalledTestCase):
    def test_setup_doctor_check_undo_uninstall(self):
        version = self.korvane("--version")
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertRegex(version.stdout.decode(), r"^korvane companion \d+\.\d+\.\d+, shim \d+\.\d+\.\d+\n$")

        self.setup_hooks()
        with open(self.settings) as f:
            merged = json.load(f)
        self.assertEqual(merged["model"], "their-choice")
        self.assertEqual(merged["hooks"]["PreToolUse"][0], USERS_SETTINGS["hooks"]["PreToolUse"][0])
        self.assertEqual(merged["hooks"]["Stop"], USERS_SETTINGS["hooks"]["Stop"])
        pins, shim, word = hostsettings.split_command(self.hook_command())
        self.assertEqual((pins, shim, word), ({"KORVANE_PYTHON": sys.executable}, self.shim, "check"),
                         "the shim finds its companion itself: only the interpreter is pinned")

        doctor = self.korvane("doctor")
        self.assertEqual(doctor.returncode, 0, doctor.stdout.decode() + doctor.stderr.decode())
        self.assertIn("decided by the daemon", doctor.stdout.decode())

        done = self.run_hook(self.hook_command(), RM_HOME)
        answer = json.loads(done.stdout)["hookSpecificOutput"]
        self.assertEqual(answer["permissionDecision"], "deny")
        self.assertNotEqual(answer["permissionDecisionReason"], "fail-open")

        undo = self.korvane("setup", "--undo")
        self.assertEqual(undo.returncode, 0, undo.stderr)
        with open(self.settings) as f:
            self.assertEqual(json.load(f), USERS_SETTINGS, "exactly what setup added is gone")

        self.setup_hooks()
        gone = self.korvane("uninstall")
        self.assertEqual(gone.returncode, 0, gone.stderr)
        with open(self.settings) as f:
            self.assertEqual(json.load(f), USERS_SETTINGS)
        self.assertFalse(os.path.exists(self.shim))
        self.assertFalse(os.path.exists(os.path.join(self.prefix, "lib", "korvane")))
        self.assertTrue(os.path.isdir(self.paths.data_dir), "the data directory stays unless asked")
        wait_for(lambda: not os.path.exists(self.paths.socket), 30, "the daemon to stop")

    def test_dry_run_writes_nothing(self):
        with open(self.settings, "rb") as f:
            before = f.read()
        done = self.korvane("setup", "--host-settings", self.settings, "--dry-run")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b"korvane check", done.stdout)
        with open(self.settings, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.settings))), ["settings.json"])
        self.assertFalse(os.path.exists(os.path.join(self.home, ".config")))

    def test_a_settings_file_that_is_not_json_is_left_alone(self):
        with open(self.settings, "w") as f:
            f.write('{"hooks": ')
        done = self.korvane("setup", "--host-settings", self.settings, "--no-service")
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"not valid JSON", done.stderr)
        with open(self.settings) as f:
            self.assertEqual(f.read(), '{"hooks": ')


class DoctorTest(InstalledTestCase):
    """Each broken setup makes doctor fail, saying what is wrong and how to fix it."""

    def edit_commands(self, change):
        with open(self.settings) as f:
            settings = json.load(f)
        for groups in hostsettings.present(settings).values():
            for group in groups:
                group["hooks"][0]["command"] = change(group["hooks"][0]["command"])
        with open(self.settings, "w") as f:
            json.dump(settings, f)

    def start_stale_daemon(self):
        old = os.path.join(self.home, "old")
        shutil.copytree(os.path.join(COMPANION_DIR, "korvane"), os.path.join(old, "korvane"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        init = os.path.join(old, "korvane", "__init__.py")
        with open(init) as f:
            text = f.read()
        with open(init, "w") as f:
            f.write(text.replace("__version__ = ", "__version__ = '0.0.0-old' or "))
        self.korvane("stop")
        self.start_daemon(env=self.env(PYTHONPATH=old), cwd=self.home)

    def test_status_names_a_stale_daemon(self):
        self.start_stale_daemon()
        status = self.cli("status")
        out = status.stdout.decode()
        self.assertIn("version:       daemon 0.0.0-old, installed ", out)
        self.assertIn("WARNING:", out)
        self.assertIn("korvane stop", out)

    def test_each_broken_setup_fails_with_its_fix(self):
        rows = [
            ("no interpreter", lambda: self.edit_commands(
                lambda c: c.replace("KORVANE_PYTHON=" + sys.executable, "KORVANE_PYTHON=/nonexistent/python3")),
             "interpreter"),
            ("companion missing", lambda: shutil.move(os.path.join(self.lib, "korvane"), os.path.join(self.home, "x")),
             "cannot import the companion"),
            ("policy problem", lambda: self.write_policy('{"rules": [{"decision": "maybe"}]}'),
             "policy has a problem"),
            ("stale daemon", self.start_stale_daemon, "running daemon is companion 0.0.0-old"),
            ("hooks missing", lambda: self.korvane("setup", "--undo"), "no korvane hook"),
        ]
        for label, breakage, finding in rows:
            with self.subTest(label):
                self.setup_hooks()
                healthy = self.korvane("doctor")
                self.assertEqual(healthy.returncode, 0, healthy.stdout.decode())
                breakage()
                # The command line from the source tree: the installed companion may be broken.
                doctor = self.cli("doctor", "--host-settings", self.settings)
                out = doctor.stdout.decode()
                self.assertEqual(doctor.returncode, 1, out)
                failures = [line for line in out.splitlines() if line.startswith("FAIL")]
                self.assertTrue(any(finding in line for line in failures), out)
                self.assertIn("      fix: ", out)
                self._cleanup()
                os.makedirs(self.home, exist_ok=True)
                self.setUp()


class UpgradeTest(InstalledTestCase):
    def test_checks_in_flight_through_an_upgrade_are_all_decided(self):
        """The package is replaced as install.sh replaces it while hooks keep coming: the old
        daemon answers what it has, the new one takes over, and no check falls open."""
        self.setup_hooks()
        command = self.hook_command()
        first = self.run_hook(command, RM_HOME)
        self.assertIn(b'"deny"', first.stdout)
        old_pid = answers(self.paths.socket)["pid"]

        stop = threading.Event()
        answers_seen = []

        def keep_checking():
            while not stop.is_set():
                done = self.run_hook(command, RM_HOME)
                answers_seen.append(json.loads(done.stdout)["hookSpecificOutput"])

        threads = [threading.Thread(target=keep_checking) for _ in range(3)]
        for thread in threads:
            thread.start()
        try:
            wait_for(lambda: len(answers_seen) >= 6, 60, "checks to flow")
            new = os.path.join(self.lib, "korvane.new")
            shutil.copytree(os.path.join(self.lib, "korvane"), new)
            init = os.path.join(new, "__init__.py")
            with open(init) as f:
                text = f.read()
            with open(init, "w") as f:
                f.write(text.replace("__version__ = ", "__version__ = '9.9.9' or "))
            os.rename(os.path.join(self.lib, "korvane"), os.path.join(self.lib, "korvane.old"))
            os.rename(new, os.path.join(self.lib, "korvane"))
            shutil.rmtree(os.path.join(self.lib, "korvane.old"))
            upgraded = wait_for(lambda: (answers(self.paths.socket) or {}).get("version") == "9.9.9" and
                                answers(self.paths.socket), 60, "the new daemon to answer")
            count = len(answers_seen)
            wait_for(lambda: len(answers_seen) >= count + 6, 60, "checks to flow to the new daemon")
        finally:
            stop.set()
            for thread in threads:
                thread.join()
        self.assertNotEqual(upgraded["pid"], old_pid)
        decisions = [(a["permissionDecision"], a["permissionDecisionReason"]) for a in answers_seen]
        self.assertEqual([d for d in decisions if d[0] != "deny"], [], "%d checks" % len(decisions))
        self.assertIn("its installed package changed", self.log_text())


if __name__ == "__main__":
    unittest.main()
