"""One policy rule: how it is read from the policy file and when it matches a tool use.

A rule holds a tool filter and conditions on the tool input, all of which must hold:
`contains` (texts), `matches` (regular expressions), `path` (the file a file tool names),
`writes` (the paths a shell line writes), `shell` (what the reader notices about a line)
and `command` (the commands a shell line runs).

A condition reads the same way in every rule, with the one difference the decision asks
for: a deny or ask rule holds when anything the line does fits it, an allow rule only when
everything the condition talks about fits. So an allow rule's `command` must fit every
command of the line, its `writes` every path the line writes (and the line must write
something), its `path` the file as written and as its links lead, and a command's `args`
every operand; `rm -rf build ~` is no line that "removes build".
"""

import fnmatch
import json
import re

from korvane import options, pathmatch, places, seethrough, shell, subcommands
from korvane.paths import clean_path
from korvane.shell import words as shell_words

DECISIONS = ("allow", "deny", "ask")
# Where the conditions look when a rule names no field.
COMMAND_FIELD = "command"
PATH_FIELDS = ("file_path", "notebook_path", "path")

_RULE_KEYS = {
    "tool", "field", "contains", "matches", "command", "shell", "path", "writes", "ignore_case", "decision", "reason",
    "id", "comment", "mode", "place", "reads", "git", "deletes", "network", "sql", "remote", "program",
}
_COMMAND_KEYS = {"name", "flags", "args", "subcommand", "after", "sub", "without"}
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
        mode = event.get("permission_mode") if isinstance(event, dict) else None
        self.mode = mode if isinstance(mode, str) else None
        self._bases = {}
        self._derived = {}
        self._texts = {}
        self._commands = {}
        self._paths = {}
        self._variables = {}  # path variable name -> the directories it stands for
        self.path_lists = {}  # id(PathList) -> (the list, its (roots, excluded) for this event)
        self._options = {}
        self.resolved = {}  # clean path -> where its links lead (None: nowhere else)
        self.written = {}  # clean path -> the absolute path as written, `..` still in it
        self.placed = {}  # (written path, cd base) -> (clean path, its resolution) or None
        self.directories = {}  # absolute directory -> where its links lead
        self._places = {}  # field -> the places of the line's writes

    def variable(self, name):
        """The clean absolute directories a path variable stands for in this event (empty
        when the event does not say: $PROJECT and $CWD without a working directory)."""
        if name not in self._variables:
            if name == "TMPDIR":
                found = places.variable_temp_roots()
            elif name == "PROJECT":
                found = places.project_root(self.cwd)
            elif name == "CWD":
                found = pathmatch.normalize(self.cwd, None) if self.cwd else None
            else:
                found = places.home()
            if isinstance(found, str):
                found = (found,)
            self._variables[name] = tuple(found or ())
        return self._variables[name]

    def options(self, command):
        """The options and operands of a command of the line (an options.Reading)."""
        key = id(command)
        found = self._options.get(key)
        if found is None or found[0] is not command:
            found = self._options[key] = (command, options.read(command.name, command.words[1:]))
        return found[1]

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
            self._commands[field] = None if line is None else seethrough.augment(shell.read(line))
        return self._commands[field]

    def derived(self, key, compute):
        """What a condition works out from the event, once however many rules ask."""
        found = self._derived.get(key, _MISSING)
        if found is _MISSING:
            found = self._derived[key] = compute()
        return found

    def write_bases(self, field):
        """The directories each written word of the line may be taken against, by the word."""
        if field not in self._bases:
            reading = self.reading(field)
            writes = () if reading is None else reading.writes
            self._bases[field] = {id(write.path): write.bases for write in writes}
        return self._bases[field]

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
        if found is _MISSING and written == shell_words.FRESH_TEMP:
            # What mktemp has just made, wherever the line has moved to.
            found = self.placed[key] = (places.fresh_temp_path(), None)
            return found
        if found is _MISSING and base is None and len(written) < 1024 and _BARE_NAME.fullmatch(written):
            # The common case, a plain name in the working directory: no clean-up to do.
            cwd = self.directories.get(("cwd",), _MISSING)
            if cwd is _MISSING:
                cwd = self.cwd if self.cwd and pathmatch.normalize(self.cwd, None) == self.cwd else None
                self.directories[("cwd",)] = cwd
            if cwd is not None:
                path = (cwd if cwd != "/" else "") + "/" + written
                found = self.placed[key] = (path, pathmatch.resolved(path, None, self.directories))
                self.resolved.setdefault(path, found[1])  # where the deletion rules look it up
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
                if raw == path:  # no `..` the system would take after a link: the same lookup
                    self.resolved.setdefault(path, found[1])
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


