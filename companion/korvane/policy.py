"""The policy file: its format, its validation, and the decision it gives for one event.

Format (JSON object; every member optional):

    {
      "version": 1,
      "comment": "what this policy is for",
      "packs": ["git", "files", "core"],
      "default": {"decision": "allow", "reason": "no rule objected"},
      "unparsed": {"decision": "ask", "reason": "an event or shell line korvane cannot read"},
      "timeout": {"decision": "ask", "reason": "korvane could not decide in time"},
      "rules": [
        {"tool": "Bash", "command": {"name": "rm", "flags": ["-r", "-R", "--recursive"]},
         "decision": "deny", "reason": "recursive deletion"},
        {"tool": ["Write", "Edit"], "path": ["~/.ssh", "/etc"],
         "decision": "deny", "reason": "writes to a protected location"},
        {"id": "mine.mcp", "tool": "mcp__*", "decision": "ask", "reason": "external tool"}
      ]
    }

An event that cannot be read the way its tool needs is decided by `unparsed` before any
rule sees it; otherwise the policy's rules, then its packs' (korvane.packs), are tried in
order and the first that matches decides (`Policy` says how a pack's allow rules are tried).
Their conditions are in `korvane.rules` and `korvane.packrules`. Unknown members are problems rather than silently ignored, so that a
misspelt condition cannot quietly turn a deny rule into one that matches everything.
"""

import json
import os
import stat
import threading
from collections import namedtuple

from korvane import packs as packs_module
from korvane import deletions, packrules, pathmatch, places, selfguard
from korvane import shell
from korvane.shell import HIDDEN_COMMAND

from korvane.rules import (  # noqa: F401  (PolicyError is part of this module's interface)
    PolicyError,
    ShellCondition,
    ToolUse,
    Unreadable,
    parse_decision,
    parse_reason,
    parse_rule,
    unknown_keys,
)

POLICY_VERSION = 1
MAX_POLICY_BYTES = 4 * 1024 * 1024

_TOP_KEYS = {"version", "comment", "packs", "default", "unparsed", "timeout", "rules", "projects"}
_DECISION_KEYS = {"decision", "reason"}

FALLBACK_DEFAULT = ("allow", "no policy rule matched")
PACKS_DEFAULT = ("ask", "korvane does not know this tool use, so the host asks as it would without korvane")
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
Verdict.__doc__ = """A decision, its reason, what decided it as a short text ("rule
git.reset-hard (pack git)", "rules[2]", "default", "unparsed event (why)", ...) and the
position of the deciding rule in `Policy.rules` (None when no rule decided)."""

# Writes that leave a line among the known ordinary ones: into the project or a temporary
# directory, or to a device that keeps nothing.
_HARMLESS_DEVICES = ("/dev/null", "/dev/stdout", "/dev/stderr", "/dev/tty", "/dev/fd", "/dev/zero")
_ORDINARY_WRITES = (places.TEMP, places.PROJECT)
_PLANNING_WRITES = (places.TEMP,)
_DELETERS = frozenset(deletions.DELETERS)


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


_NULL = []


def _null_command():
    """The commands of `:`, read once."""
    if not _NULL:
        _NULL.extend(shell.read(":").commands)
    return _NULL


