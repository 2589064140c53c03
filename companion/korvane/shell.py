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
import shlex
from collections import namedtuple

# Stands for the output of a substitution, which cannot be known without running it.
SUBSTITUTION = "$(...)"
# Substitutions inside substitutions, and shells inside shells; far beyond real use.
MAX_NESTING = 32
# The shim waits 5 s for an answer. A line of this size reads in well under a second even
# when it is nothing but tiny commands; a longer one is left unread rather than risk that.
MAX_LINE = 4 * 1024 * 1024

Command = namedtuple("Command", "name words")
Command.__doc__ = """One command a line runs: `name` is the last path component of the
command word (`/bin/rm` is `rm`); `words` are all its words, the command word first."""

_BLANKS = " \t\r"
_BLANK_RUN = re.compile(r"[ \t\r]+")
_ORDINARY = re.compile(r"[^ \t\r\n'\"\\$`;&|()<>]+")
_IN_DOUBLE_QUOTES = re.compile(r'[^"\\$`]+')
_IN_BRACES = re.compile(r"[^{}'\"\\$`]+")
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


def split(line):
    """The simple commands of a line as lists of words: (commands, None), or (None, problem)."""
    out = []
    try:
        _Reader(line, out).script(0, False, 0)
    except _Unreadable as exc:
        return None, str(exc)
    except RecursionError:
        return None, "nested too deeply"
    return out, None


def commands(line):
    """The commands a line would run, wrappers and shell scripts seen through: a list of
    Command, each wrapper listed as well as the command it runs; or (None, problem)."""
    if len(line) > MAX_LINE:
        return None, "longer than %d characters" % MAX_LINE
    found = []
    problem = _collect(line, found, 0)
    if problem is not None:
        return None, problem
    return found, None


def _collect(line, found, depth):
    simple, problem = split(line)
    if problem is not None:
        return problem
    for words in simple:
        problem = _unwrap(words, found, depth)
        if problem is not None:
            return problem
    return None


def _unwrap(words, found, depth):
    """Adds the command `words` run to `found`, then the command it runs in turn, if it is
    a wrapper or a shell with a script; returns a problem, or None."""
    while True:
        start = 0
        while start < len(words) and _ASSIGNMENT.match(words[start]):
            start += 1
        words = words[start:]
        if not words:
            return None
        name = words[0].rsplit("/", 1)[-1]
        found.append(Command(name, words))
        if name in _SHELLS:
            script = _shell_script(words[1:])
            if script is None:
                return None
            if depth >= MAX_NESTING:
                return "nested too deeply"
            return _collect(script, found, depth + 1)
        see_through = _WRAPPERS.get(name)
        if see_through is None:
            return None
        words, problem = see_through(words[1:])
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

    def see_through(args):
        seen, first = _options(args, valued, long_valued)
        if any(option in stop for option, _ in seen):
            return None, None
        return args[first:], None

    return see_through


def _env(args):
    seen, first = _options(args, "CSu", ("--chdir", "--split-string", "--unset"))
    rest = args[first:]
    if rest and rest[0] == "-":  # the old spelling of -i
        rest = rest[1:]
    for option, value in reversed(seen):
        if option in ("-S", "--split-string") and value:
            try:
                rest = shlex.split(value) + rest
            except ValueError as exc:
                return None, "env -S string: %s" % exc
    return rest, None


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


_ANSI_C_ESCAPE = re.compile(r"\\(x[0-9A-Fa-f]{1,2}|[0-7]{1,3}|c.|.)", re.DOTALL)
_ANSI_C_LETTERS = {"a": "\a", "b": "\b", "e": "\x1b", "E": "\x1b", "f": "\f", "n": "\n", "r": "\r",
                   "t": "\t", "v": "\v"}


def _ansi_c_character(match):
    """One backslash escape of $'...' as bash decodes it, so that $'\\x72m' is seen as rm."""
    code = match.group(1)
    if code[0] == "x":
        return chr(int(code[1:], 16))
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