_VARIABLE = re.compile(r"\$(?:\{(PROJECT|CWD|TMPDIR)\}|(PROJECT|CWD|TMPDIR))(?=/|$)")
_NOT_PLACED = (
    "%s must be an absolute path or start with ~, $HOME, $PROJECT, $CWD or $TMPDIR (got %s)"
)


class PathList:
    """The paths a condition names, an entry starting with "!" leaving its place out. A
    path may start with a variable: $PROJECT (the event's working directory widened to the
    top of its git work tree), $CWD (the working directory itself), $TMPDIR (the temporary
    directories), ~ or $HOME; the ones that depend on the event are placed per event."""

    def __init__(self, value, ignore_case, where):
        self.ignore_case = ignore_case
        home = pathmatch.home_directory()
        self.roots, self.excluded = [], []
        self.variable = []  # (excluded, name, rest)
        self._cache = {}  # the values of the variables -> (roots, excluded)
        for i, written in enumerate(string_list(value, where)):
            at = where if isinstance(value, str) else "%s[%d]" % (where, i)
            excluded = written.startswith("!")
            text = written[1:] if excluded else written
            variable = _VARIABLE.match(text)
            if variable is not None:
                name = variable.group(1) or variable.group(2)
                rest = text[variable.end():]
                self.variable.append((excluded, name, rest))
                continue
            root = pathmatch.normalize(text, home)
            if root is None:
                raise PolicyError(_NOT_PLACED % (at, json.dumps(written)))
            into = self.excluded if excluded else self.roots
            into.append(root.casefold() if ignore_case else root)
            # A HOME behind a link: the place is also where the link leads.
            real = pathmatch.resolved(root)
            if real is not None:
                into.append(real.casefold() if ignore_case else real)
        if not self.roots and not any(not excluded for excluded, _, _ in self.variable):
            raise PolicyError("%s needs a path that is not excluded with !" % where)
        self._fit = _Fit(self.roots, self.excluded)

    def places(self, use):
        """(roots, excluded) for this event."""
        return self.fit(use).places

    def fit(self, use):
        """The _Fit of this event's places."""
        if not self.variable:
            return self._fit
        found = use.path_lists.get(id(self))
        if found is not None and found[0] is self:
            return found[1]
        # Events of one session come from a few directories: the places are worked out once
        # for each set of variable values.
        key = tuple(use.variable(name) for _, name, _ in self.variable)
        cached = self._cache.get(key)
        if cached is not None:
            use.path_lists[id(self)] = (self, cached)
            return cached
        roots, excluded = list(self.roots), list(self.excluded)
        for is_excluded, name, rest in self.variable:
            for base in use.variable(name):
                path = pathmatch.normalize(base + rest, None) if rest else base
                if path is None:
                    continue
                if self.ignore_case:
                    path = path.casefold()
                (excluded if is_excluded else roots).append(path)
        if len(self._cache) >= 64:
            self._cache.clear()
        fit = self._cache[key] = _Fit(roots, excluded)
        use.path_lists[id(self)] = (self, fit)
        return fit


class _Fit:
    """Whether a clean absolute path is one of the roots or under one, and under no excluded
    one. Every write of every line is compared: as a set and a prefix tuple, so that one
    comparison in C answers "this root or under it" for all of them."""

    __slots__ = ("places", "_roots", "_under", "_excluded", "_excluded_under")

    def __init__(self, roots, excluded):
        self.places = (roots, excluded)
        self._roots = frozenset(roots)
        self._under = tuple(root.rstrip("/") + "/" for root in roots)
        self._excluded = frozenset(excluded)
        self._excluded_under = tuple(root.rstrip("/") + "/" for root in excluded)

    def __call__(self, form):
        if form in self._roots or form.startswith(self._under):
            return not (form in self._excluded or (self._excluded_under and form.startswith(self._excluded_under)))
        return False


def _inside(form, roots, excluded):
    return any(pathmatch.within(form, root) for root in roots) and not any(
        pathmatch.within(form, root) for root in excluded
    )


