"""The policy format: which rule decides, which files are refused, and when a file is re-read."""

import json
import os
import shutil
import sys
import tempfile
import threading
import unittest
from unittest import mock

from tests import support  # noqa: F401  (puts the package on sys.path)
from korvane import policy as policy_module
from korvane.policy import PolicyError, PolicyFile, Verdict, built_in_policy, decide, parse_policy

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
            ({"tool_name": "Read", "tool_input": {"file_path": "/etc/hosts"}}, "allow", "file tools"),
            # without "field" the whole input is searched as compact JSON, quotes included
            ({"tool_name": "mcp__vault", "tool_input": {"key": "secret"}}, "deny", "quoted secret"),
            ({"tool_name": "mcp__docs_search", "tool_input": {"q": "secrets"}}, "allow", "docs server"),
            ({"tool_name": "mcp__vault", "tool_input": {"q": "x"}}, "ask", "unknown tool use"),
            # a rule without "tool" applies to every tool
            ({"tool_name": "WebFetch", "tool_input": {"url": "x?password=1"}}, "deny", "mentions a password"),
            ({"tool_name": "Notes", "tool_input": "my password"}, "deny", "mentions a password"),
            # an input that is not an object is searched as its JSON text
            ({"tool_name": "mcp__x", "tool_input": ["rm -rf", "password"]}, "deny", "mentions a password"),
        ]
        for event, decision, reason in cases:
            with self.subTest(event=event):
                got = policy.decide(event)
                self.assertEqual((got[0], got[1]), (decision, reason))

    def test_defaults_when_members_are_left_out(self):
        event = {"tool_name": "X", "tool_input": {}}
        policy = parse_policy(b'{"rules": [{"decision": "deny"}]}')
        self.assertEqual(policy.decide(event), Verdict("deny", "policy rules[0]", "rules[0]", 0))
        policy = parse_policy(b"{}")
        self.assertEqual(policy.decide(event), Verdict("allow", "no policy rule matched", "default", None))
        self.assertEqual((policy.unparsed_decision, policy.unparsed_reason), ("ask", None))
        self.assertEqual((policy.timeout_decision, policy.timeout_reason), ("ask", None))
        self.assertEqual(policy.describe()["timeout"], {"decision": "ask"})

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
            (b'{"timeout": {"decision": "later"}}', "timeout.decision must be one of"),
            (b'{"timeout": "ask"}', "timeout must be an object"),
            (b'{"timeout": {"reason": "slow"}}', "timeout has no decision"),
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
            (bash("ls; rm -rf ~/x"), "default"),
            (bash("cat $(rm -rf ~/x)"), "default"),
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
                {"tool": "Search", "field": "target", "path": "/srv", "decision": "deny", "reason": "srv"},
                {"tool": "Search", "path": "/srv", "decision": "ask", "reason": "srv by default fields"},
            ]}
            self.decisions(policy, [
                (edit("/etc/hosts"), "protected"),
                (edit("/home/me/.ssh/../.ssh/id_rsa"), "protected"),
                (edit("/home/me/src/etc/notes.md"), None),
                (edit("notes", cwd="/etc"), "protected"),
                (edit("/data/projects/a"), "work"),
                (edit("/Data/Projectsx/a"), None),
                ({"tool_name": "Search", "tool_input": {"target": "/srv/x", "path": "/tmp"}}, "srv"),
                ({"tool_name": "Search", "tool_input": {"path": "/srv/x"}}, "srv by default fields"),
                ({"tool_name": "Search", "tool_input": {"file_path": "/tmp/x", "path": "/srv/x"}}, None),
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
        # only a shell line is read: another tool's input without one just does not match
        policy = parse_policy(json.dumps({"rules": [dict(rules[3], tool="Shell")]}))
        self.assertEqual(policy.decide({"tool_name": "Shell", "tool_input": {"cmd": line}}).by, "default")
        self.assertEqual(policy.decide({"tool_name": "Shell", "tool_input": line}).decision, "ask")


# Events the rules cannot be applied to, each with a word of the reason it is put to the user.
ODD_EVENTS = [
    (None, "null"),
    ([{"tool_name": "Bash"}], "array"),
    ("rm -rf ~", "string"),
    ({}, "names no tool"),
    ({"tool_name": "", "tool_input": {"command": "rm -rf ~"}}, "names no tool"),
    ({"tool_name": 7, "tool_input": {"command": "rm -rf ~"}}, "names no tool"),
    ({"tool_name": "Bash"}, "no tool input"),
    ({"tool_name": "mcp__files__delete", "tool_input": None}, "no tool input"),
    # a shell tool needs its command as a string
    ({"tool_name": "Bash", "tool_input": {}}, "no command"),
    ({"tool_name": "Bash", "tool_input": {"cmd": "rm -rf ~"}}, "no command"),
    ({"tool_name": "Bash", "tool_input": {"command": 7}}, "number"),
    ({"tool_name": "Bash", "tool_input": {"command": ["rm", "-rf", "~"]}}, "array"),
    ({"tool_name": "Bash", "tool_input": {"command": None}}, "null"),
    ({"tool_name": "Bash", "tool_input": {"command": {"line": "rm -rf ~"}}}, "an object"),
    ({"tool_name": "Bash", "tool_input": "rm -rf ~"}, "not an object"),
    ({"tool_name": "Bash", "tool_input": ["rm -rf ~"]}, "not an object"),
    ({"tool_name": "Bash", "tool_input": {"command": "ls\0; rm -rf ~"}}, "NUL"),
    # a file tool needs a path it can place, and no empty path may hide another
    ({"tool_name": "Write", "tool_input": {"content": "x"}}, "file_path is null"),
    ({"tool_name": "Write", "tool_input": {"file_path": "", "path": "~/.ssh/id_rsa"}}, "file_path is empty"),
    ({"tool_name": "Edit", "tool_input": {"file_path": 7}}, "number"),
    ({"tool_name": "Edit", "tool_input": "/etc/hosts"}, "not an object"),
    ({"tool_name": "MultiEdit", "tool_input": {"file_path": ["/etc/hosts"]}}, "array"),
    ({"tool_name": "NotebookEdit", "tool_input": {"file_path": "/tmp/n.ipynb"}}, "notebook_path"),
    ({"tool_name": "Write", "tool_input": {"file_path": "/etc/hosts\0.txt"}}, "NUL"),
    ({"tool_name": "Write", "tool_input": {"file_path": "/tmp/x", "path": "/etc\0"}}, "NUL"),
    ({"tool_name": "Grep", "tool_input": {"pattern": "x", "path": ""}}, "path is empty"),
    ({"tool_name": "mcp__fs__write", "tool_input": {"file_path": "", "path": "/etc/hosts"}}, "empty"),
    ({"tool_name": "Write", "tool_input": {"file_path": "hosts"}}, "cannot be placed"),
    ({"tool_name": "Write", "tool_input": {"file_path": "hosts"}, "cwd": "etc"}, "cannot be placed"),
    ({"tool_name": "Edit", "tool_input": {"file_path": "~nobody-here-at-all/x"}}, "cannot be placed"),
]

# Unusual but readable: decided by the rules as usual.
READABLE_EVENTS = [
    ({"tool_name": "Bash", "tool_input": {"command": ""}}, "ask"),
    ({"tool_name": "Bash", "tool_input": {"command": "ls", "description": None, "timeout": 5}}, "allow"),
    ({"tool_name": "mcp__notes__add", "tool_input": "a string input"}, "ask"),
    ({"tool_name": "mcp__notes__add", "tool_input": {}}, "ask"),
    ({"tool_name": "mcp__notes__add", "tool_input": {}, "permission_mode": "bypassPermissions"}, "allow"),
    ({"tool_name": "Glob", "tool_input": {"pattern": "*.py"}}, "allow"),
    ({"tool_name": "Read", "tool_input": {"file_path": "/tmp/x", "path": 7}}, "allow"),
    ({"tool_name": "Write", "tool_input": {"file_path": "hosts"}, "cwd": "/etc"}, "deny"),
    ({"tool_name": "Bash", "tool_input": {"command": "ls \ud800"}}, "allow"),
]


class OddEventTest(unittest.TestCase):
    """An event the rules cannot see into would pass every deny rule: it goes to the user."""

    def test_the_example_policy_puts_every_odd_event_to_the_user(self):
        policy = built_in_policy()
        for event, why in ODD_EVENTS:
            with self.subTest(event=event):
                verdict = policy.decide(event)
                self.assertEqual(verdict.decision, "ask", verdict)
                self.assertTrue(verdict.by.startswith("unparsed event ("), verdict.by)
                self.assertIn(why, verdict.by)
                self.assertIn(why, verdict.reason)
                self.assertIsNone(verdict.rule)

    def test_unusual_but_readable_events_are_decided_by_the_rules(self):
        policy = built_in_policy()
        for event, decision in READABLE_EVENTS:
            with self.subTest(event=event):
                verdict = policy.decide(event)
                self.assertEqual(verdict.decision, decision, verdict)
                self.assertFalse(verdict.by.startswith("unparsed"), verdict.by)

    def test_the_unparsed_member_decides_them_before_any_rule(self):
        cases = [
            # (policy, decision, reason or None for the default one)
            ({"unparsed": {"decision": "deny", "reason": "unreadable"}}, "deny", "unreadable"),
            ({"rules": [{"decision": "allow", "reason": "all"}]}, "ask", None),
            # the one line that allows everything, odd events included
            ({"default": {"decision": "allow"}, "unparsed": {"decision": "allow"}, "timeout": {"decision": "allow"}},
             "allow", None),
        ]
        for members, decision, reason in cases:
            policy = parse_policy(json.dumps(members))
            for event, why in ODD_EVENTS[::6]:
                with self.subTest(members=members, event=event):
                    verdict = policy.decide(event)
                    self.assertEqual(verdict.decision, decision)
                    if reason is not None:
                        self.assertEqual(verdict.reason, reason)
                    else:
                        self.assertIn(why, verdict.reason)

    def test_an_input_nested_past_the_interpreter_limit_is_unparsed_not_a_crash(self):
        nested = "x"
        for _ in range(sys.getrecursionlimit() * 4):
            nested = [nested]
        policy = parse_policy(json.dumps({"rules": [{"contains": "x", "decision": "allow"}]}))
        verdict = policy.decide({"tool_name": "mcp__x", "tool_input": {"a": nested}})
        self.assertEqual(verdict.decision, "ask")
        self.assertIn("nested too deeply", verdict.by)

    def test_a_cut_off_evaluation_gets_the_timeout_decision(self):
        policy = parse_policy(b"{}")
        verdict = policy.timeout_verdict("no answer within 1 s")
        self.assertEqual((verdict.decision, verdict.rule), ("ask", None))
        self.assertIn("no answer within 1 s", verdict.reason)
        self.assertIn("no answer within 1 s", verdict.by)
        policy = parse_policy(b'{"timeout": {"decision": "deny", "reason": "too slow to judge"}}')
        self.assertEqual(policy.timeout_verdict("x")[:2], ("deny", "too slow to judge"))
        self.assertEqual(policy.describe()["timeout"], {"decision": "deny", "reason": "too slow to judge"})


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
            os.chmod(temp, 0o400)
            os.replace(temp, self.path)
        else:
            if os.path.exists(self.path):
                os.chmod(self.path, 0o600)
            with open(self.path, "r+b" if os.path.exists(self.path) else "wb") as f:
                f.truncate(0)
                f.write(data)
            os.chmod(self.path, 0o400)

    def test_missing_file_puts_the_built_in_example_in_force(self):
        with mock.patch.dict(os.environ, {"HOME": "/home/me"}):
            policy, problem = self.file.current()
            self.assertEqual((policy.origin, problem), (None, None))
            self.assertIn("built-in example", policy_module.in_force(policy, problem))
            cases = [
                ({"tool_name": "Bash", "tool_input": {"command": "rm -rf ~"}}, "deny"),
                ({"tool_name": "Write", "tool_input": {"file_path": "/home/me/.korvane/policy.json"}}, "deny"),
                ({"tool_name": "Bash", "tool_input": {"command": "ls"}}, "allow"),
                (None, "ask"),
            ]
            for event, decision in cases:
                with self.subTest(event=event):
                    self.assertEqual(decide(self.file, event).decision, decision)
        self.assertEqual(self.changes, [None])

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
            (lambda: os.unlink(self.path), ("ask", None)),  # the built-in: the host asks for T
        ]
        for change, (decision, reason) in steps:
            change()
            got = decide(self.file, {"tool_name": "T", "tool_input": {}})
            self.assertEqual(got[0], decision)
            if reason is not None:
                self.assertEqual(got[1], reason)
        self.assertEqual(len(self.changes), len(steps))

    def assert_refused(self, file, *words):
        policy, problem = file.current()
        self.assertIsNone(policy)
        for word in words:
            self.assertIn(word, problem)
        verdict = decide(file, {"tool_name": "Bash", "tool_input": {"command": "ls"}})
        self.assertEqual((verdict.decision, verdict.by), ("ask", "policy problem"))

    def test_a_fifo_is_refused_without_waiting_for_a_writer(self):
        os.mkfifo(self.path)
        done = threading.Event()
        reader = threading.Thread(target=lambda: (self.file.current(), done.set()), daemon=True)
        reader.start()
        self.assertTrue(done.wait(30), "reading a FIFO as the policy hangs")
        self.assert_refused(self.file, self.path, "not a regular file")
        # and the next file in its place is read as usual
        os.unlink(self.path)
        self.write(b'{"rules": [{"decision": "deny", "reason": "back"}]}')
        self.assertEqual(decide(self.file, {"tool_name": "T", "tool_input": {}}).reason, "back")

    def test_devices_and_directories_are_refused(self):
        os.symlink("/dev/zero", self.path)
        self.assert_refused(self.file, "not a regular file")
        self.assert_refused(PolicyFile("/dev/null"), "not a regular file")
        self.assert_refused(PolicyFile(self.dir), "not a regular file")

    def test_a_file_of_another_user_is_refused(self):
        if os.geteuid() == 0:
            self.write(b"{}")
            os.chown(self.path, 65534, 65534)
            owner = 65534
        else:
            os.symlink("/etc/passwd", self.path)  # a regular file that root owns
            owner = 0
        self.assert_refused(self.file, "owned by uid %d" % owner)

    def test_size_is_capped_by_what_is_read_not_by_what_stat_says(self):
        with open(self.path, "wb") as f:
            f.truncate(policy_module.MAX_POLICY_BYTES + 1)
        os.chmod(self.path, 0o400)
        self.assert_refused(self.file, "larger than %d bytes" % policy_module.MAX_POLICY_BYTES)
        if not os.path.exists("/proc/self/status"):
            return
        # a regular file whose stat says 0 bytes, and holds more than the cap
        self.assertEqual(os.stat("/proc/self/status").st_size, 0)
        with mock.patch.object(policy_module, "MAX_POLICY_BYTES", 16):
            self.assert_refused(PolicyFile("/proc/self/status"), "larger than 16 bytes")

    def test_unchanged_file_is_not_read_again(self):
        self.write(b"{}")
        for _ in range(5):
            decide(self.file, {})
        self.assertEqual(len(self.changes), 1)


if __name__ == "__main__":
    unittest.main()
