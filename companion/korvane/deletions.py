"""What a command deletes or overwrites, and where that lies.

A deletion is a path and how much goes with it: `recursive` (everything under the path:
`rm -r`, `find PATH -delete` with no test narrowing it, `rsync --delete` into PATH),
`matched` (some files under the path, chosen by a test: `find . -name '*.pyc' -delete`) or
`file` (the path alone: `rm f`, `unlink`, `shred`, `truncate`, `mv` over an existing file).

A path's place (korvane.places) is taken against the directory the line was in when the
command ran: the event's working directory, moved by a literal `cd` earlier in the line.
A path whose text is not in the line (`"$X/build"`, `$(pwd)`) is in the unknown place;
`$TMPDIR`, `$HOME` and `$PWD` are known.
"""

import os
import re
import stat

from korvane import pathmatch, places
from korvane.shell import effects as file_effects
from korvane.shell import words as shell_words

RECURSIVE = "recursive"
MATCHED = "matched"
FILE = "file"
PERMISSIONS = "permissions"  # a tree's owner or mode changed: chmod -R, chown -R, chgrp -R

DELETERS = ("rm", "unlink", "shred", "truncate", "find", "rsync", "mv", "chmod", "chown", "chgrp", "tar", "gtar",
            "bsdtar", "unzip", "7z", "7za", "7zz", "zip", "rimraf", "del", "del-cli", "trash", "trash-put", "rmtrash",
            "srm", "wipe", "gio", "cp", "install", "ditto", "tee", "dd", "sort", "uniq")
# Stands, among the names of the programs a line runs, for a redirection that replaces a file.
REDIRECTION = ">"
_FIND_DELETERS = frozenset(["rm", "unlink", "shred", "rmdir"])
_FIND_NO_TESTS = frozenset(["-delete", "-depth", "-print", "-print0", "-xdev", "-mount", "-follow", "-noleaf",
                            "-ignore_readdir_race", "-daystart", "-prune", "-quit", "-ls", "-true"])
_GLOB = re.compile(r"[*?\[]")
_KNOWN_VARIABLE = re.compile(r"^\$(?:\{(TMPDIR|PWD|HOME)\}|(TMPDIR|PWD|HOME))(?=/|$)")
_WHOLE_DIRECTORY = re.compile(r"^[*?.]*\*[*?.]*$")  # *, .*, *.*: everything in the directory


class Deletion:
    __slots__ = ("word", "how", "base", "into")

    def __init__(self, word, how, base=None, into=None):
        self.word, self.how, self.base = word, how, base
        self.into = into  # where mv puts the path: a move into a temporary directory throws it away


def _has_short(args, letters, longs=()):
    for arg in args:
        if arg == "--":
            return False
        if arg.startswith("--"):
            name = arg.partition("=")[0]
            if any(long.startswith(name) and len(name) > 3 for long in longs):
                return True
        elif arg.startswith("-") and len(arg) > 1 and set(letters) & set(arg[1:]):
            return True
    return False


def deletions(command):
    """The Deletions of one shell Command. A command run on another machine names that
    machine's paths: where they lie is not known here, save for the tops every machine has
    (the home directory, the root, the system's directories), which are placed as here."""
    found = _deletions(command)
    if getattr(command, "remote", False):
        from korvane import remote  # it reads remote lines with this module

        found = [d if d.word is not None and remote.is_top(str(d.word)) else Deletion(None, d.how, d.base) for d in found]
    return found