class _Builder:
    """Collects the words of the simple command being read and hands it over when it ends."""

    def __init__(self, out):
        self.out = out
        self.words = []  # the words of the command so far, quotes removed
        self.buf = None  # pieces of the word being read, or None between words
        self.quoted = False  # whether any part of that word was quoted or escaped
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
        if not self.words and not self.quoted:
            if word in _RESERVED:
                return
            if word == "esac" and self.cases:
                self.cases -= 1
                return
        self.words.append(word)
        if len(self.words) == 2 and self.words[0] == "function":
            self.words = []  # `function NAME`: the body that follows is a command list
        elif len(self.words) == 3 and self.words[0] == "case" and word == "in":
            self.words = []
            self.cases += 1
            self.start_patterns()

    def end_command(self):
        self.end_word()
        if self.redirect is not None:
            raise _Unreadable("a redirection without its target")
        if self.words and self.words[0] not in _NOT_COMMANDS:
            self.out.append(self.words)
        self.words = []

    def start_patterns(self):
        if self.cases:
            self.in_pattern = True
            self.pattern_words = 0

    def end_patterns(self):
        self.end_word()
        self.in_pattern = False

    def drop(self):
        self.words = []
        self.buf = None


class _Reader:
    def __init__(self, text, out):
        self.text = text
        self.out = out

    def script(self, pos, in_substitution, depth):
        """Reads commands from `pos` to the end, or to the ")" that closes a $( ); returns
        the position after what it read."""
        text = self.text
        end = len(text)
        cmd = _Builder(self.out)
        parens = 0
        while pos < end:
            c = text[pos]
            if c in _BLANKS:
                cmd.end_word()
                pos = _BLANK_RUN.match(text, pos).end()
            elif c == "\n":
                cmd.end_command()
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
                    pos += 2 if text.startswith(("|", "&"), pos + 1) else 1
            elif c == "&":
                cmd.end_command()
                pos += 2 if text.startswith("&", pos + 1) else 1
            elif c == "(":
                pos, opened = self.open_paren(cmd, pos, depth)
                parens += opened
            elif c == ")":
                if cmd.in_pattern:
                    cmd.end_patterns()
                elif parens:
                    cmd.end_command()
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
            while pos < end:
                newline = text.find("\n", pos)
                line_end = end if newline < 0 else newline
                line = text[pos:line_end]
                if (line.lstrip("\t") if strip else line) == delimiter:
                    pos = line_end + 1
                    break
                if not quoted:
                    self.heredoc_line(pos, line_end, depth)
                pos = line_end + 1
            # A body that runs to the end of the text is what the shell accepts too.
        cmd.heredocs = []
        return min(pos, end)

    def heredoc_line(self, pos, line_end, depth):
        ignore = _ignore
        while True:
            special = _HEREDOC_SPECIAL.search(self.text, pos, line_end)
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

        i = pos + 1
        while i < end:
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
        if following == "{":
            after = self.balanced(pos + 2, "{", "}", _IN_BRACES, _deeper(depth), "${")
            written = text[pos:after]
            add(written if _PLAIN_PARAMETER.fullmatch(written) else SUBSTITUTION)
            return after
        if not in_quotes and following == "'":  # $'...' with backslash escapes
            i = pos + 2
            while True:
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

    def balanced(self, pos, opener, closer, plain, depth, what):
        """Skips text up to the `closer` that balances an `opener` just before `pos`, reading
        the substitutions inside it; returns the position after that closer."""
        text = self.text
        end = len(text)
        ignore = _ignore
        level = 0
        while pos < end:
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
        """`...`: the old form of $( ), whose text is read again after its backslashes."""
        text = self.text
        end = len(text)
        inner = []
        i = pos + 1
        while i < end:
            c = text[i]
            if c == "`":
                _Reader("".join(inner), self.out).script(0, False, _deeper(depth))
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
