"""The commands a line runs, as a rule sees them: each simple command with the commands it
runs in turn, and the paths the line writes.

Seen through: leading NAME=value assignments; wrappers that run their operands as a command
(sudo, doas, env, command, builtin, exec, nohup, time, nice, timeout, setsid, stdbuf, ionice,
flock, chroot, strace, caffeinate, arch, busybox, coproc, watch, xargs, find -exec); scripts
given as text (`sh -c`, `su -c`, `script -c`, `flock -c`, `eval`); literal text fed to a shell
on its input (a here-document, a here-string, or `echo`, `printf` or `cat` piped into it);
brace expansion; and an unquoted expansion before the command word, which may be empty.

The paths a line writes are the targets of its redirections, the operands of tee, dd's of=,
and the operands of the programs that remove, move, truncate or change files (rm, mv, cp's
target, ...), each with the directories a literal `cd` earlier in the line may have moved to.
"""

import os
import re
import shlex
from collections import namedtuple

from korvane.shell import effects as file_effects
from korvane.shell import grammar, words
from korvane.shell.text import MAX_OUTPUT, TooLong
from korvane.shell.text import produced as produced_text
from korvane.shell.context import HIDDEN_COMMAND, HIDDEN_DESTRUCTIVE, MAX_NESTING, Unreadable

Command = namedtuple("Command", "name words pattern remote fed", defaults=(None, False, None))
Command.__doc__ = """One command a line runs: `name` is the last path component of the
command word (`/bin/rm` is `rm`); `words` are all its words, the command word first;
`pattern`, when the command word is a pathname pattern (`/bin/r[m]`), the compiled pattern
its name is, which a rule matches against the names it looks for; `remote` when it runs on
another machine (the command ssh gives the remote shell), where its paths are that machine's;
`fed`, for an interpreter or make, the literal text the line feeds it on its input (a Word
whose text is unknown when the line makes it from what it does not show), else None."""

Write = namedtuple("Write", "path bases deep reach replaces", defaults=(False, False, False))
Write.__doc__ = """A path the line writes, as written (a Word), and the directories a
relative one may be taken against: None for the event's working directory, or the text of
a literal `cd` (itself absolute, relative or starting with ~). `deep` when the write reaches
everything below the path (a recursive change, a move, a deletion by find); `reach` when the
path is only named by a program not known to read alone, which may write it or not: it counts
for the places a policy protects; `replaces` when a redirection truncates what is there."""

_WRITE_REDIRECTIONS = frozenset([">", ">>", ">|", "&>", "&>>", "<>", ">&"])
_OUTPUT_REDIRECTIONS = frozenset([">", ">>", ">|", "&>", "&>>"])
_REPLACING_REDIRECTIONS = frozenset([">", ">|", "&>", ">&"])
_LINK_MAKERS = frozenset(["ln", "cp", "gln", "gcp"])
# Writers that remove or replace a symbolic link they are given rather than write through it.
_LINK_REPLACERS = frozenset(["rm", "unlink", "rmdir", "mv", "ln", "srm", "wipe", "sed", "perl"])
MAX_BASES = 8
_DELIMITERS = re.compile(r"KORVANE_SCRIPT(_*)")


def _script_name(word):
    """The file name a script is known by: its last path component. Matching by name alone
    may take another file of that name for it, which only reads more than runs."""
    if not word or getattr(word, "expanded", False):
        return None
    name = str(word).rstrip("/").rsplit("/", 1)[-1]
    return name if name not in ("", ".", "..") else None


