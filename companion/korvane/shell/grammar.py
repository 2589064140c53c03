"""The shell's grammar: lists and pipelines, subshells and brace groups, the compound
commands (if, while, until, for, select, case), function definitions, arithmetic commands,
redirections and here-documents. It yields the simple commands of a line in the order the
shell runs them, the commands of a substitution before the command whose word holds it.
"""

import re

from korvane.shell import words
from korvane.shell.context import FORK_BOMB, Unreadable, deeper
from korvane.shell.lexer import IN_PARENS, WordReader
from korvane.shell.text import TooLong, printf_text
from korvane.shell.words import SUBSTITUTION

BLANKS = " \t"  # a carriage return is an ordinary character to bash
_BLANK_RUN = re.compile(r"[ \t]+")
_ORDINARY = re.compile(r"[^ \t\n'\"\\$`;&|()<>]+")
# Most of a line is plain words between blanks: read one, and the blanks after it, at once.
_PLAIN_WORD = re.compile(r"([^ \t\n'\"\\$`;&|()<>#]+)([ \t]*)")
_SPECIAL_START = frozenset(" \t\n#\\'\"`$<>;|&()")
_EMPTY_PARENS = re.compile(r"\([ \t]*\)")
ASSIGNMENT = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)(\[[^]]*\])?(\+?)=")
_ARRAY_START = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\+?=")
_FD_VARIABLE = re.compile(r"\{[A-Za-z_][A-Za-z0-9_]*\}")
_DELIMITER_PLAIN = re.compile(r"[^ \t\n;&|()<>'\"\\$]*")
# Longest first, so that "<<-" is not read as "<<" and "-".
_REDIRECTIONS = ("<<<", "<<-", "&>>", "<<", ">>", "<&", ">&", "<>", ">|", "&>", "<", ">")
# Reserved words that may stand before a command and are not commands themselves.
_RESERVED = frozenset(["!", "{", "}", "if", "then", "elif", "else", "fi", "while", "until", "do", "done"])
# Compound commands whose own words are names and values, never a command.
_NOT_COMMANDS = frozenset(["for", "select", "case"])
# Builtins whose NAME=value operands assign as a bare assignment does.
_DECLARING = frozenset(["export", "declare", "typeset", "local", "readonly"])


# What may stand before a command at the start of a pipeline without being one: `time`, its
# -p, and `!`. An arithmetic command after them is still arithmetic.
_PIPELINE_PREFIX = frozenset(["time", "-p", "!", "--"])

# Reserved words that open a compound command, which `time` and `coproc` may stand before.
_COMPOUND = frozenset(["{", "if", "while", "until", "for", "select", "case", "[[", "!"])


def _is_prefix(found):
    """Whether the words before are `time`, `time -p` or `coproc [NAME]`, as reserved words."""
    if not found:
        return False
    if found[0] == "time":
        return all(w in ("-p", "--") for w in found[1:])
    return found[0] == "coproc" and len(found) <= 2


class Simple(list):
    """One simple command: its words (Words), and what the shell gives it besides them:
    `redirects`, (operator, target Word) for every redirection but here-documents; `stdin`, the
    text of a here-document or here-string it reads (None when it has none, or it is not
    literal); `piped`, the command before it in its pipeline, whose output it reads."""

    redirects = ()
    stdin = None
    piped = None
    chained = False  # runs only if the command before it succeeded (after &&)
    process_input = False  # the last command of a <( ): what it writes is read as a file


class ScopeMark(Simple):
    """Not a command: where a subshell or a substitution starts (`opening`) or ends, so that a
    `cd` inside it is known to be undone after it."""

    def __init__(self, opening):
        super().__init__()
        self.opening = opening


