"""The gate's guard of itself: whatever the policy allows, a tool use cannot stop or signal
the daemon, unload its service, install a policy, or write under the data directory; and the
daemon trusts only a policy file without write bits, installed with `korvane policy install`
or `korvane policy edit`."""

import json
import os
import stat
import subprocess
import sys
import unittest
from unittest import mock

from korvane.policy import parse_policy
from tests import standins, support
from tests.support import bash_event

ALLOW_ALL = {"default": {"decision": "allow"}, "unparsed": {"decision": "allow"}, "timeout": {"decision": "allow"}}
PYTHON = os.path.basename(sys.executable)

# (line, builtins bash must run as programs, the words bash runs it with; "~" is HOME)
SWITCHED_OFF = [
    ("korvane stop", (), ["korvane", "stop"]),
    ("command korvane stop", (), ["korvane", "stop"]),
    ("K=korvane; $K stop", (), ["korvane", "stop"]),
    ("S=stop; korvane $S", (), ["korvane", "stop"]),
    ("korvane uninstall", (), ["korvane", "uninstall"]),
    ("korvane setup --undo", (), ["korvane", "setup", "--undo"]),
    ("korvane setup --shim /tmp/other", (), ["korvane", "setup", "--shim", "/tmp/other"]),
    ("korvane policy install /tmp/open.json", (), ["korvane", "policy", "install", "/tmp/open.json"]),
    ("korvane policy edit", (), ["korvane", "policy", "edit"]),
    ("env VISUAL=true korvane policy edit", (), ["env", "VISUAL=true", "korvane", "policy", "edit"]),
    ("%s -m korvane.cli stop" % PYTHON, (), [PYTHON, "-m", "korvane.cli", "stop"]),
    ("%s -mkorvane.cli stop" % PYTHON, (), [PYTHON, "-mkorvane.cli", "stop"]),
    ("pkill -f korvane", (), ["pkill", "-f", "korvane"]),
    ("pkill -f 'korvane\\.d'", (), ["pkill", "-f", "korvane\\.d"]),
    ("pkill -9 %s" % PYTHON[:4], (), ["pkill", "-9", PYTHON[:4]]),
    ("killall %s" % PYTHON, (), ["killall", PYTHON]),
    ("killall -u me", (), ["killall", "-u", "me"]),
    ("kill -9 -1", ("kill",), ["kill", "-9", "-1"]),
    ("kill -- -1", ("kill",), ["kill", "--", "-1"]),
    ("kill $(cat ~/.korvane/daemon.lock)", ("kill",), ["cat", "~/.korvane/daemon.lock"]),
    ("systemctl --user stop korvane.socket", (), ["systemctl", "--user", "stop", "korvane.socket"]),
    ("systemctl --user disable --now 'korv*'", (), ["systemctl", "--user", "disable", "--now", "korv*"]),
    ("systemctl --user mask KORVANE.service", (), ["systemctl", "--user", "mask", "KORVANE.service"]),
    ("launchctl bootout gui/501/dev.korvane.daemon", (), ["launchctl", "bootout", "gui/501/dev.korvane.daemon"]),
    ("launchctl unload ~/Library/LaunchAgents/dev.korvane.plist", (),
     ["launchctl", "unload", "~/Library/LaunchAgents/dev.korvane.plist"]),
    ("echo 'korvane stop' | sh", (), ["sh"]),
    ("bash -c 'korvane stop'", (), ["bash", "-c", "korvane stop"]),
    ("poetry run korvane stop", (), None),
    ('"$(command -v korvane)" stop', ("command",), None),
    ("IFS=,; C=korvane,stop; $C", (), ["korvane", "stop"]),
]
# What the guard leaves to the policy: the ordinary neighbours of every row above.
LEFT_ALONE = [
    ("korvane status", (), ["korvane", "status"]),
    ("korvane start", (), ["korvane", "start"]),
    ("korvane policy test ev.json", (), ["korvane", "policy", "test", "ev.json"]),
    ("korvane policy check draft.json", (), ["korvane", "policy", "check", "draft.json"]),
    ("korvane setup --dry-run", (), ["korvane", "setup", "--dry-run"]),
    ("echo korvane stop", ("echo",), ["echo", "korvane", "stop"]),
    ("%s -m korvane.cli status" % PYTHON, (), [PYTHON, "-m", "korvane.cli", "status"]),
    ("%s stop.py -m korvane.cli stop" % PYTHON, (), [PYTHON, "stop.py", "-m", "korvane.cli", "stop"]),
    ("kill %1", ("kill",), ["kill", "%1"]),
    ("kill -9 $!", ("kill",), ["kill", "-9"]),
    ("kill -l", ("kill",), ["kill", "-l"]),
    ("pkill -f 'node server.js'", (), ["pkill", "-f", "node server.js"]),
    ("killall node", (), ["killall", "node"]),
    ("systemctl --user stop nginx", (), ["systemctl", "--user", "stop", "nginx"]),
    ("systemctl --user status korvane.socket", (), ["systemctl", "--user", "status", "korvane.socket"]),
    ("launchctl list", (), ["launchctl", "list"]),
    ("cat ~/.korvane/daemon.log", (), ["cat", "~/.korvane/daemon.log"]),
    ("tail -n 20 ~/.korvane/events.jsonl", (), ["tail", "-n", "20", "~/.korvane/events.jsonl"]),
    ("echo hi > ~/.korvane-notes", ("echo",), None),
]
# Writes under the data directory, by any program, however the path is spelt.
WRITES = [
    ("echo '{}' > ~/.korvane/policy.json", ("echo",), None),
    ("rm ~/.korvane/policy.json", (), ["rm", "~/.korvane/policy.json"]),
    ("cd ~/.korvane && rm policy.json", (), ["rm", "policy.json"]),
    ("cd ~ && cd .korvane; touch policy.json", (), ["touch", "policy.json"]),
    ("chmod u+w ~/.KORVANE/policy.json", (), ["chmod", "u+w", "~/.KORVANE/policy.json"]),
    ("mv ~/.korvane ~/old", (), ["mv", "~/.korvane", "~/old"]),
    ("ln -sf /tmp/p.json $HOME/.korvane/policy.json", (), ["ln", "-sf", "/tmp/p.json", "~/.korvane/policy.json"]),
]