def _path_fits(path, roots, excluded, ignore_case, resolved=None, every=False, written=None):
    """Whether the clean absolute `path`, as written or as its links lead, is one of `roots`
    or under one, and not under an excluded one; with `every`, both as written and as its
    links lead. `resolved` caches the lookups on disk; `written` is the path before its `..`
    were taken out, which the system resolves."""
    if resolved is None:
        real = pathmatch.resolved(path, written)
    else:
        real = resolved.get(path, _MISSING)
        if real is _MISSING:
            real = resolved[path] = pathmatch.resolved(path, written)
    results = []
    for form in (path, real):
        if form is None:
            continue
        if ignore_case:
            form = form.casefold()
        results.append(_inside(form, roots, excluded))
    return all(results) if every else any(results)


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
    """The file a file tool names, against paths with "!" exclusions and variables; in an
    allow rule the file must fit both as written and as its links lead."""

    member = "path"

    def __init__(self, value, field, ignore_case, decision, where):
        self.written = value
        self.field = field
        self.ignore_case = ignore_case
        self.every = decision == "allow"
        self.path_list = PathList(value, ignore_case, where)

    def test(self, use):
        path = use.path(self.field)
        if path is None:
            if use.relative_path(self.field):
                return Unreadable(_NO_CWD)
            return False
        roots, excluded = self.path_list.places(use)
        return _path_fits(path, roots, excluded, self.ignore_case, use.resolved, self.every, use.written.get(path))

    def explain(self, use):
        path = use.path(self.field)
        result = self.test(use)
        if path is None:
            return result, "no path in the input"
        return result, "%s %s" % (path, "fits" if result is True else "does not fit")


class WritesCondition:
    """The paths a shell line writes (redirections, tee, dd of=, and what rm, mv, cp, ...
    change), against paths as a `path` condition has them; "!/dev/null" leaves one out.

    A deny or ask rule holds when one write fits; an allow rule when the line writes
    something and every write fits, wherever an earlier `cd` may have left it."""

    member = "writes"

    def __init__(self, value, field, ignore_case, decision, where):
        self.written = value
        self.field = field
        self.ignore_case = ignore_case
        self.every = decision == "allow"
        self.path_list = PathList(value, ignore_case, where)
        # A place a deny or ask rule protects is written by any program that names it and is
        # not known to only read; an allow rule counts only the writes the reader is sure of.
        self.reach = decision != "allow"

    def placed(self, use, reading):
        """(write, place) pairs, each write taken against every directory an earlier `cd`
        may have left it in; place is (clean path, its resolution, both case-folded), or
        None for a write that cannot be placed (a relative path and no working directory)."""
        for write, places, lost in use.places(self.field, reading):
            if write.reach and not self.reach:
                continue
            if lost:
                yield write, None
            for place in places:
                yield write, place

    def _forms(self, place):
        forms = 2 if self.ignore_case else 0
        return place[forms], place[forms + 1]

    def test(self, use):
        reading = use.reading(self.field)
        if reading is None:
            return False
        if reading.problem is not None:
            return Unreadable(reading.problem)
        fit = self.path_list.fit(use)
        roots, excluded = fit.places
        if self.every:
            return self._every(use, reading, roots, excluded)
        unplaced = False
        forms = 2 if self.ignore_case else 0
        for write, places, lost in use.places(self.field, reading):
            if write.reach and not self.reach:
                continue
            unplaced = unplaced or lost
            for place in places:
                path, real = place[forms], place[forms + 1]
                if fit(path) or (real is not None and fit(real)):
                    return True
                if write.deep and _forms_above((path, real), roots, False):
                    return True
                if shell_words.is_glob(write.path) and self.pattern_fits(place[0], roots, excluded):
                    return True
        return Unreadable(_NO_CWD) if unplaced else False

    def _every(self, use, reading, roots, excluded):
        seen = False
        for write, place in self.placed(use, reading):
            if place is None:
                return False
            if shell_words.is_glob(write.path):
                if not self.pattern_inside(place[0], roots, excluded):
                    return False
            else:
                path, real = self._forms(place)
                if not _inside(path, roots, excluded) or (real is not None and not _inside(real, roots, excluded)):
                    return False
            seen = True
        return seen

    def explain(self, use):
        result = self.test(use)
        reading = use.reading(self.field)
        if reading is None or reading.problem is not None:
            return result, "no line read"
        roots, excluded = self.path_list.places(use)
        parts = []
        for write, place in self.placed(use, reading):
            if place is None:
                parts.append("%s (cannot be placed)" % write.path)
                continue
            path, real = self._forms(place)
            fits = _inside(path, roots, excluded) and (real is None or _inside(real, roots, excluded))
            parts.append("%s %s" % (place[0], "fits" if fits else "does not fit"))
        if not parts:
            return result, "the line writes nothing seen"
        return result, "; ".join(parts)

    def pattern_fits(self, path, roots, excluded):
        """A path written as a pattern (`> ~/.ss[h]/x`, `tee /dev/sd?`) is the file it finds:
        whether, part by part, it could name a place under one of the roots."""
        if self.ignore_case:
            path = path.casefold()
        if any(pathmatch.within(path, root) for root in excluded):
            return False
        return any(_could_name(path, root) for root in roots)

    def pattern_inside(self, path, roots, excluded):
        """Whether every file a pattern could find is under one of the roots and under no
        excluded one: its part before the first pattern character is, and no excluded place
        could be one it finds."""
        if self.ignore_case:
            path = path.casefold()
        parts = path.split("/")
        fixed = []
        for part in parts:
            if _GLOB_CHARS & set(part):
                break
            fixed.append(part)
        prefix = "/".join(fixed) or "/"
        if not any(pathmatch.within(prefix, root) for root in roots):
            return False
        return not any(_could_name(path, root) or pathmatch.within(root, prefix) for root in excluded)


