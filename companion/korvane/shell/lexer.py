"""The shell's words: quoting, backslash escapes, $'...', parameter expansions, command and
arithmetic substitutions, backquotes and here-document bodies.

The reader hands each piece of a word to a callback, add(text, quoted, expanded, fields):
`quoted` when it was inside quotes or escaped, `expanded` when its text stands for an
expansion whose value is not known, and `fields`, the expansion as written (`$NAME`), when
it is the literal value of a variable read unquoted, which the shell splits at blanks. The
commands inside substitutions are read by the grammar (`script`, in grammar.py), which this
class is the base of.
"""

import re

from korvane.shell.context import Unreadable, deeper
from korvane.shell.text import TooLong, produced
from korvane.shell.words import FRESH_TEMP, SUBSTITUTION

IN_DOUBLE_QUOTES = re.compile(r'[^"\\$`]+')
IN_BRACES = re.compile(r"[^{}'\"\\$`]+")
IN_BRACKETS = re.compile(r"[^]['\"\\$`]+")
IN_PARENS = re.compile(r"[^()'\"\\$`]+")
IN_BACKQUOTES = re.compile(r"[^`\\]+")
ANSI_C_SPECIAL = re.compile(r"[\\']")
HEREDOC_SPECIAL = re.compile(r"[\\$`]")
PARAMETER = re.compile(r"\$(?:([A-Za-z_][A-Za-z0-9_]*)|[0-9@*#?$!-])")
PLAIN_PARAMETER = re.compile(r"\$\{(?:([A-Za-z_][A-Za-z0-9_]*)|[0-9@*#?$!-]+)\}")
# ${NAME:?message}: the value, or no command at all; a message with an expansion in it runs.
REQUIRED_PARAMETER = re.compile(r"\$\{([A-Za-z_][A-Za-z0-9_]*):?\?[^}$`\\]*\}")
# ${TMPDIR:-/tmp}: a temporary directory either way.
TEMP_DEFAULT = re.compile(r"\$\{TMPDIR:?-(?:/tmp|/var/tmp|/private/tmp)/?\}")
# ${!NAME} (the variable NAME names), ${NAME@P} (its value expanded as a prompt, which runs
# its substitutions), ${NAME[@]}, ${NAME[*]} and ${NAME[N]} (an array's words).
SPECIAL_PARAMETER = re.compile(
    r"\$\{(?:!(?P<indirect>[A-Za-z_][A-Za-z0-9_]*)|(?P<prompt>[A-Za-z_][A-Za-z0-9_]*)@P"
    r"|(?P<array>[A-Za-z_][A-Za-z0-9_]*)\[(?P<index>[@*]|[0-9]+)\])\}"
)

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


def ignore(piece, quoted=False, expanded=False, fields=False):
    pass


_SILENT = frozenset(["true", "false", ":"])
_POSITIONAL = frozenset(["@", "*", "#"] + [str(n) for n in range(10)])
# $$ is the shell's process id: digits, never empty, whatever the line does (/tmp/out.$$).
_SHELL_PID = frozenset(["$$", "${$}"])
_SOME_PID = "99999"


def _prints_nothing(simple):
    """A command of a substitution that writes nothing to its output: true, false, :, or
    assignments alone, with no redirection."""
    if simple.redirects or not simple:
        return not simple and not simple.redirects
    if simple[0] in _SILENT and len(simple) == 1:
        return True
    from korvane.shell.grammar import ASSIGNMENT

    return all(ASSIGNMENT.match(word) for word in simple)


# A substitution that is one echo or printf and nothing else: no list, pipe, redirection or
# compound command around it (its quoted parts taken out first).
_QUOTED = re.compile(r"'[^']*'|\"(?:[^\"\\]|\\.)*\"")
_PLAIN_PRINT = re.compile(r"\s*(?:echo|printf)(?:[ \t][^;&|\n()`<>{}\\]*)?")
# A substitution that is one mktemp of plain words and nothing else.
_PLAIN_MKTEMP = re.compile(r"\s*mktemp(?:[ \t]+[-A-Za-z0-9_.]+)*\s*")
# mktemp's options that leave what it makes in the temporary directory; -t, --tmpdir and -p
# with no directory put a template there.
_MKTEMP_FLAGS = re.compile(r"-[dqut]+|--(?:directory|quiet|dry-run|tmpdir)")


