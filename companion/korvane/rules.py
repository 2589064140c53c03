"""One policy rule: how it is read from the policy file and when it matches a tool use.

A rule holds a tool filter and up to four conditions on the tool input, all of which must
hold: `contains` (texts), `matches` (regular expressions), `path` (directories and files)
and `command` (the commands a shell line runs). Each condition lists alternatives, any
one of which suffices, with one deliberate exception: in an allow rule a `command`
condition must fit every command of the line, so that allowing `ls` does not allow
`ls; rm -rf ~`.
"""

import fnmatch
import json
import re

from korvane import pathmatch, shell
from korvane.paths import clean_path
from korvane.shell import words as shell_words

DECISIONS = ("allow", "deny", "ask")
# Where the conditions look when a rule names no field.
COMMAND_FIELD = "command"
PATH_FIELDS = ("file_path", "notebook_path", "path")

_RULE_KEYS = {
    "tool", "field", "contains", "matches", "command", "shell", "path", "writes", "ignore_case", "decision", "reason",
}
_COMMAND_KEYS = {"name", "flags", "args"}
_GLOB_CHARS = set("*?[")
_FLAG = re.compile(r"-[^-\s=][^\s=]*|--[^-\s=][^\s=]*")


class PolicyError(Exception):
    """The policy file's problems, phrased for a person reading a reason or a log line."""

    def __init__(self, problems):
        self.problems = [problems] if isinstance(problems, str) else list(problems)
        super().__init__("; ".join(self.problems))


class Unreadable:
    """What a command condition answers for a shell line it cannot split into commands."""

    def __init__(self, problem):
        self.problem = problem


def event_tool(event):
    """Tool name and tool input of an event, leniently: missing or odd members count as empty."""
    if not isinstance(event, dict):
        return "", None
    name = event.get("tool_name")
    if not isinstance(name, str):
        name = ""
    return name, event.get("tool_input")


def input_text(value):
    """The text a "contains" condition searches: a string as it is, anything else as compact JSON."""
    if value is None:
        return ""
    if isinstance(value, str):
        return value
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True)


