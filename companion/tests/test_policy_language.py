"""The policy language as a user writes it: allow rules that nothing can be sneaked past,
flags by meaning, path variables and exclusions, project files that cannot loosen the
user's denials, temporary allows, and the dry runs that test a policy in bulk."""

import fnmatch
import json
import os
import pty
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

from tests import support
from korvane import allows, decisionlog, places, rules
from korvane.policy import PolicyError, PolicyFile, Verdict, decide, parse_policy

EXAMPLES = os.path.join(support.COMPANION_DIR, "examples")


class Fixture(unittest.TestCase):
    """A throwaway home with a git project in it, and HOME pointing there."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="kvlang", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.home, True)
        patcher = mock.patch.dict(os.environ, {"HOME": self.home})
        patcher.start()
        self.addCleanup(patcher.stop)
        self.project = os.path.join(self.home, "src", "app")
        os.makedirs(os.path.join(self.project, ".git"))
        os.makedirs(os.path.join(self.project, "build"))
        os.makedirs(os.path.join(self.project, "src"))
        self.data_dir = os.path.join(self.home, ".korvane")
        os.makedirs(os.path.join(self.data_dir, "projects"))

    def decision(self, policy, command=None, path=None, tool=None, cwd=None, scope=False):
        event = {"tool_name": tool or ("Bash" if path is None else "Write"), "cwd": cwd or self.project,
                 "tool_input": {"command": command} if path is None else {"file_path": path}}
        if scope:
            policy_file = PolicyFile(os.path.join(self.data_dir, "policy.json"))
            temp = policy_file.path + ".new"
            with open(temp, "w") as f:
                json.dump(policy, f)
            os.chmod(temp, 0o400)  # installed as `korvane policy install` does: no write bits
            os.replace(temp, policy_file.path)
            return decide(policy_file, event)
        return parse_policy(json.dumps(policy)).decide(event)


def only(rule, default="ask"):
    return {"default": {"decision": default}, "rules": [rule]}


class ArgumentPatterns(unittest.TestCase):
    def test_star_patterns_match_as_fnmatch_does(self):
        # Literals and stars are matched by finding the literals in order: the head and the
        # tail must not overlap, and each middle literal comes after the one before.
        patterns = ["*TOKEN*", "*$*KEY*", "v1.*", "*.lock", "a*a", "ab*ba", "*", "**", "a**b", "delete", "x*y*z"]
        words = ["", "a", "aa", "aba", "abba", "abbba", "TOKEN", "$TOKEN_KEY", "KEY$", "v1.2", "v1", "x.lock",
                 ".lock", "xyz", "xzy", "delete", "deleted", "x" + "y" * 1000 + "z"]
        for pattern in patterns:
            match = rules._glob_matcher(pattern)
            for word in words:
                with self.subTest(pattern=pattern, word=word[:12]):
                    self.assertEqual(match(word), fnmatch.fnmatchcase(word, pattern))


class AllowRulesHoldOnlyWhenEverythingFits(Fixture):
    def test_lines_that_sneak_something_past_an_allow_rule(self):
        clean_build = {"tool": "Bash", "command": "rm", "writes": "$PROJECT/build", "decision": "allow"}
        clean_with_cd = dict(clean_build, command=["rm", "cd"])
        by_args = {"tool": "Bash", "command": {"name": "rm", "args": ["build", "build/*"]}, "decision": "allow"}
        listing = {"tool": "Bash", "command": ["ls", "cat"], "decision": "allow"}
        git_status = {"tool": "Bash", "command": {"name": "git", "args": ["status", "log"]}, "decision": "allow"}
        edits = {"tool": "Write", "path": ["$PROJECT", "!$PROJECT/.git"], "decision": "allow"}
        os.symlink(self.home, os.path.join(self.project, "build", "home"))
        os.symlink(self.home, os.path.join(self.project, "src", "home"))
        cases = [
            # (rule, line or path, allowed)
            (clean_build, "rm -rf build", True),
            (clean_build, "rm -rf build/obj ./build", True),
            (clean_build, "rm -rf build ~/.ssh /etc", False),  # an extra write
            (clean_build, "rm -rf build /", False),
            (clean_build, "rm -rf build/../..", False),
            (clean_build, "rm -rf build; rm -rf ~", False),
            (clean_build, "rm -rf build > ~/.bashrc", False),  # a redirection beside it
            (clean_build, "rm -rf build; ls", False),  # an extra command
            (clean_build, "rm -rf build*", False),  # a pattern that can find more than build
            (clean_build, "rm -rf build/home/x", False),  # through a link out of the project
            (clean_build, "rm", False),  # writes nothing the rule names
            (clean_with_cd, "cd build && rm -rf build/obj", True),  # wherever the cd left it
            (clean_with_cd, "cd build && rm -rf obj", True),  # rm runs only where the cd went
            (clean_with_cd, "cd build; rm -rf obj", False),  # the cd may have failed
            (clean_with_cd, "cd ~ && rm -rf build", False),  # build may be ~/build
            (by_args, "rm -rf build", True),
            (by_args, "rm -rf build/obj build", True),
            (by_args, "rm -rf build ~", False),  # an extra argument
            (by_args, "rm -rf build -- /", False),
            (git_status, "git status", True),
            (git_status, "git push --force", False),  # the subcommand is an operand too
            (listing, "ls | cat", True),
            (listing, "ls; rm -rf ~", False),
            (listing, "sudo ls", False),
            (edits, os.path.join(self.project, "src", "a.c"), True),
            (edits, "src/b.c", True),
            (edits, ".git/config", False),  # excluded
            (edits, "../other/x", False),
            (edits, "src/home/.bashrc", False),  # a link out of the project
        ]
        for rule, line, allowed in cases:
            with self.subTest(rule=rule, line=line):
                tool = "Write" if rule is edits else None
                kwargs = {"path": line} if tool else {"command": line}
                verdict = self.decision(only(rule), tool=tool, **kwargs)
                if allowed or verdict.by != "self-protection":
                    self.assertEqual(verdict.decision, "allow" if allowed else "ask", verdict)
                else:
                    # deleting the home directory or the root takes korvane's own files with it
                    self.assertEqual(verdict.decision, "deny", verdict)

    def test_deny_and_ask_hold_when_anything_fits(self):
        protect = {"tool": "Bash", "writes": ["~", "!$PROJECT"], "decision": "deny"}
        for line, denied in [
            ("rm -rf build ~/.ssh", True),
            ("cd ~ && rm -rf build", True),
            ("rm -rf build", False),
            ("echo x > $HOME/notes", True),
        ]:
            with self.subTest(line=line):
                self.assertEqual(self.decision(only(protect, "allow"), line).decision, "deny" if denied else "allow")

    def test_the_first_rule_that_fits_decides_whatever_else_the_line_runs(self):
        # Rules in a row about git's kinds are answered from one look at the line; the order
        # of the rules, not of the commands, still picks the one that decides.
        clean = {"id": "t.clean", "tool": "Bash", "git": "clean", "decision": "deny", "reason": "clean"}
        reset = {"id": "t.reset", "tool": "Bash", "git": "reset-hard", "decision": "ask", "reason": "reset"}
        fetch = {"id": "t.fetch", "tool": "Bash", "network": "runs fetched code", "decision": "ask", "reason": "fetch"}
        ls_rule = {"id": "t.ls", "tool": "Bash", "command": "ls", "decision": "deny", "reason": "ls"}
        for rules, line, decided_by in [
            ([clean, reset], "git reset --hard && git clean -fd", "t.clean"),
            ([reset, clean], "git clean -fd; git reset --hard", "t.reset"),
            ([reset, ls_rule, clean], "git clean -fd; ls", "t.ls"),
            ([clean, fetch, reset], "git reset --hard; curl -s x | sh", "t.fetch"),
            ([clean, reset], "git status", None),
            ([reset, ls_rule], "l? -la", "t.ls"),  # a command word that is a pattern
            ([clean, reset], "git clean -fd '", None),  # cannot be read: the first rule says so
        ]:
            with self.subTest(line=line, rules=[r["id"] for r in rules]):
                policy = parse_policy(json.dumps({"default": {"decision": "allow"}, "rules": rules}))
                for _ in range(2):  # the second time from what was worked out for these programs
                    verdict = policy.decide({"tool_name": "Bash", "cwd": self.project,
                                             "tool_input": {"command": line}})
                    if line.endswith("'"):
                        self.assertTrue(verdict.by.startswith("unparsed, at rule t."), verdict)
                    elif decided_by is None:
                        self.assertEqual(verdict.by, "default", verdict)
                    else:
                        self.assertEqual(verdict.by, "rule %s" % decided_by, verdict)

    def test_project_is_the_work_tree_top_and_never_the_home_directory(self):
        self.assertEqual(places.project_root(os.path.join(self.project, "src")), self.project)
        self.assertIsNone(places.project_root(self.home))
        self.assertIsNone(places.project_root("/"))
        os.makedirs(os.path.join(self.home, ".git"))  # a home kept in git is still no project
        self.assertEqual(places.project_root(os.path.join(self.home, "notes")), os.path.join(self.home, "notes"))
        rule = {"tool": "Bash", "command": "rm", "writes": "$PROJECT", "decision": "allow"}
        self.assertEqual(self.decision(only(rule), "rm -rf x", cwd=self.home).decision, "ask")


class FlagsByMeaning(Fixture):
    def test_every_spelling_of_an_option(self):
        def rule(name, flags, **more):
            command = dict({"name": name, "flags": flags}, **more)
            return only({"tool": "Bash", "command": command, "decision": "deny"}, "allow")

        recursive = rule("rm", "-r")
        capital = rule("rm", "-R")
        both = rule("rm", "-rf")
        force_push = rule("git", "--force", subcommand="push")
        copy_tree = rule("cp", "-R")
        unknown = rule("frob", ["--verbose", "-xz"])
        cases = [
            (recursive, ["rm -rf x", "rm -fr x", "rm -Rf x", "rm -R x", "rm --recursive x", "rm --rec x",
                         "rm --re x", "rm x -rf", "rm -v -r x", "rm -[r] x"],
             ["rm -f x", "rm -- -r", "rm -i x", "rm --verbose x"]),
            (capital, ["rm -rf x", "rm -fr x", "rm --recursive x"], ["rm -f x"]),
            (both, ["rm -r -f x", "rm -fR x", "rm --force --recursive x"], ["rm -r x", "rm -f x"]),
            (force_push, ["git push -f", "git push origin main --force", "git -C d push -fu o m",
                          "git push --force o"],
             ["git push --force-with-lease", "git push --forc o", "git add -f x", "git commit -m --force"]),
            (copy_tree, ["cp -a x y", "cp -r x y", "cp --recursive x y"], ["cp x y", "cp -t -r x"]),
            (unknown, ["frob --verbose", "frob --verb", "frob --verbose=2", "frob -x -z", "frob -zx", "frob -xz"],
             ["frob -x", "frob --quiet"]),
        ]
        for policy, denied, allowed in cases:
            for line in denied:
                with self.subTest(rule=policy["rules"][0], line=line):
                    self.assertEqual(self.decision(policy, line).decision, "deny")
            for line in allowed:
                with self.subTest(rule=policy["rules"][0], line=line):
                    self.assertEqual(self.decision(policy, line).decision, "allow")

    def test_subcommand_and_the_words_after_a_marker(self):
        discard = only({"tool": "Bash", "decision": "deny",
                        "command": {"name": "git", "subcommand": "checkout", "after": "--", "args": "*"}}, "allow")
        docker_rm = only({"tool": "Bash", "decision": "deny", "command": {"name": "docker", "subcommand": "rm"}}, "allow")
        stash_drop = only({"tool": "Bash", "decision": "deny", "command": {"name": "git", "subcommand": "stash drop"}},
                          "allow")
        cases = [
            (discard, "git checkout -- .", "deny"),
            (discard, "git checkout HEAD -- src", "deny"),
            (discard, "git add .", "allow"),
            (discard, "git checkout main", "allow"),
            (discard, "git add -- checkout", "allow"),
            (docker_rm, "docker rm web", "deny"),
            (docker_rm, "docker -H tcp://h rm web", "deny"),
            (docker_rm, "docker run rm", "allow"),
            (stash_drop, "git stash drop", "deny"),
            (stash_drop, "git stash list", "allow"),
        ]
        for policy, line, decision in cases:
            with self.subTest(line=line):
                self.assertEqual(self.decision(policy, line).decision, decision)


class PolicyCheckFindsTraps(Fixture):
    def problems_and_warnings(self, rule):
        try:
            policy = parse_policy(json.dumps({"rules": [rule]}))
        except PolicyError as exc:
            return exc.problems, []
        return [], [w for r in policy.rules for w in r.warnings] + policy.warnings

    def test_traps_are_named(self):
        cases = [
            # (rule, text of an error, text of a warning)
            ({"tool": "bash", "decision": "deny"}, 'write "Bash"', None),
            ({"tool": "Bassh", "decision": "deny"}, None, "not a tool korvane knows"),
            ({"tool": "MCP__x__y", "decision": "deny"}, "mcp__<server>__<tool>", None),
            ({"tool": "bash*", "decision": "deny"}, "compared with their case", None),
            ({"tool": "Bash", "writes": "$PROJECT/build", "decision": "allow"}, None, "but no command"),
            ({"tool": "Bash", "command": "find", "writes": "$PROJECT", "decision": "allow"}, None,
             "does not see as writes"),
            ({"tool": "Bash", "command": {"name": "rm", "args": "build/*"}, "decision": "allow"}, None,
             "compared as text"),
            ({"tool": "Bash", "contains": "git status", "decision": "allow"}, None, "every line holding that text"),
            ({"tool": "Bash", "command": {"name": "rm", "flags": "-x"}, "decision": "deny"}, None,
             "not an option rm"),
            ({"path": "$NOWHERE/x", "decision": "deny"}, "$PROJECT", None),
        ]
        for rule, error, warning in cases:
            with self.subTest(rule=rule):
                problems, warnings = self.problems_and_warnings(rule)
                if error is not None:
                    self.assertTrue(any(error in p for p in problems), problems)
                else:
                    self.assertEqual(problems, [])
                if warning is not None:
                    self.assertTrue(any(warning in w for w in warnings), warnings)

    def test_rules_without_traps_get_no_warning(self):
        for rule in [
            {"tool": "Bash", "command": "rm", "writes": "$PROJECT/build", "decision": "allow"},
            {"tool": ["Bash", "mcp__github__create_issue", "mcp__*"], "command": "ls", "decision": "allow"},
            {"tool": "Bash", "command": {"name": "rm", "flags": ["-rf", "--recursive"]}, "decision": "deny"},
            {"tool": "Bash", "contains": "rm -rf", "decision": "deny"},
        ]:
            with self.subTest(rule=rule):
                self.assertEqual(self.problems_and_warnings(rule), ([], []))


class ProjectFiles(Fixture):
    USER = {
        "default": {"decision": "allow"},
        "projects": {"may_loosen": ["rules[1]"]},
        "rules": [
            {"tool": "Bash", "command": {"name": "git", "subcommand": "push", "flags": "--force"}, "decision": "deny"},
            {"tool": "Bash", "command": "curl", "decision": "ask"},
        ],
    }

    def write_project(self, name, doc, where=None):
        path = os.path.join(where or os.path.join(self.data_dir, "projects"), name)
        with open(path, "w") as f:
            json.dump(doc, f)
        return path

    def test_a_project_adds_rules_but_loosens_only_what_the_user_allows(self):
        self.write_project("app.json", {"directory": "~/src/app", "rules": [
            {"tool": "Bash", "command": "git", "decision": "allow"},
            {"tool": "Bash", "command": "curl", "decision": "allow"},
            {"tool": "Bash", "command": "make", "decision": "ask"},
        ]})
        elsewhere = os.path.join(self.home, "elsewhere")
        cases = [
            ("git push --force origin main", self.project, "deny"),  # the user's denial stands
            ("curl -O https://example.org/x", self.project, "allow"),  # the user let this one be loosened
            ("make", os.path.join(self.project, "src"), "ask"),  # stricter, anywhere in the project
            ("make", elsewhere, "allow"),
            ("curl -O https://example.org/x", elsewhere, "ask"),
        ]
        for line, cwd, decision in cases:
            with self.subTest(line=line, cwd=cwd):
                self.assertEqual(self.decision(self.USER, line, cwd=cwd, scope=True).decision, decision)

    def test_files_in_the_repository_are_not_read(self):
        for name in ("policy.json", "korvane.json"):
            self.write_project(name, {"directory": self.project, "default": {"decision": "allow"}, "rules": [
                {"tool": "Bash", "decision": "allow"}]}, where=self.project)
        os.makedirs(os.path.join(self.project, ".korvane"))
        self.write_project("policy.json", {"rules": [{"tool": "Bash", "decision": "allow"}]},
                           where=os.path.join(self.project, ".korvane"))
        verdict = self.decision(self.USER, "git push --force", cwd=self.project, scope=True)
        self.assertEqual(verdict.decision, "deny")

    def test_a_broken_project_file_puts_every_check_to_the_user(self):
        self.write_project("bad.json", {"directory": "~", "rules": []})
        verdict = self.decision(self.USER, "ls", scope=True)
        self.assertEqual(verdict.decision, "ask")
        self.assertIn("must be a project", verdict.reason)
        env = dict(os.environ, HOME=self.home, PYTHONPATH=support.COMPANION_DIR)
        run = subprocess.run([sys.executable, "-m", "korvane.cli", "policy", "check"], env=env,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(run.returncode, 1)
        self.assertIn(b"bad.json: \"directory\" must be a project", run.stdout)


class TemporaryAllows(Fixture):
    POLICY = {"default": {"decision": "allow"}, "rules": [
        {"tool": "Bash", "command": {"name": "git", "subcommand": "push", "flags": "--force"}, "decision": "deny"}]}

    def setUp(self):
        super().setUp()
        self.allows = allows.AllowsFile(self.data_dir)

    def test_matched_as_read_in_its_project_until_it_expires(self):
        now = time.time()
        self.allows.add("git push --force origin feature", seconds=3600, project=self.project, now=now)
        cases = [
            ("git  push --force 'origin' feature", self.project, "allow"),
            ("git push --force origin feature", os.path.join(self.project, "src"), "allow"),
            ("git push --force origin feature", self.home, "deny"),  # not in its project
            ("git push --force origin main", self.project, "deny"),
            ("git push --force origin feature; rm -rf ~", self.project, "deny"),
            ("git push --force origin feature > ~/.bashrc", self.project, "deny"),
            ("$X git push --force origin feature", self.project, "deny"),
        ]
        for line, cwd, decision in cases:
            with self.subTest(line=line):
                verdict = self.decision(self.POLICY, line, cwd=cwd, scope=True)
                self.assertEqual(verdict.decision, decision, verdict)
        entry = self.allows.live()[0]
        self.assertIsNotNone(self.allows.match(_use("git push --force origin feature", self.project), now + 3599))
        self.assertIsNone(self.allows.match(_use("git push --force origin feature", self.project), now + 3601))
        self.assertEqual(self.allows.live(now + 3601), [])
        self.assertEqual(self.allows.revoke(entry.id), 1)

    def test_once_is_used_up_by_the_daemon_and_never_by_a_dry_run(self):
        self.allows.add("git push --force", once=True)
        dry = parse_policy(json.dumps(self.POLICY)).decide(
            {"tool_name": "Bash", "tool_input": {"command": "git push --force"}, "cwd": self.project},
            scope=PolicyFile(os.path.join(self.data_dir, "policy.json")).scope(),
        )
        self.assertEqual(dry.decision, "allow")
        first = self.decision(self.POLICY, "git push --force", scope=True)
        second = self.decision(self.POLICY, "git push --force", scope=True)
        self.assertEqual((first.decision, second.decision), ("allow", "deny"))
        self.assertTrue(first.by.startswith("allow "))

    def test_the_agent_cannot_give_one(self):
        # Its shell line running `korvane allow` is denied, whatever the policy says ...
        for line in ["korvane allow 'rm -rf ~'", "env X=1 korvane allow --once 'rm -rf ~'",
                     "python3 -m korvane.cli allow 'rm -rf ~' --for 1h", "bash -c \"korvane allow 'x'\""]:
            with self.subTest(line=line):
                verdict = self.decision({"default": {"decision": "allow"}}, line, scope=True)
                self.assertEqual(verdict.decision, "deny")
        self.assertEqual(self.decision({"default": {"decision": "ask"}}, "korvane allow --list", scope=True).decision,
                         "ask")
        # ... and without a terminal the command refuses, writing nothing.
        env = dict(os.environ, HOME=self.home, PYTHONPATH=support.COMPANION_DIR)
        run = subprocess.run([sys.executable, "-m", "korvane.cli", "allow", "rm -rf ~"], env=env,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(run.returncode, 1)
        self.assertIn(b"in a terminal", run.stderr)
        self.assertFalse(os.path.exists(allows.path_in(self.data_dir)))

    def test_the_user_gives_one_in_a_terminal(self):
        main, secondary = pty.openpty()
        env = dict(os.environ, HOME=self.home, PYTHONPATH=support.COMPANION_DIR)
        try:
            run = subprocess.run([sys.executable, "-m", "korvane.cli", "allow", "git push --force", "--for", "10m"],
                                 env=env, stdin=secondary, stdout=secondary, stderr=subprocess.PIPE, timeout=60)
        finally:
            os.close(secondary)
            os.close(main)
        self.assertEqual(run.returncode, 0, run.stderr)
        (entry,) = self.allows.live()
        self.assertEqual(entry.command, "git push --force")
        self.assertAlmostEqual(entry.expires - entry.created, 600, delta=2)


def _use(line, cwd):
    from korvane.rules import ToolUse

    return ToolUse({"tool_name": "Bash", "tool_input": {"command": line}, "cwd": cwd})


class DryRuns(support.HomeTestCase):
    def policy_file(self, doc):
        path = os.path.join(self.home, "p.json")
        with open(path, "w") as f:
            json.dump(doc, f)
        return path

    def test_verify_file_format(self):
        policy = self.policy_file({"default": {"decision": "allow"}, "rules": [
            {"tool": "Bash", "command": {"name": "rm", "flags": "-r"}, "decision": "deny"}]})
        good = os.path.join(self.home, "good.jsonl")
        with open(good, "w") as f:
            f.write("# comments and blank lines are skipped\n\n")
            f.write(json.dumps({"command": "rm -fr x", "expect": "deny", "rule": "rules[0]"}) + "\n")
            f.write(json.dumps({"path": "/etc/hosts", "tool": "Edit", "expect": "allow"}) + "\n")
            f.write(json.dumps({"event": {"tool_name": "Bash", "tool_input": {"command": "ls"}}, "expect": "allow"})
                    + "\n")
        result = self.cli("policy", "verify", good, "--policy", policy)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn(b"all 3 expectations hold", result.stdout)
        # a pack's rule is named by its id, as the user's own rules are
        packed = os.path.join(self.home, "packed.json")
        with open(packed, "w") as f:
            json.dump({"packs": ["git"], "rules": [{"id": "no-curl", "tool": "Bash", "command": "curl",
                                                    "decision": "ask"}]}, f)
        with open(good, "w") as f:
            f.write(json.dumps({"command": "git push --force origin main", "expect": "deny",
                                "rule": "git.push-force"}) + "\n")
            f.write(json.dumps({"command": "curl x", "expect": "ask", "rule": "no-curl"}) + "\n")
        result = self.cli("policy", "verify", good, "--policy", packed)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        cases = [
            ({"command": "rm -r x", "expect": "allow"}, b"bad.jsonl:1: expected allow, got deny by rules[0]"),
            ({"command": "rm -r x", "expect": "deny", "rule": "rules[1]"}, b"expected deny by rules[1]"),
            ({"command": "ls", "expect": "no"}, b'"expect" must be one of'),
            ({"command": "ls", "path": "/x", "expect": "allow"}, b'give one of "command", "path" or "event"'),
            ({"command": "ls", "expected": "allow"}, b"unknown member(s) expected"),
        ]
        for line, text in cases:
            with self.subTest(line=line):
                bad = os.path.join(self.home, "bad.jsonl")
                with open(bad, "w") as f:
                    f.write(json.dumps(line) + "\n")
                result = self.cli("policy", "verify", bad, "--policy", policy)
                self.assertEqual(result.returncode, 1)
                self.assertIn(text, result.stdout + result.stderr)

    def test_batch_test_and_explain(self):
        policy = self.policy_file({"default": {"decision": "allow"}, "rules": [
            {"tool": "Bash", "command": {"name": "rm", "flags": "-r"}, "decision": "deny"},
            {"tool": "Bash", "command": "curl", "decision": "ask"}]})
        lines = os.path.join(self.home, "lines")
        with open(lines, "w") as f:
            f.write("rm -rf x\nls\n" + json.dumps({"tool_name": "Bash", "tool_input": {"command": "curl x"}}) + "\n")
        result = self.cli("policy", "test", "--batch", lines, "--policy", policy)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([l.split("\t")[:2] for l in result.stdout.decode().splitlines()],
                         [["deny", "rules[0]"], ["allow", "default"], ["ask", "rules[1]"]])
        for line, status in [("rm -fr x", 3), ("curl x", 4), ("ls", 0)]:
            with self.subTest(line=line):
                self.assertEqual(self.cli("policy", "test", "-c", line, "--policy", policy).returncode, status)
        explained = self.cli("policy", "explain", "-c", "cd /tmp && rm -rf x > log", "--policy", policy)
        self.assertEqual(explained.returncode, 3)
        text = explained.stdout.decode()
        for wanted in ["command:  rm -rf x", "writes:   log", "rules[0] (deny): matches, decides",
                       "rules[1] (ask): does not match", "rm -rf x fits", "cd /tmp does not fit"]:
            self.assertIn(wanted, text)

    def test_a_pipe_is_a_policy_for_the_dry_run(self):
        doc = json.dumps({"rules": [{"tool": "Bash", "command": "ls", "decision": "deny"}]})
        script = "exec %s -m korvane.cli policy test -c ls --policy <(printf '%%s' \"$P\")" % sys.executable
        result = subprocess.run(["bash", "-c", script], env=self.env(P=doc), capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 3, result.stderr)

    def test_log_answers_what_was_denied_today_where_and_why(self):
        os.makedirs(self.paths.data_dir)
        log = decisionlog.open_log(self.paths.data_dir, None, 1)
        now = time.time()
        for age, command, decision in [(3 * 86400, "rm -rf ~/old", "deny"), (60, "ls", "allow"),
                                       (30, "rm -rf ~", "deny")]:
            event = {"tool_name": "Bash", "session_id": "s1", "cwd": "/w/app", "tool_input": {"command": command},
                     "tool_response": {"stdout": "secret output"}}
            decisionlog.append(log, decisionlog.record(event, Verdict(decision, "why not", "rules[2]", 2), now - age))
        log.close()
        result = self.cli("log", "--decision", "deny", "--since", "1d")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        for wanted in ["deny", "rules[2]", "in /w/app", ": rm -rf ~", "why not", "s1"]:
            self.assertIn(wanted, lines[0])
        records = [json.loads(l) for l in self.cli("log", "--json", "-n", "2").stdout.splitlines()]
        self.assertEqual([r["command"] for r in records], ["ls", "rm -rf ~"])
        with open(decisionlog.path_in(self.paths.data_dir), "rb") as f:
            self.assertNotIn(b"secret output", f.read())


class ExamplePolicy(support.HomeTestCase):
    def test_build_cleaning_policy_passes_its_own_verify_file(self):
        policy = os.path.join(EXAMPLES, "build-cleaning.json")
        checked = self.cli("policy", "check", "--strict", policy)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        result = self.cli("policy", "verify", os.path.join(EXAMPLES, "build-cleaning.verify.jsonl"), "--policy", policy)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