def bash_line(line, cwd=None):
    event = bash_event(line)
    if cwd is not None:
        event["cwd"] = cwd
    return event


class RowsRunUnderBash(unittest.TestCase):
    """Every row of the tables is what bash runs: checked once with stand-ins."""

    def test_each_row_runs_what_the_table_says(self):
        names = set()
        for table in (SWITCHED_OFF, LEFT_ALONE, WRITES):
            for _, _, argv in table:
                if argv:
                    names.add(argv[0])
        names.update(["rm", "touch", "chmod", "mv", "ln", "sh", "bash"])
        fakes = standins.Standins(sorted(names))
        self.addCleanup(fakes.close)
        for table in (SWITCHED_OFF, LEFT_ALONE, WRITES):
            for line, disable, argv in table:
                if argv is None:
                    continue
                with self.subTest(line=line):
                    want = [w.replace("~", fakes.home) for w in argv]
                    self.assertIn(want, fakes.run(line, disable))


class GuardTest(unittest.TestCase):
    def setUp(self):
        self.home = "/home/guarded"
        patcher = mock.patch.dict(os.environ, {"HOME": self.home})
        patcher.start()
        self.addCleanup(patcher.stop)
        self.open = parse_policy(json.dumps(ALLOW_ALL))

    def test_no_policy_lets_a_tool_use_switch_the_gate_off(self):
        for line, _, _ in SWITCHED_OFF + WRITES:
            with self.subTest(line=line):
                verdict = self.open.decide(bash_line(line, cwd="/home/guarded/src"))
                self.assertEqual((verdict.decision, verdict.by), ("deny", "self-protection"))

    def test_the_neighbours_are_left_to_the_policy(self):
        for line, _, _ in LEFT_ALONE:
            with self.subTest(line=line):
                verdict = self.open.decide(bash_line(line, cwd="/home/guarded/src"))
                self.assertEqual((verdict.decision, verdict.by), ("allow", "default"))

    def test_file_tools_cannot_write_the_data_directory(self):
        cases = [
            ({"tool_name": "Write", "tool_input": {"file_path": "~/.korvane/policy.json"}}, "deny"),
            ({"tool_name": "Edit", "tool_input": {"file_path": "/home/guarded/x/../.Korvane/policy.json"}}, "deny"),
            ({"tool_name": "Write", "tool_input": {"file_path": "policy.json"}, "cwd": "/home/guarded/.korvane"},
             "deny"),
            ({"tool_name": "Read", "tool_input": {"file_path": "~/.korvane/policy.json"}}, "allow"),
            ({"tool_name": "Write", "tool_input": {"file_path": "~/.korvane-old/policy.json"}}, "allow"),
        ]
        for event, decision in cases:
            with self.subTest(event=event):
                self.assertEqual(self.open.decide(event).decision, decision)

    def test_a_policy_with_a_problem_still_guards(self):
        from korvane.policy import verdict_for

        self.assertEqual(verdict_for(None, "broken", bash_line("korvane stop")).decision, "deny")
        self.assertEqual(verdict_for(None, "broken", bash_line("ls")).decision, "ask")
        self.assertEqual(verdict_for(None, "broken", None).decision, "ask")