def _deletions(command):
    name = command.name.lower()
    if command.pattern is not None:  # /bin/r[m]: whichever deleting program it may name
        name = next((n for n in DELETERS if command.pattern.fullmatch(n)), name)
    args = command.words[1:]
    if name in ("rimraf", "del", "del-cli", "trash", "trash-put", "rmtrash"):
        return [Deletion(a, RECURSIVE) for a in file_effects.operands(args)] or [Deletion(None, RECURSIVE)]
    if name == "gio" and args[:1] in (["trash"], ["remove"], ["rm"]):
        how = RECURSIVE if args[0] == "trash" else FILE
        return [Deletion(a, how) for a in file_effects.operands(args[1:])]
    if name in ("srm", "wipe"):  # rm's options, and nothing left to recover
        name = "rm"
    if name == "rm":
        how = RECURSIVE if _has_short(args, "rR", ("--recursive",)) else FILE
        operands = [a for a in file_effects.operands(args) if a != "{}"]
        if not operands and "{}" not in args:
            return [Deletion(None, how)]  # from xargs: what it deletes is not in the line
        return [Deletion(a, how) for a in operands]
    if name in ("unlink", "shred"):
        return [Deletion(a, FILE) for a in file_effects.operands(args)]
    if name == "truncate":
        out = []
        skip = False
        for a in args:
            if skip:
                skip = False
            elif a in ("-s", "-r", "--size", "--reference"):
                skip = True
            elif not a.startswith("-"):
                out.append(Deletion(a, FILE))
        return out
    if name == "find":
        return _find(args)
    removed = [Deletion(a, RECURSIVE) for a in file_effects.removed_sources(name, args)]
    if name == "rsync":
        operands = file_effects.operands(args)
        local = len(operands) >= 2 and ":" not in operands[-1].split("/", 1)[0]
        if any(a.startswith("--del") for a in args):
            if local:
                return [Deletion(operands[-1], RECURSIVE)] + removed
        elif local:
            removed.append(Deletion(operands[-1], FILE, OVERWRITE))  # a file onto a file
        return removed
    if name == "mv":
        operands = file_effects.operands(args)
        target = _value(args, ("-t",), ("--target-directory",))
        sources = operands if target is not None else operands[:-1]
        into = target if target is not None else (operands[-1] if len(operands) >= 2 else None)
        # A source that is a whole tree of its own (the home directory, the root, the
        # project, its .git) leaves its place as a deletion would take it; so does one from
        # the home directory or outside moved into a temporary directory, to be cleared away.
        found = [Deletion(source, RECURSIVE, "if-top", into) for source in sources]
        if target is None and len(operands) >= 2 and not (
            _has_short(args, "n", ("--no-clobber",)) or "--update=none" in args
        ):
            found.append(Deletion(operands[-1], FILE, "if-file"))
        return found
    if name in ("cp", "install", "ditto") and not _has_short(args, "nt", ("--no-clobber", "--target-directory")):
        operands = file_effects.operands(args)
        if len(operands) >= 2 and "--update=none" not in args:
            return [Deletion(operands[-1], FILE, OVERWRITE)]
        return []
    if name == "sort":
        target = _value(args, ("-o",), ("--output",))
        return [Deletion(target, FILE, OVERWRITE)] if target else []
    if name == "uniq":
        operands = file_effects.operands(args)
        return [Deletion(operands[1], FILE, OVERWRITE)] if len(operands) >= 2 else []
    if name == "tee" and not _has_short(args, "a", ("--append",)):
        return [Deletion(a, FILE, OVERWRITE) for a in file_effects.operands(args)]
    if name == "dd":
        if any(a.startswith("conv=") and "notrunc" in a for a in args):
            return []
        return [Deletion(a[3:], FILE, OVERWRITE) for a in args if a.startswith("of=")]
    if name in ("chmod", "chown", "chgrp") and _has_short(args, "R", ("--recursive",)):
        return [Deletion(a, PERMISSIONS) for a in file_effects.operands(args)[1:]]
    if name in ("tar", "gtar", "bsdtar"):
        return _tar(args) + removed
    if name == "zip":
        return removed
    if name in ("7z", "7za", "7zz") and removed:
        return removed
    if name in ("unzip", "7z", "7za", "7zz"):
        # extraction overwrites what it finds under its target directory
        target = _value(args, ("-d",), ()) if name == "unzip" else next(
            (a[2:] for a in args if a.startswith("-o") and len(a) > 2), None)
        return [Deletion(target or ".", MATCHED)] if name == "unzip" or "x" in args[:1] else []
    return []


def _value(args, shorts, longs):
    """The value of the first of these options: -C DIR, -CDIR, --directory=DIR, --directory DIR."""
    for i, arg in enumerate(args):
        for option in shorts:
            if arg == option and i + 1 < len(args):
                return args[i + 1]
            if arg.startswith(option) and len(arg) > len(option) and not arg.startswith("--"):
                return arg[len(option) :]
        for option in longs:
            if arg == option and i + 1 < len(args):
                return args[i + 1]
            if arg.startswith(option + "="):
                return arg[len(option) + 1 :]
    return None


