"""The policy file: its format, its validation, and the decision it gives for one event.

Format (JSON object; every member optional):

    {
      "version": 1,
      "default": {"decision": "allow", "reason": "no rule objected"},
      "unparsed": {"decision": "ask", "reason": "an event or shell line korvane cannot read"},
      "timeout": {"decision": "ask", "reason": "korvane could not decide in time"},
      "rules": [
        {"tool": "Bash", "command": {"name": "rm", "flags": ["-r", "-R", "--recursive"]},
         "decision": "deny", "reason": "recursive deletion"},
        {"tool": ["Write", "Edit"], "path": ["~/.ssh", "/etc"],
         "decision": "deny", "reason": "writes to a protected location"},
        {"tool": "mcp__*", "decision": "ask", "reason": "external tool"}
      ]
    }

An event that cannot be read the way its tool needs is decided by `unparsed` before any
rule sees it; otherwise rules are tried in order and the first that matches decides. Their
conditions are in `korvane.rules`. Unknown members are problems rather than silently ignored, so that a
misspelt condition cannot quietly turn a deny rule into one that matches everything.
"""

import json
import os
import stat
import threading
from collections import namedtuple

from korvane import pathmatch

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

_TOP_KEYS = {"version", "default", "unparsed", "timeout", "rules"}
_DECISION_KEYS = {"decision", "reason"}

FALLBACK_DEFAULT = ("allow", "no policy rule matched")
FALLBACK_UNPARSED = "ask"
FALLBACK_TIMEOUT = "ask"
UNPARSED_REASON = "korvane cannot read this shell command line (%s), so its command rules cannot judge it"
ODD_EVENT_REASON = "korvane cannot read this event (%s), so its policy cannot judge it"
TIMEOUT_REASON = "korvane could not decide this tool use in time (%s)"
BUILT_IN = "built-in example"

# The tools whose input names one file, and the member that names it: a path rule can
# only judge such a use when that member holds a path it can place.
FILE_TOOLS = {
    "Read": "file_path",
    "Write": "file_path",
    "Edit": "file_path",
    "MultiEdit": "file_path",
    "NotebookEdit": "notebook_path",
}
SHELL_TOOLS = ("Bash",)
# Path conditions read these; an empty one would hide a path given beside it.
_PATH_MEMBERS = ("file_path", "notebook_path", "path")
_JSON_KINDS = {list: "an array", str: "a string", bool: "true or false", int: "a number", float: "a number"}

Verdict = namedtuple("Verdict", "decision reason by rule")
Verdict.__doc__ = """A decision, its reason, what decided it as a short text ("rules[2]",
"default", "unparsed event (why)", ...) and the index of the deciding rule (None when no
rule decided)."""


def _kind(value):
    if value is None:
        return "null"
    return _JSON_KINDS.get(type(value), "an object")


def odd_event(event):
    """Why the event cannot be read the way its tool needs, or None when it can.

    Rules judge what they can see; an event whose tool, command or file they cannot see
    would otherwise pass every deny rule and reach the default.
    """
    if event is None:
        return "the event is null: the shim could not read what the agent application sent"
    if not isinstance(event, dict):
        return "the event is %s, not an object" % _kind(event)
    tool = event.get("tool_name")
    if not isinstance(tool, str) or not tool:
        return "the event names no tool"
    tool_input = event.get("tool_input")
    if tool_input is None:
        return "the %s event has no tool input" % tool
    if not isinstance(tool_input, dict):
        if tool in SHELL_TOOLS or tool in FILE_TOOLS:
            return "the %s input is %s, not an object" % (tool, _kind(tool_input))
        return None
    if tool in SHELL_TOOLS:
        if "command" not in tool_input:
            return "the %s input has no command" % tool
        command = tool_input["command"]
        if not isinstance(command, str):
            return "the %s command is %s, not a string" % (tool, _kind(command))
        if "\0" in command:
            # No shell can be handed a NUL: what would run is not the text the rules read.
            return "the %s command holds a NUL character" % tool
    member = FILE_TOOLS.get(tool)
    if member is not None:
        value = tool_input.get(member)
        if not isinstance(value, str):
            return "the %s input's %s is %s, not a string" % (tool, member, _kind(value))
    for name in _PATH_MEMBERS:
        value = tool_input.get(name)
        if not isinstance(value, str):
            continue
        if not value:
            return "the %s input's %s is empty" % (tool, name)
        if "\0" in value:
            return "the %s input's %s holds a NUL character" % (tool, name)
    if member is not None:
        cwd = event.get("cwd")
        if pathmatch.normalize(tool_input[member], pathmatch.home_directory(), cwd) is None:
            return "the %s input's %s cannot be placed (a relative path without an absolute cwd, " \
                "or a home directory that is not known)" % (tool, member)
    return None