def _could_name(path, root):
    parts = path.split("/")
    wanted = root.split("/") if root != "/" else [""]
    return len(parts) >= len(wanted) and all(fnmatch.fnmatchcase(name, part) for part, name in zip(parts, wanted))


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
        self.warnings = []
        for i, item in enumerate(items):
            at = where if not isinstance(value, list) else "%s[%d]" % (where, i)
            pattern = _CommandPattern(item, ignore_case, at, self.every)
            self.patterns.append(pattern)
            self.warnings.extend(pattern.warnings)
        # The patterns a command of a given name can fit: those naming it exactly, and
        # those with a glob in a name, which every command is tried against.
        self.ignore_case = ignore_case
        self.needs = None
        if not self.every:
            prefixes = [re.split(r"[*?\[]", n, maxsplit=1)[0].lower() for p in self.patterns for n in p.names
                         if _GLOB_CHARS & set(n)]
            if all(prefixes):
                self.needs = Needs(frozenset(n.lower() for p in self.patterns for n in p.exact), tuple(prefixes))
        self._by_name = {}
        self._globbed = [p for p in self.patterns if p.globs is not None]
        for pattern in self.patterns:
            for name in pattern.exact:
                self._by_name.setdefault(name, []).append(pattern)

    def _candidates(self, command):
        if command.pattern is not None:
            return self.patterns
        name = command.name.casefold() if self.ignore_case else command.name
        exact = self._by_name.get(name)
        if exact is None:
            return self._globbed
        return exact + self._globbed if self._globbed else exact

    def names(self):
        return [name for pattern in self.patterns for name in pattern.names]

    def test(self, use):
        found = use.commands(self.field)
        if found is None:
            return False
        commands, problem = found
        if problem is not None:
            return Unreadable(problem)
        fits = (any(p.fits(command, use) for p in self._candidates(command)) for command in commands)
        if self.every:
            return bool(commands) and all(fits)
        return any(fits)

    def explain(self, use):
        result = self.test(use)
        found = use.commands(self.field)
        if found is None or found[1] is not None:
            return result, "no line read"
        parts = []
        for command in found[0]:
            fits = any(p.fits(command, use) for p in self.patterns)
            parts.append("%s %s" % (" ".join(command.words), "fits" if fits else "does not fit"))
        return result, "; ".join(parts) or "no command"

    about_commands = True

    def fits_command(self, command, use):
        # A command word that is a pattern may become any name it matches: no allow rule
        # can speak for all of them.
        if command.pattern is not None and command.pattern.pattern != re.escape(command.name):
            return False
        word = command.words[0]
        if "/" in word:
            # A program named by its path is the program of that name only where programs
            # are installed: ./ls or /tmp/x/ls is whatever was put there.
            path = pathmatch.normalize(word, pathmatch.home_directory(), use.cwd)
            if path is None or places.place_of(path, use.cwd) in (places.TEMP, places.PROJECT, places.UNKNOWN):
                return False
        return any(p.fits(command, use) for p in self._candidates(command))


class Needs:
    """Program names (lower case), and name prefixes, one of which a line must run for a
    condition to hold."""

    __slots__ = ("names", "prefixes")

    def __init__(self, names, prefixes=()):
        self.names, self.prefixes = names, prefixes

    def met(self, run):
        if not self.names.isdisjoint(run):
            return True
        return bool(self.prefixes) and any(name.startswith(self.prefixes) for name in run)


