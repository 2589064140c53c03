"""The commands a shell command line would run, read the way a POSIX shell reads it.

`split(line)` finds the simple commands of a line. It separates them at ;, &, &&, ||, |,
|&, newlines, subshell parentheses and brace groups; reads the scripts inside $( ),
backquotes and <( ) >( ) as commands of their own; leaves out comments, redirections,
here-document bodies (whose substitutions it still reads when the delimiter is unquoted)
and the reserved words of compound commands; and takes each word with POSIX shell quoting
(quotes removed, backslash escapes applied, $'...' decoded).

`commands(line)` then sees through the words that run another command (sudo, env,
command, exec, nohup, time, nice and leading NAME=value assignments) and into the literal
script of `sh -c`, `bash -c` and `zsh -c`.

This reads text; it evaluates nothing. A command word that comes out of a variable, a
substitution, an alias or eval stays unknown, and so does a script fed to a shell on its
standard input.
"""

import re
from collections import namedtuple

# Stands for the output of a substitution, which cannot be known without running it.
SUBSTITUTION = "$(...)"
# What `read` notes about a line besides its commands: a function that runs more than one
# copy of itself at a time.
FORK_BOMB = "fork bomb"
# Substitutions inside substitutions, and shells inside shells; far beyond real use.
MAX_NESTING = 32
# The shim waits 5 s for an answer. A line of this size reads in well under a second even
# when it is nothing but tiny commands; a longer one is left unread rather than risk that.
MAX_LINE = 4 * 1024 * 1024
# What the reader may spend on one line, in pieces read (a word, a quote, an operator, a
# line of a here-document, a command seen through) whatever their size. A line needing more
# is unreadable: the shim fails open after 5 s, so a decision that is slow is no decision,
# and a line of this many pieces is a generated one rather than one an agent types. Spent in
# full it costs about a tenth of a second.
MAX_STEPS = 64000

Command = namedtuple("Command", "name words")
Command.__doc__ = """One command a line runs: `name` is the last path component of the
command word (`/bin/rm` is `rm`); `words` are all its words, the command word first."""

# Only space and tab separate words: a carriage return is an ordinary character to bash.
_BLANKS = " \t"
_BLANK_RUN = re.compile(r"[ \t]+")
_ORDINARY = re.compile(r"[^ \t\n'\"\\$`;&|()<>]+")
_IN_DOUBLE_QUOTES = re.compile(r'[^"\\$`]+')
_IN_BRACES = re.compile(r"[^{}'\"\\$`]+")
_IN_BRACKETS = re.compile(r"[^]['\"\\$`]+")
_IN_PARENS = re.compile(r"[^()'\"\\$`]+")
_IN_BACKQUOTES = re.compile(r"[^`\\]+")
_ANSI_C_SPECIAL = re.compile(r"[\\']")
_HEREDOC_SPECIAL = re.compile(r"[\\$`]")
_EMPTY_PARENS = re.compile(r"\([ \t]*\)")
_PLAIN_PARAMETER = re.compile(r"\$\{[A-Za-z0-9_@*#?$!-]*\}")
_ASSIGNMENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(\[[^]]*\])?\+?=")
_ARRAY_START = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\+?=")
# Longest first, so that "<<-" is not read as "<<" and "-".
_REDIRECTIONS = ("<<<", "<<-", "&>>", "<<", ">>", "<&", ">&", "<>", ">|", "&>", "<", ">")
# Reserved words that may stand before a command and are not commands themselves.
_RESERVED = frozenset(["!", "{", "}", "if", "then", "elif", "else", "fi", "while", "until", "do", "done"])
# Compound commands whose own words are names and values, never a command.
_NOT_COMMANDS = frozenset(["for", "select", "case"])


class _Unreadable(Exception):
    """Raised deep inside the reader; `split` turns it into its problem value."""