class Policy:
    def __init__(self, default, unparsed, rules, timeout=(FALLBACK_TIMEOUT, None), origin=None):
        self.default_decision, self.default_reason = default
        self.unparsed_decision, self.unparsed_reason = unparsed  # reason None: name the problem
        self.timeout_decision, self.timeout_reason = timeout  # reason None: say what ran out
        self.rules = rules
        self.origin = origin  # the file it was read from; None for the built-in example

    def decide(self, event):
        problem = odd_event(event)
        if problem is not None:
            return self.unparsed_verdict(problem)
        try:
            return self._decide(ToolUse(event))
        except RecursionError:
            # An input nested past the interpreter's limit, serialised for a text condition.
            return self.unparsed_verdict("the tool input is nested too deeply")

    def _decide(self, use):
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

    def unparsed_verdict(self, problem):
        """The verdict for an event the rules cannot be applied to, and why."""
        reason = self.unparsed_reason if self.unparsed_reason is not None else ODD_EVENT_REASON % problem
        return Verdict(self.unparsed_decision, reason, "unparsed event (%s)" % problem, None)

    def timeout_verdict(self, what):
        """The verdict for a check whose evaluation was cut off; `what` says what ran out."""
        reason = self.timeout_reason if self.timeout_reason is not None else TIMEOUT_REASON % what
        return Verdict(self.timeout_decision, reason, "timeout (%s)" % what, None)

    def source(self):
        """Where the policy in force comes from, for a person."""
        return "%s policy" % BUILT_IN if self.origin is None else self.origin

    def describe(self):
        out = {
            "version": POLICY_VERSION,
            "default": {"decision": self.default_decision, "reason": self.default_reason},
        }
        for name, decision, reason in (
            ("unparsed", self.unparsed_decision, self.unparsed_reason),
            ("timeout", self.timeout_decision, self.timeout_reason),
        ):
            out[name] = {"decision": decision}
            if reason is not None:
                out[name]["reason"] = reason
        out["rules"] = [rule.describe() for rule in self.rules]
        return out


def _decision_member(doc, name, fallback_reason):
    value = doc[name]
    if not isinstance(value, dict):
        raise PolicyError("%s must be an object with decision and reason" % name)
    unknown_keys(value, _DECISION_KEYS, name)
    if "decision" not in value:
        raise PolicyError("%s has no decision" % name)
    return parse_decision(value["decision"], name), parse_reason(value, name, fallback_reason)


def parse_policy(text, origin=None):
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
    members = {
        "default": FALLBACK_DEFAULT,
        "unparsed": (FALLBACK_UNPARSED, None),
        "timeout": (FALLBACK_TIMEOUT, None),
    }
    rules = []
    try:
        unknown_keys(doc, _TOP_KEYS, "the policy")
    except PolicyError as exc:
        problems.extend(exc.problems)
    if "version" in doc and doc["version"] != POLICY_VERSION:
        problems.append("version must be %d (got %s)" % (POLICY_VERSION, json.dumps(doc["version"])))
    for name, fallback in members.items():
        if name in doc:
            try:
                members[name] = _decision_member(doc, name, fallback[1])
            except PolicyError as exc:
                problems.extend(exc.problems)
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
    return Policy(members["default"], members["unparsed"], rules, members["timeout"], origin)


def built_in_policy():
    """The example policy, in force while there is no policy file."""
    return parse_policy(json.dumps(EXAMPLE_POLICY))


def _identity(st):
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


def _refusal(st):
    """Why a file with this stat cannot be the policy, or None."""
    if not stat.S_ISREG(st.st_mode):
        return "not a regular file"
    if st.st_uid != os.geteuid():
        return "owned by uid %d, not by this user (uid %d)" % (st.st_uid, os.geteuid())
    return None


