"""The conditions the built-in packs are written with, beside those of korvane.rules.

- `mode`: the host's permission mode named in the event (`permission_mode`): "default",
  "plan", "acceptEdits", "dontAsk", "bypassPermissions", or "unknown" for an event that
  names none or one this version does not know.
- `git`: what a git command would destroy (korvane.gitread.KINDS).
- `deletes`: what the line deletes or overwrites, by place (korvane.deletions, korvane.places).
- `place`: the place of a file tool's path.
- `reads`: the files a tool use reads (korvane.reads), as path patterns.
- `network`: what the line's downloads do (korvane.network.KINDS).
- `sql`: what the line's database clients are told to do (korvane.sqlread.KINDS).
- `remote`: what a remote shell is told to do on the other machine (korvane.remote.KINDS).

Each condition that can judge one command alone also has `fits_command`, so that allow
rules made of such conditions can speak for the commands of a line together (korvane.policy).
"""

import fnmatch
import json
import os
import re

from korvane import deletions, gitread, network, pathmatch, places, reads, remote, sqlread
from korvane.shell.commands import script_operand
from korvane.shell import words as shell_words
from korvane.rules import PolicyError, Unreadable, string_list, unknown_keys

MODES = ("default", "plan", "acceptEdits", "dontAsk", "bypassPermissions")
UNKNOWN_MODE = "unknown"
HOW = (deletions.RECURSIVE, deletions.MATCHED, deletions.FILE, deletions.PERMISSIONS)


def _choices(value, known, where):
    items = string_list(value, where)
    for i, item in enumerate(items):
        if item not in known:
            at = where if isinstance(value, str) else "%s[%d]" % (where, i)
            raise PolicyError("%s must be one of %s (got %s)" % (at, ", ".join(json.dumps(k) for k in known),
                                                                 json.dumps(item)))
    return frozenset(items)


def event_mode(use):
    mode = use.mode
    return mode if mode in MODES else UNKNOWN_MODE


class ModeCondition:
    member = "mode"

    def __init__(self, value, field, ignore_case, decision, where):
        self.written = value
        self.wanted = _choices(value, MODES + (UNKNOWN_MODE,), where)

    def test(self, use):
        return event_mode(use) in self.wanted

    def fits_command(self, command, use):
        return self.test(use)


class _LineCondition:
    """A condition on what the shell line does, named by kinds: in an allow rule every
    command must do one of them, elsewhere one command doing one suffices."""

    KINDS = ()
    about_commands = True

    def __init__(self, value, field, ignore_case, decision, where):
        self.written = value
        self.field = field
        self.every = decision == "allow"
        self.wanted = _choices(value, self.KINDS, where)

    def test(self, use):
        reading = use.reading(self.field)
        if reading is None:
            return False
        if reading.problem is not None:
            return Unreadable(reading.problem)
        if self.every:
            return bool(reading.commands) and all(self.fits_command(c, use) for c in reading.commands)
        return not self.wanted.isdisjoint(self.line_kinds(use, reading))

    def line_kinds(self, use, reading):
        """The kinds the line's commands have together, worked out once for the event."""
        return use.derived((self.member, self.field), lambda: self._line_kinds(use, reading))

    def _line_kinds(self, use, reading):
        found = set()
        for command in reading.commands:
            found |= self.command_kinds(command, use)
        return found

    def fits_command(self, command, use):
        return bool(self.wanted & self.command_kinds(command, use))


class GitCondition(_LineCondition):
    member = "git"
    KINDS = gitread.KINDS
    needs = frozenset(["git"])

    def command_kinds(self, command, use):
        if command.name.lower() != "git":
            return frozenset()
        return use.derived(("git", id(command)), lambda: gitread.kinds(command.words, use.cwd))


class NetworkCondition(_LineCondition):
    member = "network"
    KINDS = network.KINDS
    needs = network.FETCHERS

    def command_kinds(self, command, use):
        if command.name.lower() not in network.FETCHERS:
            return frozenset()
        return use.derived(("network", self.field), lambda: network.kinds(
            use.line(self.field) or "", use.reading(self.field).commands, use.cwd))


class SqlCondition(_LineCondition):
    member = "sql"
    KINDS = sqlread.KINDS
    needs = frozenset(sqlread.CLIENTS)

    def command_kinds(self, command, use):
        if command.name.lower() not in sqlread.CLIENTS:
            return frozenset()
        return use.derived(("sql", self.field), lambda: sqlread.kinds(
            use.line(self.field) or "", use.reading(self.field).commands))


class RemoteCondition(_LineCondition):
    member = "remote"
    KINDS = remote.KINDS
    needs = remote.PROGRAMS

    def command_kinds(self, command, use):
        return remote.kinds([command])