class ToolUse:
    """One event as the conditions see it. What they derive from it (the searched text, the
    commands of the line, the clean path) is worked out once, however many rules ask."""

    def __init__(self, event):
        self.tool_name, self.tool_input = event_tool(event)
        cwd = event.get("cwd") if isinstance(event, dict) else None
        self.cwd = cwd if isinstance(cwd, str) else None
        self._texts = {}
        self._commands = {}
        self._paths = {}
        self.resolved = {}  # clean path -> where its links lead (None: nowhere else)
        self.written = {}  # clean path -> the absolute path as written, `..` still in it
        self.placed = {}  # (written path, cd base) -> (clean path, its resolution) or None
        self.directories = {}  # absolute directory -> where its links lead
        self._places = {}

    def _member(self, field):
        if isinstance(self.tool_input, dict) and field in self.tool_input:
            return self.tool_input[field]
        return _MISSING

    def text(self, field, ignore_case):
        """The text `contains` and `matches` search; None when the rule's field is missing."""
        key = (field, ignore_case)
        if key not in self._texts:
            value = self.tool_input if field is None else self._member(field)
            text = None if value is _MISSING else input_text(value)
            if text is not None and ignore_case:
                text = text.casefold()
            self._texts[key] = text
        return self._texts[key]

    def line(self, field):
        """The shell line: the named member, else a string input or its "command" member."""
        if field is None and isinstance(self.tool_input, str):
            return self.tool_input
        value = self._member(COMMAND_FIELD if field is None else field)
        return value if isinstance(value, str) else None

    def reading(self, field):
        """The shell.Reading of the line, or None when the input holds no shell line."""
        if field not in self._commands:
            line = self.line(field)
            self._commands[field] = None if line is None else shell.read(line)
        return self._commands[field]

    def commands(self, field):
        """(commands, None), (None, problem) for a line that cannot be split, or None when
        the input holds no shell line."""
        reading = self.reading(field)
        return None if reading is None else (reading.commands, reading.problem)

    def relative_path(self, field):
        """Whether the input's path is relative, with no working directory to place it."""
        for name in PATH_FIELDS if field is None else (field,):
            member = self._member(name)
            if isinstance(member, str):
                return bool(member) and not member.startswith(("/", "~", "$")) and not self.cwd
        return False

    def path(self, field):
        """The clean absolute path in the input; None when there is none or it cannot be placed."""
        if field not in self._paths:
            value = None
            for name in PATH_FIELDS if field is None else (field,):
                member = self._member(name)
                if isinstance(member, str):
                    value = member
                    break
            raw = pathmatch.absolute(value, pathmatch.home_directory(), self.cwd)
            path = None if raw is None else pathmatch.canonical(clean_path(raw))
            if path is not None and path != raw:
                self.written[path] = raw
            self._paths[field] = path
        return self._paths[field]

    def places(self, field, reading):
        """For each write of the line: (the Write, its places, whether a relative path had
        nowhere to be placed); a place is (clean path, its resolution, both case-folded).
        Worked out once per event, however many conditions ask."""
        found = self._places.get(field)
        if found is None:
            home = pathmatch.home_directory()
            found = []
            for write in reading.writes:
                places = []
                lost = False
                for base in write.bases:
                    placed = self.place(write.path, base, home)
                    if placed is None:
                        # Only a relative path with nowhere to place it; a path too long to
                        # open writes nothing. A word that only may name a path is no reason
                        # to ask.
                        if not write.reach and not write.path.startswith(("/", "~")) and len(write.path) < 4096:
                            lost = lost or (self.cwd is None and (base is None or not base.startswith(("/", "~"))))
                        continue
                    path, real = placed
                    places.append((path, real, path.casefold(), None if real is None else real.casefold()))
                found.append((write, places, lost))
            self._places[field] = found
        return found

    def place(self, written, base, home):
        """(clean path, where the system resolves it or None) for a path a shell line writes,
        taken against a `cd` base; None when it cannot be placed. Worked out once per event,
        however many conditions ask."""
        key = (written, base)
        found = self.placed.get(key, _MISSING)
        if found is _MISSING and base is None and len(written) < 1024 and _BARE_NAME.fullmatch(written):
            # The common case, a plain name in the working directory: no clean-up to do.
            cwd = self.directories.get(("cwd",), _MISSING)
            if cwd is _MISSING:
                cwd = self.cwd if self.cwd and pathmatch.normalize(self.cwd, None) == self.cwd else None
                self.directories[("cwd",)] = cwd
            if cwd is not None:
                path = (cwd if cwd != "/" else "") + "/" + written
                found = self.placed[key] = (path, pathmatch.resolved(path, None, self.directories))
                return found
        if found is _MISSING:
            cwd = self.cwd
            if base is not None:
                cwd = self.directories.get(("cd", base), _MISSING)
                if cwd is _MISSING:
                    cwd = self.directories[("cd", base)] = pathmatch.normalize(base, home, self.cwd)
            raw = pathmatch.absolute(written, home, cwd)
            if raw is None:
                found = None
            else:
                path = pathmatch.canonical(clean_path(raw))
                found = (path, pathmatch.resolved(path, raw, self.directories))
            self.placed[key] = found
        return found


_MISSING = object()
# A word that names a file in the working directory as it stands: nothing to expand or clean.
_BARE_NAME = re.compile(r"(?![.]{1,2}\Z)[^/~$\0]+")


# --- conditions -------------------------------------------------------------------


class Contains:
    member = "contains"

    def __init__(self, value, field, ignore_case, decision, where):
        self.written = value
        needles = string_list(value, where)
        self.field = field
        self.ignore_case = ignore_case
        self.needles = [n.casefold() for n in needles] if ignore_case else needles

    def test(self, use):
        text = use.text(self.field, self.ignore_case)
        return text is not None and any(needle in text for needle in self.needles)