class ShellCondition:
    """What the reader notices about a shell line as a whole, beyond its commands."""

    member = "shell"
    KNOWN = shell.NOTES
    every = False  # a note is the line's, whatever the rule's decision

    def __init__(self, value, field, ignore_case, decision, where):
        self.written = value
        self.field = field
        wanted = string_list(value, where)
        for i, item in enumerate(wanted):
            if item not in self.KNOWN:
                at = where if isinstance(value, str) else "%s[%d]" % (where, i)
                known = ", ".join(json.dumps(k) for k in self.KNOWN)
                raise PolicyError("%s must be one of %s (got %s)" % (at, known, json.dumps(item)))
        self.wanted = frozenset(wanted)

    def test(self, use):
        reading = use.reading(self.field)
        if reading is None:
            return False
        if reading.problem is not None:
            return Unreadable(reading.problem)
        return not self.wanted.isdisjoint(reading.notes)

    @staticmethod
    def line_kinds(use, reading):
        return reading.notes


class _CommandPattern:
    """{"name": ..., "subcommand": ..., "flags": ..., "after": ..., "args": ...}, or a bare name."""

    def __init__(self, item, ignore_case, where, every=False):
        if isinstance(item, str):
            item = {"name": item}
        if not isinstance(item, dict):
            raise PolicyError("%s must be a command name or an object with name, flags and args" % where)
        unknown_keys(item, _COMMAND_KEYS, where)
        if "name" not in item:
            raise PolicyError("%s has no name" % where)
        self.ignore_case = ignore_case
        self.every = every
        self.warnings = []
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
        self.subcommands = None
        if "subcommand" in item:
            self.subcommands = [
                [_fold(w, ignore_case) for w in s.split()] for s in string_list(item["subcommand"], where + ".subcommand")
            ]
            if not all(self.subcommands):
                raise PolicyError("%s.subcommand must name words" % where)
        self.flags = []
        if "flags" in item:
            for flag in string_list(item["flags"], where + ".flags"):
                if not _FLAG.fullmatch(flag):
                    raise PolicyError(
                        "%s.flags: %s is not a flag (-x, -name or --name)" % (where, json.dumps(flag))
                    )
                self.flags.append(flag)
                subs = [" ".join(s) for s in self.subcommands or ()]
                for name in names:
                    problem = options.unknown_flag(name, flag, subs)
                    if problem is not None:
                        self.warnings.append("%s.flags: %s" % (where, problem))
        self._wanted = {}
        self.after = None
        if "after" in item:
            after = item["after"]
            if not isinstance(after, str) or not after:
                raise PolicyError("%s.after must be a word, such as \"--\"" % where)
            self.after = after
            if "args" not in item:
                raise PolicyError("%s.after needs args: the words looked for after %s" % (where, json.dumps(after)))
        self.args = None
        if "args" in item:
            self.args = [_fold(a, ignore_case) for a in string_list(item["args"], where + ".args")]
            self._arg_matchers = [_glob_matcher(a) for a in self.args]
        self.sub = subcommands.SubFilter(item["sub"], where + ".sub") if "sub" in item else None
        self.without = []
        if "without" in item:
            for flag in string_list(item["without"], where + ".without"):
                if not _FLAG.fullmatch(flag):
                    raise PolicyError("%s.without: %s is not a flag" % (where, json.dumps(flag)))
                self.without.append(flag)

    def fits(self, command, use):
        name = command.name.casefold() if self.ignore_case else command.name
        if name not in self.exact and (self.globs is None or self.globs.match(name) is None):
            if command.pattern is None or not self._pattern_fits(command.pattern):
                return False
        if self.subcommands is None and not self.flags and self.args is None:
            return self._fits_sub_and_without(command, use)
        reading = use.options(command)
        rest = None  # the operands after the subcommand, when one is named
        if self.subcommands is not None:
            rest = self._after_subcommand(reading)
            if rest is None:
                return False
        if self.flags and not self._has_flag(command, reading):
            return False
        if self.args is not None:
            words = self._arg_words(command, reading, rest)
            if words is None:
                return False
            words = [_fold(w, self.ignore_case) for w in words]
            matching = (any(match(w) for match in self._arg_matchers) for w in words)
            if not (all(matching) if self.every else any(matching)):
                return False
        return self._fits_sub_and_without(command, use)

    def _fits_sub_and_without(self, command, use):
        # A flag the command must not have counts in every spelling, abbreviations included:
        # reading too many here only keeps an allow rule from holding.
        if self.without and self._has_flag(command, use.options(command), self.without, abbreviated=True):
            return False
        if self.sub is not None and not self.sub.fits(command, sure=self.every):
            return False
        return True

    def _after_subcommand(self, reading):
        """The operands after the named subcommand, or None when the command has none of
        them. A deny rule also looks past leading operands that may be the values of
        options not known here (`docker -H host rm`); an allow rule does not."""
        sequence = [_fold(w, self.ignore_case) for w in reading.subcommand + reading.operands]
        starts = range(1) if self.every or reading.subcommand else range(reading.loose + 1)
        for wanted in self.subcommands:
            for start in starts:
                found = sequence[start : start + len(wanted)]
                if len(found) == len(wanted) and all(fnmatch.fnmatchcase(w, p) for w, p in zip(found, wanted)):
                    return list(reading.subcommand + reading.operands)[start + len(wanted) :]
        return None

    def _arg_words(self, command, reading, rest):
        """The words `args` is compared with; None when `after` is not among them."""
        if self.after is not None:
            args = command.words[1:]
            for i, word in enumerate(args):
                if word == self.after:
                    return args[i + 1 :]
            return None
        if self.every:
            # Every operand must be one the rule lists, a subcommand the rule does not name
            # included; options are for `flags`.
            return rest if rest is not None else reading.subcommand + reading.operands
        if rest is not None:
            return rest
        return command.words[1:]

    def _has_flag(self, command, reading, flags=None, abbreviated=None):
        flags = self.flags if flags is None else flags
        abbreviated = not self.every if abbreviated is None else abbreviated
        table = reading.program
        for flag in flags:
            key = (flag, id(table))
            alternatives = self._wanted.get(key)
            if alternatives is None:
                alternatives = self._wanted[key] = options.wanted(flag, table)
            if options.has(reading, alternatives, abbreviated=abbreviated):
                return True
        return _pattern_flag(command.words[1:], flags)

    def _pattern_fits(self, pattern):
        """Whether a command word that is a pathname pattern (`r[m]`, `rm*`) could name one of
        the commands this looks for."""
        if self.ignore_case:
            pattern = re.compile(pattern.pattern, pattern.flags | re.IGNORECASE)
        return any(pattern.fullmatch(name) for name in self.names)


