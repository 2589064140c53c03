"""The policy format: which rule decides, which files are refused, and when a file is re-read."""

import json
import os
import shutil
import tempfile
import unittest
from unittest import mock

from tests import support  # noqa: F401  (puts the package on sys.path)
from korvane.policy import PolicyError, PolicyFile, Verdict, decide, parse_policy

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
        self.assertEqual(policy.decide({"tool_name": "X"}), Verdict("deny", "policy rules[0]", "rules[0]", 0))
        policy = parse_policy(b"{}")
        self.assertEqual(policy.decide({"tool_name": "X"}), Verdict("allow", "no policy rule matched", "default", None))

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
            (b'{"rules": [{"decision": "deny", "field": "x"}]}', "rules[0].field needs a contains, matches"),
            (b'{"rules": [{"decision": "deny", "reason": 1}]}', "rules[0].reason must be a string"),
            (b'{"rules": [{"decision": "deny", "ignore_case": "yes", "contains": "x"}]}', "ignore_case"),
            (b'{"default": "deny"}', "default must be an object"),
            (b'{"default": {"reason": "x"}}', "default has no decision"),
            (b"[" * 100000 + b"]" * 100000, "not valid JSON"),
            # regular expressions are compiled when the policy loads
            (b'{"rules": [{"decision": "deny", "matches": "a("}]}', "rules[0].matches is not a valid regular"),
            (b'{"rules": [{"decision": "deny", "matches": ["ok", "[z-a]"]}]}', "rules[0].matches[1] is not a valid"),
            (b'{"rules": [{"decision": "deny", "matches": []}]}', "rules[0].matches must be a non-empty"),
            (b'{"rules": [{"decision": "deny", "command": []}]}', "rules[0].command must not be an empty list"),
            (b'{"rules": [{"decision": "deny", "command": 7}]}', "rules[0].command must be a command name or"),
            (b'{"rules": [{"decision": "deny", "command": {"flags": "-r"}}]}', "rules[0].command has no name"),
            (b'{"rules": [{"decision": "deny", "command": {"name": "rm", "flag": "-r"}}]}', 'unknown member(s) "flag"'),
            (b'{"rules": [{"decision": "deny", "command": {"name": "/bin/rm"}}]}', 'write "rm", not "/bin/rm"'),
            (b'{"rules": [{"decision": "deny", "command": ["rm", {"name": "dd", "flags": "r"}]}]}',
             'rules[0].command[1].flags: "r" is not a flag'),
            (b'{"rules": [{"decision": "deny", "command": {"name": "rm", "flags": "--"}}]}', '"--" is not a flag'),
            (b'{"rules": [{"decision": "deny", "command": {"name": "rm", "flags": "-"}}]}', '"-" is not a flag'),
            (b'{"rules": [{"decision": "deny", "command": {"name": "rm", "args": [""]}}]}', "args must be"),
            (b'{"rules": [{"decision": "deny", "path": "etc"}]}', 'rules[0].path must be an absolute path'),
            (b'{"rules": [{"decision": "deny", "path": ["/etc", "~nobody-here-at-all/x"]}]}', "rules[0].path[1] must"),
            (b'{"unparsed": {"decision": "maybe"}}', "unparsed.decision must be one of"),
            (b'{"unparsed": {"decision": "ask", "why": "x"}}', 'unparsed has unknown member(s) "why"'),
        ]
        for text, problem in cases:
            with self.subTest(text=text[:60]):
                with self.assertRaises(PolicyError) as caught:
                    parse_policy(text)
                self.assertIn(problem, str(caught.exception))

    def test_every_problem_is_reported_not_just_the_first(self):
        with self.assertRaises(PolicyError) as caught:
            parse_policy(json.dumps({
                "rules": [
                    {"decision": "deny", "matches": "("},
                    {"decision": "allow", "tool": "Bash"},
                    {"decision": "nope"},
                ],
                "extra": 1,
                "default": {"decision": "deny", "reason": 5},
            }))
        problems = caught.exception.problems
        self.assertEqual(len(problems), 4, problems)
        for expected, problem in zip(['"extra"', "default.reason", "rules[0].matches", "rules[2].decision"], problems):
            self.assertIn(expected, problem)

    def test_json_errors_say_where(self):
        with self.assertRaises(PolicyError) as caught:
            parse_policy(b'{\n  "rules": [\n    {"decision": "deny",}\n  ]\n}')
        self.assertIn("line 3", str(caught.exception))