class Matches:
    member = "matches"

    def __init__(self, value, field, ignore_case, decision, where):
        self.written = value
        self.field = field
        self.patterns = []
        for i, pattern in enumerate(string_list(value, where)):
            try:
                self.patterns.append(re.compile(pattern, re.IGNORECASE if ignore_case else 0))
            except re.error as exc:
                at = where if isinstance(value, str) else "%s[%d]" % (where, i)
                raise PolicyError("%s is not a valid regular expression (%s): %s" % (at, exc, json.dumps(pattern)))

    def test(self, use):
        text = use.text(self.field, False)
        return text is not None and any(p.search(text) for p in self.patterns)


def _path_roots(value, ignore_case, where, excluding=False):
    """The clean absolute forms of a condition's paths: (roots, roots excluded); an entry
    starting with "!" is excluded when `excluding`."""
    home = pathmatch.home_directory()
    roots, excluded = [], []
    for i, written in enumerate(string_list(value, where)):
        into = roots
        if excluding and written.startswith("!"):
            into, written = excluded, written[1:]
        root = pathmatch.normalize(written, home)
        if root is None:
            at = where if isinstance(value, str) else "%s[%d]" % (where, i)
            raise PolicyError(
                "%s must be an absolute path or start with ~ or $HOME (got %s)" % (at, json.dumps(written))
            )
        into.append(root.casefold() if ignore_case else root)
        # A HOME behind a link: the place is also where the link leads.
        real = pathmatch.resolved(root)
        if real is not None:
            into.append(real.casefold() if ignore_case else real)
    return roots, excluded


def _path_fits(path, roots, excluded, ignore_case, resolved=None, written=None):
    """Whether the clean absolute `path`, as written or as its links lead, is one of `roots`
    or under one, and not under an excluded one. `resolved` caches the lookups on disk;
    `written` is the path before its `..` were taken out, which the system resolves."""
    if resolved is None:
        real = pathmatch.resolved(path, written)
    else:
        real = resolved.get(path, _MISSING)
        if real is _MISSING:
            real = resolved[path] = pathmatch.resolved(path, written)
    return _forms_fit((path, real), roots, excluded, ignore_case)


def _forms_fit(forms, roots, excluded, ignore_case):
    for form in forms:
        if form is None:
            continue
        if ignore_case:
            form = form.casefold()
        if any(pathmatch.within(form, root) for root in roots) and not any(
            pathmatch.within(form, root) for root in excluded
        ):
            return True
    return False


def _forms_above(forms, roots, ignore_case):
    """Whether a clean absolute path, as written or as its links lead, holds one of `roots`
    below it: what changes everything under it changes them too."""
    for form in forms:
        if form is None:
            continue
        if ignore_case:
            form = form.casefold()
        if any(pathmatch.within(root, form) for root in roots):
            return True
    return False


_NO_CWD = "a relative path and no working directory in the event"


class PathCondition:
    member = "path"

    def __init__(self, value, field, ignore_case, decision, where):
        self.written = value
        self.field = field
        self.ignore_case = ignore_case
        self.roots, _ = _path_roots(value, ignore_case, where)

    def test(self, use):
        path = use.path(self.field)
        if path is None:
            if use.relative_path(self.field):
                return Unreadable(_NO_CWD)
            return False
        return _path_fits(path, self.roots, (), self.ignore_case, use.resolved, use.written.get(path))