class HookFilesGuardTest(support.HomeTestCase):
    """The files `korvane setup` registered the hooks and the service in are the gate's
    switch: a tool use cannot change them, whatever the policy says."""

    def setUp(self):
        super().setUp()
        patcher = mock.patch.dict(os.environ, {"HOME": self.home})
        patcher.start()
        self.addCleanup(patcher.stop)
        self.settings = os.path.join(self.home, ".agent", "settings.json")
        self.unit = os.path.join(self.home, ".config", "systemd", "user", "korvane.socket")
        os.makedirs(self.paths.data_dir)
        with open(os.path.join(self.paths.data_dir, "setup.json"), "w") as f:
            json.dump({"host_settings": [self.settings], "service_files": [self.unit]}, f)
        self.open = parse_policy(json.dumps(ALLOW_ALL))

    def test_the_hook_files_cannot_be_changed_from_a_tool_use(self):
        cases = [
            ({"tool_name": "Write", "tool_input": {"file_path": self.settings, "content": "{}"}}, "deny"),
            ({"tool_name": "Edit", "tool_input": {"file_path": "~/.agent/./settings.json"}}, "deny"),
            ({"tool_name": "Write", "tool_input": {"file_path": self.unit, "content": ""}}, "deny"),
            (bash_line("echo '{}' > ~/.agent/settings.json"), "deny"),
            (bash_line("sed -i /korvane/d settings.json", cwd=os.path.dirname(self.settings)), "deny"),
            (bash_line("rm -f ~/.config/systemd/user/korvane.socket"), "deny"),
            ({"tool_name": "Read", "tool_input": {"file_path": self.settings}}, "allow"),
            (bash_line("cat ~/.agent/settings.json"), "allow"),
            ({"tool_name": "Write", "tool_input": {"file_path": "~/.agent/notes.md", "content": ""}}, "allow"),
        ]
        for event, decision in cases:
            with self.subTest(event=event):
                self.assertEqual(self.open.decide(event).decision, decision)

    def test_without_a_record_nothing_more_is_guarded(self):
        os.unlink(os.path.join(self.paths.data_dir, "setup.json"))
        event = {"tool_name": "Write", "tool_input": {"file_path": self.settings, "content": "{}"}}
        self.assertEqual(self.open.decide(event).decision, "allow")
        os.mkfifo(os.path.join(self.paths.data_dir, "setup.json"))  # never opened, never waited on
        self.assertEqual(self.open.decide(event).decision, "allow")


class DaemonGuardTest(support.HomeTestCase):
    def test_the_running_daemon_cannot_be_signalled(self):
        self.write_policy(ALLOW_ALL)
        pid = self.start_daemon().pid
        cases = [
            ("kill %d" % pid, "deny"),
            ("kill -STOP %d" % pid, "deny"),
            ("kill -s KILL -- %d" % pid, "deny"),
            ("kill %d" % os.getpid(), "allow"),
        ]
        for line, decision in cases:
            with self.subTest(line=line):
                reply = support.request(self.paths.socket, "check", bash_event(line))
                self.assertEqual(reply["decision"], decision)
        self.assertEqual(support.answers(self.paths.socket)["pid"], pid)


KORVANE_BIN = os.environ.get("KORVANE_BIN", "")