def _printed(found, inner):
    """What a substitution holding one echo or printf of literal words writes, or None;
    `inner` is its text."""
    from korvane.shell.grammar import ScopeMark

    simples = [simple for simple in found if not isinstance(simple, ScopeMark)]
    if len(simples) != 1:
        return None
    simple = simples[0]
    if simple.redirects or simple.piped is not None or simple.stdin is not None:
        return None
    if not simple or simple[0] not in ("echo", "printf") or not _PLAIN_PRINT.fullmatch(_QUOTED.sub("", inner)):
        return None
    try:
        text = produced(simple)
    except TooLong as exc:
        raise Unreadable(str(exc))
    return None if text is None else text.rstrip("\n")


def _makes_temp(found, inner, variables):
    """Whether a substitution is one mktemp that makes its file or directory in the
    temporary directory, with a template of plain letters if any."""
    from korvane.shell.grammar import ScopeMark

    simples = [simple for simple in found if not isinstance(simple, ScopeMark)]
    if len(simples) != 1 or "TMPDIR" in variables:
        return False  # a TMPDIR the line sets may name any directory
    simple = simples[0]
    if simple.redirects or simple.piped is not None or simple.stdin is not None:
        return False
    if not simple or simple[0] != "mktemp" or not _PLAIN_MKTEMP.fullmatch(inner):
        return False
    in_temp = False
    templates = 0
    for word in simple[1:]:
        if word.expanded:
            return False
        if word.startswith("-"):
            if not _MKTEMP_FLAGS.fullmatch(word):
                return False  # -p DIR, --tmpdir=DIR, --suffix=...: somewhere else, or unknown
            in_temp = in_temp or word == "--tmpdir" or (not word.startswith("--") and "t" in word)
        else:
            templates += 1
    # Without -t or --tmpdir, a template names a file in the working directory.
    return templates == 0 or (templates == 1 and in_temp)