class WritesCondition:
    """The paths a shell line writes (redirections, tee, dd of=, and what rm, mv, cp, ...
    change), against paths as a `path` condition has them; "!/dev/null" leaves one out."""

    member = "writes"

    def __init__(self, value, field, ignore_case, decision, where):
        self.written = value
        self.field = field
        self.ignore_case = ignore_case
        self.roots, self.excluded = _path_roots(value, ignore_case, where, excluding=True)
        if not self.roots:
            raise PolicyError("%s needs a path that is not excluded with !" % where)
        # A place a deny or ask rule protects is written by any program that names it and is
        # not known to only read; an allow rule counts only the writes the reader is sure of.
        self.reach = decision != "allow"

        # Every write of every line is compared with these: as a set and a prefix tuple, so
        # that one comparison in C answers "this root or under it" for all of them.
        self._roots = frozenset(self.roots)
        self._under = tuple(root.rstrip("/") + "/" for root in self.roots)
        self._excluded = frozenset(self.excluded)
        self._excluded_under = tuple(root.rstrip("/") + "/" for root in self.excluded)

    def fits(self, form):
        if form in self._roots or form.startswith(self._under):
            return not (form in self._excluded or (self._excluded_under and form.startswith(self._excluded_under)))
        return False

    def test(self, use):
        reading = use.reading(self.field)
        if reading is None:
            return False
        if reading.problem is not None:
            return Unreadable(reading.problem)
        unplaced = False
        forms = 2 if self.ignore_case else 0
        for write, places, lost in use.places(self.field, reading):
            if write.reach and not self.reach:
                continue
            unplaced = unplaced or lost
            for placed in places:
                path, real = placed[forms], placed[forms + 1]
                if self.fits(path) or (real is not None and self.fits(real)):
                    return True
                if write.deep and _forms_above((path, real), self.roots, False):
                    return True
                if shell_words.is_glob(write.path) and self.pattern_fits(placed[0]):
                    return True
        return Unreadable(_NO_CWD) if unplaced else False

    def pattern_fits(self, path):
        """A path written as a pattern (`> ~/.ss[h]/x`, `tee /dev/sd?`) is the file it finds:
        whether, part by part, it could name a place under one of the roots."""
        if self.ignore_case:
            path = path.casefold()
        if any(pathmatch.within(path, root) for root in self.excluded):
            return False
        parts = path.split("/")
        for root in self.roots:
            wanted = root.split("/") if root != "/" else [""]
            if len(parts) >= len(wanted) and all(
                fnmatch.fnmatchcase(name, part) for part, name in zip(parts, wanted)
            ):
                return True
        return False


class CommandCondition:
    member = "command"

    def __init__(self, value, field, ignore_case, decision, where):
        self.written = value
        self.field = field
        self.every = decision == "allow"
        items = value if isinstance(value, list) else [value]
        if not items:
            raise PolicyError("%s must not be an empty list" % where)
        self.patterns = []
        for i, item in enumerate(items):
            at = where if not isinstance(value, list) else "%s[%d]" % (where, i)
            self.patterns.append(_CommandPattern(item, ignore_case, at))

    def test(self, use):
        found = use.commands(self.field)
        if found is None:
            return False
        commands, problem = found
        if problem is not None:
            return Unreadable(problem)
        fits = (any(p.fits(command) for p in self.patterns) for command in commands)
        if self.every:
            return bool(commands) and all(fits)
        return any(fits)


class ShellCondition:
    """What the reader notices about a shell line as a whole, beyond its commands."""

    member = "shell"
    KNOWN = shell.NOTES

    def __init__(self, value, field, ignore_case, decision, where):
        self.written = value
        self.field = field
        self.wanted = string_list(value, where)
        for i, item in enumerate(self.wanted):
            if item not in self.KNOWN:
                at = where if isinstance(value, str) else "%s[%d]" % (where, i)
                known = ", ".join(json.dumps(k) for k in self.KNOWN)
                raise PolicyError("%s must be one of %s (got %s)" % (at, known, json.dumps(item)))

    def test(self, use):
        reading = use.reading(self.field)
        if reading is None:
            return False
        if reading.problem is not None:
            return Unreadable(reading.problem)
        return any(item in reading.notes for item in self.wanted)


