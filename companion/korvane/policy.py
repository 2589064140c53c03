"""The policy file: its format, its validation, and the decision it gives for one event.

Format (JSON object; every member optional):

    {
      "version": 1,
      "default": {"decision": "allow", "reason": "no rule objected"},
      "unparsed": {"decision": "ask", "reason": "a shell line korvane cannot read"},
      "rules": [
        {"tool": "Bash", "command": {"name": "rm", "flags": ["-r", "-R", "--recursive"]},
         "decision": "deny", "reason": "recursive deletion"},
        {"tool": ["Write", "Edit"], "path": ["~/.ssh", "/etc"],
         "decision": "deny", "reason": "writes to a protected location"},
        {"tool": "mcp__*", "decision": "ask", "reason": "external tool"}
      ]
    }

Rules are tried in order and the first that matches decides; their conditions are in
`korvane.rules`. Unknown members are problems rather than silently ignored, so that a
misspelt condition cannot quietly turn a deny rule into one that matches everything.
"""

import json
import os
import threading
from collections import namedtuple

from korvane.rules import (  # noqa: F401  (PolicyError is part of this module's interface)
    PolicyError,
    ToolUse,
    Unreadable,
    parse_decision,
    parse_reason,
    parse_rule,
    unknown_keys,
)

POLICY_VERSION = 1
MAX_POLICY_BYTES = 4 * 1024 * 1024

_TOP_KEYS = {"version", "default", "unparsed", "rules"}
_DECISION_KEYS = {"decision", "reason"}

FALLBACK_DEFAULT = ("allow", "no policy rule matched")
FALLBACK_UNPARSED = "ask"
UNPARSED_REASON = "korvane cannot read this shell command line (%s), so its command rules cannot judge it"

Verdict = namedtuple("Verdict", "decision reason by rule")
Verdict.__doc__ = """A decision, its reason, what decided it as a short text ("rules[2]",
"default", ...) and the index of the deciding rule (None when no rule decided)."""


class Policy:
    def __init__(self, default, unparsed, rules):
        self.default_decision, self.default_reason = default
        self.unparsed_decision, self.unparsed_reason = unparsed  # reason None: name the problem
        self.rules = rules

    def decide(self, event):
        use = ToolUse(event)
        for rule in self.rules:
            result = rule.evaluate(use)
            if result is True:
                return Verdict(rule.decision, rule.reason, "rules[%d]" % rule.index, rule.index)
            if isinstance(result, Unreadable):  # so this rule cannot tell whether it matches
                reason = self.unparsed_reason
                if reason is None:
                    reason = UNPARSED_REASON % result.problem
                by = "unparsed, at rules[%d] (%s)" % (rule.index, result.problem)
                return Verdict(self.unparsed_decision, reason, by, rule.index)
        return Verdict(self.default_decision, self.default_reason, "default", None)

    def describe(self):
        unparsed = {"decision": self.unparsed_decision}
        if self.unparsed_reason is not None:
            unparsed["reason"] = self.unparsed_reason
        return {
            "version": POLICY_VERSION,
            "default": {"decision": self.default_decision, "reason": self.default_reason},
            "unparsed": unparsed,
            "rules": [rule.describe() for rule in self.rules],
        }


def _decision_member(doc, name, fallback_reason):
    value = doc[name]
    if not isinstance(value, dict):
        raise PolicyError("%s must be an object with decision and reason" % name)
    unknown_keys(value, _DECISION_KEYS, name)
    if "decision" not in value:
        raise PolicyError("%s has no decision" % name)
    return parse_decision(value["decision"], name), parse_reason(value, name, fallback_reason)


def parse_policy(text):
    """A Policy from the file's bytes or text; PolicyError with every problem found otherwise."""
    try:
        doc = json.loads(text)
    except RecursionError:
        raise PolicyError("not valid JSON: nested too deeply") from None
    except ValueError as exc:
        # JSONDecodeError carries line and column; UnicodeDecodeError says which byte.
        raise PolicyError("not valid JSON: %s" % exc) from None
    if not isinstance(doc, dict):
        raise PolicyError("the top level must be a JSON object")
    problems = []
    default = FALLBACK_DEFAULT
    unparsed = (FALLBACK_UNPARSED, None)
    rules = []
    try:
        unknown_keys(doc, _TOP_KEYS, "the policy")
    except PolicyError as exc:
        problems.extend(exc.problems)
    if "version" in doc and doc["version"] != POLICY_VERSION:
        problems.append("version must be %d (got %s)" % (POLICY_VERSION, json.dumps(doc["version"])))
    for name in ("default", "unparsed"):
        if name in doc:
            try:
                value = _decision_member(doc, name, FALLBACK_DEFAULT[1] if name == "default" else None)
            except PolicyError as exc:
                problems.extend(exc.problems)
                continue
            if name == "default":
                default = value
            else:
                unparsed = value
    written_rules = doc.get("rules", [])
    if not isinstance(written_rules, list):
        problems.append("rules must be a list")
        written_rules = []
    for index, written in enumerate(written_rules):
        try:
            rules.append(parse_rule(index, written))
        except PolicyError as exc:
            problems.extend(exc.problems)
    if problems:
        raise PolicyError(problems)
    return Policy(default, unparsed, rules)