class _Budget:
    """The steps one line may still take, shared by every reader of that line's parts, and
    what those readers noticed on the way (FORK_BOMB)."""

    __slots__ = ("left", "notes")

    def __init__(self, steps):
        self.left = steps
        self.notes = set()

    def spend(self, steps=1):
        self.left -= steps
        if self.left < 0:
            raise _Unreadable("too many pieces to read in time (more than %d)" % MAX_STEPS)

    def reread(self, text):
        """Text read a second time (a backquoted script, a script given to a shell) costs
        steps by its size, so that nesting cannot multiply the work unnoticed."""
        self.spend(1 + len(text) // 256)


def split(line, budget=None):
    """The simple commands of a line as lists of words: (commands, None), or (None, problem)."""
    out = []
    if budget is None:
        budget = _Budget(MAX_STEPS)
    try:
        budget.reread(line)
        _Reader(line, out, budget).script(0, False, 0)
    except _Unreadable as exc:
        return None, str(exc)
    except RecursionError:
        return None, "nested too deeply"
    return out, None


Reading = namedtuple("Reading", "commands problem notes")
Reading.__doc__ = """What `read` makes of a line: the commands it would run (None when it
cannot be read), the problem that stopped the reader (or None), and a frozenset of what
else the reader noticed (FORK_BOMB)."""


def read(line):
    """The commands a line would run, wrappers and shell scripts seen through, each wrapper
    listed as well as the command it runs; as a Reading."""
    if len(line) > MAX_LINE:
        return Reading(None, "longer than %d characters" % MAX_LINE, frozenset())
    found = []
    budget = _Budget(MAX_STEPS)
    problem = _collect(line, found, 0, budget)
    if problem is not None:
        return Reading(None, problem, frozenset())
    return Reading(found, None, frozenset(budget.notes))


def commands(line):
    """(the commands of `read(line)`, None), or (None, the problem)."""
    reading = read(line)
    return reading.commands, reading.problem


def _collect(line, found, depth, budget):
    simple, problem = split(line, budget)
    if problem is not None:
        return problem
    for words in simple:
        problem = _unwrap(words, found, depth, budget)
        if problem is not None:
            return problem
    return None


def _unwrap(words, found, depth, budget):
    """Adds the command `words` run to `found`, then the command it runs in turn, if it is
    a wrapper or a shell with a script; returns a problem, or None."""
    while True:
        start = 0
        while start < len(words) and _ASSIGNMENT.match(words[start]):
            start += 1
        words = words[start:]
        if not words:
            return None
        # Each wrapper seen through hands on a copy of the rest of its words.
        budget.left -= len(words)
        if budget.left < 0:
            return "too many pieces to read in time (more than %d)" % MAX_STEPS
        name = words[0].rsplit("/", 1)[-1]
        found.append(Command(name, words))
        if name in _SHELLS:
            script = _shell_script(words[1:])
            if script is None:
                return None
            if depth >= MAX_NESTING:
                return "nested too deeply"
            return _collect(script, found, depth + 1, budget)
        see_through = _WRAPPERS.get(name)
        if see_through is None:
            return None
        words, problem = see_through(words[1:], budget)
        if problem is not None or words is None:
            return problem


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


def _operands(valued="", long_valued=(), stop=()):
    """A wrapper that runs its operands as a command, unless one of `stop` is given."""

    def see_through(args, budget):
        seen, first = _options(args, valued, long_valued)
        if any(option in stop for option, _ in seen):
            return None, None
        return args[first:], None

    return see_through


def _env(args, budget):
    seen, first = _options(args, "CSu", ("--chdir", "--split-string", "--unset"))
    rest = args[first:]
    if rest and rest[0] == "-":  # the old spelling of -i
        rest = rest[1:]
    for option, value in reversed(seen):
        if option in ("-S", "--split-string") and value:
            words, problem = _env_split(value, budget)
            if problem is not None:
                return None, "env -S string: %s" % problem
            rest = words + rest
    return rest, None


_ENV_PIECE = re.compile(
    r"""(?P<blank>[ \t\n\v\f\r]+)|'(?P<single>(?:[^'\\]|\\.)*)'|"(?P<double>(?:[^"\\]|\\.)*)"|\\(?P<escape>.)"""
    r"""|(?P<plain>[^ \t\n\v\f\r'"\\#]+|#)""",
    re.DOTALL,
)
_ENV_ESCAPES = {"f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v", "_": " "}
_ENV_BACKSLASH = re.compile(r"\\(.)", re.DOTALL)


def _env_split(text, budget):
    """The words of `env -S TEXT`, split the way env splits them: blanks and an unquoted \\_
    separate, quotes group, a # that starts a word comments out the rest, \\c ends it."""
    words = []
    word = None
    pos = 0
    while pos < len(text):
        budget.left -= 1
        if budget.left < 0:
            return None, "too many pieces to read in time"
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


def _shell_script(args):
    """The script of `sh -c SCRIPT`: the first operand once -c is among the options."""
    seen, first = _options(args, "oO", ("--rcfile", "--init-file"), plus=True)
    if ("-c", None) not in seen or first >= len(args):
        return None
    return args[first]


_SHELLS = frozenset(["sh", "bash", "zsh"])
_WRAPPERS = {
    "sudo": _operands(
        "CDgpRrTtUu",
        ("--chdir", "--chroot", "--close-from", "--command-timeout", "--group", "--host",
         "--other-user", "--prompt", "--role", "--type", "--user"),
        stop=("-e", "--edit"),
    ),
    "env": _env,
    # `command -v NAME` and `-V` only say what NAME is.
    "command": _operands(stop=("-v", "-V")),
    "exec": _operands("a"),
    "nohup": _operands(),
    "time": _operands("fo", ("--format", "--output")),
    "nice": _operands("n", ("--adjustment",)),
}


_ANSI_C_ESCAPE = re.compile(
    r"\\(x[0-9A-Fa-f]{1,2}|u[0-9A-Fa-f]{1,4}|U[0-9A-Fa-f]{1,8}|[0-7]{1,3}|c.|.)", re.DOTALL
)
_ANSI_C_LETTERS = {"a": "\a", "b": "\b", "e": "\x1b", "E": "\x1b", "f": "\f", "n": "\n", "r": "\r",
                   "t": "\t", "v": "\v"}


def _ansi_c_character(match):
    """One backslash escape of $'...' as bash decodes it, so that $'\\x72m' is seen as rm."""
    code = match.group(1)
    if code[0] in "xuU":
        if len(code) == 1:
            return match.group()  # no digits: bash keeps the backslash
        value = int(code[1:], 16)
        if code[0] == "x":
            return chr(value)
        return chr(value) if value < 0x110000 and not 0xD800 <= value < 0xE000 else "?"
    if code == "c":
        return match.group()
    if code[0] in "01234567":
        return chr(int(code, 8) & 0xFF)
    if code[0] == "c" and len(code) == 2:
        return chr(ord(code[1]) & 0x1F)
    return _ANSI_C_LETTERS.get(code, code)


def _ignore(piece, quoted=False):
    pass


def _deeper(depth):
    if depth >= MAX_NESTING:
        raise _Unreadable("nested too deeply")
    return depth + 1


class _SelfCall:
    """A function's call of itself inside its own body."""

    __slots__ = ("name", "at_once")

    def __init__(self, name):
        self.name = name
        self.at_once = False  # in a pipeline with others, or in the background


class _Builder:
    """Collects the words of the simple command being read and hands it over when it ends."""

    def __init__(self, out, notes):
        self.out = out
        self.notes = notes
        # Groups open around the command, "{" or "(", each with the name of the function
        # whose body it is (or None); and the calls a function makes of itself in the
        # and-or list and the pipeline being read, which a later & or | runs at once.
        self.groups = []
        self.defining = None  # a function name whose body is the next group
        self.functions = 0  # groups in `groups` that are function bodies
        self.list_calls = []
        self.pipe_calls = []
        self.in_pipe = False
        self.self_calls = {}  # function name -> [calls, calls at once]
        self.words = []  # the words of the command so far, quotes removed
        self.buf = None  # pieces of the word being read, or None between words
        self.quoted = False  # whether any part of that word was quoted or escaped
        self.keyword = False  # whether the first word of the command was unquoted
        self.redirect = None  # (kind, strip tabs) while a redirection waits for its target
        self.heredocs = []  # (delimiter, strip tabs, quoted) whose bodies start at the next newline
        self.cases = 0  # open case ... esac
        self.in_pattern = False  # reading the patterns of a case item, up to its ")"
        self.pattern_words = 0

    def add(self, piece, quoted=False):
        if self.buf is None:
            self.buf = [piece]
            self.quoted = quoted
        else:
            self.buf.append(piece)
            self.quoted = self.quoted or quoted

    def pending_word(self):
        """The word being read, if it is plain text so far; None otherwise."""
        if self.buf is None or self.quoted:
            return None
        return "".join(self.buf)

    def end_word(self):
        if self.buf is None:
            return
        word = "".join(self.buf)
        self.buf = None
        if self.redirect is not None:
            kind, strip = self.redirect
            self.redirect = None
            if kind == "heredoc":
                self.heredocs.append((word, strip, self.quoted))
            return
        if self.in_pattern:
            if word == "esac" and self.pattern_words == 0:
                self.cases -= 1
                self.in_pattern = False
            else:
                self.pattern_words += 1
            return
        if not self.words:
            self.keyword = not self.quoted
        if not self.words and not self.quoted:
            if word in _RESERVED:
                if word == "{":
                    self.open_group("{")
                elif word == "}":
                    self.close_group("{")
                return
            if word == "esac" and self.cases:
                self.cases -= 1
                return
        self.words.append(word)
        if not self.keyword or len(self.words) > 3:
            return
        if len(self.words) == 2 and self.words[0] == "function":
            self.defining = word
            self.words = []  # `function NAME`: the body that follows is a command list
        elif len(self.words) == 3 and self.words[0] == "case" and word == "in":
            self.words = []
            self.cases += 1
            self.start_patterns()
        elif len(self.words) == 3 and self.words[0] in ("for", "select") and word == "do" and not self.quoted:
            self.words = []  # `for NAME do`: the loop over "$@"; its body follows

    def in_header(self):
        """Whether a newline here is still inside `case WORD`, `for NAME` or `select NAME`,
        before their `in`, and so ends nothing."""
        return self.keyword and len(self.words) == 2 and self.words[0] in ("case", "for", "select")

    def end_command(self):
        self.end_word()
        if self.redirect is not None:
            raise _Unreadable("a redirection without its target")
        if self.words and not (self.keyword and self.words[0] in _NOT_COMMANDS):
            self.out.append(self.words)
            if self.functions:
                self.note_call(self.words[0])
        self.words = []

    def note_call(self, word):
        for _, name in self.groups:
            if name == word:
                call = _SelfCall(name)
                call.at_once = self.in_pipe
                self.list_calls.append(call)
                self.pipe_calls.append(call)
                counts = self.self_calls.setdefault(name, [])
                counts.append(call)
                return

    def separator(self, kind):
        """The command just ended was followed by `kind`: "|", "&", "&&" (or ||) or ";"."""
        if kind == "|":
            self.in_pipe = True
            for call in self.pipe_calls:
                call.at_once = True
            return
        if kind == "&":
            for call in self.list_calls:
                call.at_once = True
        if kind != "&&":
            self.list_calls = []
        self.pipe_calls = []
        self.in_pipe = False

    def open_group(self, kind):
        self.separator(";")
        self.groups.append((kind, self.defining))
        if self.defining is not None:
            self.functions += 1
        self.defining = None

    def close_group(self, kind):
        self.separator(";")
        if self.groups and self.groups[-1][0] == kind:
            _, name = self.groups.pop()
            if name is not None:
                self.functions -= 1
                calls = self.self_calls.pop(name, [])
                # More than one copy of itself at a time, each doing the same: the number
                # of processes doubles at every step until the machine has no room left.
                if len(calls) > 1 and any(call.at_once for call in calls):
                    self.notes.add(FORK_BOMB)

    def start_patterns(self):
        if self.cases:
            self.in_pattern = True
            self.pattern_words = 0

    def end_patterns(self):
        self.end_word()
        self.in_pattern = False

    def drop(self):
        """NAME(): the name of a function being defined, not a command."""
        if self.buf is not None:
            self.defining = "".join(self.buf)
        elif self.words:
            self.defining = self.words[-1]
        self.words = []
        self.buf = None


class _Reader:
    def __init__(self, text, out, budget):
        self.text = text
        self.out = out
        self.budget = budget
        # What a substitution starting at a position reads to: (position after it, the
        # commands it holds, the piece it adds to its word), or the problem it met. A failed
        # $(( is read again as $( ( ... ); without this, every level nested inside it would
        # be read twice, and the work would double with each level.
        self.seen = {}

    def script(self, pos, in_substitution, depth):
        """Reads commands from `pos` to the end, or to the ")" that closes a $( ); returns
        the position after what it read."""
        text = self.text
        end = len(text)
        budget = self.budget
        cmd = _Builder(self.out, budget.notes)
        parens = 0
        while pos < end:
            budget.left -= 1
            if budget.left < 0:
                budget.spend(0)
            c = text[pos]
            if c in _BLANKS:
                cmd.end_word()
                pos = _BLANK_RUN.match(text, pos).end()
            elif c == "\n":
                cmd.end_word()
                if not cmd.in_header():
                    cmd.end_command()
                    cmd.separator(";")
                pos = self.heredoc_bodies(cmd, pos + 1, depth)
            elif c == "#" and cmd.buf is None:
                newline = text.find("\n", pos)
                pos = end if newline < 0 else newline
            elif c == "\\":
                pos = self.escaped(cmd.add, pos)
            elif c == "'":
                pos = self.single_quoted(cmd.add, pos)
            elif c == '"':
                pos = self.double_quoted(cmd.add, pos, depth)
            elif c == "`":
                pos = self.backquoted(cmd.add, pos, depth)
            elif c == "$":
                pos = self.dollar(cmd.add, pos, depth, in_quotes=False)
            elif c in "<>" and text.startswith("(", pos + 1):
                pos = self.script(pos + 2, True, _deeper(depth))  # process substitution
                cmd.add(SUBSTITUTION)
            elif c in "<>" or (c == "&" and text.startswith(">", pos + 1)):
                pos = self.redirection(cmd, pos)
            elif c == ";":
                cmd.end_command()
                cmd.separator(";")
                if text.startswith(";", pos + 1):  # ;; or ;;& ends a case item
                    pos += 3 if text.startswith("&", pos + 2) else 2
                    cmd.start_patterns()
                elif text.startswith("&", pos + 1):  # ;& ends a case item too
                    pos += 2
                    cmd.start_patterns()
                else:
                    pos += 1
            elif c == "|":
                if cmd.in_pattern:
                    cmd.end_word()  # a|b) is one case item with two patterns
                    pos += 1
                else:
                    cmd.end_command()
                    if text.startswith("|", pos + 1):
                        cmd.separator("&&")
                        pos += 2
                    else:
                        cmd.separator("|")
                        pos += 2 if text.startswith("&", pos + 1) else 1
            elif c == "&":
                cmd.end_command()
                if text.startswith("&", pos + 1):
                    cmd.separator("&&")
                    pos += 2
                else:
                    cmd.separator("&")
                    pos += 1
            elif c == "(":
                pos, opened = self.open_paren(cmd, pos, depth)
                parens += opened
            elif c == ")":
                if cmd.in_pattern:
                    cmd.end_patterns()
                elif parens:
                    cmd.end_command()
                    cmd.close_group("(")
                    parens -= 1
                elif in_substitution:
                    cmd.end_command()
                    return pos + 1
                else:
                    raise _Unreadable("unmatched )")
                pos += 1
            else:
                match = _ORDINARY.match(text, pos)
                cmd.add(match.group())
                pos = match.end()
        if in_substitution:
            raise _Unreadable("unterminated $( or <(")
        if parens:
            raise _Unreadable("unclosed (")
        cmd.end_command()
        return pos

    def open_paren(self, cmd, pos, depth):
        """A "(" outside quotes: (position after it, subshells opened)."""
        text = self.text
        if cmd.in_pattern:
            if cmd.buf is None and cmd.pattern_words == 0:
                return pos + 1, 0  # the optional "(" before a case pattern
            raise _Unreadable("( inside a case pattern")
        if text.startswith("((", pos) and cmd.buf is None and cmd.words in ([], ["for"]):
            mark = len(self.out)
            try:
                after = self.arithmetic(pos + 2, _deeper(depth))
            except _Unreadable:
                del self.out[mark:]  # not arithmetic after all: two subshells
            else:
                cmd.words = []
                cmd.end_command()
                return after, 0
        if _ARRAY_START.fullmatch(cmd.pending_word() or ""):
            cmd.add(SUBSTITUTION)  # NAME=(...): an array assignment, not a subshell
            return self.balanced(pos + 1, "(", ")", _IN_PARENS, _deeper(depth), "array"), 0
        empty = _EMPTY_PARENS.match(text, pos)
        if empty:
            cmd.drop()  # NAME(): the name of a function being defined, not a command
            return empty.end(), 0
        cmd.end_command()
        cmd.open_group("(")
        return pos + 1, 1

    def redirection(self, cmd, pos):
        text = self.text
        digits = cmd.pending_word()
        if digits and digits.isdigit() and digits.isascii():
            cmd.buf = None  # 2>file: the digits name the descriptor
        else:
            cmd.end_word()
        for op in _REDIRECTIONS:
            if text.startswith(op, pos):
                break
        if cmd.redirect is not None:
            raise _Unreadable("a redirection without its target")
        cmd.redirect = ("heredoc" if op in ("<<", "<<-") else "target", op == "<<-")
        return pos + len(op)

    def heredoc_bodies(self, cmd, pos, depth):
        """Skips the bodies of here-documents opened on the line that just ended; reads the
        substitutions in those whose delimiter is unquoted, as the shell runs them."""
        text = self.text
        end = len(text)
        for delimiter, strip, quoted in cmd.heredocs:
            self.budget.spend(4)
            ending = re.compile(("^\t*" if strip else "^") + re.escape(delimiter) + "$", re.MULTILINE)
            found = ending.search(text, pos)
            # A body that runs to the end of the text is what the shell accepts too.
            body_end = end if found is None else found.start()
            if not quoted:
                self.heredoc_text(pos, body_end, depth)
            pos = end if found is None else found.end() + 1
        cmd.heredocs = []
        return min(pos, end)

    def heredoc_text(self, pos, body_end, depth):
        ignore = _ignore
        while True:
            self.budget.spend()
            special = _HEREDOC_SPECIAL.search(self.text, pos, body_end)
            if special is None:
                return
            pos = special.start()
            c = self.text[pos]
            if c == "\\":
                pos += 2
            elif c == "$":
                pos = self.dollar(ignore, pos, depth, in_quotes=True)
            else:
                pos = self.backquoted(ignore, pos, depth)

    def escaped(self, add, pos):
        text = self.text
        if pos + 1 >= len(text):
            raise _Unreadable("ends with a backslash")
        if text[pos + 1] != "\n":  # backslash-newline joins lines and leaves nothing
            add(text[pos + 1], True)
        return pos + 2

    def single_quoted(self, add, pos):
        close = self.text.find("'", pos + 1)
        if close < 0:
            raise _Unreadable("unterminated single quote")
        add(self.text[pos + 1 : close], True)
        return close + 1

    def double_quoted(self, add, pos, depth):
        text = self.text
        end = len(text)
        pieces = []

        def inner(piece, quoted=False):
            pieces.append(piece)

        budget = self.budget
        i = pos + 1
        while i < end:
            budget.spend()
            c = text[i]
            if c == '"':
                add("".join(pieces), True)
                return i + 1
            if c == "\\":
                if i + 1 >= end:
                    break
                following = text[i + 1]
                if following in '$`"\\':
                    pieces.append(following)
                elif following != "\n":
                    pieces.append(text[i : i + 2])  # any other backslash stays
                i += 2
            elif c == "$":
                i = self.dollar(inner, i, depth, in_quotes=True)
            elif c == "`":
                i = self.backquoted(inner, i, depth)
            else:
                match = _IN_DOUBLE_QUOTES.match(text, i)
                pieces.append(match.group())
                i = match.end()
        raise _Unreadable("unterminated double quote")

    def dollar(self, add, pos, depth, in_quotes):
        text = self.text
        following = text[pos + 1 : pos + 2]
        if following == "(":
            return self.remembered(add, pos, depth, self.substitution)
        if following == "[":  # $[ ]: the old spelling of $(( ))
            after = self.balanced(pos + 2, "[", "]", _IN_BRACKETS, _deeper(depth), "$[")
            add(SUBSTITUTION)
            return after
        if following == "{":
            after = self.balanced(pos + 2, "{", "}", _IN_BRACES, _deeper(depth), "${")
            written = text[pos:after]
            add(written if _PLAIN_PARAMETER.fullmatch(written) else SUBSTITUTION)
            return after
        if not in_quotes and following == "'":  # $'...' with backslash escapes
            i = pos + 2
            while True:
                self.budget.spend()
                special = _ANSI_C_SPECIAL.search(text, i)
                if special is None:
                    raise _Unreadable("unterminated $' quote")
                if text[special.start()] == "'":
                    add(_ANSI_C_ESCAPE.sub(_ansi_c_character, text[pos + 2 : special.start()]), True)
                    return special.end()
                i = special.start() + 2
        if not in_quotes and following == '"':  # $"..." is a double-quoted string
            return self.double_quoted(add, pos + 1, depth)
        add("$")
        return pos + 1

    def substitution(self, add, pos, depth):
        """$( ) or $(( )): the position after it."""
        text = self.text
        if text.startswith("((", pos + 1):
            mark = len(self.out)
            try:
                after = self.arithmetic(pos + 3, _deeper(depth))
            except _Unreadable:
                del self.out[mark:]  # $( (...) ): a substitution that starts with a subshell
            else:
                add(SUBSTITUTION)
                return after
        after = self.script(pos + 2, True, _deeper(depth))
        add(SUBSTITUTION)
        return after

    def balanced(self, pos, opener, closer, plain, depth, what):
        """Skips text up to the `closer` that balances an `opener` just before `pos`, reading
        the substitutions inside it; returns the position after that closer."""
        text = self.text
        end = len(text)
        ignore = _ignore
        budget = self.budget
        level = 0
        while pos < end:
            budget.left -= 1
            if budget.left < 0:
                budget.spend(0)
            c = text[pos]
            if c == closer:
                if level == 0:
                    return pos + 1
                level -= 1
                pos += 1
            elif c == opener:
                level += 1
                pos += 1
            elif c == "\\":
                pos = self.escaped(ignore, pos)
            elif c == "'":
                pos = self.single_quoted(ignore, pos)
            elif c == '"':
                pos = self.double_quoted(ignore, pos, depth)
            elif c == "`":
                pos = self.backquoted(ignore, pos, depth)
            elif c == "$":
                pos = self.dollar(ignore, pos, depth, in_quotes=False)
            else:
                pos = plain.match(text, pos).end()
        raise _Unreadable("unterminated " + what)

    def arithmetic(self, pos, depth):
        """From just after "((": the position after the "))" that ends the expression."""
        after = self.balanced(pos, "(", ")", _IN_PARENS, depth, "arithmetic expression")
        if not self.text.startswith(")", after):
            raise _Unreadable("unterminated arithmetic expression")
        return after + 1

    def backquoted(self, add, pos, depth):
        return self.remembered(add, pos, depth, self.backquoted_script)

    def remembered(self, add, pos, depth, read):
        """Reads the substitution at `pos` with `read`, or repeats what an earlier reading of
        it found."""
        key = (pos, read)
        seen = self.seen.get(key)
        if seen is None:
            mark = len(self.out)
            pieces = []
            try:
                after = read(lambda piece, quoted=False: pieces.append(piece), pos, depth)
            except _Unreadable as exc:
                self.seen[key] = str(exc)
                raise
            seen = self.seen[key] = (after, self.out[mark:], pieces)
        else:
            if isinstance(seen, str):
                raise _Unreadable(seen)
            self.budget.spend()
            self.out.extend(seen[1])
        after, _, pieces = seen
        for piece in pieces:
            add(piece)
        return after

    def backquoted_script(self, add, pos, depth):
        """`...`: the old form of $( ), whose text is read again after its backslashes."""
        text = self.text
        end = len(text)
        inner = []
        budget = self.budget
        i = pos + 1
        while i < end:
            budget.spend()
            c = text[i]
            if c == "`":
                script = "".join(inner)
                budget.reread(script)
                _Reader(script, self.out, budget).script(0, False, _deeper(depth))
                add(SUBSTITUTION)
                return i + 1
            if c == "\\" and i + 1 < end:
                following = text[i + 1]
                inner.append(following if following in "`\\$" else text[i : i + 2])
                i += 2
            else:
                match = _IN_BACKQUOTES.match(text, i)
                if match is None:
                    break
                inner.append(match.group())
                i = match.end()
        raise _Unreadable("unterminated backquote")