class _CommandPattern:
    """{"name": ..., "flags": ..., "args": ...}, or a bare name."""

    def __init__(self, item, ignore_case, where):
        if isinstance(item, str):
            item = {"name": item}
        if not isinstance(item, dict):
            raise PolicyError("%s must be a command name or an object with name, flags and args" % where)
        unknown_keys(item, _COMMAND_KEYS, where)
        if "name" not in item:
            raise PolicyError("%s has no name" % where)
        self.ignore_case = ignore_case
        names = string_list(item["name"], where + ".name")
        for name in names:
            if "/" in name:
                raise PolicyError(
                    "%s.name is compared with the last part of the command word: write %s, not %s"
                    % (where, json.dumps(name.rsplit("/", 1)[-1]), json.dumps(name))
                )
        self.names = [_fold(n, ignore_case) for n in names]
        # Every check tries every name against every command: plain names in a set, the
        # patterns in one regular expression.
        self.exact = frozenset(n for n in self.names if not _GLOB_CHARS & set(n))
        globs = [fnmatch.translate(n) for n in self.names if _GLOB_CHARS & set(n)]
        self.globs = re.compile("|".join(globs)) if globs else None
        self.flags = []
        if "flags" in item:
            for flag in string_list(item["flags"], where + ".flags"):
                if not _FLAG.fullmatch(flag):
                    raise PolicyError(
                        "%s.flags: %s is not a flag (-x, -name or --name)" % (where, json.dumps(flag))
                    )
                self.flags.append(flag)
        self.args = None
        if "args" in item:
            self.args = [_fold(a, ignore_case) for a in string_list(item["args"], where + ".args")]

    def fits(self, command):
        name = command.name.casefold() if self.ignore_case else command.name
        if name not in self.exact and (self.globs is None or self.globs.match(name) is None):
            if command.pattern is None or not self._pattern_fits(command.pattern):
                return False
        if self.flags and not _has_flag(command.words[1:], self.flags):
            return False
        if self.args is not None:
            words = [_fold(w, self.ignore_case) for w in command.words[1:]]
            if not any(fnmatch.fnmatchcase(w, a) for w in words for a in self.args):
                return False
        return True


    def _pattern_fits(self, pattern):
        """Whether a command word that is a pathname pattern (`r[m]`, `rm*`) could name one of
        the commands this looks for."""
        if self.ignore_case:
            pattern = re.compile(pattern.pattern, pattern.flags | re.IGNORECASE)
        return any(pattern.fullmatch(name) for name in self.names)


def _fold(text, ignore_case):
    return text.casefold() if ignore_case else text


def _has_flag(args, wanted):
    """Whether any of the `wanted` flags is among the options of `args`, read as a program
    using getopt reads them: letters of a short group in any order and grouping, long
    options with or without "=value" or abbreviated, all before a "--"."""
    letters = set()
    longs = []
    words = set()
    for arg in args:
        if arg == "--":
            break
        if arg.startswith("-") and len(arg) <= shell_words.MAX_NAME and shell_words.is_glob(arg):
            # A pattern such as -[r]f becomes whatever matching name the directory holds.
            pattern = shell_words.glob_regex(arg.pattern)
            for flag in wanted:
                candidates = (flag,) if flag.startswith("--") or len(flag) > 2 else (flag, flag + "f", "-f" + flag[1:])
                if any(pattern.fullmatch(c) for c in candidates):
                    return True
        if arg.startswith("--"):
            longs.append(arg.partition("=")[0])
        elif len(arg) > 1 and arg[0] == "-":
            letters.update(arg[1:])
            words.add(arg)
    for flag in wanted:
        if flag.startswith("--"):
            # getopt_long takes any unambiguous abbreviation: `rm --rec` is `rm --recursive`.
            if any(flag.startswith(given) and len(given) > 2 for given in longs):
                return True
        elif len(flag) == 2:
            if flag[1] in letters:
                return True
        elif flag in words:  # a one-dash word option such as find's -delete
            return True
    return False


# --- reading a rule ---------------------------------------------------------------