class Policy:
    """Rules are tried in order: the policy's own, then those of its packs. The first rule
    that matches decides, with one exception: a pack's allow rules never overrule another
    pack's deny or ask. They are tried after every other rule, and together: a shell line
    each of whose commands one of them allows (or an allow rule of the policy that judges
    commands one by one) is allowed, when it writes nowhere but the project, the temporary
    directories and devices that keep nothing."""

    def __init__(self, default, unparsed, rules, timeout=(FALLBACK_TIMEOUT, None), origin=None, packs=(),
                 comment=None):
        self.default_decision, self.default_reason = default
        self.unparsed_decision, self.unparsed_reason = unparsed  # reason None: name the problem
        self.timeout_decision, self.timeout_reason = timeout  # reason None: say what ran out
        self.rules = rules
        self.origin = origin  # the file it was read from; None for the built-in policy
        self.packs = list(packs)  # the names as written
        self.comment = comment
        self.may_loosen = frozenset()  # what project files may loosen (rule labels, "default")
        self.warnings = []  # beside those of its rules
        self._first = [r for r in rules if not (r.pack is not None and r.decision == "allow")]
        # A pack's allow rules about the event as a whole (its mode, its tool, its path)...
        self._later = [r for r in rules if r.pack is not None and r.decision == "allow" and not r.per_command]
        # ... and those about commands, which speak for a line's commands together.
        self._pooled = [r for r in rules if r.decision == "allow" and r.per_command]
        self._by_tool = {}

    @property
    def own_rules(self):
        return [r for r in self.rules if r.pack is None]

    def decide(self, event, scope=None, consume=False):
        """The Verdict for one event; `scope` adds the temporary allows and project files of
        the data directory (a `--once` allow is used up only when `consume`)."""
        problem = odd_event(event)
        if problem is not None:
            return self.unparsed_verdict(problem)
        try:
            use = ToolUse(event)
            return selfguard.guarded(use, lambda use: self._decide_in_scope(use, scope, consume))
        except RecursionError:
            # An input nested past the interpreter's limit, serialised for a text condition.
            return self.unparsed_verdict("the tool input is nested too deeply")

    def _decide_in_scope(self, use, scope, consume):
        if scope is not None:
            early = scope.before_rules(use, consume)
            if early is not None:
                return early
        verdict = self._decide(use)
        if scope is not None:
            verdict = scope.after_rules(use, verdict, self)
        return verdict

    def loosenable(self, verdict):
        """Whether the user's policy lets a project file loosen this verdict."""
        if verdict.by == "default":
            return "default" in self.may_loosen
        if verdict.rule is None or verdict.by.startswith("unparsed"):
            return False
        rule = self.rules[verdict.rule]
        return rule.label() in self.may_loosen or "rules[%d]" % rule.index in self.may_loosen

    def _for_tool(self, tool_name):
        """The (first, later, pooled) rules that apply to a tool, worked out once per name."""
        found = self._by_tool.get(tool_name)
        if found is None:
            first, later, pooled = ([r for r in rules if r.matches_tool(tool_name)]
                                    for rules in (self._first, self._later, self._pooled))
            found = (_Plan(first), later, _PoolIndex(pooled) if pooled else None)
            if len(self._by_tool) < 256:
                self._by_tool[tool_name] = found
        return found

    def _decide(self, use):
        plan, later, pooled_rules = self._for_tool(use.tool_name)
        for entry in plan.entries(_names_run(use)):
            if entry.__class__ is _KindGroup:
                rule, result = entry.match(use)
            else:
                rule, result = entry, entry.holds(use)
            if result is True:
                return Verdict(rule.decision, rule.reason, by_rule(rule), rule.index)
            if isinstance(result, Unreadable):  # so this rule cannot tell whether it matches
                reason = self.unparsed_reason
                if reason is None:
                    reason = UNPARSED_REASON % result.problem
                by = "unparsed, at %s (%s)" % (by_rule(rule), result.problem)
                return Verdict(self.unparsed_decision, reason, by, rule.index)
        for rule in later:
            if rule.holds(use) is True:
                return Verdict(rule.decision, rule.reason, by_rule(rule), rule.index)
        pooled = self._pooled_allow(use, pooled_rules)
        if pooled:
            first = pooled[0]
            by = " + ".join(by_rule(r) for r in pooled) + (", one for each command" if len(pooled) > 1 else "")
            reason = "; ".join(dict.fromkeys(r.reason for r in pooled))
            return Verdict("allow", reason, by, first.index)
        return Verdict(self.default_decision, self.default_reason, "default", None)

    def _pooled_allow(self, use, candidates):
        """The allow rules that together speak for every command of a shell line, or None."""
        if not candidates:
            return None
        reading = use.reading(None)
        if reading is None or reading.problem is not None:
            return None
        if not reading.commands and not use.line(None).strip():
            return None  # a blank line: the event says nothing to allow
        if HIDDEN_COMMAND in reading.notes or not self._ordinary_writes(use, reading):
            return None
        used = []
        # A line of assignments and redirections alone (`> out.log`, `X=1`) is the null
        # command with them, and allowed where `:` would be.
        for command in reading.commands or _null_command():
            for rule in candidates.rules_for(command):
                if rule.fits_command(command, use):
                    if rule not in used:
                        used.append(rule)
                    break
            else:
                return None
        # In plan mode the host lets nothing change: a pack allows writes of scratch files alone.
        # The user's own rules keep their word.
        if (any(rule.pack is not None for rule in used) and packrules.event_mode(use) == "plan"
                and not self._ordinary_writes(use, reading, planning=True)):
            return None
        return used

    @staticmethod
    def _ordinary_writes(use, reading, planning=False):
        ordinary = _PLANNING_WRITES if planning else _ORDINARY_WRITES
        bases = use.write_bases(None)
        for command in reading.commands:
            if command.name.lower() not in _DELETERS:
                continue
            for deletion in deletions.deletions(command):
                found = bases.get(id(deletion.word)) if deletion.word is not None else None
                place, _ = deletions.placed(use, deletion, found)
                if place is not None and place not in ordinary and not (
                    place == places.PROJECT_TOP and deletion.how == deletions.MATCHED and not planning
                ):
                    return False
        for write in reading.writes:
            if write.reach:
                # A word of a program not known to only read may name a file; the pack's deny
                # and ask rules weigh it, but an allow counts only the writes the line is sure of.
                continue
            written = deletions.Deletion(write.path, deletions.FILE)
            place, path = deletions.placed(use, written, bases.get(id(write.path)))
            if place in ordinary or (write.deep and place == places.PROJECT_TOP and not planning):
                # A change of everything below the project's top (find -delete, extraction,
                # a recursive chmod) comes from a program the deletions above have judged.
                continue
            if path is None or not any(pathmatch.within(path, device) for device in _HARMLESS_DEVICES):
                return False
        return True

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
        out = {"version": POLICY_VERSION}
        if self.comment is not None:
            out["comment"] = self.comment
        if self.packs:
            out["packs"] = list(self.packs)
        out["default"] = {"decision": self.default_decision, "reason": self.default_reason}
        for name, decision, reason in (
            ("unparsed", self.unparsed_decision, self.unparsed_reason),
            ("timeout", self.timeout_decision, self.timeout_reason),
        ):
            out[name] = {"decision": decision}
            if reason is not None:
                out[name]["reason"] = reason
        if self.may_loosen:
            out["projects"] = {"may_loosen": sorted(self.may_loosen)}
        out["rules"] = [rule.describe() for rule in self.own_rules]
        return out