def _tar(args):
    """tar's extraction overwrites under its directory (-C, else the working one); creating
    an archive overwrites the archive (-f)."""
    if not args:
        return []
    first = args[0]
    bundled = first if not first.startswith("-") else (first if not first.startswith("--") else "")
    letters = set(bundled.lstrip("-"))
    for arg in args[1:]:
        if arg.startswith("-") and not arg.startswith("--"):
            letters |= set(arg[1:])
    extract = "x" in letters or any(a in ("--extract", "--get") for a in args)
    create = bool(letters & set("cru")) or any(a in ("--create", "--append", "--update") for a in args)
    found = []
    if extract:
        found.append(Deletion(_value(args, ("-C",), ("--directory",)) or ".", MATCHED))
    if create:
        archive = _value(args, ("-f",), ("--file",))
        if archive is None and "f" in set(bundled.lstrip("-")) and len(args) > 1:
            archive = args[1]  # tar czf out.tgz src: the f of the first word takes the next
        if archive and archive != "-":
            found.append(Deletion(archive, FILE))
    return found


def _find(args):
    starts, i = file_effects.find_starts(args)
    expression = args[i:]
    deletes = "-delete" in expression
    permissions = False
    tests = []
    j = 0
    while j < len(expression):
        word = expression[j]
        if word in ("-exec", "-execdir", "-ok", "-okdir"):
            program = expression[j + 1].rsplit("/", 1)[-1].lower() if j + 1 < len(expression) else ""
            if program in _FIND_DELETERS:
                deletes = True
            elif program in ("chmod", "chown", "chgrp"):
                permissions = True
            while j < len(expression) and expression[j] not in (";", "+"):
                j += 1  # the command it runs is no test
        elif word in ("-maxdepth", "-mindepth", "-type", "-xtype"):
            j += 1  # a depth or a kind of file narrows nothing down to what is meant
        elif word in ("-name", "-iname", "-path", "-ipath", "-wholename") and j + 1 < len(expression) and (
            expression[j + 1] in ("*", "*.*", ".*")
        ):
            j += 1  # a test every name passes
        elif word.startswith("-") and word not in _FIND_NO_TESTS:
            tests.append(word)
        j += 1
    found = []
    if permissions and not tests:
        found = [Deletion(s, PERMISSIONS) for s in starts or ["."]]  # the mode of every file below
    if not deletes:
        return found
    how = MATCHED if tests else RECURSIVE
    return found + [Deletion(s, how) for s in starts or ["."]]


# Paths placed per check, each looked up on disk; a line naming more is not placed further:
# its other paths are unknown, which the rules put to the user.
MAX_PLACED = 256


def placed(use, deletion, bases):
    """`place` for a rules.ToolUse, worked out once per written word however many rules ask."""
    key = ("place", id(deletion.word), deletion.base)

    def work():
        count = use.derived("placed", lambda: [0])
        count[0] += 1
        if count[0] > MAX_PLACED:
            return places.UNKNOWN, None
        found = place(deletion, use.cwd, bases, use.resolved)
        through = _through_link(use, deletion.word) if deletion.word is not None and "/" in deletion.word else None
        if through is not None:
            # a link the line made before: what it leads to goes, as the system follows it
            other = place(Deletion(through, deletion.how, deletion.base), use.cwd, bases, use.resolved)
            if other[0] is not None and (found[0] is None or _SEVERITY[other[0]] > _SEVERITY[found[0]]):
                found = other
        return found

    return use.derived(key, work)


def overwritten(use, field):
    """(Deletion, place, path) for each file a truncating redirection of the line replaces
    (`> ~/notes.txt`), worked out once per event."""

    def work():
        reading = use.reading(field)
        found = []
        if reading is None:
            return found
        bases = use.write_bases(field)
        for write in reading.writes:
            if write.replaces:
                deletion = Deletion(write.path, FILE, OVERWRITE)
                place_found, path = placed(use, deletion, bases.get(id(write.path)))
                if place_found is not None:
                    found.append((deletion, place_found, path))
        return found

    return use.derived(("overwritten", field), work)