def _read(found, simple, context):
    """read NAME... <<< TEXT: each name a field of the text's first line, the last the rest;
    read -a NAME: the words of it."""
    names = []
    array = None
    delimiter = "\n"
    i = 1
    while i < len(found):
        word = found[i]
        if word.startswith("-") and len(word) > 1 and not names:
            letter = word[-1]
            if letter in "adinNptu" and i + 1 < len(found):
                if letter == "a":
                    array = found[i + 1]
                elif letter == "d":
                    delimiter = found[i + 1][:1] or "\0"
                i += 2
                continue
            i += 1
            continue
        names.append(word)
        i += 1
    text = simple.stdin
    targets = names if array is None else [array]
    if text is None or any(w.expanded for w in found):
        for name in targets:
            context.variables[name] = None
        return
    first = text.split(delimiter, 1)[0]
    if array is not None:
        context.variables[array] = " ".join(first.split())
        return
    names = names or ["REPLY"]
    fields = first.split(None, len(names) - 1)
    for k, name in enumerate(names):
        context.variables[name] = fields[k] if k < len(fields) else ""


def _printf(found, simple, context):
    """printf -v NAME FORMAT ARGS: NAME holds what printf would write."""
    if len(found) > 3 and found[1] == "-v":
        literal = not any(w.expanded for w in found[3:])
        try:
            context.variables[found[2]] = printf_text(found[3], found[4:]) if literal else None
        except TooLong as exc:
            raise Unreadable(str(exc))


def _set(found, simple, context):
    """set -- WORDS (or set WORDS): the positional parameters."""
    args = found[1:]
    if "--" in args:
        args = args[args.index("--") + 1 :]
    elif args and args[0][:1] in ("-", "+"):
        return
    known = [None if w.expanded else str(w) for w in args]
    zero = context.positional[0] if context.positional else None
    context.positional = [zero] + known


_SETTERS = {"read": _read, "printf": _printf, "set": _set}
# A command word that is a positional parameter, and which: 0 for all of them.
_POSITIONAL_RUNS = {"$@": 0, "${@}": 0, "$*": 0, "${*}": 0}
_POSITIONAL_RUNS.update(("$%d" % n, n) for n in range(1, 10))
_POSITIONAL_RUNS.update(("${%d}" % n, n) for n in range(1, 10))


class _SelfCall:
    """A function's call of itself inside its own body."""

    __slots__ = ("at_once",)

    def __init__(self, at_once):
        self.at_once = at_once  # in a pipeline with others, or in the background