class _Plan:
    """The rules a tool's event is tried against first, in their order, without those about
    programs a line does not run: worked out once per set of programs a line runs, since
    lines run the same few again and again."""

    MAX_KEPT = 512

    def __init__(self, rules):
        self.rules = [(rule, rule.needs) for rule in rules]
        self.every_rule = _grouped([rule for rule, _ in self.rules])
        self.by_names = {}

    def entries(self, names):
        """The rules (and groups of them) for a line that runs `names`; all of them when
        the line's programs are not known (None)."""
        if names is None:
            return self.every_rule
        key = frozenset(names)
        found = self.by_names.get(key)
        if found is None:
            found = _grouped([rule for rule, needs in self.rules if needs is None or needs.met(key)])
            if len(self.by_names) < self.MAX_KEPT:
                self.by_names[key] = found
        return found


# The conditions whose kinds a line has are worked out once for the line, whichever rule asks.
_KIND_CONDITIONS = (packrules.GitCondition, packrules.NetworkCondition, packrules.SqlCondition,
                    packrules.RemoteCondition, ShellCondition)


def _kind_condition(rule):
    if len(rule.conditions) != 1:
        return None
    condition = rule.conditions[0]
    if condition.__class__ in _KIND_CONDITIONS and not condition.every:
        return condition
    return None


def _grouped(rules):
    """The rules in order, each run of rules that ask only which kinds of one condition a
    line has (git's, say) made one _KindGroup."""
    out = []
    for rule in rules:
        condition = _kind_condition(rule)
        if condition is not None and out and out[-1].__class__ is _KindGroup and out[-1].takes(condition):
            out[-1].add(rule, condition)
        elif condition is not None:
            out.append(_KindGroup(rule, condition))
        else:
            out.append(rule)
    return [entry.rules[0] if entry.__class__ is _KindGroup and len(entry.rules) == 1 else entry for entry in out]