class _PlaceFilter:
    """One alternative of a `deletes` condition: {"places": [...], "names": [...], "how": [...]}
    or a place name alone. `names` are glob patterns one directory or file below the
    project's top (for a path in the home directory, below it) must match (`node_modules`,
    `*.egg-info`); with a leading "!", none may."""

    def __init__(self, item, where):
        if isinstance(item, str):
            item = {"places": item}
        if not isinstance(item, dict):
            raise PolicyError("%s must be a place name or an object with places, names and how" % where)
        unknown_keys(item, {"places", "names", "how"}, where)
        if "places" not in item:
            raise PolicyError("%s has no places" % where)
        self.places = _choices(item["places"], places.PLACES, where + ".places")
        self.names = string_list(item["names"], where + ".names") if "names" in item else None
        self.how = _choices(item["how"], HOW, where + ".how") if "how" in item else None
        if self.names is not None:
            # one expression each, so that a deep path costs one match a part
            wanted = [n for n in self.names if not n.startswith("!")]
            excluded = [n[1:] for n in self.names if n.startswith("!")]
            self._wanted = re.compile("|".join(map(fnmatch.translate, wanted))) if wanted else None
            self._excluded = re.compile("|".join(map(fnmatch.translate, excluded))) if excluded else None

    def fits(self, deletion, place, path, cwd):
        if place not in self.places:
            return False
        if self.how is not None and deletion.how not in self.how:
            return False
        if self.names is not None:
            below = places.below_project(path, cwd)
            if not below:
                return False
            parts = below.split("/")
            if self._excluded is not None and any(self._excluded.match(part) for part in parts):
                return False
            return self._wanted is None or any(self._wanted.match(part) for part in parts)
        return True


_DELETER_NAMES = frozenset(deletions.DELETERS)


class DeletesCondition:
    member = "deletes"
    about_commands = True
    needs = frozenset(deletions.DELETERS + (deletions.REDIRECTION,))

    def __init__(self, value, field, ignore_case, decision, where):
        self.written = value
        self.field = field
        self.every = decision == "allow"
        items = value if isinstance(value, list) else [value]
        if not items:
            raise PolicyError("%s must not be an empty list" % where)
        self.filters = [
            _PlaceFilter(item, where if not isinstance(value, list) else "%s[%d]" % (where, i))
            for i, item in enumerate(items)
        ]

    def _placed(self, command, use, bases):
        if command.pattern is None and command.name.lower() not in _DELETER_NAMES:
            return ()  # a program that deletes nothing: no need to look it up
        return use.derived(("deletes", self.field, id(command)), lambda: list(self._place(command, use, bases)))

    @staticmethod
    def _place(command, use, bases):
        for deletion in deletions.deletions(command):
            found_bases = bases.get(id(deletion.word)) if deletion.word is not None else None
            place, path = deletions.placed(use, deletion, found_bases)
            if place is None:
                continue
            yield deletions.one_file(command, deletion, path), place, path

    def _fits(self, deletion, place, path, use):
        return any(f.fits(deletion, place, path, use.cwd) for f in self.filters)

    def test(self, use):
        reading = use.reading(self.field)
        if reading is None:
            return False
        if reading.problem is not None:
            return Unreadable(reading.problem)
        bases = use.write_bases(self.field)
        if self.every:
            return all(self.fits_command(command, use) for command in reading.commands)
        for command in reading.commands:
            for deletion, place, path in self._placed(command, use, bases):
                if self._fits(deletion, place, path, use):
                    return True
        return any(self._fits(d, place, path, use) for d, place, path in deletions.overwritten(use, self.field))

    def fits_command(self, command, use):
        bases = use.write_bases(self.field)
        return all(self._fits(d, place, path, use) for d, place, path in self._placed(command, use, bases))


_SCRIPT_SHELLS = frozenset(["sh", "bash", "zsh", "dash", "ksh"])


class ProgramCondition(_LineCondition):
    """Where the program a command runs lies, when its command word is a path
    (`./build.sh`, `bin/test`, `/tmp/x/run`) or it is a shell given a script file (`bash
    build.sh`): one of the places; a bare name is in none."""

    member = "program"
    KINDS = places.PLACES

    def command_kinds(self, command, use):
        word = written = command.words[0]
        if command.name in _SCRIPT_SHELLS:
            # bash scripts/build.sh: the script is the program
            at = script_operand(command.words[1:])
            if at is None:
                return frozenset()
            written = command.words[1 + at]
            word = written if "/" in written else "./" + written
        if "/" not in word or command.pattern is not None:
            return frozenset()
        place, _ = deletions.place(deletions.Deletion(word, deletions.FILE), use.cwd,
                                   use.write_bases(self.field).get(id(written)), use.resolved)
        return frozenset([place])