def one_file(command, deletion, path):
    """The Deletion as a file's when `rm -r` is given a path, as written, to what is not a
    directory (a file, or a link, which rm removes alone), or `mv` moves one away: that one
    file is all that goes."""
    word = deletion.word
    if deletion.how != RECURSIVE or command.name not in ("rm", "mv") or word is None or path is None:
        return deletion
    text = str(word)
    if (getattr(word, "expanded", False) or getattr(word, "pattern", None) is not None
            or text.endswith("/") or text.rsplit("/", 1)[-1] in (".", "..", "")):
        return deletion
    try:
        if stat.S_ISDIR(os.lstat(path).st_mode):
            return deletion
    except (OSError, ValueError):
        return deletion  # nothing there now, or nothing to look at: as written
    return Deletion(word, FILE, deletion.base)


def _through_link(use, word):
    """The path `word` names through a symbolic link the line made earlier, or None. The
    link itself is what goes (rm link); with a slash after it, what it leads to."""
    reading = use.reading(None)
    if reading is None or not reading.links or getattr(word, "expanded", False):
        return None
    links = use.derived("links", lambda: dict(reading.links))
    return file_effects.through_link(links, str(word), follows=False)


def place(deletion, cwd, bases=None, resolved=None):
    """(place, the path as placed or None) of a Deletion; `bases` are the directories a
    literal cd moved to (None: the working directory), the most recent first."""
    found = _place(deletion, cwd, bases, resolved)
    if deletion.base == OVERWRITE and found[0] == places.UNKNOWN:
        return None, None  # a file written where the line does not say: a write, judged as one
    return found


# The base of a Deletion that a write replacing a file's content makes (cp onto it, a `>`
# redirection): one only when the path is a regular file now, and when it can be placed.
OVERWRITE = "overwrite"


def _place(deletion, cwd, bases, resolved):
    word = deletion.word
    if word is None or word == "":
        return places.UNKNOWN, None
    text = str(word)
    if text == shell_words.FRESH_TEMP:
        return places.TEMP, places.fresh_temp_path()
    if getattr(word, "expanded", False):
        known = _KNOWN_VARIABLE.match(text)
        rest = text[known.end():] if known else None
        if known is None or "$" in rest or "`" in rest or "(...)" in rest:
            return places.UNKNOWN, None
        variable = known.group(1) or known.group(2)
        if variable == "TMPDIR":
            text = places.temp_directory() + rest
        elif variable == "PWD":
            text = "." + rest
    directory = cwd
    base = bases[0] if bases else None
    home = pathmatch.home_directory()
    if base is not None:
        directory = pathmatch.normalize(base, home, cwd)
        if getattr(base, "expanded", False):
            return places.UNKNOWN, None
    contents = deletion.how == MATCHED  # what is in the path, not the path itself
    if getattr(word, "pattern", None) is not None and _GLOB.search(text):
        head, _, tail = text.rpartition("/")
        if _WHOLE_DIRECTORY.match(tail):
            # everything in a directory is the directory's content: judged as the directory
            text = head if head else ("/" if text.startswith("/") else ".")
            contents = True
    path = pathmatch.normalize(text, home, directory)
    if path is None:
        return places.UNKNOWN, None
    if contents and path in places.temp_roots():
        return places.TEMP, path  # rm -rf /tmp/*, find /tmp -name 'x*' -delete: temporary files
    if deletion.base in ("if-file", OVERWRITE) and not os.path.isfile(path):
        return None, None  # mv onto a directory or a new name replaces nothing
    found = places.place_of(path, cwd)
    if deletion.base == "if-top" and not (
        found == places.PROJECT_TOP or path.count("/") <= 1 or path == places.home()
        or (found == places.GIT_DIR and path.endswith("/.git"))
        or (found in (places.HOME, places.OUTSIDE) and _into_temp(deletion.into, cwd, bases, resolved))
    ):
        return None, None
    if resolved is None:
        real = pathmatch.resolved(path)
    else:  # where links lead, looked up once per path and check
        real = resolved.get(path, resolved)
        if real is resolved:
            real = resolved[path] = pathmatch.resolved(path)
    if real is not None:
        other = places.place_of(real, cwd)
        if _SEVERITY[other] > _SEVERITY[found]:
            return other, real
    return found, path


def _into_temp(into, cwd, bases, resolved):
    if into is None:
        return False
    found, path = _place(Deletion(into, FILE), cwd, bases, resolved)
    return found == places.TEMP or path in places.temp_roots()


_SEVERITY = {
    places.TEMP: 0, places.PROJECT: 1, places.UNKNOWN: 2, places.GIT_DIR: 3, places.PROJECT_TOP: 4,
    places.HOME: 5, places.OUTSIDE: 6,
}