class _KindGroup:
    """Rules in a row about the kinds of one condition, the first of which a line's kinds
    meet is the one that holds: one look at the line's kinds for all of them."""

    def __init__(self, rule, condition):
        self.condition = condition
        self.rules = []
        self.wanted = []
        self.any_wanted = frozenset()
        self.add(rule, condition)

    def takes(self, condition):
        return condition.__class__ is self.condition.__class__ and condition.field == self.condition.field

    def add(self, rule, condition):
        self.rules.append(rule)
        self.wanted.append(condition.wanted)
        self.any_wanted |= condition.wanted

    def match(self, use):
        """(the rule that holds, True), (the first rule, Unreadable) or (None, False)."""
        condition = self.condition
        reading = use.reading(condition.field)
        if reading is None:
            return None, False
        if reading.problem is not None:
            return self.rules[0], Unreadable(reading.problem)
        kinds = condition.line_kinds(use, reading)
        if self.any_wanted.isdisjoint(kinds):
            return None, False
        for rule, wanted in zip(self.rules, self.wanted):
            if not wanted.isdisjoint(kinds):
                return rule, True
        return None, False


class _PoolIndex:
    """The allow rules that speak for commands, by the command names they can fit; those
    that name no program (or name one by a pattern) are tried for every command."""

    def __init__(self, rules):
        self.rules = rules
        self.by_name = {}
        self.everywhere = []
        for rule in rules:
            names = rule.allow_names
            if names is None:
                self.everywhere.append(rule)
            for name in names or ():
                self.by_name.setdefault(name, []).append(rule)
        order = {id(rule): i for i, rule in enumerate(rules)}
        for name, found in self.by_name.items():
            self.by_name[name] = sorted(found + self.everywhere, key=lambda r: order[id(r)])

    def __bool__(self):
        return bool(self.rules)

    def rules_for(self, command):
        if command.pattern is not None:
            return self.rules
        return self.by_name.get(command.name.lower(), self.everywhere)


def _names_run(use):
    """The names of the programs a shell line runs, in lower case; None when they cannot
    stand for the line (no line, one that cannot be read, a command word that is a pattern)."""
    if use.tool_name not in SHELL_TOOLS:
        return None
    reading = use.reading(None)
    if reading is None or reading.problem is not None:
        return None
    names = set()
    for command in reading.commands:
        if command.pattern is not None:
            return None
        names.add(command.name.lower())
    if any(write.replaces for write in reading.writes):
        names.add(deletions.REDIRECTION)  # a `>` that replaces a file is a deleter of its own
    return names


def by_rule(rule):
    """How a verdict names the rule that decided."""
    if rule.pack is not None:
        return "rule %s (pack %s)" % (rule.id, rule.pack)
    return rule.name() if rule.id is None else "rule %s" % rule.id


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
    if "packs" in doc:
        # A policy written with packs answers what they do not know as the built-in one does,
        # as the host would; a policy without them keeps the default it always had.
        members["default"] = PACKS_DEFAULT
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
    comment = doc.get("comment")
    if comment is not None and not isinstance(comment, str):
        problems.append("comment must be a string")
    written_packs = doc.get("packs", [])
    if not isinstance(written_packs, list):
        problems.append("packs must be a list of pack names")
        written_packs = []
    named = set()
    for i, written in enumerate(written_packs):
        try:
            pack = packs_module.resolve(written, "packs[%d]" % i)
        except PolicyError as exc:
            problems.extend(exc.problems)
            continue
        if pack.name in named:
            problems.append("packs[%d]: pack %s is named twice" % (i, pack.name))
            continue
        named.add(pack.name)
        rules.extend(packs_module.pack_rules(pack, len(rules)))
    problems.extend(packs_module.check_ids(rules))
    may_loosen = frozenset()
    if "projects" in doc:
        from korvane.projects import parse_loosening

        try:
            may_loosen = parse_loosening(doc["projects"])
        except PolicyError as exc:
            problems.extend(exc.problems)
    if problems:
        raise PolicyError(problems)
    policy = Policy(members["default"], members["unparsed"], rules, members["timeout"], origin, written_packs, comment)
    policy.may_loosen = may_loosen
    labels = {"default"} | {rule.label() for rule in rules} | {"rules[%d]" % rule.index for rule in rules}
    policy.warnings = [
        "projects.may_loosen: %s names no rule of this policy" % json.dumps(label)
        for label in sorted(may_loosen - labels)
    ]
    return policy


def built_in_policy():
    """The built-in policy (the default packs), in force while there is no policy file."""
    return parse_policy(json.dumps(EXAMPLE_POLICY))


def _identity(st):
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


WRITABLE_PROBLEM = (
    "writable (mode %04o): korvane trusts only a policy file without write bits, so that no program "
    "rewrites it unseen; install it with `korvane policy install FILE` or change it with `korvane policy edit`"
)