def read_policy(path):
    """(identity, policy, problems) for the file at `path` as it stands now.

    The file is opened without blocking and only once its stat says it is a regular file
    of this user, so that a FIFO or a device there cannot hang or feed the daemon; it is
    read up to a hard limit, since a file can grow after its stat was taken.
    """
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None, None, []
    except OSError as exc:
        return ("error", exc.errno), None, ["cannot open: %s" % exc.strerror]
    refusal = _refusal(st)
    if refusal is not None:
        return _identity(st), None, [refusal]
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | getattr(os, "O_CLOEXEC", 0)
    try:
        fd = os.open(path, flags)
    except FileNotFoundError:
        return None, None, []
    except OSError as exc:
        return ("error", exc.errno), None, ["cannot open: %s" % exc.strerror]
    try:
        # The identity comes from the open file, before reading it: a writer that is still
        # busy changes the file after this point and so forces another load.
        st = os.fstat(fd)
        key = _identity(st)
        refusal = _refusal(st)  # the path may have been replaced since the stat above
        if refusal is not None:
            return key, None, [refusal]
        chunks = []
        left = MAX_POLICY_BYTES + 1
        while left > 0:
            chunk = os.read(fd, min(left, 1 << 16))
            if not chunk:
                break
            chunks.append(chunk)
            left -= len(chunk)
        if left <= 0:
            return key, None, ["larger than %d bytes" % MAX_POLICY_BYTES]
        return key, parse_policy(b"".join(chunks), origin=path), []
    except PolicyError as exc:
        return key, None, exc.problems
    except OSError as exc:
        return key, None, ["cannot read: %s" % exc.strerror]
    except Exception as exc:  # a pattern that overflows or nests past the interpreter, say
        return key, None, ["cannot be read as a policy: %s: %s" % (type(exc).__name__, str(exc)[:200])]
    finally:
        os.close(fd)


class PolicyFile:
    """The policy in force: its file as it stands now, re-read whenever the file's identity
    changes, or the built-in example while there is no file.

    `current()` costs one stat() per call when nothing changed, so the daemon calls it for
    every check and a replaced or edited file takes effect on the very next check. The lock
    guards only the cached result, never the file: a slow file system stalls the one check
    that reads it, not every other.
    """

    def __init__(self, path, on_change=None):
        self.path = path
        self._on_change = on_change  # called with (policy, problem or None)
        self._key = object()  # matches no real stat result, so the first call loads
        self._policy = None
        self._problem = None
        self.problems = []  # the problem as a list, one entry per fault found
        self._lock = threading.Lock()

    def current(self):
        """(policy, None), or (None, problem text) when the file cannot be the policy."""
        try:
            key = _identity(os.stat(self.path))
        except FileNotFoundError:
            key = None
        except OSError as exc:
            key = ("error", exc.errno)
        with self._lock:
            if key == self._key:
                return self._policy, self._problem
        key, policy, problems = read_policy(self.path)
        if key is None:
            policy = built_in_policy()
        problem = "%s: %s" % (self.path, "; ".join(problems)) if problems else None
        with self._lock:
            changed = key != self._key
            self._key, self._policy, self._problem, self.problems = key, policy, problem, problems
        # Two checks may read the same change at once: only the first to store it reports it.
        if changed and self._on_change is not None:
            self._on_change(policy, problem)
        return policy, problem


def in_force(policy, problem):
    """One line on the policy that decides checks now, for the log and `korvane status`."""
    if problem is not None:
        return "policy problem, every check answers ask: %s" % problem
    rules = "%d rule%s" % (len(policy.rules), "" if len(policy.rules) == 1 else "s")
    return "policy in force: %s, %s" % (policy.source(), rules)


def decide(policy_file, event):
    """The Verdict for one check, from the policy in force now."""
    return verdict_for(*policy_file.current(), event)


def verdict_for(policy, problem, event):
    """The Verdict for one check from one `PolicyFile.current()` result."""
    if problem is not None:
        return Verdict("ask", "korvane policy problem: " + problem, "policy problem", None)
    return policy.decide(event)


EXAMPLE_POLICY = {
    "version": POLICY_VERSION,
    "default": {"decision": "allow", "reason": "no rule objected"},
    "unparsed": {"decision": "ask"},
    "timeout": {"decision": "ask"},
    "rules": [
        {
            "tool": ["Write", "Edit", "MultiEdit", "NotebookEdit"],
            "path": "~/.korvane",
            "ignore_case": True,
            "decision": "deny",
            "reason": "korvane's own files (its policy included) are edited by hand, not by the agent",
        },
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
            "tool": ["Write", "Edit", "MultiEdit", "NotebookEdit"],
            "path": ["~/.ssh", "/etc"],
            "ignore_case": True,
            "decision": "deny",
            "reason": "writes to a protected location",
        },
    ],
}