def bash(command, **extra):
    event = {"tool_name": "Bash", "tool_input": {"command": command}}
    event.update(extra)
    return event


def edit(path, **extra):
    event = {"tool_name": "Edit", "tool_input": {"file_path": path}}
    event.update(extra)
    return event


class ConditionsTest(unittest.TestCase):
    def decisions(self, policy, cases):
        policy = parse_policy(json.dumps(policy))
        for event, expected in cases:
            with self.subTest(event=event):
                verdict = policy.decide(event)
                self.assertEqual(verdict.reason if isinstance(expected, str) else verdict.rule, expected, verdict)

    def test_flags_are_read_as_the_program_reads_them(self):
        policy = {"rules": [
            {"command": {"name": "rm", "flags": ["-r", "--recursive"]}, "decision": "deny", "reason": "r"},
            {"command": {"name": "find", "flags": "-delete"}, "decision": "deny", "reason": "d"},
        ]}
        self.decisions(policy, [
            (bash("rm -r x"), "r"),
            (bash("rm -fr x"), "r"),
            (bash("rm -f -v -r x"), "r"),
            (bash("rm x -rf"), "r"),  # GNU getopt reads options after operands too
            (bash("rm --recursive x"), "r"),
            (bash("rm --recursive=always x"), "r"),
            (bash("rm --rec x"), "r"),  # getopt_long takes an abbreviation
            (bash('rm "-rf" x'), "r"),  # quotes do not hide a flag from the program
            (bash("rm -- -r"), None),  # after --, -r is a file name
            (bash("rm -f x"), None),
            (bash("rm --force x"), None),
            (bash("rm --recursion-is-not-an-option x"), None),
            (bash("rm -"), None),
            (bash("find . -name '*.o' -delete"), "d"),
            (bash("find . -name '*.o'"), None),
            (bash("find . -d"), None),
        ])

    def test_names_args_and_case(self):
        policy = {"rules": [
            {"command": {"name": ["mkfs", "mkfs.*"]}, "decision": "deny", "reason": "mkfs"},
            {"command": {"name": "dd", "args": ["of=/dev/*"]}, "decision": "deny", "reason": "dd"},
            {"command": {"name": "shutdown"}, "ignore_case": True, "decision": "deny", "reason": "off"},
            {"command": "git", "decision": "ask", "reason": "git"},
        ]}
        self.decisions(policy, [
            (bash("mkfs /dev/sda"), "mkfs"),
            (bash("/sbin/mkfs.ext4 /dev/sda"), "mkfs"),
            (bash("mkfsx /dev/sda"), None),
            (bash("ls /sbin/mkfs*"), None),
            (bash("dd if=/dev/zero of=/dev/sda bs=1M"), "dd"),
            (bash("dd if=/dev/sda of=disk.img"), None),
            (bash("echo dd of=/dev/sda"), None),
            (bash("SHUTDOWN -h now"), "off"),
            (bash("shutdown"), "off"),
            (bash("Git status"), None),
            (bash("git status"), "git"),
        ])

    def test_an_allow_rule_must_fit_every_command_of_the_line(self):
        policy = {
            "default": {"decision": "ask", "reason": "default"},
            "rules": [{"tool": "Bash", "command": ["ls", "cat", "grep"], "decision": "allow", "reason": "read"}],
        }
        self.decisions(policy, [
            (bash("ls -la"), "read"),
            (bash("ls | grep x && cat y"), "read"),
            (bash("ls; rm -rf ~"), "default"),
            (bash("cat $(rm -rf ~)"), "default"),
            (bash("sudo ls"), "default"),  # sudo is a command of the line too
            (bash("# nothing"), "default"),  # no command at all is not "only ls, cat and grep"
            (bash("FOO=1"), "default"),
        ])

    def test_matches_and_contains_search_the_input_text(self):
        policy = {"rules": [
            {"tool": "Bash", "field": "command", "matches": r"^git\s+push\b.*--force", "decision": "deny",
             "reason": "force push"},
            {"tool": "Bash", "matches": "TOKEN=\\w+", "ignore_case": True, "decision": "deny", "reason": "token"},
            {"tool": "Bash", "contains": "secret", "matches": "[0-9]{4}", "decision": "deny", "reason": "both"},
        ]}
        self.decisions(policy, [
            (bash("git push origin main --force"), "force push"),
            (bash("echo; git push --force"), None),  # anchored at the start of the field
            (bash("git pushy --force"), None),
            (bash("export token=abc"), "token"),
            (bash("secret 1234"), "both"),
            (bash("secret 12"), None),
            (bash("1234"), None),
        ])

    def test_path_conditions(self):
        with mock.patch.dict(os.environ, {"HOME": "/home/me"}):
            policy = {"rules": [
                {"tool": "Edit", "path": ["~/.ssh", "/etc"], "decision": "deny", "reason": "protected"},
                {"tool": "Edit", "path": "/Data/Projects", "ignore_case": True, "decision": "ask", "reason": "work"},
                {"tool": "Read", "field": "target", "path": "/srv", "decision": "deny", "reason": "srv"},
                {"tool": "Read", "path": "/srv", "decision": "ask", "reason": "srv by default fields"},
            ]}
            self.decisions(policy, [
                (edit("/etc/hosts"), "protected"),
                (edit("/home/me/.ssh/../.ssh/id_rsa"), "protected"),
                (edit("/home/me/src/etc/notes.md"), None),
                (edit("notes", cwd="/etc"), "protected"),
                (edit("notes"), 0),  # no working directory to place it in: the unparsed decision, at rules[0]
                (edit("/data/projects/a"), "work"),
                (edit("/Data/Projectsx/a"), None),
                ({"tool_name": "Edit", "tool_input": {"file_path": 7}}, None),
                ({"tool_name": "Edit", "tool_input": "/etc/hosts"}, None),
                ({"tool_name": "Read", "tool_input": {"target": "/srv/x", "path": "/tmp"}}, "srv"),
                ({"tool_name": "Read", "tool_input": {"path": "/srv/x"}}, "srv by default fields"),
                ({"tool_name": "Read", "tool_input": {"file_path": "/tmp/x", "path": "/srv/x"}}, None),
            ])

    def test_a_line_that_cannot_be_split_gets_the_unparsed_decision(self):
        line = "rm -rf 'x"
        rules = [
            {"tool": "Bash", "contains": "never", "command": "rm", "decision": "deny", "reason": "skipped"},
            {"tool": "Other", "command": "rm", "decision": "deny", "reason": "other tool"},
            {"tool": "Bash", "contains": "'x", "decision": "allow", "reason": "text rule first"},
            {"tool": "Bash", "command": "rm", "decision": "deny", "reason": "rm"},
        ]
        cases = [
            # (policy members, decision, reason contains, by)
            ({"rules": rules}, "allow", "text rule first", "rules[2]"),
            ({"rules": rules[:2] + rules[3:]}, "ask", "unterminated single quote", "unparsed, at rules[2]"),
            ({"rules": rules[3:], "unparsed": {"decision": "deny", "reason": "unreadable"}},
             "deny", "unreadable", "unparsed, at rules[0]"),
            ({"rules": rules[:2]}, "allow", "no policy rule matched", "default"),
        ]
        for members, decision, reason, by in cases:
            with self.subTest(members=members):
                verdict = parse_policy(json.dumps(members)).decide(bash(line))
                self.assertEqual(verdict.decision, decision)
                self.assertIn(reason, verdict.reason)
                self.assertTrue(verdict.by.startswith(by), verdict.by)
        # only a shell line is read: an input without one just does not match
        policy = parse_policy(json.dumps({"rules": rules[3:]}))
        self.assertEqual(policy.decide({"tool_name": "Bash", "tool_input": {"cmd": line}}).by, "default")
        self.assertEqual(policy.decide({"tool_name": "Bash", "tool_input": line}).decision, "ask")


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
        verdict = decide(self.file, {"tool_name": "Bash"})
        self.assertEqual((verdict.decision, verdict.by, verdict.rule), ("allow", "no policy file", None))
        self.assertIn("no policy file", verdict.reason)
        self.assertIn(self.path, verdict.reason)

    def test_problem_makes_every_check_ask_with_the_problem_as_reason(self):
        self.write(b'{"rules": [{"decision": "nope"}, {"decision": "deny", "matches": "*"}]}')
        for event in ({"tool_name": "Bash"}, None):
            verdict = decide(self.file, event)
            self.assertEqual((verdict.decision, verdict.by), ("ask", "policy problem"))
            self.assertIn(self.path, verdict.reason)
            self.assertIn("rules[0].decision", verdict.reason)
            self.assertIn("rules[1].matches", verdict.reason)
        self.assertEqual(len(self.file.problems), 2)

    def test_unreadable_path_is_a_problem_not_a_crash(self):
        os.mkdir(self.path)
        verdict = decide(self.file, {})
        self.assertEqual(verdict.decision, "ask")
        self.assertIn(self.path, verdict.reason)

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