class WordReader:
    def __init__(self, text, out, context):
        self.text = text
        self.out = out  # the simple commands found so far, in the order the shell runs them
        self.context = context
        # What a substitution starting at a position reads to: (position after it, the
        # commands it holds, the pieces it adds to its word), or the problem it met. A failed
        # $(( is read again as $( ( ... ); without this, every level nested inside it would
        # be read twice, and the work would double with each level.
        self.seen = {}

    def escaped(self, add, pos):
        text = self.text
        if pos + 1 >= len(text):
            raise Unreadable("ends with a backslash")
        if text[pos + 1] != "\n":  # backslash-newline joins lines and leaves nothing
            add(text[pos + 1], True)
        return pos + 2

    def single_quoted(self, add, pos):
        close = self.text.find("'", pos + 1)
        if close < 0:
            raise Unreadable("unterminated single quote")
        add(self.text[pos + 1 : close], True)
        return close + 1

    def double_quoted(self, add, pos, depth):
        text = self.text
        end = len(text)
        context = self.context
        add("", True)  # "" is a word of its own
        i = pos + 1
        while i < end:
            context.spend()
            c = text[i]
            if c == '"':
                return i + 1
            if c == "\\":
                if i + 1 >= end:
                    break
                following = text[i + 1]
                if following in '$`"\\':
                    add(following, True)
                elif following != "\n":
                    add(text[i : i + 2], True)  # any other backslash stays
                i += 2
            elif c == "$":
                i = self.dollar(add, i, depth, in_quotes=True)
            elif c == "`":
                i = self.backquoted(add, i, depth)
            else:
                match = IN_DOUBLE_QUOTES.match(text, i)
                add(match.group(), True)
                i = match.end()
        raise Unreadable("unterminated double quote")

    def dollar(self, add, pos, depth, in_quotes):
        text = self.text
        following = text[pos + 1 : pos + 2]
        if following == "(":
            return self.remembered(add, pos, depth, self.quoted_substitution if in_quotes else self.substitution)
        if following == "[":  # $[ ]: the old spelling of $(( ))
            after = self.balanced(pos + 2, "[", "]", IN_BRACKETS, deeper(depth), "$[")
            add(SUBSTITUTION, in_quotes, True)
            return after
        if following == "{":
            after = self.balanced(pos + 2, "{", "}", IN_BRACES, deeper(depth), "${")
            plain = PLAIN_PARAMETER.fullmatch(text, pos, after)
            if plain is not None:
                self.parameter(add, text[pos:after], plain.group(1), in_quotes)
                return after
            special = SPECIAL_PARAMETER.fullmatch(text, pos, after)
            if special is not None:
                self.special_parameter(add, text[pos:after], special, in_quotes)
                return after
            required = REQUIRED_PARAMETER.fullmatch(text, pos, after)
            if required is not None:
                self.parameter(add, "${%s}" % required.group(1), required.group(1), in_quotes)
                return after
            if "TMPDIR" not in self.context.variables and TEMP_DEFAULT.fullmatch(text, pos, after) is not None:
                self.parameter(add, "${TMPDIR}", "TMPDIR", in_quotes)
                return after
            add(SUBSTITUTION, in_quotes, True)
            return after
        if not in_quotes and following == "'":  # $'...' with backslash escapes
            i = pos + 2
            while True:
                self.context.spend()
                special = ANSI_C_SPECIAL.search(text, i)
                if special is None:
                    raise Unreadable("unterminated $' quote")
                if text[special.start()] == "'":
                    decoded = _ANSI_C_ESCAPE.sub(_ansi_c_character, text[pos + 2 : special.start()])
                    # bash's strings end at a NUL: $'rm\0x' is rm
                    add(decoded.partition("\0")[0], True)
                    return special.end()
                i = special.start() + 2
        if not in_quotes and following == '"':  # $"..." is a double-quoted string
            return self.double_quoted(add, pos + 1, depth)
        parameter = PARAMETER.match(text, pos)
        if parameter is None:
            add("$", in_quotes)
            return pos + 1
        self.parameter(add, parameter.group(), parameter.group(1), in_quotes)
        return parameter.end()

    def parameter(self, add, written, name, in_quotes):
        """$NAME or ${NAME}: its value when the line gave it literal text, else unknown."""
        value = self.context.variables.get(name) if name else None
        positional = self.context.positional
        if name is None and positional is not None and written.strip("${}") in _POSITIONAL:
            self.positional(add, written, positional, in_quotes)
        elif written in _SHELL_PID and (in_quotes or "IFS" not in self.context.variables):
            add(_SOME_PID, True)  # where the line splits at digits, which digits it has matters
        elif value is None and written in ("$@", "${@}"):
            add(written, False, True)  # "$@" with no parameters is no word at all, quoted or not
        elif value is None:
            add(written, in_quotes, True)
        elif in_quotes:
            self.context.spend(1 + len(value) // 256)
            add(value, True)
        else:
            # Unquoted, the value is split into words, each of which costs a step.
            self.context.spend(1 + value.count(" ") + value.count("\t") + value.count("\n"))
            add(value, False, False, written)

    def quoted_substitution(self, add, pos, depth):
        return self.substitution(add, pos, depth, in_quotes=True)

    def positional(self, add, written, positional, in_quotes):
        """$@, $*, $0 ... $9 while the line has set them (set --, sh -c SCRIPT NAME ARGS)."""
        which = written.strip("${}")
        if which in ("@", "*"):
            values = positional[1:]
            if any(v is None for v in values):
                add(written, in_quotes and which == "*", True)
            elif in_quotes and which == "*":
                add(" ".join(values), True)
            else:
                self.context.spend(1 + len(values))
                add(" ".join(values), False, False, written)
            return
        if which == "#":
            add(str(len(positional) - 1), in_quotes)
            return
        index = int(which)
        value = positional[index] if index < len(positional) else ""
        if value is None:
            add(written, in_quotes, True)
        elif in_quotes:
            add(value, True)
        else:
            add(value, False, False, written)

    def special_parameter(self, add, written, match, in_quotes):
        variables = self.context.variables
        if match.group("indirect"):
            target = variables.get(match.group("indirect"))
            if target and re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", target):
                self.parameter(add, written, target, in_quotes)
            else:
                add(written, in_quotes, True)
        elif match.group("prompt"):
            value = variables.get(match.group("prompt"))
            if value is not None:
                self.context.later.append(value)  # its substitutions run as it expands
            add(SUBSTITUTION, in_quotes, True)
        else:
            value = variables.get(match.group("array"))
            index = match.group("index")
            if value is None:
                add(written, in_quotes and index != "@", True)
            elif index in "@*":
                # "${a[@]}" is one word per element, quoted or not.
                self.context.spend(1 + value.count(" "))
                if in_quotes and index == "*":
                    add(value, True)
                else:
                    add(value, False, False, written)
            else:
                parts = value.split()
                add(parts[int(index)] if int(index) < len(parts) else "", in_quotes)

    def substitution(self, add, pos, depth, in_quotes=False):
        """$( ) or $(( )): the position after it."""
        text = self.text
        if text.startswith("((", pos + 1):
            mark = len(self.out)
            try:
                after = self.arithmetic(pos + 3, deeper(depth))
            except Unreadable:
                del self.out[mark:]  # $( (...) ): a substitution that starts with a subshell
            else:
                add(SUBSTITUTION, False, True)
                return after
        mark = len(self.out)
        after = self.script(pos + 2, True, deeper(depth))
        if all(_prints_nothing(simple) for simple in self.out[mark:]):
            # $(), $(true): known to be empty. Quoted it is an empty word; unquoted, nothing.
            if in_quotes:
                add("", True)
            else:
                add("", False, False, SUBSTITUTION)
            return after
        if _makes_temp(self.out[mark:], text[pos + 2 : after - 1], self.context.variables):
            add(FRESH_TEMP, True)
            return after
        printed = _printed(self.out[mark:], text[pos + 2 : after - 1])
        if printed is not None:
            # $(echo ...), $(printf ...) of words all in the line: the text it stands for, less
            # its trailing newlines; unquoted, split into words as a variable's value is.
            self.context.spend(1 + len(printed) // 256)
            if in_quotes:
                add(printed, True)
            else:
                add(printed, False, False, SUBSTITUTION)
            return after
        add(SUBSTITUTION, in_quotes, True)
        return after

    def balanced(self, pos, opener, closer, plain, depth, what):
        """Skips text up to the `closer` that balances an `opener` just before `pos`, reading
        the substitutions inside it; returns the position after that closer."""
        text = self.text
        end = len(text)
        context = self.context
        level = 0
        while pos < end:
            context.left -= 1
            if context.left < 0:
                context.spend(0)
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
        raise Unreadable("unterminated " + what)

    def arithmetic(self, pos, depth):
        """From just after "((": the position after the "))" that ends the expression."""
        after = self.balanced(pos, "(", ")", IN_PARENS, depth, "arithmetic expression")
        if not self.text.startswith(")", after):
            raise Unreadable("unterminated arithmetic expression")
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
                after = read(lambda *piece: pieces.append(piece), pos, depth)
            except Unreadable as exc:
                self.seen[key] = str(exc)
                raise
            seen = self.seen[key] = (after, self.out[mark:], pieces)
        else:
            if isinstance(seen, str):
                raise Unreadable(seen)
            self.context.spend()
            self.out.extend(seen[1])
        after, _, pieces = seen
        for piece in pieces:
            add(*piece)
        return after

    def backquoted_script(self, add, pos, depth):
        """`...`: the old form of $( ), whose text is read again after its backslashes."""
        text = self.text
        end = len(text)
        context = self.context
        inner = []
        i = pos + 1
        while i < end:
            context.spend()
            c = text[i]
            if c == "`":
                script = "".join(inner)
                context.reread(script)
                from korvane.shell.grammar import ScopeMark

                self.out.append(ScopeMark(True))
                type(self)(script, self.out, context).script(0, False, deeper(depth))
                self.out.append(ScopeMark(False))
                add(SUBSTITUTION, False, True)
                return i + 1
            if c == "\\" and i + 1 < end:
                following = text[i + 1]
                inner.append(following if following in "`\\$" else text[i : i + 2])
                i += 2
            else:
                match = IN_BACKQUOTES.match(text, i)
                if match is None:
                    break
                inner.append(match.group())
                i = match.end()
        raise Unreadable("unterminated backquote")

    def heredoc_text(self, pos, body_end, depth):
        """The body of a here-document whose delimiter is unquoted: its text as the command
        reads it, with the substitutions in it read as commands."""
        text = self.text
        pieces = []

        def add(piece, quoted=False, expanded=False, fields=False):
            pieces.append(piece)

        start = pos
        while True:
            self.context.spend()
            special = HEREDOC_SPECIAL.search(text, pos, body_end)
            if special is None:
                pieces.append(text[start:body_end])
                return "".join(pieces)
            pos = special.start()
            pieces.append(text[start:pos])
            c = text[pos]
            if c == "\\":
                following = text[pos + 1 : pos + 2]
                if following in ("$", "`", "\\"):
                    pieces.append(following)
                elif following != "\n":
                    pieces.append(text[pos : pos + 2])
                pos += 2
            elif c == "$":
                pos = self.dollar(add, pos, depth, in_quotes=True)
            else:
                pos = self.backquoted(add, pos, depth)
            start = pos