def _glob_matcher(pattern):
    """fnmatchcase(word, pattern) as a function of the word. A pattern of literals and `*`
    alone (`*TOKEN*`, `v1.*`) is matched by finding its literals in order, which stays fast on
    a word of megabytes; any other goes to fnmatch."""
    if "?" in pattern or "[" in pattern:
        return lambda word: fnmatch.fnmatchcase(word, pattern)
    if "*" not in pattern:
        return lambda word: word == pattern
    parts = pattern.split("*")
    head, middle, tail = parts[0], [p for p in parts[1:-1] if p], parts[-1]

    def match(word):
        if len(word) < len(head) + len(tail) or not word.startswith(head) or not word.endswith(tail):
            return False
        at, end = len(head), len(word) - len(tail)
        for part in middle:
            at = word.find(part, at, end)
            if at < 0:
                return False
            at += len(part)
        return True

    return match


def _fold(text, ignore_case):
    return text.casefold() if ignore_case else text


def _pattern_flag(args, wanted):
    """Whether an option word that is a pathname pattern (-[r]f) could become one of the
    `wanted` flags: it is whatever matching name the directory holds."""
    for arg in args:
        if arg == "--":
            break
        if arg.startswith("-") and len(arg) <= shell_words.MAX_NAME and shell_words.is_glob(arg):
            pattern = shell_words.glob_regex(arg.pattern)
            for flag in wanted:
                candidates = (flag,) if flag.startswith("--") or len(flag) > 2 else (flag, flag + "f", "-f" + flag[1:])
                if any(pattern.fullmatch(c) for c in candidates):
                    return True
    return False


# --- reading a rule ---------------------------------------------------------------

# The order in which a rule tests its conditions: the shell and command conditions, which
# can meet a line they cannot read, come last, so that they decide only if the others hold.
_CONDITIONS = (Contains, Matches, PathCondition, ShellCondition, WritesCondition, CommandCondition)


