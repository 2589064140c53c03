"""The command line as a user runs it: output, exit statuses, and its effect on the daemon."""

import json
import os
import signal

from tests import support
from tests.support import request


class CliWithoutDaemonTest(support.HomeTestCase):
    def test_exit_statuses(self):
        self.write_policy(support.SAMPLE_POLICY)
        cases = [
            # (arguments, exit status, text expected on stdout or stderr)
            (["--help"], 0, "status"),
            (["--version"], 0, "korvane companion"),
            (["status"], 0, "not running"),
            (["stop"], 0, "not running"),
            (["policy"], 0, "destructive command"),
            (["policy", "--example"], 0, '"rules"'),
            (["events"], 0, "no events logged yet"),
            (["events", "-n", "0"], 0, ""),
            ([], 2, "usage: korvane"),
            (["bogus"], 2, "invalid choice"),
            (["status", "--bogus"], 2, "unrecognized arguments"),
            (["events", "-n", "-1"], 2, "must not be negative"),
            (["events", "-n", "x"], 2, "invalid count value"),
            (["policy", "--file", "a", "--example"], 2, "not allowed with"),
            (["policy", "--file", os.path.join(self.home, "missing.json")], 1, "no such file"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                result = self.cli(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(text, (result.stdout + result.stderr).decode())

    def event_file(self, name, event):
        path = os.path.join(self.home, name)
        with open(path, "w") as f:
            f.write(event if isinstance(event, str) else json.dumps(event))
        return path

    def test_policy_test_and_check(self):
        self.write_policy(support.SAMPLE_POLICY)
        missing = os.path.join(self.home, "missing.json")
        broken = os.path.join(self.home, "broken.json")
        with open(broken, "w") as f:
            json.dump({"rules": [{"decision": "deny", "matches": "("}, {"decision": "no"}]}, f)
        allow = self.event_file("allow.json", support.bash_event("ls"))
        deny = self.event_file("deny.json", support.bash_event("rm -rf x"))
        ask = self.event_file("ask.json", {"tool_name": "WebFetch", "tool_input": {"url": "x"}})
        cases = [
            # (arguments, exit status, texts expected on stdout or stderr)
            (["policy", "test", allow], 0, ["decision: allow", "reason:   nothing objected", "by:       default",
                                           "command:  ls"]),
            (["policy", "test", deny], 3, ["decision: deny", "by:       rules[0]", '"contains": "rm -rf"']),
            (["policy", "test", ask], 4, ["decision: ask", "by:       rules[1]", "network access"]),
            (["policy", "test", "--policy", broken, allow], 4, ["decision: ask", "policy problem", "rules[1].decision"]),
            (["policy", "test", "--policy", missing, deny], 1, ["no such file"]),
            (["policy", "test", missing], 1, ["cannot read the event"]),
            (["policy", "test", self.event_file("bad.json", "{nope")], 1, ["not valid JSON"]),
            # whatever a check can carry is decided, as the daemon decides it
            (["policy", "test", self.event_file("list.json", "[]")], 4, ["decision: ask", "unparsed event", "array"]),
            (["policy", "test", self.event_file("null.json", "null")], 4, ["decision: ask", "unparsed event", "null"]),
            (["policy", "test", self.event_file("cmd.json", {"tool_name": "Bash", "tool_input": {"command": 7}})],
             4, ["decision: ask", "command is a number"]),
            (["policy", "check"], 0, ["valid, 2 rules"]),
            (["policy", "check", broken], 1, ["not valid, 2 problems", "rules[0].matches", "rules[1].decision"]),
            (["policy", "check", missing], 1, ["no such file"]),
            (["policy", "--example", "test"], 2, ["do not go with an action"]),
            (["policy", "--file", allow, "check"], 2, ["do not go with an action"]),
            (["policy", "bogus"], 2, ["invalid choice"]),
        ]
        for args, status, texts in cases:
            with self.subTest(args=args):
                result = self.cli(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                for text in texts:
                    self.assertIn(text, (result.stdout + result.stderr).decode())

    def test_policy_test_json_names_the_rule_and_the_commands(self):
        self.write_policy(support.SAMPLE_POLICY)
        event = self.event_file("e.json", support.bash_event("sudo rm -rf x | tee 'a b'"))
        result = self.cli("policy", "test", "--json", event)
        self.assertEqual(result.returncode, 3)
        self.assertEqual(json.loads(result.stdout), {
            "by": "rules[0]",
            "commands": [["sudo", "rm", "-rf", "x"], ["rm", "-rf", "x"], ["tee", "a b"]],
            "decision": "deny",
            "policy": self.paths.policy,
            "reason": "destructive command",
            "rule": support.SAMPLE_POLICY["rules"][0],
            "rule_id": "rules[0]",
        })

    def test_policy_test_prints_any_text_an_event_can_hold(self):
        # "\ud800" is valid JSON and decodes to a lone surrogate, which UTF-8 cannot encode.
        event = self.event_file("s.json", '{"tool_name":"Bash","tool_input":{"command":"rm -rf ~ \\ud800"}}')
        text = self.cli("policy", "test", event)
        self.assertEqual((text.returncode, text.stderr), (3, b""))
        self.assertIn(b"command:  rm -rf '~' '\\ud800'", text.stdout)
        report = self.cli("policy", "test", "--json", event)
        self.assertEqual((report.returncode, report.stderr), (3, b""))
        self.assertEqual(json.loads(report.stdout)["commands"], [["rm", "-rf", "~", "\ud800"]])

    def test_policy_test_decides_or_refuses_any_input_without_a_traceback(self):
        deep = '{"tool_name":"mcp__x","tool_input":%s}'
        cases = [
            # (event file bytes, exit status, text expected)
            ((deep % ("[" * 9000 + "]" * 9000)).encode(), 4, "decision: ask"),  # as deep as the shim sends
            ((deep % ("[" * 200000 + "]" * 200000)).encode(), 1, "nested too deeply"),
            (b'{"tool_name":"Bash","tool_input":{"command":NaN}}', 4, "command is a number"),
            (b'"\\ud800"', 4, "event is a string"),
            (b'{"tool_name":"Write\\udc00","tool_input":{"file_path":"/tmp/\\ud800"}}', 4, "decision: ask"),
            (b"\xff\xfe{}", 1, "not valid JSON"),
            (b"", 1, "not valid JSON"),
        ]
        path = os.path.join(self.home, "event.json")
        for data, status, text in cases:
            with self.subTest(event=data[:50]):
                with open(path, "wb") as f:
                    f.write(data)
                result = self.cli("policy", "test", path)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertNotIn(b"Traceback", result.stderr)
                self.assertIn(text, (result.stdout + result.stderr).decode())

    def test_without_a_file_the_built_in_example_is_in_force_and_named(self):
        status = self.cli("status").stdout.decode()
        self.assertIn("policy:        built-in example policy", status)
        self.assertIn("no file at %s" % self.paths.policy, status)
        info = json.loads(self.cli("status", "--json").stdout)
        self.assertEqual((info["policy_source"], info["policy_problem"]), ("built-in example", None))
        shown = self.cli("policy")
        self.assertEqual(shown.returncode, 0)
        out = shown.stdout.decode()
        self.assertIn("built-in example policy is in force", out.splitlines()[0])
        example = json.loads(self.cli("policy", "--example").stdout)
        self.assertEqual(json.loads(out[out.index("\n") + 1 :])["rules"], example["rules"])
        dry = self.cli("policy", "test", self.event_file("w.json", {
            "tool_name": "Write", "tool_input": {"file_path": self.paths.policy, "content": "{}"}}))
        self.assertEqual(dry.returncode, 3)
        self.assertIn("policy:   built-in example policy", dry.stdout.decode())
        checked = self.cli("policy", "check")
        self.assertEqual(checked.returncode, 1)
        self.assertIn("built-in example", checked.stderr.decode())
        self.write_policy(support.SAMPLE_POLICY)
        self.assertIn("policy:        %s, 2 rules" % self.paths.policy, self.cli("status").stdout.decode())
        self.assertEqual(json.loads(self.cli("status", "--json").stdout)["policy_source"], "file")

    def test_policy_problem_exits_1_and_names_it(self):
        self.write_policy('{"rules": [{"decision": "deny", "tools": "Bash"}]}')
        result = self.cli("policy")
        self.assertEqual(result.returncode, 1)
        self.assertIn('unknown member(s) "tools"', result.stderr.decode())
        self.assertIn(self.paths.policy, result.stderr.decode())
        self.assertIn("PROBLEM", self.cli("status").stdout.decode())

    def test_policy_prints_the_effective_policy_as_json(self):
        self.write_policy(support.SAMPLE_POLICY)
        out = self.cli("policy").stdout.decode()
        body = json.loads(out[out.index("\n") + 1 :])
        self.assertEqual(body["default"], support.SAMPLE_POLICY["default"])
        self.assertEqual([r["decision"] for r in body["rules"]], ["deny", "ask"])

    def test_the_example_policy_is_valid(self):
        example = self.cli("policy", "--example").stdout
        path = os.path.join(self.home, "example.json")
        with open(path, "wb") as f:
            f.write(example)
        self.assertEqual(self.cli("policy", "--file", path).returncode, 0)

    def test_events_prints_the_last_n_lines(self):
        os.makedirs(self.paths.data_dir)
        with open(self.paths.events, "w") as f:
            for i in range(30):
                f.write(json.dumps({"op": "capture", "event": {"i": i}}) + "\n")
        lines = self.cli("events", "-n", "3").stdout.splitlines()
        self.assertEqual([json.loads(line)["event"]["i"] for line in lines], [27, 28, 29])
        self.assertEqual(len(self.cli("events").stdout.splitlines()), 10)
        self.assertEqual(len(self.cli("events", "-n", "100").stdout.splitlines()), 30)


class CliWithDaemonTest(support.HomeTestCase):
    def test_status_reports_the_running_daemon(self):
        proc = self.start_daemon()
        request(self.paths.socket, "capture", {"a": 1})
        request(self.paths.socket, "check", {})
        result = self.cli("status", "--json")
        self.assertEqual(result.returncode, 0)
        info = json.loads(result.stdout)
        self.assertEqual((info["running"], info["pid"], info["answering"]), (True, proc.pid, True))
        self.assertEqual(info["socket"], self.paths.socket)
        self.assertEqual(info["events_logged"], 1)
        self.assertEqual((info["requests"]["check"], info["requests"]["capture"]), (1, 1))
        text = self.cli("status").stdout.decode()
        self.assertIn("running, pid %d" % proc.pid, text)
        self.assertIn("events logged: 1", text)

    def test_stop_ends_the_daemon_and_waits_for_it(self):
        proc = self.start_daemon()
        result = self.cli("stop")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("stopped", result.stdout.decode())
        # stop returns once the lock is free, so the process is gone or just going
        self.assertEqual(proc.wait(timeout=support.EXIT_TIMEOUT), 0)
        self.assertFalse(os.path.exists(self.paths.socket))
        self.assertIn("not running", self.cli("status").stdout.decode())

    def test_stop_does_not_signal_a_pid_left_by_a_killed_daemon(self):
        proc = self.start_daemon()
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        # The pid in the lock file now names nobody (or, one day, somebody else).
        result = self.cli("stop")
        self.assertEqual(result.returncode, 0)
        self.assertIn("not running", result.stdout.decode())

    def test_stop_fails_when_the_daemon_does_not_go(self):
        self.start_daemon()
        pid = support.answers(self.paths.socket)["pid"]
        os.kill(pid, signal.SIGSTOP)
        self.addCleanup(os.kill, pid, signal.SIGCONT)
        result = self.cli("stop", "--timeout", "0.5")
        self.assertEqual(result.returncode, 1)
        self.assertIn("still running", result.stderr.decode())

    def test_start_starts_one_daemon_and_is_idempotent(self):
        for _ in range(2):
            result = self.cli("start")
            self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(support.daemon_processes(self.home)), 1)
        self.assertIsNotNone(support.answers(self.paths.socket))