class Builder:
    """Collects the words of the simple command being read and hands it over when it ends."""

    __slots__ = (
        "out", "context", "words", "buf", "marks", "keyword", "redirect", "redirects", "heredocs",
        "cases", "in_pattern", "pattern_words", "pipe_from", "groups", "defining", "functions",
        "list_calls", "pipe_calls", "in_pipe", "self_calls", "vanished", "after_and",
    )

    def __init__(self, out, context):
        self.out = out
        self.context = context
        self.words = []  # the words of the command so far, quotes removed
        # pieces of the word being read, or None between words; [] while the word so far is
        # nothing but unquoted values that split into no words, written as `vanished`
        self.buf = None
        self.vanished = None
        self.marks = None  # (quoted, expanded) of each piece, or None while all are plain
        self.keyword = False  # whether the first word of the command was unquoted
        self.redirect = None  # the operator of a redirection waiting for its target
        self.redirects = []
        # here-documents whose bodies start at the next newline: [delimiter, strip tabs,
        # quoted, the Simple that reads it]
        self.heredocs = []
        self.cases = 0  # open case ... esac
        self.in_pattern = False  # reading the patterns of a case item, up to its ")"
        self.pattern_words = 0
        self.pipe_from = None  # the command whose output the next one reads
        # Groups open around the command, "{" or "(", each with the name of the function
        # whose body it is (or None); and the calls a function makes of itself in the
        # and-or list and the pipeline being read, which a later & or | runs at once.
        self.groups = []
        self.defining = None  # a function name whose body is the next group
        self.functions = 0  # groups in `groups` that are function bodies
        self.list_calls = []
        self.pipe_calls = []
        self.in_pipe = False
        self.self_calls = {}  # function name -> its calls of itself
        self.after_and = False  # the command being read follows &&

    def add(self, piece, quoted=False, expanded=False, fields=None):
        if fields:
            self.add_fields(piece, fields)
            return
        if self.buf is None:
            self.buf = [piece]
            self.marks = [(quoted, expanded)] if quoted or expanded else None
        else:
            self.buf.append(piece)
            if self.marks is not None:
                self.marks.append((quoted, expanded))
            elif quoted or expanded:
                self.marks = [(False, False)] * (len(self.buf) - 1)
                self.marks.append((quoted, expanded))

    def add_fields(self, value, written):
        """The value of a variable read unquoted: split at blanks into words. Splitting comes
        after the line is parsed, so the word it was written in goes on, to the grammar, even
        when nothing is left of it: what follows joins it, a # after it starts no comment, and
        a redirection has it as its target."""
        if self.keyword and len(self.words) == 1 and self.words[0] == "case":
            self.add(value)  # the word `case` looks at is not split
            return
        ifs = self.context.variables.get("IFS")
        if ifs is not None and ifs != " \t\n" and words.FRESH_TEMP in value:
            # Split at the line's own separators, mktemp's path may fall apart anywhere.
            self.add(written, False, True)
            return
        if ifs is not None and ifs != " \t\n":
            # IFS=, : the value splits at the line's own separators.
            parts = [part for part in re.split("[%s]" % re.escape(ifs), value) if part] if ifs else [value]
            starts = ends = False
            if ifs:
                starts, ends = value[:1] in ifs, value[-1:] in ifs
        else:
            parts = value.split()
            starts, ends = value[:1].isspace(), value[-1:].isspace()
        if starts:
            self.end_word()
        for i, part in enumerate(parts):
            if i:
                self.end_word()
            self.add(part)
        if ends:
            self.end_word()
        if self.buf is None:
            self.buf = []
            self.marks = None
            self.vanished = written

    def pending_word(self):
        """The word being read, if it is plain text so far; None otherwise."""
        if self.buf is None or self.marks is not None:
            return None
        return "".join(self.buf)

    def end_word(self):
        pieces = self.buf
        if pieces is None:
            return
        marks = self.marks
        self.buf = None
        if marks is None:
            if len(pieces) == 1:
                word = words.plain(pieces[0])
            elif pieces:
                word = words.plain("".join(pieces))
            elif self.redirect is None:
                return  # the shell drops a word that comes to nothing
            else:
                # `> $EMPTY` fails when it runs, but the value may not be what the line
                # last gave it: the target is unknown.
                word = words.make([(self.vanished, False, True)])
            quoted = False
        else:
            word = words.make([(piece, q, x) for piece, (q, x) in zip(pieces, marks)])
            quoted = any(q for q, _ in marks)
        found = self.words
        if found and self.redirect is None and not self.in_pattern:
            found.append(word)  # the common case: a word after the command word
            if self.keyword and len(found) <= 3:
                self.after_keyword(word, quoted)
            return
        if self.redirect is not None:
            op = self.redirect
            self.redirect = None
            if op in ("<<", "<<-"):
                self.heredocs.append([word, op == "<<-", quoted, None])
            else:
                self.redirects.append((op, word))
            return
        if self.in_pattern:
            if word == "esac" and not quoted and self.pattern_words == 0:
                self.cases -= 1
                self.in_pattern = False
            else:
                self.pattern_words += 1
            return
        if not self.words:
            self.first_word(word, quoted)
            return
        self.words.append(word)

    def first_word(self, word, quoted):
        self.keyword = not quoted
        if not quoted:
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

    def after_keyword(self, word, quoted):
        """The second or third word after an unquoted first one: the headers of function
        definitions, case and for, and a compound command after `time` or `coproc`."""
        if not quoted and word in _COMPOUND and _is_prefix(self.words[:-1]):
            # `time { ...; }`, `time -p while ...`, `coproc NAME { ...; }`: reserved words
            # before a compound command, which is read as if they were not there.
            self.words = []
            self.first_word(word, quoted)
        elif len(self.words) == 2 and self.words[0] == "function":
            self.defining = word
            self.words = []  # `function NAME`: the body that follows is a command list
        elif len(self.words) == 3 and self.words[0] == "case" and word == "in":
            self.words = []
            self.cases += 1
            self.start_patterns()
        elif len(self.words) == 3 and self.words[0] in ("for", "select") and word == "do" and not quoted:
            self.words = []  # `for NAME do`: the loop over "$@"; its body follows

    def in_header(self):
        """Whether a newline here is still inside `case WORD`, `for NAME` or `select NAME`,
        before their `in`, and so ends nothing."""
        return self.keyword and len(self.words) == 2 and self.words[0] in ("case", "for", "select")

    def end_command(self):
        self.end_word()
        if self.redirect is not None:
            raise Unreadable("a redirection without its target")
        found = self.words
        self.words = []
        redirects = self.redirects
        self.redirects = []
        if not found:
            if redirects:  # `> file` alone still creates or truncates the file
                bare = Simple()
                bare.redirects = redirects
                if self.after_and:
                    bare.chained = True
                self.out.append(bare)
            return
        if self.keyword and found[0] in _NOT_COMMANDS:
            if found[0] in ("for", "select") and len(found) > 2 and found[2] == "in":
                # A loop variable over literal words takes each of them in turn: read as all.
                literal = not any(w.expanded or words.is_glob(w) for w in found[3:])
                self.context.variables[found[1]] = " ".join(found[3:]) if literal else None
            return
        # A command costs more than the pieces it is made of: it is kept, and looked at again
        # by every rule.
        self.context.spend(2)
        simple = Simple(found)
        if redirects:
            simple.redirects = redirects
            for op, target in redirects:
                if op == "<<<":
                    # What the line does not show stays as written: "rm -rf $HOME" is read
                    # with $HOME in it.
                    simple.stdin = target + "\n"
        for heredoc in self.heredocs:
            if heredoc[3] is None:
                heredoc[3] = simple
        if self.pipe_from is not None:
            simple.piped = self.pipe_from
            self.pipe_from = None
        if self.after_and:
            simple.chained = True
        self.out.append(simple)
        if "=" in found[0] or found[0] in _DECLARING:
            self.assignments(found)
        elif self.keyword and found[0] in _SETTERS:
            _SETTERS[found[0]](found, simple, self.context)
        if self.functions:
            self.note_call(found[0])
            if found[0] in _POSITIONAL_RUNS:
                # A function whose body runs one of its parameters: a call of it runs its words.
                for _, name in reversed(self.groups):
                    if name is not None:
                        self.context.functions[name] = _POSITIONAL_RUNS[found[0]]
                        break

    def assignments(self, found):
        """Remembers the literal values a command of nothing but assignments gives."""
        start = 1 if self.keyword and found[0] in _DECLARING else 0
        if not start and not ASSIGNMENT.match(found[0]):
            return
        variables = self.context.variables
        for word in found[start:]:
            match = ASSIGNMENT.match(word)
            if match is None:
                if start:
                    continue
                return  # NAME=value command ...: the value is the command's alone
        nameref = start and any(w.startswith("-") and "n" in w for w in found[1:] if not ASSIGNMENT.match(w))
        for word in found[start:]:
            match = ASSIGNMENT.match(word)
            if match is not None:
                name = match.group(1)
                value = word[match.end() :] if not word.expanded and not match.group(2) else None
                if value is not None and nameref:
                    value = variables.get(value)  # declare -n ref=NAME: ref reads NAME
                elif value is not None and match.group(3):
                    prior = variables.get(name)
                    value = None if prior is None else prior + value  # NAME+=text
                variables[name] = value

    def note_call(self, word):
        for _, name in self.groups:
            if name == word:
                call = _SelfCall(self.in_pipe)
                self.list_calls.append(call)
                self.pipe_calls.append(call)
                self.self_calls.setdefault(name, []).append(call)
                return

    def separator(self, kind):
        """The command just ended was followed by `kind`: "|", "&", "&&", "||" or ";"."""
        self.after_and = kind == "&&"
        if kind == "||":
            kind = "&&"  # the same for the calls a function makes of itself
        if kind == "|":
            self.in_pipe = True
            for call in self.pipe_calls:
                call.at_once = True
            self.pipe_from = self.out[-1] if self.out else None
            return
        self.pipe_from = None
        if kind == "&":
            for call in self.list_calls:
                call.at_once = True
        if kind != "&&":
            self.list_calls = []
        self.pipe_calls = []
        self.in_pipe = False

    def open_group(self, kind):
        if self.defining is not None:
            self.context.functions.setdefault(self.defining, None)  # defined: not a launcher
        chained = self.after_and
        self.separator(";")
        self.after_and = chained  # `cd x && ( ... )`: the group runs only if cd did
        if kind == "(":
            self.out.append(ScopeMark(True))
        self.groups.append((kind, self.defining))
        if self.defining is not None:
            self.functions += 1
        self.defining = None

    def close_group(self, kind):
        self.separator(";")
        if self.groups and self.groups[-1][0] == kind:
            if kind == "(":
                self.out.append(ScopeMark(False))
            _, name = self.groups.pop()
            if name is not None:
                self.functions -= 1
                calls = self.self_calls.pop(name, [])
                # More than one copy of itself at a time, each doing the same: the number
                # of processes doubles at every step until the machine has no room left.
                if len(calls) > 1 and any(call.at_once for call in calls):
                    self.context.notes.add(FORK_BOMB)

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