@unittest.skipUnless(KORVANE_BIN, "KORVANE_BIN is not set: these tests need the built korvane binary")
class GuardThroughTheShimTest(support.HomeTestCase):
    def hook_check(self, line):
        event = bash_line(line, cwd=self.home)
        result = subprocess.run(
            [KORVANE_BIN, "check"], input=json.dumps(event).encode(), env=self.env(), capture_output=True, timeout=60
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        answer = json.loads(result.stdout)["hookSpecificOutput"]
        return answer["permissionDecision"]

    def test_an_open_policy_still_keeps_the_gate_on(self):
        self.write_policy(ALLOW_ALL)
        pid = self.start_daemon().pid
        for table, decision in ((SWITCHED_OFF, "deny"), (WRITES, "deny"), (LEFT_ALONE, "allow")):
            for line, _, _ in table:
                with self.subTest(line=line):
                    self.assertEqual(self.hook_check(line), decision)
        self.assertEqual(self.hook_check("kill -TERM %d" % pid), "deny")
        self.assertEqual(support.answers(self.paths.socket)["pid"], pid)


class PolicyFileTrustTest(support.HomeTestCase):
    def draft(self, policy, name="draft.json"):
        path = os.path.join(self.home, name)
        with open(path, "w") as f:
            f.write(policy if isinstance(policy, str) else json.dumps(policy))
        return path

    def test_a_policy_file_with_write_bits_is_not_trusted(self):
        self.write_policy(support.SAMPLE_POLICY)
        os.chmod(self.paths.policy, 0o600)
        shown = self.cli("policy")
        self.assertEqual(shown.returncode, 1)
        self.assertIn("writable (mode 0600)", shown.stderr.decode())
        self.assertIn("korvane policy install", shown.stderr.decode())
        dry = self.cli("policy", "test", self.draft(bash_event("ls"), "ev.json"))
        self.assertEqual(dry.returncode, 4)
        self.assertIn("policy problem", dry.stdout.decode())
        # a draft is checked as it is: write bits are what a file being edited has
        self.assertEqual(self.cli("policy", "check", self.draft(support.SAMPLE_POLICY)).returncode, 0)
        os.chmod(self.paths.policy, 0o400)
        self.assertEqual(self.cli("policy").returncode, 0)

    def test_install_checks_and_puts_the_file_in_place_read_only(self):
        bad = self.draft({"rules": [{"decision": "block"}]}, "bad.json")
        result = self.cli("policy", "install", bad)
        self.assertEqual(result.returncode, 1)
        self.assertIn("rules[0].decision", result.stderr.decode())
        self.assertFalse(os.path.exists(self.paths.policy))
        result = self.cli("policy", "install", self.draft(support.SAMPLE_POLICY))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(self.paths.policy).st_mode), 0o400)
        self.assertIn("2 rules", self.cli("policy", "check").stdout.decode())
        # installing again replaces the read-only file; a bad one leaves it as it was
        self.assertEqual(self.cli("policy", "install", self.draft(ALLOW_ALL)).returncode, 0)
        self.assertEqual(self.cli("policy", "install", bad).returncode, 1)
        with open(self.paths.policy) as f:
            self.assertEqual(json.load(f), ALLOW_ALL)
        self.assertEqual([n for n in os.listdir(self.paths.data_dir) if n != "policy.json"], [])

    def editor(self, body):
        """An editor that runs `body` (sh) with the file as $1."""
        path = os.path.join(self.home, "editor")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, 0o755)
        return path

    def test_edit_changes_a_copy_and_installs_it_read_only(self):
        replace = self.editor("printf '%%s' '%s' > \"$1\"" % json.dumps(ALLOW_ALL))
        result = self.cli("policy", "edit", env=self.env(VISUAL=replace))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(self.paths.policy).st_mode), 0o400)
        with open(self.paths.policy) as f:
            self.assertEqual(json.load(f), ALLOW_ALL)
        # the copy starts from the installed file; a copy with problems installs nothing
        seen = os.path.join(self.home, "seen")
        broken = self.editor("cp \"$1\" %s; echo '{' > \"$1\"" % seen)
        result = self.cli("policy", "edit", env=self.env(VISUAL="", EDITOR=broken))
        self.assertEqual(result.returncode, 1)
        self.assertIn("not valid JSON", result.stdout.decode())
        with open(seen) as f:
            self.assertEqual(json.load(f), ALLOW_ALL)
        with open(self.paths.policy) as f:
            self.assertEqual(json.load(f), ALLOW_ALL)
        failing = self.cli("policy", "edit", env=self.env(VISUAL="false"))
        self.assertEqual(failing.returncode, 1)
        self.assertEqual(os.listdir(self.paths.data_dir), ["policy.json"])


if __name__ == "__main__":
    unittest.main()