class View:
    def __init__(self, context):
        self.context = context
        self.found = []
        self.writes = []
        # Where relative paths may be taken against: every place a literal `cd` may have left
        # the shell in, and, while the commands since the last `cd` are joined to it by &&,
        # the places it is in for certain if they run at all.
        self.bases = (None,)
        self.sure = (None,)
        self.chain = False
        self.scopes = []  # what the subshells and substitutions being read started with
        self.process_text = None  # what the last <( ) writes, when literal
        # Scripts the line writes, by file name: their literal texts (None for text the line
        # does not show), for a shell or an interpreter the line then runs them with.
        self.scripts = {}
        self.links = {}  # symbolic links the line makes, as written: link -> what it leads to

    def line(self, text, depth):
        if depth > MAX_NESTING:
            raise Unreadable("nested too deeply")
        for simple in grammar.split(text, self.context):
            self.simple(simple, depth)
        later = self.context.later
        if later:
            scripts = list(later)
            del later[:]
            for script in scripts:
                self.context.reread(script)
                self.line(script, depth + 1)

    def simple(self, simple, depth):
        if isinstance(simple, grammar.ScopeMark):
            # A subshell's `cd` ends with it.
            if simple.opening:
                self.scopes.append((self.bases, self.sure, self.chain))
            elif self.scopes:
                self.bases, self.sure, self.chain = self.scopes.pop()
            return
        if not simple.chained:
            self.chain = False
        if simple.process_input:
            self.process_text = self.produced(simple)
        for op, target in simple.redirects:
            if op in _WRITE_REDIRECTIONS and not (op == ">&" and (target.isdigit() or target == "-")):
                if target.startswith(("/dev/tcp/", "/dev/udp/")):
                    continue  # bash opens a connection for these names itself; no file is written
                self.write(target, replaces=op in _REPLACING_REDIRECTIONS)
                if op in _OUTPUT_REDIRECTIONS and simple:
                    text = self.produced(simple)
                    if text is not None or simple[0].rsplit("/", 1)[-1] in ("echo", "printf"):
                        self.wrote_script(target, text)
        self.unwrap(self.expand(simple), simple, depth)

    def wrote_script(self, target, text):
        """Notes what a file the line writes holds, for a later command that runs it."""
        name = _script_name(target)
        if name:
            known = self.scripts.get(name, "")
            self.scripts[name] = None if text is None or known is None else known + text

    def written_script(self, found, key):
        """A line that reads what the command `found` runs from a script the line itself
        wrote (`sh x.sh`, `python3 x.py`, `./x.sh`), or None when it runs none of them."""
        if not self.scripts:
            return None
        if "/" in found[0]:
            word, interpreter = found[0], None
        elif key in _SHELLS or key in ("source", ".") or _reads_program_on_input(key):
            if key in _SHELLS and any(w == "-c" or (w[:1] == "-" and w[1:2] != "-" and "c" in w) for w in found[1:]):
                return None  # sh -c SCRIPT: the script is on the line
            word = next((w for w in found[1:] if not w.startswith(("-", "+"))), None)
            interpreter = None if key in _SHELLS or key in ("source", ".") else key
        else:
            return None
        name = _script_name(word) if word is not None else None
        if not name or name not in self.scripts:
            return None
        text = self.scripts[name]
        if text is None:
            self.context.notes.add(HIDDEN_COMMAND)  # a script made of what the line does not show
            return None
        if interpreter is None and text.startswith("#!"):
            program = text[2:].partition("\n")[0].split()
            if program and program[0].rsplit("/", 1)[-1] == "env":
                program = [w for w in program[1:] if not w.startswith("-")]
            named = program[0].rsplit("/", 1)[-1].lower() if program else ""
            if named not in _SHELLS and _reads_program_on_input(named):
                interpreter = named
        if interpreter is None:
            return text
        # A delimiter the text does not hold: longer than any of its kind in it.
        end = "KORVANE_SCRIPT" + "_" * (1 + max((len(m) for m in _DELIMITERS.findall(text)), default=-1))
        return "%s - <<'%s'\n%s\n%s\n" % (interpreter, end, text, end)

    def expand(self, found):
        """Brace expansion of the words, as bash does it before anything else."""
        out = None
        for i, word in enumerate(found):
            made = words.braces(word, self.context)
            if made is None:
                if out is not None:
                    out.append(word)
                continue
            if out is None:
                out = list(found[:i])
            self.context.spend(2 * len(made))
            out.extend(made)
        return found if out is None else out

    def write(self, path, deep=False, reach=False, follows=True, replaces=False):
        if path:
            bases = self.sure if self.chain else self.bases
            # A rule looks each place up on disk, one lookup per directory in it.
            self.context.spend(len(bases) * (8 if reach else 4) * (1 + min(path.count("/"), 1024)))
            self.writes.append(Write(path, bases, deep, reach, replaces))
            if self.links:
                # ... and what it reaches through a link the line made (`ln -s ~/.bashrc rc;
                # ... >> rc`); a program that replaces or removes what it names (`rm link`)
                # changes the link itself.
                through = file_effects.through_link(self.links, str(path), follows)
                if through is not None:
                    self.write(through if isinstance(through, words.Word) else words.Word(through), deep, reach)

    def unwrap(self, found, simple, depth):
        """Adds the command `found` runs, then the command it runs in turn, if it is a
        wrapper, a shell with a script, or a program that runs its operands."""
        context = self.context
        while True:
            start = 0
            while start < len(found) and grammar.ASSIGNMENT.match(found[start]):
                shell_text(found[start], context, self.process_text)
                start += 1
            found = found[start:]
            if not found:
                return
            # Each wrapper seen through hands on a copy of the rest of its words.
            context.spend(len(found))
            first = found[0]
            name = first.rsplit("/", 1)[-1]
            pattern = None
            if words.is_glob(first):
                component = first.pattern.rsplit("/", 1)[-1]
                if len(component) <= words.MAX_NAME:  # a longer one names no file
                    context.spend(1 + len(component) // 16)
                    pattern = words.glob_regex(component)
            if first.expanded and (first.bare or "$" in name or words.SUBSTITUTION in name):
                context.notes.add(HIDDEN_COMMAND)
                if _destructive_shape(found[1:]):
                    context.notes.add(HIDDEN_DESTRUCTIVE)
            key = name.lower()
            fed = self.fed_program(simple) if _reads_program_on_input(key) else None
            self.found.append(Command(name, found, pattern, False, fed))
            script = self.written_script(found, key)
            if script is not None:
                context.later.append(script)
            if key == "tee" and simple is not None:
                text = self.fed_text(simple)
                if text is not None:
                    for target in file_effects.operands(found[1:]):
                        self.wrote_script(target, text)
            if first.bare:
                # An unquoted expansion may come to nothing; the next word is then the command.
                found = found[1:]
                continue
            self.effects(key, found)
            handler = _HANDLERS.get(key)
            if handler is None:
                if name in context.functions:
                    runs = context.functions[name]
                    if runs is None or len(found) <= max(runs, 1):
                        return  # a function of the line, its body read already
                    found = found[max(runs, 1) :]  # f() { "$@"; }; f rm -rf ~
                    continue
                launched = _launched(key, found)
                if launched is None:
                    return
                found = found[launched:]  # foo --x rm -rf ~: foo may well run it
                continue
            result = handler(self, found[1:], simple)
            if result is None:
                return
            if isinstance(result, str):
                self.context.reread(result)
                saved = context.positional
                if getattr(result, "positional", None) is not None:
                    context.positional = result.positional
                remote = key in _REMOTE
                if remote:
                    # What ssh runs here (ProxyCommand, ...) is read with the line, not as remote;
                    # the remote shell's `cd` moves nothing here.
                    local, context.later[:] = list(context.later), []
                    start, where = len(self.found), (self.bases, self.sure, self.chain)
                try:
                    self.line(result, depth + 1)
                finally:
                    context.positional = saved
                if remote:
                    context.later.extend(local)
                    self.bases, self.sure, self.chain = where
                    for i in range(start, len(self.found)):
                        self.found[i] = self.found[i]._replace(remote=True)
                return
            found = result

    # --- what a command writes ---

    def effects(self, key, found):
        if key in ("cd", "pushd"):
            if key == "pushd":
                self.pushed = getattr(self, "pushed", []) + [(self.bases, self.sure, self.chain)]
            self.change_directory(found[1:])
            return
        if key == "popd" and getattr(self, "pushed", None):
            # Back where the matching pushd was, if popd succeeds; where it is now, if not.
            bases, _, _ = self.pushed.pop()
            merged = list(bases) + [b for b in self.bases if b not in bases]
            self.bases, self.sure, self.chain = tuple(merged[:MAX_BASES]), bases, True
            return
        if key in ("export", "declare", "typeset", "local", "readonly"):
            for word in found[1:]:
                shell_text(word, self.context, self.process_text)
        elif file_effects.READERS.get(key) is file_effects.PLAIN_READER:
            return  # the common case: a program that only reads, or a builtin naming no file
        first = found[0]
        if not first or (first[0] == "/" and not first.expanded and not os.path.lexists(first)):
            return  # a program that is not there runs nothing: bash says so and goes on
        args = found[1:]
        writer = file_effects.WRITERS.get(key)
        if writer is not None:
            follows = key not in _LINK_REPLACERS
            for path, deep in writer(args):
                self.write(path, deep, follows=follows)
            for link, target in file_effects.symlinks(key, args) if key in _LINK_MAKERS else ():
                # A link gives what it leads to a new name, which the line may write through.
                self.write(target, True, reach=True)
                if not getattr(link, "expanded", False) and not getattr(target, "expanded", False):
                    self.links[str(link).rstrip("/")] = target
            return
        if key in _SEE_THROUGH or first in self.context.functions or file_effects.reads_only(key, args):
            return  # a function of the line hands its words to a body read already
        # Any other program may write what its words name.
        paths, deep = file_effects.reached(args)
        for path in paths:
            self.write(path, deep, reach=True)

    def change_directory(self, args):
        operands = [a for a in args if not (a.startswith("-") and len(a) > 1)]
        target = operands[0] if operands else words.Word("~")
        if target == "-" or target.expanded:
            return  # not known: later relative paths keep the directories known so far
        moved = []
        for base in self.sure if self.chain else self.bases:
            if target.startswith(("/", "~")) or base is None:
                joined = target if base is None or target.startswith(("/", "~")) else base + "/" + target
            else:
                joined = base + "/" + target
            moved.append(joined)
        # The cd may have failed: the old places stay possible, except for the commands that
        # run only if it succeeded.
        merged = []
        for base in moved + list(self.bases):
            if base not in merged:
                merged.append(base)
        self.bases = tuple(merged[:MAX_BASES])
        self.sure = tuple(dict.fromkeys(moved[:MAX_BASES]))
        self.chain = True

    # --- what a shell reads ---

    def fed_text(self, simple):
        """The literal text a command reads on its input, or None: a here-document or
        here-string, what echo, printf or cat <<... pipe into it, or a script the line wrote
        redirected in (`< x.sh`) or piped in by cat."""
        if simple is None:
            return None
        if simple.stdin is not None:
            return simple.stdin
        if self.scripts:
            for op, target in simple.redirects:
                if op == "<" and _script_name(target) in self.scripts:
                    return self.scripts[_script_name(target)]
            piped = simple.piped
            if piped and len(piped) == 2 and piped[0].rsplit("/", 1)[-1] == "cat" and _script_name(piped[1]) in self.scripts:
                return self.scripts[_script_name(piped[1])]
        return self.produced(simple.piped)

    def fed_program(self, simple):
        """What a program that may read its program on its input is fed: the literal text,
        an unknown Word when echo or printf makes it from what the line does not show, or
        None (a file, another program's output, or nothing)."""
        text = self.fed_text(simple)
        if text is None and simple is not None and simple.piped:
            if simple.piped[0].rsplit("/", 1)[-1] in ("echo", "printf"):
                return _UNSHOWN_TEXT
        return text

    def read_process(self, word):
        """The script a shell reads from `<( ... )`: what the command in it writes, when that
        is literal; else the script is made as the line runs, a hidden command."""
        text = self.process_text if word == words.SUBSTITUTION else None
        if text is None:
            self.context.notes.add(HIDDEN_COMMAND)
        return text

    def produced(self, producer):
        """The literal text a command writes: echo, printf, cat of a here-document."""
        try:
            return produced_text(producer)
        except TooLong as exc:
            raise Unreadable(str(exc))


# Variables whose value bash or another program runs as a line: a prompt or trace string
# whose substitutions run, or a command a program hands to sh -c.
_SHELL_TEXT = frozenset([
    "PS0", "PS1", "PS2", "PS4", "PROMPT_COMMAND", "GIT_SSH_COMMAND", "GIT_EDITOR", "GIT_SEQUENCE_EDITOR",
    "GIT_PAGER", "GIT_EXTERNAL_DIFF", "GIT_ASKPASS", "SSH_ASKPASS", "SUDO_ASKPASS", "PAGER", "MANPAGER",
    "EDITOR", "VISUAL", "FCEDIT", "LESSOPEN", "LESSCLOSE", "BROWSER", "GIT_PROXY_COMMAND",
])


# Variables naming a file a shell starting later reads and runs first.
_STARTUP_FILE = frozenset(["BASH_ENV", "ENV"])


def shell_text(assignment, context, process_text=None):
    """NAME=value where bash or a program runs the value as a line: it is read as one.
    `process_text` is what the last <( ) of the line writes, when literal."""
    match = grammar.ASSIGNMENT.match(assignment)
    if match is None:
        return
    if match.group(1) in _STARTUP_FILE:
        value = assignment[match.end() :]
        if assignment.expanded and value == words.SUBSTITUTION and process_text is not None:
            context.later.append(process_text)  # BASH_ENV=<(echo ...): the lines it writes
        elif value:
            context.notes.add(HIDDEN_COMMAND)  # a script the line does not show
        return
    if match.group(1) not in _SHELL_TEXT:
        return
    value = assignment[match.end() :]
    if match.group(1) in ("LESSOPEN", "LESSCLOSE"):
        value = value.lstrip("|")
    if value and not (assignment.expanded and words.SUBSTITUTION in value):
        context.later.append(value)




def _options(args, valued="", long_valued=(), plus=False):
    """Leading options read the way getopt reads them: ([(option, value or None)], index
    of the first operand). Letters in `valued` take a value, joined or as the next word."""
    seen = []
    i = 0
    while i < len(args):
        arg = args[i]
        if arg == "--":
            return seen, i + 1
        if arg.startswith("--"):
            name, equals, value = arg.partition("=")
            if not equals:
                value = None
                if name in long_valued and i + 1 < len(args):
                    i += 1
                    value = args[i]
            seen.append((name, value))
            i += 1
            continue
        if len(arg) < 2 or not (arg[0] == "-" or (plus and arg[0] == "+")):
            break
        for j in range(1, len(arg)):
            letter = arg[j]
            if letter in valued:
                value = arg[j + 1 :]
                if not value and i + 1 < len(args):
                    i += 1
                    value = args[i]
                seen.append(("-" + letter, value))
                break
            seen.append(("-" + letter, None))
        i += 1
    return seen, i


def _operands(valued="", long_valued=(), stop=(), skip=0):
    """A wrapper that runs its operands as a command (after `skip` operands of its own),
    unless one of `stop` is given."""

    def see_through(view, args, simple):
        seen, first = _options(args, valued, long_valued)
        if any(option in stop for option, _ in seen):
            return None
        return args[first + skip :]

    return see_through


def _sudo(view, args, simple):
    """sudo COMMAND...; with -s or -i a shell runs the command as a line, or the lines it
    reads on its input when given none."""
    seen, first = _options(args, "CDgpRrTtUuh", ("--chdir", "--chroot", "--close-from", "--command-timeout",
                                                 "--group", "--host", "--other-user", "--prompt", "--role",
                                                 "--type", "--user"))
    if any(option in ("-e", "--edit", "-l", "--list", "-v", "--validate", "-k", "-K") for option, _ in seen):
        return None
    rest = args[first:]
    if any(option in ("-s", "--shell", "-i", "--login") for option, _ in seen):
        return " ".join(rest) if rest else view.fed_text(simple)
    return rest


def _env(view, args, simple):
    seen, first = _options(args, "CSu", ("--chdir", "--split-string", "--unset"))
    rest = args[first:]
    if rest and rest[0] == "-":  # the old spelling of -i
        rest = rest[1:]
    for option, value in reversed(seen):
        if option in ("-S", "--split-string") and value:
            split, problem = _env_split(value, view.context)
            if problem is not None:
                raise Unreadable("env -S string: %s" % problem)
            rest = [words.Word(w) for w in split] + rest
    return rest


_ENV_PIECE = re.compile(
    r"""(?P<blank>[ \t\n\v\f\r]+)|'(?P<single>(?:[^'\\]|\\.)*)'|"(?P<double>(?:[^"\\]|\\.)*)"|\\(?P<escape>.)"""
    r"""|(?P<plain>[^ \t\n\v\f\r'"\\#]+|#)""",
    re.DOTALL,
)
_ENV_ESCAPES = {"f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v", "_": " "}
_ENV_BACKSLASH = re.compile(r"\\(.)", re.DOTALL)


def _env_split(text, context):
    """The words of `env -S TEXT`, split the way env splits them: blanks and an unquoted \\_
    separate, quotes group, a # that starts a word comments out the rest, \\c ends it."""
    words = []
    word = None
    pos = 0
    while pos < len(text):
        context.spend()
        piece = _ENV_PIECE.match(text, pos)
        if piece is None:
            return None, "unterminated quote"
        pos = piece.end()
        kind = piece.lastgroup
        value = piece.group(kind)
        if kind == "blank" or (kind == "escape" and value == "_"):
            if word is not None:
                words.append(word)
            word = None
            continue
        if kind == "plain" and value == "#" and word is None:
            break
        if kind == "escape":
            if value == "c":
                break
            value = _ENV_ESCAPES.get(value, value)
        elif kind == "single":
            value = _ENV_BACKSLASH.sub(lambda m: m.group(1) if m.group(1) in "'\\" else m.group(0), value)
        elif kind == "double":
            value = _ENV_BACKSLASH.sub(lambda m: _ENV_ESCAPES.get(m.group(1), m.group(1)), value)
        word = value if word is None else word + value
    if word is not None:
        words.append(word)
    return words, None




def script_operand(args):
    """The index among a shell's arguments of the script file it runs (`bash -e build.sh
    ARGS`), or None when it runs none: a command string (-c), its input (-s, `-`, no
    operand), or nothing at all (-n). Options end at the script; what follows is its own."""
    seen, first = _shell_options(args)
    if first >= len(args) or args[first] in _STANDARD_INPUT:
        return None
    if any(option in ("-c", "-s", "-n") for option, _ in seen):
        return None
    return first


def _shell_options(args):
    return _options(args, "oO", ("--rcfile", "--init-file"), plus=True)


def _shell(view, args, simple):
    """sh -c SCRIPT: the script; sh, sh -s: the literal text it is fed, if any."""
    seen, first = _shell_options(args)
    if ("-n", None) in seen or ("-o", "noexec") in seen:
        return None  # reads the script and runs nothing
    if any(option == "-c" for option, _ in seen):
        if first >= len(args):
            return None
        script = Script(args[first])
        if script and args[first].expanded:
            view.context.notes.add(HIDDEN_COMMAND)
        # sh -c SCRIPT NAME ARGS: $0 is NAME, $1 ... the ARGS.
        script.positional = [None if w.expanded else str(w) for w in args[first + 1 :]] or ["sh"]
        return script
    if first < len(args) and ("-s", None) not in seen:
        if args[first] not in _STANDARD_INPUT:
            if args[first].expanded and words.SUBSTITUTION in args[first]:
                return view.read_process(args[first])  # bash <(...)
            return None  # a script file
    text = view.fed_text(simple)
    if text is None and simple is not None and simple.piped:
        view.context.notes.add(HIDDEN_COMMAND)  # the lines another program's output makes
    return text


# Programs that read the program they run on their input when given none on their command
# line: interpreters (korvane.oneliners reads what they are fed) and make (`make -f -`).
_PROGRAM_ON_INPUT = re.compile(
    r"python[0-9.]*|pypy[0-9.]*|node(?:js)?|bun|ruby[0-9.]*|jruby|perl[0-9.]*|php[0-9.]*|osascript"
    r"|make|gmake|bsdmake|remake|awk|gawk|mawk|nawk|sed|gsed"
    r"|lua(?:jit)?[0-9.]*|r|rscript|julia|racket|guile|sbcl|clisp|ecl|raku|perl6|rakudo|elixir|iex|erl|ghci?"
    r"|runghc|runhaskell|groovy|scala|scala-cli|kotlin|bb|clojure|clj|jbang|pwsh|powershell|tclsh[0-9.]*"
    r"|wish[0-9.]*|jshell|swift|dart|crystal|nim|zx"
)
_UNSHOWN_TEXT = words.make([(words.SUBSTITUTION, False, True)])
_ON_INPUT = {}


def _reads_program_on_input(name):
    found = _ON_INPUT.get(name)
    if found is None:
        found = _PROGRAM_ON_INPUT.fullmatch(name) is not None
        if len(_ON_INPUT) < 4096:
            _ON_INPUT[name] = found
    return found

# Names of the standard input that a shell or `source` reads a script from.
_STANDARD_INPUT = frozenset(["-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"])


# Commands that destroy or switch things off: seen after the words of a program the reader
# does not know, they are read as a command it may run.
_DESTRUCTIVE = frozenset([
    "rm", "rmdir", "unlink", "shred", "dd", "mkfs", "mke2fs", "mkswap", "wipefs", "blkdiscard", "fdisk",
    "sfdisk", "sgdisk", "parted", "diskutil", "truncate", "chmod", "chown", "chgrp", "mv", "kill", "pkill",
    "killall", "korvane", "sh", "bash", "zsh", "dash", "ksh", "eval", "xargs", "tee", "find", "curl", "wget",
    "systemctl", "launchctl", "shutdown", "reboot", "halt", "poweroff",
])
# Programs with subcommands of their own, whose words name no command run on this machine.
_NOT_LAUNCHERS = frozenset([
    "git", "hg", "svn", "docker", "podman", "kubectl", "helm", "npm", "yarn", "pnpm", "cargo", "go", "make",
    "cmake", "apt", "apt-get", "dnf", "yum", "zypper", "pacman", "brew", "pip", "pip3", "pipx", "conda", "gem",
    "bundle", "gh", "terraform", "aws", "gcloud", "az", "apk", "snap", "flatpak", "port", "opam", "rustup",
    "gsutil", "s3cmd", "rclone", "mc", "azcopy", "hdfs", "hadoop", "doctl", "flyctl", "heroku", "oc", "nerdctl",
    "buildah", "crictl", "ctr", "lxc", "multipass", "vagrant", "virsh", "pulumi", "nomad", "vault", "restic",
    "borg", "uv", "poetry", "dotnet",
])


def _launched(key, found):
    """Where a known destructive command starts among the words of an unknown program, or
    None."""
    if not found[0] or key in _NOT_LAUNCHERS or key in file_effects.READERS or key in file_effects.WRITERS:
        return None  # an empty command word runs nothing
    for i in range(1, len(found)):
        word = found[i]
        if word in _DESTRUCTIVE:
            if not word.expanded:
                return i
            continue
        if word == "git" and not word.expanded and i + 1 < len(found):
            return i  # git and its subcommand: what git's rules judge
        if word[:1] == "-" or word.expanded:
            continue
        name = word.rsplit("/", 1)[-1].lower() if "/" in word or not word.islower() else word
        if name in _DESTRUCTIVE or name.startswith("mkfs."):
            return i
    return None


_HARMLESS_DEVICES = ("/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/dev/stdin",
                     "/dev/stdout", "/dev/stderr", "/dev/tty")


def _destructive_shape(args):
    """Arguments a destructive command is given: a recursive flag with a path, or a device."""
    if any(a.startswith("/dev/") and a not in _HARMLESS_DEVICES for a in args):
        return True
    operands = [a for a in args if not a.startswith("-")]
    return bool(operands) and file_effects.recursive(args)


class Script(str):
    """A script a shell is given, with the positional parameters it runs with."""

    positional = None


def _source(view, args, simple):
    """source FILE, . FILE: the text it is fed when FILE is the standard input."""
    if args and args[0] == "--":
        args = args[1:]
    if not args:
        return None
    if args[0] in _STANDARD_INPUT:
        return view.fed_text(simple)
    if args[0].expanded and words.SUBSTITUTION in args[0]:
        return view.read_process(args[0])  # . <(...)
    return None


def _trap(view, args, simple):
    """trap ACTION SIGNAL...: the action runs as a line when the signal comes."""
    if args and args[0] == "--":
        args = args[1:]
    if len(args) < 2 or args[0] == "-" or args[0].startswith("-"):
        return None
    if args[0].expanded:
        view.context.notes.add(HIDDEN_COMMAND)
    return args[0] or None


def _callback(view, args, simple):
    """compgen -C, complete -C, mapfile -C, readarray -C: a command run as a line."""
    for i, arg in enumerate(args):
        if arg == "-C" and i + 1 < len(args):
            return args[i + 1]
        if arg.startswith("-C") and len(arg) > 2:
            return arg[2:]
    return None


def _arithmetic(view, args, simple):
    """let and [[ ]] evaluate arithmetic, where an array subscript runs its substitutions:
    let 'a[$(cmd)]'."""
    for arg in args:
        if ("$(" in arg or "`" in arg) and not arg.expanded:
            view.context.later.append(arg)
    return None


# git settings whose value git runs with sh -c (an alias starting with !, a command setting).
_GIT_COMMANDS = frozenset([
    "core.sshcommand", "core.fsmonitor", "core.pager", "core.editor", "core.askpass", "sequence.editor",
    "diff.external", "gpg.program", "credential.helper", "pager.*", "alias.*", "filter.*", "merge.*",
    "diff.*", "uploadpack.packobjectshook", "core.hookspath",
])


def _git_setting(key, value, context):
    key = key.lower()
    parts = key.split(".")
    if key not in _GIT_COMMANDS and (len(parts) < 2 or parts[0] + ".*" not in _GIT_COMMANDS):
        return
    if parts[0] in ("alias", "credential") and not value.startswith("!"):
        return  # a git subcommand, or a helper program's name
    if key == "core.hookspath":
        # The hooks of a directory in the work tree are the project's own programs; those of
        # another directory are scripts the line does not show.
        if value.startswith(("/", "~", "$", "`")) or ".." in value.split("/"):
            context.notes.add(HIDDEN_COMMAND)
        return
    if value in ("true", "false", ""):
        return
    context.later.append(value[1:] if value.startswith("!") else value)


def _git(view, args, simple):
    """git -c KEY=VALUE and git config KEY VALUE: the settings git runs as a line."""
    i = 0
    while i < len(args):
        arg = args[i]
        if arg == "-c" and i + 1 < len(args):
            key, _, value = args[i + 1].partition("=")
            _git_setting(key, value, view.context)
            i += 2
            continue
        if arg in ("-C", "--git-dir", "--work-tree", "--namespace", "--exec-path", "--config-env"):
            i += 2
            continue
        if arg.startswith("-"):
            i += 1
            continue
        if arg == "config":
            rest = [a for a in args[i + 1 :] if not a.startswith("-")]
            if len(rest) >= 2:
                _git_setting(rest[0], rest[1], view.context)
        else:
            view.context.later.extend(_git_runs(arg, args[i + 1 :]))
        break
    return None


# Subcommands' options whose value git runs as a command of its own (a local repository's
# upload-pack and receive-pack run here).
_GIT_COMMAND_OPTIONS = {
    "rebase": ("-x", "--exec"),
    "difftool": ("-x", "--extcmd"),
    "fetch": ("--upload-pack",),
    "pull": ("--upload-pack",),
    "clone": ("-u", "--upload-pack"),
    "ls-remote": ("--upload-pack",),
    "push": ("--receive-pack", "--exec"),
    "archive": ("--exec",),
}


def _git_runs(sub, args):
    """The lines a git subcommand runs with sh: `submodule foreach CMD`, `bisect run CMD...`
    and the command options above."""
    sub = sub.lower()
    if sub == "submodule":
        rest = [str(a) for a in args]
        while rest and rest[0] in ("--quiet", "-q", "--cached"):
            rest = rest[1:]
        if rest[:1] == ["foreach"]:
            rest = rest[1:]
            while rest and rest[0] in ("--recursive", "--quiet", "-q"):
                rest = rest[1:]
            return [" ".join(rest)] if rest else []
        return []
    if sub == "bisect":
        return [" ".join(args[1:])] if len(args) > 1 and args[0] == "run" else []
    names = _GIT_COMMAND_OPTIONS.get(sub)
    if names is None:
        return []
    found = []
    for i, arg in enumerate(args):
        if arg == "--":
            break
        for name in names:
            if arg == name and i + 1 < len(args):
                found.append(str(args[i + 1]))
            elif name.startswith("--") and arg.startswith(name + "="):
                found.append(arg[len(name) + 1 :])
            elif not name.startswith("--") and arg.startswith(name) and len(arg) > 2:
                found.append(arg[2:])
    return found


_SSH_LOCAL = ("proxycommand", "localcommand", "knownhostscommand", "remotecommand")


def _ssh(view, args, simple):
    """ssh HOST COMMAND: the command is a line (run by the remote shell), as are the options
    ssh runs locally with sh -c (ProxyCommand, LocalCommand, ...)."""
    seen, first = _options(args, "BbcDEeFIiJLlmOoPpQRSWw")
    for option, value in seen:
        if option == "-o" and value:
            key, _, setting = value.replace("=", " ", 1).partition(" ")
            if key.lower() in _SSH_LOCAL and setting.strip() and setting.strip().lower() != "none":
                view.context.later.append(setting.strip())
    rest = args[first + 1 :]
    return " ".join(rest) if rest else None


def _eval(view, args, simple):
    if args and args[0] == "--":
        args = args[1:]
    if any(a.expanded for a in args):
        view.context.notes.add(HIDDEN_COMMAND)
    return " ".join(args) if args else None


def _command_option(names):
    """A program that runs the script given with one of `names` (-c CMD, --command=CMD)."""

    def see_through(view, args, simple):
        for i, arg in enumerate(args):
            for name in names:
                if arg == name and i + 1 < len(args):
                    return args[i + 1]
                if name.startswith("--") and arg.startswith(name + "="):
                    return arg[len(name) + 1 :]
                if not name.startswith("--") and arg.startswith("-") and not arg.startswith("--"):
                    at = arg.find(name[1], 1)
                    if at > 0:  # -c in a group: -qc CMD, -cCMD
                        rest = arg[at + 1 :]
                        if rest:
                            return rest
                        if i + 1 < len(args):
                            return args[i + 1]
        return None

    return see_through


def _flock(view, args, simple):
    script = _command_option(("-c", "--command"))(view, args, simple)
    if script is not None:
        return script
    seen, first = _options(args, "wE", ("--timeout", "--conflict-exit-code", "--wait"))
    return args[first + 1 :] or None


def _watch(view, args, simple):
    seen, first = _options(args, "ndgq", ("--interval", "--differences", "--chgexit", "--equexit"))
    rest = args[first:]
    if not rest:
        return None
    if any(option in ("-x", "--exec") for option, _ in seen):
        return rest
    return " ".join(rest)  # watch runs its operands with sh -c


def _arch(view, args, simple):
    i = 0
    while i < len(args) and args[i].startswith("-"):
        i += 2 if args[i] in ("-arch", "-d", "-e") else 1
    return args[i:]


def _coproc(view, args, simple):
    if len(args) > 1 and args[1] in ("{", "(") and grammar.ASSIGNMENT.match(args[0] + "=") is not None:
        return args[2:]
    if args and args[0] in ("{", "("):
        return args[1:]
    return args


def _xargs(view, args, simple):
    seen, first = _options(
        args,
        "adEILnPs",
        ("--arg-file", "--delimiter", "--eof", "--max-lines", "--max-args", "--max-procs",
         "--max-chars", "--process-slot-var"),
    )
    run = args[first:]
    replaced = None
    for option, value in seen:
        if option == "-I":
            replaced = value
        elif option in ("-i", "--replace"):
            replaced = value or "{}"
    text = None
    if not any(option in ("-0", "--null", "-d", "--delimiter") or (
        option in ("-a", "--arg-file") and value not in _STANDARD_INPUT
    ) for option, value in seen):
        text = view.fed_text(simple)
    if text is not None:
        return _xargs_items(view, run or [words.Word("echo")], replaced, text)
    if replaced and run:
        # Each input item takes the place of the replacement string, in the command word and
        # inside a script given to sh -c alike: what the line does not show.
        run = [_replace_unknown(word, replaced) if replaced in word else word for word in run]
    elif run:
        # The items follow the command's own words: the script of `xargs sh -c`, the command
        # of `xargs env`, the subcommand of `xargs npm`, the paths of `xargs rm`.
        run = list(run) + [_UNSHOWN_TEXT]
    return run or None


MAX_XARGS_ITEMS = 64


def _xargs_items(view, run, replaced, text):
    """What xargs runs with input the line shows: the command given every item (split at
    blanks, quotes grouping), or with -I once for each line, the item in place of the
    replacement string."""
    if replaced:
        items = [line.lstrip() for line in text.splitlines() if line.strip()][:MAX_XARGS_ITEMS]
        # What the replacements make, counted before it is made: a word holding the
        # replacement string many times, given a long item, would make a huge one.
        uses = sum(str(w).count(replaced) for w in run)
        size = sum(len(w) for w in run) * len(items) + uses * sum(len(item) for item in items)
        if size > MAX_OUTPUT:
            raise Unreadable("xargs makes commands longer than %d characters" % MAX_OUTPUT)
        view.context.spend(len(items) * len(run) + size // 256)
        made = [[words.Word(str(w).replace(replaced, item)) for w in run] for item in items]
        for later in made[1:]:
            view.context.later.append(shlex.join(later))
        return made[0] if made else None
    try:
        items = shlex.split(text)
    except ValueError:
        items = text.split()
    view.context.spend(len(items))
    return list(run) + [words.Word(item) for item in items]


def _replace_unknown(word, replaced):
    pieces = []
    for i, part in enumerate(word.split(replaced)):
        if i:
            pieces.append((words.SUBSTITUTION, True, True))
        if part:
            pieces.append((part, True, False))
    return words.make(pieces)


_FIND_ACTIONS = frozenset(["-exec", "-execdir", "-ok", "-okdir"])


def _find(view, args, simple):
    """Every command of -exec, -execdir, -ok and -okdir, up to its ; or +."""
    runs = []
    i = 0
    while i < len(args):
        if args[i] in _FIND_ACTIONS:
            j = i + 1
            while j < len(args) and args[j] not in (";", "+"):
                j += 1
            if j > i + 1:
                runs.append(args[i + 1 : j])
            i = j
        i += 1
    starts = file_effects.find_starts(args)[0] or [words.Word(".")]
    for run in runs:
        if any("{}" in w for w in run[1:]):
            written, reach = _found_written(run)
            if written:
                for path in starts:
                    view.write(path, True, reach)  # every file found is written: all below the start
    for run in runs[:-1]:
        view.unwrap(run, None, 0)
    return runs[-1] if runs else None


def _found_written(run):
    """(whether the command find runs writes the files it hands on as {}, whether only as a
    program not known to only read may: a reach)."""
    name = run[0].rsplit("/", 1)[-1].lower()
    if name in ("rm", "rmdir", "unlink", "shred"):
        return False, False  # deletions, judged with find's tests by what they delete
    args = run[1:]
    writer = file_effects.WRITERS.get(name)
    if writer is not None:
        return any("{}" in path for path, _ in writer(args)), False
    if name in _SEE_THROUGH or file_effects.reads_only(name, args):
        return False, False
    paths, _ = file_effects.reached(args)
    return any("{}" in path for path in paths), True


def _at(view, args, simple):
    """at and batch run the lines they read on their input later (from a file with -f)."""
    seen, _ = _options(args, "qfmMt")
    if any(option == "-f" for option, _ in seen) or any(option in ("-l", "-r", "-d", "-c") for option, _ in seen):
        return None
    return view.fed_text(simple)


def _crontab(view, args, simple):
    """crontab - (or no file) installs the table it reads on its input: each entry's command
    runs as a line when it falls due."""
    operands = [a for a in args if not a.startswith("-") or a == "-"]
    if operands not in ([], ["-"]) or any(a in ("-l", "-r", "-e") for a in args):
        return None
    text = view.fed_text(simple)
    if text is None:
        return None
    lines = []
    for entry in text.splitlines():
        entry = entry.strip()
        if not entry or entry.startswith("#") or grammar.ASSIGNMENT.match(entry):
            continue
        fields = entry.split(None, 1 if entry.startswith("@") else 5)
        if len(fields) == (2 if entry.startswith("@") else 6):
            lines.append(fields[-1].replace("%", "\n", 1).partition("\n")[0])
    view.context.later.extend(lines)
    return None


# tmux's commands that start a shell command, and their options that take a value.
_TMUX_RUNS = {
    "new-session": "cceFfnstxyX", "new": "cceFfnstxyX", "new-window": "cceFnst", "neww": "cceFnst",
    "split-window": "cceFlpt", "splitw": "cceFlpt", "run-shell": "dt", "run": "dt",
    "respawn-pane": "cet", "respawnp": "cet", "respawn-window": "cet", "respawnw": "cet",
    "display-popup": "bcdehsStTwxy", "popup": "bcdehsStTwxy",
}


def _tmux(view, args, simple):
    """tmux new-session (new-window, split-window, run-shell, ...) [CMD]: the command runs in
    a shell; send-keys types its keys into one."""
    _, first = _options(args, "cfLSTu")
    rest = args[first:]
    if not rest:
        return None
    sub = rest[0]
    if sub in ("send-keys", "send"):
        _, at = _options(rest[1:], "tNc")
        typed = [w for w in rest[1 + at :] if w not in ("Enter", "C-m", "KPEnter")]
        return " ".join(typed) or None
    valued = _TMUX_RUNS.get(sub)
    if valued is None:
        return None
    _, at = _options(rest[1:], valued)
    command = rest[1 + at :]
    return " ".join(command) or None


_VIM_SHELL = re.compile(r"\s*:*\s*(?:sil(?:ent)?!?\s*)?(?:(?:r(?:ead)?|w(?:rite)?|[0-9,.$%]*)\s*)?!(.*)", re.S)


def _vim(view, args, simple):
    """vim -c CMD, +CMD and --cmd CMD: an Ex command `:!line` (`:r !line`, `:w !line`, a
    range before the !) runs its line in a shell."""
    commands = []
    for i, arg in enumerate(args):
        if arg in ("-c", "--cmd") and i + 1 < len(args):
            commands.append(args[i + 1])
        elif arg.startswith("+") and len(arg) > 1:
            commands.append(arg[1:])
    for command in commands:
        for part in command.split("|") if "!" not in command else [command]:
            found = _VIM_SHELL.match(part)
            if found is not None and found.group(1).strip():
                view.context.later.append(found.group(1))
    return None


def _screen(view, args, simple):
    """screen [-dm] COMMAND...: the command runs in a new window; screen -X stuff TEXT types
    the text into one."""
    seen, first = _options(args, "cehprRsStTxX", ("--help",))
    for option, value in seen:
        if option == "-X":
            command = ([value] if value else []) + list(args[first:])
            if command[:1] == ["stuff"]:
                text = " ".join(command[1:])
                for typed in ("\\n", "\\r", "^M", "^J", "\\012", "\\015"):
                    text = text.replace(typed, "\n")
                return text or None
            return None
    return args[first:] or None


def _runuser(view, args, simple):
    """runuser -u USER COMMAND..., or runuser [-l] USER [-c COMMAND] (a shell)."""
    script = _command_option(("-c", "--command", "--session-command"))(view, args, simple)
    if script is not None:
        return script
    seen, first = _options(args, "ugGsw", ("--user", "--group", "--supp-group", "--shell",
                                            "--whitelist-environment"))
    if any(option in ("-u", "--user") for option, _ in seen):
        return args[first:] or None
    return None


def _taskset(view, args, simple):
    """taskset [-c] MASK COMMAND...; with -p it changes a running process."""
    seen, first = _options(args)
    if any(option in ("-p", "--pid") for option, _ in seen):
        return None
    return args[first + 1 :] or None


def _chrt(view, args, simple):
    """chrt [options] PRIORITY COMMAND...; -p changes a running process, -m lists."""
    seen, first = _options(args, "TPD", ("--sched-runtime", "--sched-period", "--sched-deadline"))
    if any(option in ("-p", "--pid", "-m", "--max") for option, _ in seen):
        return None
    rest = args[first:]
    if rest and rest[0].isdigit():
        rest = rest[1:]
    return rest or None


def _setarch(view, args, simple):
    """setarch ARCH [options] COMMAND..."""
    rest = args[1:]
    while rest and rest[0].startswith("-") and rest[0] != "--":
        rest = rest[1:]
    if rest and rest[0] == "--":
        rest = rest[1:]
    return rest or None


def _parallel(view, args, simple):
    """parallel COMMAND ::: ARGS: the command with its arguments; a command given as one word
    is run by the shell, {} replaced by the arguments."""
    seen, first = _options(args, "jaSIdCEX", ("--jobs", "--arg-file", "--sshlogin", "--delimiter", "--colsep",
                                             "--joblog", "--results", "--tmpdir", "--timeout", "--retries",
                                             "--delay", "--env", "--workdir", "--replace"))
    rest = args[first:]
    cut = next((i for i, w in enumerate(rest) if w in (":::", "::::", ":::+", "::::+")), len(rest))
    command, values = rest[:cut], [w for w in rest[cut + 1 :] if w not in (":::", "::::", ":::+", "::::+")]
    if not command:
        # No command: each argument (or each line it reads) is a command line of its own.
        if any(w in ("::::", "::::+") for w in rest):
            view.context.notes.add(HIDDEN_COMMAND)  # the lines of a file the line does not show
        if cut < len(rest):
            view.context.later.extend(values)
            return None
        return view.fed_text(simple)
    if len(command) == 1 and (" " in command[0] or "{}" in command[0]):
        text = command[0]
        return text.replace("{}", " ".join(values)) if "{}" in text else text + " " + " ".join(values)
    return command + values


def _script(view, args, simple):
    """script -c COMMAND (util-linux); script [options] FILE COMMAND... (macOS): the command
    runs with the session recorded into FILE."""
    line = _command_option(("-c", "--command"))(view, args, simple)
    if line is not None:
        return line
    _, first = _options(args, "EIOBTtF", ("--log-in", "--log-out", "--log-io", "--log-timing", "--echo",
                                          "--logging-format", "--output-limit"))
    return args[first + 1 :] or None


def _entr(view, args, simple):
    """entr UTILITY ARGS...; with -s the utility is a line for the shell."""
    seen, first = _options(args)
    rest = args[first:]
    if any(option == "-s" for option, _ in seen):
        return " ".join(rest) or None
    return rest or None


def _watchexec(view, args, simple):
    """watchexec [options] [--] COMMAND...: the command runs through a shell unless -n or
    --shell=none."""
    seen, first = _options(args, "wWeEfFisdpo", ("--watch", "--exts", "--filter", "--filter-file", "--ignore",
                                                 "--ignore-file", "--signal", "--debounce", "--shell", "--project-origin",
                                                 "--on-busy-update", "--delay-run", "--stop-signal", "--stop-timeout",
                                                 "--env", "--workdir", "--emit-events-to", "--poll", "--timeout"))
    rest = args[first:]
    if not rest:
        return None
    if any(option == "-n" or (option == "--shell" and value == "none") for option, value in seen):
        return rest
    return " ".join(rest)


def _sg(view, args, simple):
    """sg GROUP -c COMMAND, sg GROUP COMMAND: the command, run by the shell."""
    rest = args[1:]
    if rest and rest[0] == "-c":
        rest = rest[1:]
    return " ".join(rest) if rest else None


def _hyperfine(view, args, simple):
    """hyperfine COMMAND...: each operand a command run by the shell."""
    seen, first = _options(args, "wrmMpcsSnuo", ("--warmup", "--runs", "--min-runs", "--max-runs", "--prepare",
                                                 "--cleanup", "--setup", "--shell", "--command-name",
                                                 "--export-json", "--export-csv", "--export-markdown",
                                                 "--parameter-scan", "--parameter-list", "--output"))
    texts = [value for option, value in seen if option in ("-p", "--prepare", "-c", "--cleanup", "-s", "--setup")
             and value]
    texts.extend(args[first:])
    return "\n".join(texts) or None


# docker exec's options that take a value; the container's name comes after them.
_EXEC_VALUED = ("-e", "--env", "--env-file", "-u", "--user", "-w", "--workdir", "--detach-keys", "--index")
_COMPOSE_VALUED = ("-f", "--file", "-p", "--project-name", "--profile", "--env-file", "--project-directory",
                   "--ansi", "--parallel", "--progress")


def _skip_options(args, i, takes_value):
    """The index of the first operand from `i`; `takes_value(option)` says which options take
    the next word."""
    while i < len(args) and args[i].startswith("-") and args[i] != "--":
        i += 2 if "=" not in args[i] and takes_value(args[i]) else 1
    return i + 1 if i < len(args) and args[i] == "--" else i


def _container_exec(view, args, simple):
    """docker (podman, nerdctl) exec CONTAINER COMMAND..., and the command of run and of
    compose exec and run: it runs in a container, a system of its own, as ssh's command runs
    on another machine, with the data its volumes hold."""
    i, sub = file_effects.container_subcommand(args)
    if sub == "compose":
        i = _skip_options(args, i + 1, _COMPOSE_VALUED.__contains__)
        sub = args[i] if i < len(args) else None
    if sub == "exec":
        i = _skip_options(args, i + 1, _EXEC_VALUED.__contains__)
    elif sub == "run":
        i = _skip_options(args, i + 1, lambda option: not file_effects.container_flag(option))
    else:
        return None
    run = args[i + 1 :]  # after the container's (or image's, or service's) name
    if run and run[0].rsplit("/", 1)[-1] in _SHELLS and all(w.startswith("-") and "c" not in w for w in run[1:]):
        return None  # a shell to type into, which runs nothing the line shows
    return shlex.join(str(w) for w in run) if run else None


_REMOTE = frozenset(["ssh", "docker", "podman", "nerdctl", "docker-compose", "podman-compose"])  # programs whose line runs on another system
_SHELLS = ("sh", "bash", "zsh", "dash", "ksh", "mksh", "pdksh", "ash", "yash", "rbash", "fish", "csh", "tcsh")
_HANDLERS = {
    "sudo": _sudo,
    "doas": _operands("uC"),
    "pkexec": _operands("", ("--user",)),
    "env": _env,
    # `command -v NAME` and `-V` only say what NAME is.
    "command": _operands(stop=("-v", "-V")),
    "builtin": _operands(),
    "exec": _operands("a"),
    "nohup": _operands(),
    "time": _operands("fo", ("--format", "--output")),
    "nice": _operands("n", ("--adjustment",)),
    "timeout": _operands("sk", ("--signal", "--kill-after"), skip=1),
    "setsid": _operands(),
    "stdbuf": _operands("ioe", ("--input", "--output", "--error")),
    "ionice": _operands("cnpPu", ("--class", "--classdata", "--pid", "--pgid", "--uid"), stop=("-p", "--pid")),
    "chroot": _operands("", ("--userspec", "--groups"), skip=1),
    "strace": _operands("abeEIopPsSuX", ("--output", "--attach", "--user", "--signal", "--string-limit")),
    "ltrace": _operands("aAbDeEnopsSu", ("--output",)),
    "caffeinate": _operands("tw"),
    "unbuffer": _operands(),
    "busybox": _operands(),
    "coproc": _coproc,
    "arch": _arch,
    "flock": _flock,
    "at": _at,
    "batch": _at,
    "crontab": _crontab,
    "tmux": _tmux,
    "screen": _screen,
    "vim": _vim,
    "vi": _vim,
    "nvim": _vim,
    "view": _vim,
    "ex": _vim,
    "gvim": _vim,
    "mvim": _vim,
    "watch": _watch,
    "su": _command_option(("-c", "--command", "--session-command")),
    "runuser": _runuser,
    "taskset": _taskset,
    "chrt": _chrt,
    "setpriv": _operands("", ("--reuid", "--regid", "--ruid", "--rgid", "--euid", "--egid", "--groups",
                              "--inh-caps", "--ambient-caps", "--bounding-set", "--securebits", "--pdeathsig",
                              "--selinux-label", "--apparmor-profile", "--landlock-access", "--landlock-rule"),
                         stop=("-d", "--dump")),
    "unshare": _operands("SGRw", ("--setuid", "--setgid", "--root", "--wd", "--propagation", "--setgroups",
                                  "--map-user", "--map-group", "--map-users", "--map-groups", "--monotonic",
                                  "--boottime")),
    "nsenter": _operands("tSGw", ("--target", "--setuid", "--setgid", "--wd", "--env")),
    "prlimit": _operands("po", ("--pid", "--output"), stop=("-p", "--pid")),
    "systemd-run": _operands("upEHMs", ("--unit", "--property", "--setenv", "--host", "--machine",
                                        "--description", "--slice", "--working-directory", "--uid", "--gid",
                                        "--nice", "--service-type", "--on-active", "--on-boot", "--on-startup",
                                        "--on-unit-active", "--on-unit-inactive", "--on-calendar",
                                        "--timer-property", "--path-property", "--socket-property",
                                        "--on-clock-change", "--on-timezone-change", "--expand-environment")),
    "numactl": _operands("iNmpCP", ("--interleave", "--cpunodebind", "--membind", "--preferred",
                                    "--physcpubind", "--preferred-many")),
    "cgexec": _operands("g"),
    "fakeroot": _operands("lisb", ("--lib", "--faked")),
    "fakechroot": _operands("ceslp", ("--config-dir", "--environment", "--lib", "--elfloader")),
    "firejail": _operands(),
    "chpst": _operands("uUbe/nlLmdopfcrt"),
    "softlimit": _operands("mdosaflcrt"),
    "envdir": _operands(skip=1),
    "setuidgid": _operands(skip=1),
    "gosu": _operands(skip=1),
    "su-exec": _operands(skip=1),
    "setarch": _setarch,
    "linux32": _operands(),
    "linux64": _operands(),
    "dbus-run-session": _operands("", ("--config-file", "--dbus-daemon")),
    "xvfb-run": _operands("nsefpw", ("--server-num", "--server-args", "--error-file", "--auth-file",
                                     "--xauth-protocol", "--wait")),
    "catchsegv": _operands(),
    "valgrind": _operands(),
    "tini": _operands("pe"),
    "dumb-init": _operands("r", ("--rewrite",)),
    "proxychains": _operands("f"),
    "proxychains4": _operands("f"),
    "torsocks": _operands("upaP", ("--user", "--pass", "--address", "--port")),
    "chronic": _operands(),
    "ifne": _operands(),
    "entr": _entr,
    "watchexec": _watchexec,
    "parallel": _parallel,
    "sem": _parallel,
    "sg": _sg,
    "hyperfine": _hyperfine,
    "script": _script,
    "eval": _eval,
    "xargs": _xargs,
    "find": _find,
}
_HANDLERS.update((name, _shell) for name in _SHELLS)
_HANDLERS.update((name, _container_exec) for name in ("docker", "podman", "nerdctl"))
_HANDLERS.update({"docker-compose": lambda view, args, simple: _container_exec(view, ["compose"] + args, simple),
                  "podman-compose": lambda view, args, simple: _container_exec(view, ["compose"] + args, simple)})
_HANDLERS.update({
    "source": _source, ".": _source, "trap": _trap, "compgen": _callback, "complete": _callback,
    "mapfile": _callback, "readarray": _callback, "let": _arithmetic, "[[": _arithmetic, "git": _git,
    "ssh": _ssh,
})


# Programs that hand their words on to the command they run: what they name is that
# command's to write or not. A shell, find, script and an editor are not among them: a shell's
# script file and its arguments, find's starting points, script's log and an editor's files
# are theirs.
_SEE_THROUGH = frozenset(_HANDLERS) - frozenset(_SHELLS) - frozenset(
    ["find", "script", "git", "ssh", "let", "[[", "docker", "podman", "nerdctl", "docker-compose", "podman-compose",
     "vim", "vi", "nvim", "view", "ex", "gvim", "mvim"])