class Rule:
    id = None  # the rule's stable name, when it has one ("git.reset-hard")
    pack = None  # the pack it comes from; None for the policy's own rules
    comment = None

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
        return self.holds(use)

    def holds(self, use):
        """`evaluate` for a use whose tool the rule is known to be about."""
        for condition in self.conditions:
            result = condition.test(use)
            if result is not True:
                return result
        return True

    def label(self):
        """How answers and logs name the rule: its id, or its place in the file."""
        rule_id = getattr(self, "id", None)
        return rule_id if rule_id else "rules[%d]" % self.index

    def explain(self, use):
        """(result, [(member, result, detail)]): how each condition judged the use; the
        result as `evaluate` gives it."""
        if not self.matches_tool(use.tool_name):
            return False, [("tool", False, "the tool is %s" % json.dumps(use.tool_name))]
        lines = []
        overall = True
        for condition in self.conditions:
            explain = getattr(condition, "explain", None)
            if explain is not None:
                result, detail = explain(use)
            else:
                result, detail = condition.test(use), ""
            if isinstance(result, Unreadable):
                detail = "cannot tell: %s" % result.problem
            lines.append((condition.member, result, detail))
            if overall is True and result is not True:
                overall = result
        return overall, lines

    @property
    def needs(self):
        """Command names (lower case) one of which a line must run for a deny or ask rule to
        hold; None when the rule does not say. Lets a decision pass over rules about
        programs the line does not run."""
        found = self.__dict__.get("_needs", _MISSING)
        if found is _MISSING:
            found = self._needs = self._find_needs()
        return found

    def _find_needs(self):
        if self.decision == "allow" or self.field is not None:
            return None
        for condition in self.conditions:
            needs = getattr(condition, "needs", None)
            if needs is not None:
                return needs if isinstance(needs, Needs) else Needs(needs)
        return None

    @property
    def allow_names(self):
        """The command names (lower case) an allow rule's command condition can fit, or None
        when it names some by a pattern or has no command condition."""
        for condition in self.conditions:
            if isinstance(condition, CommandCondition):
                if any(p.globs is not None for p in condition.patterns):
                    return None
                return frozenset(n.lower() for p in condition.patterns for n in p.exact)
        return None

    @property
    def per_command(self):
        """Whether the rule is about the commands of a shell line and every condition can
        judge one command alone (see korvane.policy)."""
        return all(hasattr(c, "fits_command") for c in self.conditions) and any(
            getattr(c, "about_commands", False) for c in self.conditions
        )

    def fits_command(self, command, use):
        return all(c.fits_command(command, use) for c in self.conditions)

    def name(self):
        return self.label()

    def describe(self):
        out = {}
        if self.id is not None:
            out["id"] = self.id
        if self.comment is not None:
            out["comment"] = self.comment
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


def parse_rule(index, obj, where=None):
    where = "rules[%d]" % index if where is None else where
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
        if not any(kind.member in obj for kind in _all_conditions()):
            raise PolicyError("%s.field needs a contains, matches, command, shell, writes or path condition" % where)
    ignore_case = obj.get("ignore_case", False)
    if not isinstance(ignore_case, bool):
        raise PolicyError("%s.ignore_case must be true or false" % where)
    conditions = [
        kind(obj[kind.member], field, ignore_case, decision, "%s.%s" % (where, kind.member))
        for kind in _all_conditions()
        if kind.member in obj
    ]
    rule_id = obj.get("id")
    if rule_id is not None and (not isinstance(rule_id, str) or not _ID.fullmatch(rule_id)):
        raise PolicyError(
            "%s.id must be a name of letters, digits, '.', '-' and '_' (got %s)" % (where, json.dumps(rule_id))
        )
    comment = obj.get("comment")
    if comment is not None and not isinstance(comment, str):
        raise PolicyError("%s.comment must be a string" % where)
    reason = parse_reason(obj, where, "policy %s" % (rule_id or where))
    rule = Rule(index, tools, written_tools, field, conditions, ignore_case, decision, reason)
    rule.id, rule.comment = rule_id, comment
    rule.warnings = tool_warnings(written_tools, where + ".tool") if written_tools is not None else []
    for condition in conditions:
        rule.warnings.extend(getattr(condition, "warnings", ()))
    rule.warnings.extend(trap_warnings(rule, where))
    return rule


_ID = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,127}")


def _all_conditions():
    """Every kind of condition, in the order a rule tests them: the cheap ones about the
    event first, the ones that read the shell line (and can meet one they cannot read) last."""
    from korvane import packrules

    return (Contains, Matches, PathCondition) + packrules.CONDITIONS[:2] + (
        ShellCondition, WritesCondition, CommandCondition) + packrules.CONDITIONS[2:]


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


# --- what `policy check` warns about ------------------------------------------------