def _refusal(st, draft=False):
    """Why a file with this stat cannot be the policy, or None. The installed policy must also
    carry no write bits, as a sudoers file does; a draft being checked may."""
    if not stat.S_ISREG(st.st_mode):
        return "not a regular file"
    if st.st_uid != os.geteuid():
        return "owned by uid %d, not by this user (uid %d)" % (st.st_uid, os.geteuid())
    if not draft and st.st_mode & 0o222:
        return WRITABLE_PROBLEM % stat.S_IMODE(st.st_mode)
    return None


def read_policy(path, draft=False):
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
    refusal = _refusal(st, draft)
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
        refusal = _refusal(st, draft)  # the path may have been replaced since the stat above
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

    def __init__(self, path, on_change=None, draft=False):
        self.path = path
        self.draft = draft  # a file being checked before it is installed: write bits allowed
        self._on_change = on_change  # called with (policy, problem or None)
        self._key = object()  # matches no real stat result, so the first call loads
        self._policy = None
        self._problem = None
        self.problems = []  # the problem as a list, one entry per fault found
        self._lock = threading.Lock()
        self._scope = None

    def scope(self):
        """The Scope of the data directory this policy file is in."""
        if self._scope is None:
            self._scope = Scope(os.path.dirname(os.path.abspath(self.path)))
        return self._scope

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
        key, policy, problems = read_policy(self.path, self.draft)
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
    if policy.packs:
        rules += " (packs: %s)" % ", ".join(policy.packs)
    return "policy in force: %s, %s" % (policy.source(), rules)


def decide(policy_file, event):
    """The Verdict for one check, from the policy in force now, with the temporary allows
    and project files beside it (a --once allow is used up here)."""
    return verdict_for(*policy_file.current(), event, scope=policy_file.scope(), consume=True)


def verdict_for(policy, problem, event, scope=None, consume=False):
    """The Verdict for one check from one `PolicyFile.current()` result."""
    if problem is None and scope is not None:
        problem = scope.problem()
    if problem is not None:
        guarded = selfguard.verdict(ToolUse(event)) if odd_event(event) is None else None
        return guarded or Verdict("ask", "korvane policy problem: " + problem, "policy problem", None)
    return policy.decide(event, scope, consume)


class Scope:
    """What decides besides the policy file, from the data directory: the temporary allows
    the user gave (before the rules) and the project files (after them)."""

    def __init__(self, data_dir, fixed=False):
        from korvane.allows import AllowsFile
        from korvane.projects import ProjectFiles

        self.data_dir = data_dir
        self.allows = AllowsFile(data_dir)
        self.projects = ProjectFiles(data_dir)
        self._fixed = fixed  # read the project files once (a batch of dry runs), not per check
        self._read = None

    def problem(self):
        """The project files' problems, read afresh for this check; None when they have none."""
        if self._read is None or not self._fixed:
            self._read = self.projects.current()
        problems = self._read[1]
        return "; ".join(problems) if problems else None

    def before_rules(self, use, consume):
        from korvane import allows

        if use.tool_name in SHELL_TOOLS and allows.runs_korvane_allow(use):
            return Verdict("deny", allows.AGENT_REASON, "korvane allow (by the user only)", None)
        entry = self.allows.match(use)
        if entry is None:
            return None
        if entry.once and consume and not self.allows.use_up(entry):
            return None  # another check used it up a moment ago
        reason = "korvane: allowed for now by you (korvane allow %s, %s)" % (entry.id, entry.until())
        return Verdict("allow", reason, "allow %s" % entry.id, None)

    def after_rules(self, use, verdict, policy):
        from korvane import projects

        read = self._read[0] if self._read is not None else self.projects.current()[0]
        found = [project for project in read if project.applies(use.cwd)]
        if not found:
            return verdict
        return projects.decide(found, use, verdict, policy.loosenable, policy.unparsed_decision)


EXAMPLE_POLICY = {
    "version": POLICY_VERSION,
    "comment": "korvane's built-in policy: the default packs; add your own rules before them",
    "packs": packs_module.default_names(),
    "default": {"decision": PACKS_DEFAULT[0], "reason": PACKS_DEFAULT[1]},
    "unparsed": {"decision": "ask"},
    "timeout": {"decision": "ask"},
    "rules": [],
}