# The order in which a rule tests its conditions: the shell and command conditions, which
# can meet a line they cannot read, come last, so that they decide only if the others hold.
_CONDITIONS = (Contains, Matches, PathCondition, ShellCondition, WritesCondition, CommandCondition)


class Rule:
    def __init__(self, index, tools, written_tools, field, conditions, ignore_case, decision, reason):
        self.index = index
        self.tools = tools  # None: any tool; else (exact names, compiled glob patterns)
        self.written_tools = written_tools
        self.field = field
        self.conditions = conditions
        self.ignore_case = ignore_case
        self.decision = decision
        self.reason = reason

    def matches_tool(self, tool_name):
        if self.tools is None:
            return True
        exact, globs = self.tools
        return tool_name in exact or any(g.match(tool_name) for g in globs)

    def evaluate(self, use):
        """True, False, or Unreadable when a command condition cannot read the line."""
        if not self.matches_tool(use.tool_name):
            return False
        for condition in self.conditions:
            result = condition.test(use)
            if result is not True:
                return result
        return True

    def describe(self):
        out = {}
        if self.tools is not None:
            out["tool"] = self.written_tools
        if self.field is not None:
            out["field"] = self.field
        for condition in self.conditions:
            out[condition.member] = condition.written
        if self.ignore_case:
            out["ignore_case"] = True
        out["decision"] = self.decision
        out["reason"] = self.reason
        return out


def parse_rule(index, obj):
    where = "rules[%d]" % index
    if not isinstance(obj, dict):
        raise PolicyError("%s must be an object" % where)
    unknown_keys(obj, _RULE_KEYS, where)
    if "decision" not in obj:
        raise PolicyError("%s has no decision" % where)
    decision = parse_decision(obj["decision"], where)
    tools = written_tools = None
    if "tool" in obj:
        written_tools = obj["tool"]
        tools = _compile_tools(written_tools, where + ".tool")
    field = None
    if "field" in obj:
        field = obj["field"]
        if not isinstance(field, str) or not field:
            raise PolicyError("%s.field must be a non-empty string" % where)
        if not any(kind.member in obj for kind in _CONDITIONS):
            raise PolicyError("%s.field needs a contains, matches, command, shell, writes or path condition" % where)
    ignore_case = obj.get("ignore_case", False)
    if not isinstance(ignore_case, bool):
        raise PolicyError("%s.ignore_case must be true or false" % where)
    conditions = [
        kind(obj[kind.member], field, ignore_case, decision, "%s.%s" % (where, kind.member))
        for kind in _CONDITIONS
        if kind.member in obj
    ]
    reason = parse_reason(obj, where, "policy %s" % where)
    return Rule(index, tools, written_tools, field, conditions, ignore_case, decision, reason)


def parse_decision(value, where):
    if value not in DECISIONS:
        raise PolicyError(
            "%s.decision must be one of %s (got %s)" % (where, ", ".join(DECISIONS), json.dumps(value))
        )
    return value


def parse_reason(obj, where, fallback):
    if "reason" not in obj:
        return fallback
    if not isinstance(obj["reason"], str):
        raise PolicyError("%s.reason must be a string" % where)
    return obj["reason"]


def unknown_keys(obj, allowed, where):
    unknown = sorted(set(obj) - allowed)
    if unknown:
        raise PolicyError(
            "%s has unknown member(s) %s (allowed: %s)"
            % (where, ", ".join(json.dumps(k) for k in unknown), ", ".join(sorted(allowed)))
        )


def string_list(value, where):
    items = [value] if isinstance(value, str) else value
    if not isinstance(items, list) or not items or not all(isinstance(i, str) and i for i in items):
        raise PolicyError("%s must be a non-empty string or a non-empty list of them" % where)
    return items


def _compile_tools(value, where):
    exact = set()
    globs = []
    for name in string_list(value, where):
        if _GLOB_CHARS & set(name):
            globs.append(re.compile(fnmatch.translate(name)))
        else:
            exact.add(name)
    return exact, globs