class Reader(WordReader):
    def script(self, pos, in_substitution, depth):
        """Reads commands from `pos` to the end, or to the ")" that closes a $( ); returns
        the position after what it read."""
        text = self.text
        end = len(text)
        context = self.context
        context.spend(4)  # a script of its own, as a substitution has
        cmd = Builder(self.out, context)
        if in_substitution:
            self.out.append(ScopeMark(True))
        parens = 0
        while pos < end:
            context.left -= 1
            if context.left < 0:
                context.spend(0)
            c = text[pos]
            if c not in _SPECIAL_START:
                context.left -= 1  # a word and the blanks after it: two pieces
                match = _PLAIN_WORD.match(text, pos)
                cmd.add(match.group(1))
                pos = match.end()
                if match.end(2) > match.start(2):
                    cmd.end_word()
            elif c in BLANKS:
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
                mark = len(self.out)
                pos = self.script(pos + 2, True, deeper(depth))  # process substitution
                if c == "<":
                    made = [simple for simple in self.out[mark:] if not isinstance(simple, ScopeMark)]
                    if made:
                        made[-1].process_input = True
                cmd.add(SUBSTITUTION, False, True)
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
                        cmd.separator("||")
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
                    cmd.end_word()  # `esac)` ends the case: this ")" is not a pattern's
                if cmd.in_pattern:
                    cmd.end_patterns()
                elif parens:
                    cmd.end_command()
                    cmd.close_group("(")
                    parens -= 1
                elif in_substitution:
                    cmd.end_command()
                    self.out.append(ScopeMark(False))
                    return pos + 1
                else:
                    raise Unreadable("unmatched )")
                pos += 1
            else:
                match = _ORDINARY.match(text, pos)
                cmd.add(match.group())
                pos = match.end()
        if in_substitution:
            raise Unreadable("unterminated $( or <(")
        if parens:
            raise Unreadable("unclosed (")
        cmd.end_command()
        return pos

    def open_paren(self, cmd, pos, depth):
        """A "(" outside quotes: (position after it, subshells opened)."""
        text = self.text
        if cmd.in_pattern:
            if cmd.buf is None and cmd.pattern_words == 0:
                return pos + 1, 0  # the optional "(" before a case pattern
            raise Unreadable("( inside a case pattern")
        if text.startswith("((", pos) and cmd.buf is None and (
            not cmd.words or cmd.words == ["for"] or _PIPELINE_PREFIX.issuperset(cmd.words)
        ):
            mark = len(self.out)
            try:
                after = self.arithmetic(pos + 2, deeper(depth))
            except Unreadable:
                del self.out[mark:]  # not arithmetic after all: two subshells
            else:
                cmd.words = []
                cmd.end_command()
                return after, 0
        pending = cmd.pending_word() or ""
        if _ARRAY_START.fullmatch(pending):
            # NAME=(...): an array assignment, not a subshell. Its words, when literal, are
            # the variable's value, one word each.
            after = self.balanced(pos + 1, "(", ")", IN_PARENS, deeper(depth), "array")
            inner = text[pos + 1 : after - 1]
            if "$" in inner or "`" in inner:
                cmd.add(SUBSTITUTION, False, True)
            else:
                found = [w for simple in split(inner, self.context) for w in simple]
                value = " ".join(found)
                cmd.add(" " + value if pending.endswith("+=") else value, True)
            return after, 0
        empty = _EMPTY_PARENS.match(text, pos)
        if empty:
            cmd.drop()
            return empty.end(), 0
        cmd.end_command()
        cmd.open_group("(")
        return pos + 1, 1

    def redirection(self, cmd, pos):
        text = self.text
        digits = cmd.pending_word()
        if digits and ((digits.isdigit() and digits.isascii()) or _FD_VARIABLE.fullmatch(digits)):
            cmd.buf = None  # 2>file, {fd}>file: the descriptor, not a word
        else:
            cmd.end_word()
        for op in _REDIRECTIONS:
            if text.startswith(op, pos):
                break
        if cmd.redirect is not None:
            raise Unreadable("a redirection without its target")
        if op in ("<<", "<<-"):
            return self.heredoc_delimiter(cmd, op, pos + len(op))
        cmd.redirect = op
        return pos + len(op)

    def heredoc_delimiter(self, cmd, op, pos):
        """The word after << is the delimiter as written, quotes removed and nothing expanded:
        `<<$D` ends at a line reading $D, whatever D holds."""
        text = self.text
        pos = _BLANK_RUN.match(text, pos).end() if _BLANK_RUN.match(text, pos) else pos
        plain = _DELIMITER_PLAIN.match(text, pos)
        if plain.end() > pos and (plain.end() == len(text) or text[plain.end()] in " \t\n;&|()<>"):
            # The common case, <<EOF: nothing quoted.
            self.context.spend()
            cmd.heredocs.append([words.Word(plain.group()), op == "<<-", False, None])
            return plain.end()
        pieces = []
        quoted = False
        while pos < len(text):
            self.context.spend()
            c = text[pos]
            if c in " \t\n;&|()<>":
                break
            if c == "\\" and pos + 1 < len(text):
                quoted = True
                pieces.append(text[pos + 1])
                pos += 2
            elif c in "'\"":
                close = text.find(c, pos + 1)
                if close < 0:
                    raise Unreadable("unterminated quote in a here-document delimiter")
                quoted = True
                pieces.append(text[pos + 1 : close])
                pos = close + 1
            elif c == "$" and text.startswith(("$'", '$"'), pos):
                pos += 1  # $'...' and $"..." are quoted here, not expanded
            else:
                pieces.append(c)
                pos += 1
        if not pieces and not quoted:
            raise Unreadable("a redirection without its target")
        cmd.heredocs.append([words.Word("".join(pieces)), op == "<<-", quoted, None])
        return pos

    def heredoc_bodies(self, cmd, pos, depth):
        """Reads the bodies of the here-documents opened on the line that just ended: the
        text each command reads, and the substitutions in those whose delimiter is unquoted."""
        text = self.text
        end = len(text)
        for delimiter, strip, quoted, owner in cmd.heredocs:
            self.context.spend(4)
            found = _delimiter_line(text, pos, delimiter, strip, self.context)
            # A body that runs to the end of the text is what the shell accepts too.
            body_end = end if found is None else found[0]
            if quoted:
                body = text[pos:body_end]
            else:
                body = self.heredoc_text(pos, body_end, depth)
            if owner is not None:
                owner.stdin = body
            pos = end if found is None else found[1] + 1
        cmd.heredocs = []
        return min(pos, end)


def _delimiter_line(text, pos, delimiter, strip, context):
    """(start, end) of the first line from `pos` on that is the delimiter (after leading tabs
    when `strip`), or None."""
    if strip:
        context.spend(len(delimiter) // 16)  # compiling costs by the length
        found = re.compile("^\t*" + re.escape(delimiter) + "$", re.MULTILINE).search(text, pos)
        return None if found is None else (found.start(), found.end())
    size = len(delimiter)
    if text.startswith(delimiter, pos) and (pos + size == len(text) or text[pos + size] == "\n"):
        return pos, pos + size
    at = text.find("\n" + delimiter + "\n", pos)
    if at >= 0:
        return at + 1, at + 1 + size
    if text.endswith("\n" + delimiter) and len(text) - size - 1 >= pos:
        return len(text) - size, len(text)
    return None


def split(line, context):
    """The simple commands of `line` (Simples), in the order the shell runs them."""
    out = []
    context.reread(line)
    Reader(line, out, context).script(0, False, 0)
    return out