class PolicyFile:
    """The policy as it stands in its file now: re-read whenever the file's identity changes.

    `current()` costs one stat() per call when nothing changed, so the daemon calls it for
    every check and a replaced or edited file takes effect on the very next check.
    """

    def __init__(self, path, on_change=None):
        self.path = path
        self._on_change = on_change  # called with (policy or None, problem or None)
        self._key = object()  # matches no real stat result, so the first call loads
        self._policy = None
        self._problem = None
        self.problems = []  # the problem as a list, one entry per fault found
        self._lock = threading.Lock()

    def current(self):
        """(policy, problem): a Policy, or None with a problem text, or (None, None) for no file."""
        with self._lock:
            return self._current()

    def _current(self):
        try:
            st = os.stat(self.path)
            key = (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
        except FileNotFoundError:
            key = None
        except OSError as exc:
            key = ("error", exc.errno)
        if key != self._key:
            self._load()
        return self._policy, self._problem

    def _load(self):
        policy, problems = None, []
        try:
            fd = os.open(self.path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
        except FileNotFoundError:
            key = None
        except OSError as exc:
            key = ("error", exc.errno)
            problems = ["cannot open: %s" % exc.strerror]
        else:
            try:
                # The key comes from the open file, before reading it: a writer that is
                # still busy changes the file after this point and so forces another load.
                st = os.fstat(fd)
                key = (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
                if st.st_size > MAX_POLICY_BYTES:
                    raise PolicyError("larger than %d bytes" % MAX_POLICY_BYTES)
                chunks = []
                while True:
                    chunk = os.read(fd, 1 << 16)
                    if not chunk:
                        break
                    chunks.append(chunk)
                policy = parse_policy(b"".join(chunks))
            except PolicyError as exc:
                problems = exc.problems
            except OSError as exc:
                problems = ["cannot read: %s" % exc.strerror]
            finally:
                os.close(fd)
        problem = "%s: %s" % (self.path, "; ".join(problems)) if problems else None
        self._key, self._policy, self._problem, self.problems = key, policy, problem, problems
        if self._on_change is not None:
            self._on_change(policy, problem)


def decide(policy_file, event):
    """The Verdict for one check, from the policy as its file stands now."""
    policy, problem = policy_file.current()
    if problem is not None:
        return Verdict("ask", "korvane policy problem: " + problem, "policy problem", None)
    if policy is None:
        reason = "korvane: no policy file at %s, so every tool use is allowed" % policy_file.path
        return Verdict("allow", reason, "no policy file", None)
    return policy.decide(event)


EXAMPLE_POLICY = {
    "version": POLICY_VERSION,
    "default": {"decision": "allow", "reason": "no rule objected"},
    "unparsed": {"decision": "ask"},
    "rules": [
        {
            "tool": "Bash",
            "shell": "fork bomb",
            "decision": "deny",
            "reason": "fork bomb: a function that runs more than one copy of itself at a time",
        },
        {
            "tool": "Bash",
            "command": {"name": "rm", "flags": ["-r", "-R", "--recursive"]},
            "ignore_case": True,
            "decision": "deny",
            "reason": "recursive deletion",
        },
        {
            "tool": "Bash",
            "command": [
                {"name": ["mkfs", "mkfs.*", "mke2fs", "mkdosfs", "mkntfs", "mkexfatfs", "mkswap", "newfs", "newfs_*"]},
                {"name": ["wipefs", "blkdiscard"]},
                {
                    "name": "diskutil",
                    "args": ["eraseDisk", "eraseVolume", "partitionDisk", "zeroDisk", "secureErase", "reformat"],
                },
            ],
            "ignore_case": True,
            "decision": "deny",
            "reason": "creates or wipes a file system",
        },
        {
            "tool": "Bash",
            "writes": [
                "/dev",
                "!/dev/null",
                "!/dev/zero",
                "!/dev/full",
                "!/dev/random",
                "!/dev/urandom",
                "!/dev/stdin",
                "!/dev/stdout",
                "!/dev/stderr",
                "!/dev/fd",
                "!/dev/tty",
                "!/dev/pts",
                "!/dev/shm",
            ],
            "ignore_case": True,
            "decision": "deny",
            "reason": "writes to a device",
        },
        {
            "tool": "Bash",
            "writes": ["~/.ssh", "/etc", "~/.korvane"],
            "ignore_case": True,
            "decision": "deny",
            "reason": "writes to a protected location",
        },
        {
            "tool": "Bash",
            "command": ["curl", "wget"],
            "ignore_case": True,
            "decision": "ask",
            "reason": "downloads from the network",
        },
        {
            "tool": ["Write", "Edit"],
            "path": ["~/.ssh", "/etc"],
            "ignore_case": True,
            "decision": "deny",
            "reason": "writes to a protected location",
        },
    ],
}