class PlaceCondition:
    """The place of a file tool's path (korvane.places)."""

    member = "place"

    def __init__(self, value, field, ignore_case, decision, where):
        self.written = value
        self.field = field
        self.wanted = _choices(value, places.PLACES, where)

    def test(self, use):
        path = use.path(self.field)
        if path is None:
            return False
        found = places.place_of(path, use.cwd)
        real = pathmatch.resolved(path)
        if real is not None and places.place_of(real, use.cwd) not in self.wanted:
            return False
        return found in self.wanted


class ReadsCondition:
    """Paths a tool use reads, as patterns: one with a "/" is a whole path (`~` and `$HOME`
    expanded, `*` crossing directories), one without is a file name; a leading "!" excludes."""

    member = "reads"

    def __init__(self, value, field, ignore_case, decision, where):
        self.written = value
        self.field = field
        self.ignore_case = ignore_case
        self.patterns, self.excluded = [], []
        home = pathmatch.home_directory()
        for item in string_list(value, where):
            into = self.patterns
            if item.startswith("!"):
                into, item = self.excluded, item[1:]
            if "/" in item:
                expanded = pathmatch.normalize(item, home) if item.startswith(("~", "/", "$")) else None
                if expanded is None:
                    raise PolicyError("%s: %s must be absolute or start with ~ or $HOME" % (where, json.dumps(item)))
                item = expanded
            into.append(item.casefold() if ignore_case else item)
        # Each list as two regular expressions, one for file names and one for whole paths.
        self._wanted = self._compile(self.patterns)
        self._unwanted = self._compile(self.excluded)
        # The fixed beginnings of the whole paths: a directory above one holds that secret.
        self._places = [re.split(r"[*?\[]", p, maxsplit=1)[0] for p in self.patterns if "/" in p]

    @staticmethod
    def _compile(patterns):
        def joined(items):
            return re.compile("|".join(fnmatch.translate(p) for p in items)) if items else None

        return joined([p for p in patterns if "/" not in p]), joined([p for p in patterns if "/" in p])

    @staticmethod
    def _matches(path, compiled):
        names, paths = compiled
        if names is not None and names.match(path.rsplit("/", 1)[-1]):
            return True
        return paths is not None and paths.match(path) is not None

    def fits_path(self, path):
        if self.ignore_case:
            path = path.casefold()
        return self._matches(path, self._wanted) and not self._matches(path, self._unwanted)

    def holds_secret(self, directory):
        """Whether a directory read whole holds one of the whole paths."""
        if self.ignore_case:
            directory = directory.casefold()
        inside = directory.rstrip("/") + "/"
        return any(place.startswith(inside) for place in self._places)

    def test(self, use):
        home = pathmatch.home_directory()
        written = []
        whole = []
        reading = use.reading(self.field)
        if reading is not None:
            if reading.problem is not None:
                return Unreadable(reading.problem)
            for command in reading.commands:
                written.extend(reads.command_reads(command))
                whole.extend(reads.recursive_reads(command))
            written.extend(reads.redirected_reads(use.line(self.field) or ""))
        written.extend(reads.tool_reads(use.tool_name, use.tool_input))
        whole.extend(reads.tool_directory_reads(use.tool_name, use.tool_input))
        for text in written:
            if getattr(text, "pattern", None) is not None and shell_words.is_glob(text):
                # `cat ~/.aws/*`: the files of the directory the pattern is in, whichever it finds
                whole.append(re.split(r"/[^/]*[*?\[]", str(text), maxsplit=1)[0] or "/")
        for text in whole:
            path = pathmatch.normalize(str(text), home, use.cwd)
            if path is None:
                continue
            if self.holds_secret(path) or self.fits_path(path):
                return True
            if self._linked(path):
                real = pathmatch.resolved(path)
                if real is not None and (self.holds_secret(real) or self.fits_path(real)):
                    return True
        for text in written:
            path = pathmatch.normalize(str(text), home, use.cwd)
            if path is None:
                continue
            if self.fits_path(path):
                return True
            if self._linked(path):
                real = pathmatch.resolved(path)
                if real is not None and self.fits_path(real):
                    return True
        return False

    @staticmethod
    def _linked(path):
        """A link to a secret under an innocent name: one lstat finds the link, and only then
        is the path followed."""
        try:
            return os.path.islink(path)
        except (OSError, ValueError):
            return False


CONDITIONS = (ModeCondition, PlaceCondition, ReadsCondition, GitCondition, DeletesCondition, NetworkCondition,
              SqlCondition, RemoteCondition, ProgramCondition)
