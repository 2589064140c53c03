"""The policy format: which rule decides, which files are refused, and when a file is re-read."""

import json
import os
import shutil
import tempfile
import unittest

from tests import support  # noqa: F401  (puts the package on sys.path)
from korvane.policy import PolicyError, PolicyFile, decide, parse_policy

POLICY = {
    "default": {"decision": "ask", "reason": "unknown tool use"},
    "rules": [
        {"tool": "Bash", "contains": ["rm -rf", "mkfs"], "decision": "deny", "reason": "destructive"},
        {"tool": "Bash", "contains": "GIT PUSH", "ignore_case": True, "decision": "ask", "reason": "push"},
        {"tool": "Bash", "decision": "allow", "reason": "other shell commands"},
        {"tool": ["Write", "Edit"], "field": "file_path", "contains": "/etc/",
         "decision": "deny", "reason": "etc"},
        {"tool": ["Write", "Edit", "Read"], "decision": "allow", "reason": "file tools"},
        {"tool": "mcp__*", "contains": "\"secret\"", "decision": "deny", "reason": "quoted secret"},
        {"tool": "mcp__?ocs*", "decision": "allow", "reason": "docs server"},
        {"contains": "password", "decision": "deny", "reason": "mentions a password"},
    ],
}


class PolicyDecisionTest(unittest.TestCase):
    def test_first_matching_rule_decides(self):
        policy = parse_policy(json.dumps(POLICY))
        cases = [
            # (event, decision, reason)
            ({"tool_name": "Bash", "tool_input": {"command": "sudo rm -rf /"}}, "deny", "destructive"),
            ({"tool_name": "Bash", "tool_input": {"command": "mkfs.ext4 /dev/sda"}}, "deny", "destructive"),
            ({"tool_name": "Bash", "tool_input": {"command": "git Push origin"}}, "ask", "push"),
            ({"tool_name": "Bash", "tool_input": {"command": "ls -la"}}, "allow", "other shell commands"),
            # tool names are exact and case-sensitive
            ({"tool_name": "bash", "tool_input": {"command": "rm -rf /"}}, "ask", "unknown tool use"),
            ({"tool_name": "Edit", "tool_input": {"file_path": "/etc/hosts"}}, "deny", "etc"),
            # the field condition looks at that member only, not at the rest of the input
            ({"tool_name": "Edit", "tool_input": {"file_path": "/tmp/x", "new": "/etc/"}}, "allow", "file tools"),
            ({"tool_name": "Edit", "tool_input": {"old": "/etc/"}}, "allow", "file tools"),
            ({"tool_name": "Read", "tool_input": {"file_path": "/etc/hosts"}}, "allow", "file tools"),
            # without "field" the whole input is searched as compact JSON, quotes included
            ({"tool_name": "mcp__vault", "tool_input": {"key": "secret"}}, "deny", "quoted secret"),
            ({"tool_name": "mcp__docs_search", "tool_input": {"q": "secrets"}}, "allow", "docs server"),
            ({"tool_name": "mcp__vault", "tool_input": {"q": "x"}}, "ask", "unknown tool use"),
            # a rule without "tool" applies to every tool, a missing tool name included
            ({"tool_name": "WebFetch", "tool_input": {"url": "x?password=1"}}, "deny", "mentions a password"),
            ({"tool_input": "my password"}, "deny", "mentions a password"),
            # lenient about the event's shape
            ({}, "ask", "unknown tool use"),
            (None, "ask", "unknown tool use"),
            ({"tool_name": 7, "tool_input": None}, "ask", "unknown tool use"),
            ({"tool_name": "Bash"}, "allow", "other shell commands"),
            ({"tool_name": "Bash", "tool_input": ["rm -rf", 1]}, "deny", "destructive"),
        ]
        for event, decision, reason in cases:
            with self.subTest(event=event):
                got = policy.decide(event)
                self.assertEqual((got[0], got[1]), (decision, reason))

    def test_defaults_when_members_are_left_out(self):
        policy = parse_policy(b'{"rules": [{"decision": "deny"}]}')
        self.assertEqual(policy.decide({"tool_name": "X"}), ("deny", "policy rules[0]", 0))
        policy = parse_policy(b"{}")
        self.assertEqual(policy.decide({"tool_name": "X"})[0], "allow")

    def test_invalid_policies_are_refused_with_their_problem(self):
        cases = [
            (b"", "not valid JSON"),
            (b'{"rules": [}', "not valid JSON"),
            (b"\xff\xfe{}", "not valid JSON"),
            (b"[]", "top level must be a JSON object"),
            (b'{"rule": []}', 'unknown member(s) "rule"'),
            (b'{"version": 2}', "version must be 1"),
            (b'{"rules": {}}', "rules must be a list"),
            (b'{"rules": [7]}', "rules[0] must be an object"),
            (b'{"rules": [{"tool": "Bash"}]}', "rules[0] has no decision"),
            (b'{"rules": [{"decision": "block"}]}', "rules[0].decision must be one of allow, deny, ask"),
            (b'{"rules": [{"decision": "Deny"}]}', "rules[0].decision must be one of"),
            (b'{"rules": [{"decision": "deny", "contain": "x"}]}', 'rules[0] has unknown member(s) "contain"'),
            (b'{"rules": [{"decision": "deny", "tool": []}]}', "rules[0].tool must be a non-empty string"),
            (b'{"rules": [{"decision": "deny", "tool": ""}]}', "rules[0].tool must be a non-empty string"),
            (b'{"rules": [{"decision": "deny", "contains": [1]}]}', "rules[0].contains must be"),
            (b'{"rules": [{"decision": "deny", "field": "x"}]}', "rules[0].field needs a contains condition"),
            (b'{"rules": [{"decision": "deny", "reason": 1}]}', "rules[0].reason must be a string"),
            (b'{"rules": [{"decision": "deny", "ignore_case": "yes", "contains": "x"}]}', "ignore_case"),
            (b'{"default": "deny"}', "default must be an object"),
            (b'{"default": {"reason": "x"}}', "default has no decision"),
            (b"[" * 100000 + b"]" * 100000, "not valid JSON"),
        ]
        for text, problem in cases:
            with self.subTest(text=text[:60]):
                with self.assertRaises(PolicyError) as caught:
                    parse_policy(text)
                self.assertIn(problem, str(caught.exception))

    def test_json_errors_say_where(self):
        with self.assertRaises(PolicyError) as caught:
            parse_policy(b'{\n  "rules": [\n    {"decision": "deny",}\n  ]\n}')
        self.assertIn("line 3", str(caught.exception))


class PolicyFileTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kvp")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.path = os.path.join(self.dir, "policy.json")
        self.changes = []
        self.file = PolicyFile(self.path, on_change=lambda p, problem: self.changes.append(problem))

    def write(self, data, replace=True):
        if replace:
            temp = self.path + ".tmp"
            with open(temp, "wb") as f:
                f.write(data)
            os.replace(temp, self.path)
        else:
            with open(self.path, "r+b" if os.path.exists(self.path) else "wb") as f:
                f.truncate(0)
                f.write(data)

    def test_missing_file_allows_and_says_so(self):
        decision, reason, rule = decide(self.file, {"tool_name": "Bash"})
        self.assertEqual((decision, rule), ("allow", None))
        self.assertIn("no policy file", reason)
        self.assertIn(self.path, reason)

    def test_problem_makes_every_check_ask_with_the_problem_as_reason(self):
        self.write(b'{"rules": [{"decision": "nope"}]}')
        for event in ({"tool_name": "Bash"}, None):
            decision, reason, _ = decide(self.file, event)
            self.assertEqual(decision, "ask")
            self.assertIn(self.path, reason)
            self.assertIn("rules[0].decision", reason)

    def test_unreadable_path_is_a_problem_not_a_crash(self):
        os.mkdir(self.path)
        decision, reason, _ = decide(self.file, {})
        self.assertEqual(decision, "ask")
        self.assertIn(self.path, reason)

    def test_changes_take_effect_on_the_next_check(self):
        deny = json.dumps({"rules": [{"decision": "deny", "reason": "v1"}]}).encode()
        allow = json.dumps({"rules": [{"decision": "allow", "reason": "v2 longer"}]}).encode()
        steps = [
            (lambda: self.write(deny), ("deny", "v1")),
            (lambda: self.write(allow), ("allow", "v2 longer")),  # replaced by rename
            (lambda: self.write(deny, replace=False), ("deny", "v1")),  # rewritten in place
            (lambda: self.write(b"{broken", replace=False), ("ask", None)),
            (lambda: self.write(allow), ("allow", "v2 longer")),
            (lambda: os.unlink(self.path), ("allow", None)),
        ]
        for change, (decision, reason) in steps:
            change()
            got = decide(self.file, {"tool_name": "T"})
            self.assertEqual(got[0], decision)
            if reason is not None:
                self.assertEqual(got[1], reason)
        self.assertEqual(len(self.changes), len(steps))

    def test_unchanged_file_is_not_read_again(self):
        self.write(b"{}")
        for _ in range(5):
            decide(self.file, {})
        self.assertEqual(len(self.changes), 1)


if __name__ == "__main__":
    unittest.main()