# The tools the agent host is known to offer; MCP tools are named mcp__<server>__<tool>.
KNOWN_TOOLS = (
    "Bash", "BashOutput", "KillShell", "Read", "Write", "Edit", "MultiEdit", "NotebookEdit", "NotebookRead",
    "Glob", "Grep", "LS", "WebFetch", "WebSearch", "Task", "TodoWrite", "ExitPlanMode", "SlashCommand",
)
_MCP = re.compile(r"mcp__[^_\s].*")


def tool_warnings(value, where):
    """Warnings about tool names that name no known tool; a PolicyError for a name that
    differs from a known one only in case, since names are compared exactly."""
    warnings = []
    names = string_list(value, where)
    folded = {known.casefold(): known for known in KNOWN_TOOLS}
    for i, name in enumerate(names):
        at = where if isinstance(value, str) else "%s[%d]" % (where, i)
        if _GLOB_CHARS & set(name):
            pattern = re.compile(fnmatch.translate(name))
            if any(pattern.match(known) for known in KNOWN_TOOLS) or name.startswith("mcp__"):
                continue
            loose = re.compile(fnmatch.translate(name), re.IGNORECASE)
            near = [known for known in KNOWN_TOOLS if loose.match(known)]
            if near:
                raise PolicyError(
                    "%s: %s matches no tool: tool names are compared with their case (%s)"
                    % (at, json.dumps(name), ", ".join(near))
                )
            warnings.append("%s: %s matches no known tool" % (at, json.dumps(name)))
            continue
        if name in KNOWN_TOOLS or _MCP.fullmatch(name):
            continue
        if name.casefold() in folded:
            raise PolicyError(
                "%s: %s is no tool: tool names are compared with their case; write %s"
                % (at, json.dumps(name), json.dumps(folded[name.casefold()]))
            )
        if name.casefold().startswith("mcp__"):
            raise PolicyError("%s: %s is no tool: MCP tools are named mcp__<server>__<tool>" % (at, json.dumps(name)))
        warnings.append("%s: %s is not a tool korvane knows (a misspelling matches nothing)" % (at, json.dumps(name)))
    return warnings


# Programs that delete or overwrite files, and those among them whose every written path the
# reader sees (the others write through options or their own code: find -delete, git clean).
DELETERS = frozenset(
    ["rm", "rmdir", "unlink", "shred", "mv", "truncate", "dd", "find", "git", "xargs", "rsync", "make", "sed",
     "perl", "python", "python3", "node", "ruby", "bash", "sh", "zsh", "cp", "tar", "unzip"]
)
SEEN_WRITERS = frozenset(["rm", "rmdir", "unlink", "shred", "mv", "truncate", "dd", "cp", "rsync", "sed", "tee"])


def trap_warnings(rule, where):
    """What in an allow rule could let a line through that does more than the rule says."""
    if rule.decision != "allow":
        return []
    kinds = {condition.member: condition for condition in rule.conditions}
    shell_rule = rule.tools is None or rule.matches_tool("Bash")
    warnings = []
    command = kinds.get("command")
    names = set(command.names()) if command is not None else set()
    if "writes" in kinds and command is None:
        warnings.append(
            "%s: an allow rule with writes but no command lets through any program that writes "
            "through its own code (python -c, make clean, find -delete) beside a write that fits; "
            "name the commands it allows" % where
        )
    if "writes" in kinds and command is not None:
        hidden = sorted(n for n in names if n in DELETERS and n not in SEEN_WRITERS or _GLOB_CHARS & set(n))
        if hidden:
            warnings.append(
                "%s: %s can delete or write paths the reader does not see as writes (find -delete, git clean, "
                "xargs rm): writes cannot keep it inside its paths" % (where, ", ".join(hidden))
            )
    if command is not None:
        for pattern in command.patterns:
            deleting = sorted(n for n in pattern.names if n in DELETERS or _GLOB_CHARS & set(n))
            if pattern.args is not None and deleting:
                warnings.append(
                    "%s: args of %s are compared as text: %s also matches ../ and a relative path is taken from "
                    "wherever the agent is; use writes with $PROJECT/... to name the place"
                    % (where, ", ".join(deleting), json.dumps(pattern.args[0]))
                )
    if shell_rule and command is None and ("contains" in kinds or "matches" in kinds):
        warnings.append(
            "%s: an allow rule on text lets through every line holding that text "
            "(`git status; rm -rf ~` contains \"git status\"); use a command condition" % where
        )
    return warnings
