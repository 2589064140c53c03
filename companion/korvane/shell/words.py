"""Words as the shell has them after quote removal, and what the shell still does to a word
whose text is literal: brace expansion and pathname patterns.

A Word is the word's text (a str) that also remembers which of its characters were quoted:
`pattern` is the text with every quoted character escaped by a backslash, as bash marks them,
so that `{a,b}` and `r[m]` expand but `'{a,b}'` and `"r[m]"` do not.
"""

import re

from korvane.shell.context import MAX_NESTING, MAX_STEPS, Unreadable

# Stands for the text of an expansion whose value is not in the line.
SUBSTITUTION = "$(...)"
# Stands for what `$(mktemp)` prints: the path of a file or directory it has just made in the
# temporary directory, new and the line's own, or nothing when it failed. A word that is this
# and nothing else names that path (or is empty, which names nothing); with anything beside
# it, or split at a changed IFS, it is as unknown as any expansion: the NULs make it a path no
# system can open, so nothing places it.
FRESH_TEMP = "\0mktemp\0"

_SPECIAL = re.compile(r"[\\*?[\]{},]")
# No file name is longer than this on the systems the shell runs on (255 bytes, in UTF-8 at
# most four bytes a character): a pattern longer than it finds no single file.
MAX_NAME = 1024


class Word(str):
    """`pattern`: the text with quoted characters escaped, or None when it holds nothing a
    pattern or brace expansion could act on; `expanded`: part of it comes from an expansion
    whose value is unknown; `bare`: it is nothing but unquoted expansions, so it may vanish;
    `quoted_empty`: it has a pattern and a quoted empty string ('' or ""), which the pattern
    cannot show."""

    pattern = None
    expanded = False
    bare = False
    quoted_empty = False


def plain(text, _search=_SPECIAL.search):
    """A Word none of whose characters were quoted."""
    word = Word(text)
    if _search(text) is not None:
        word.pattern = text
    return word


_ESCAPES = str.maketrans({c: "\\" + c for c in "\\*?[]{},"})


def escape(text):
    return text.translate(_ESCAPES)


def make(pieces):
    """A Word from pieces (text, quoted, expanded)."""
    text = "".join(p[0] for p in pieces)
    word = Word(text)
    if any(p[2] for p in pieces):
        word.expanded = True
        # A quoted "" beside it leaves the word there when the expansion is empty, except
        # for "$@", which the reader hands over unquoted: may vanish is the safe reading.
        word.bare = all((p[2] and not p[1]) or (p[1] and not p[0]) for p in pieces)
    if any(not p[1] and _SPECIAL.search(p[0]) for p in pieces):
        word.pattern = "".join(p[0] if not p[1] and not p[2] else escape(p[0]) for p in pieces)
        word.quoted_empty = any(p[1] and not p[0] for p in pieces)
    return word


def unescape(pattern):
    return re.sub(r"\\(.)", r"\1", pattern, flags=re.DOTALL)


_GLOB = re.compile(r"(?<!\\)(?:\\\\)*[*?[]")


def is_glob(word):
    """Whether the shell would match the word against file names."""
    return word.pattern is not None and _GLOB.search(word.pattern) is not None


def glob_regex(pattern):
    """A compiled regular expression for a pathname pattern with backslash escapes, matched
    whole. `*` and `?` match any character here, `/` too: what matters is whether a name could
    be the one the pattern finds."""
    out = []
    i = 0
    n = len(pattern)
    while i < n:
        c = pattern[i]
        i += 1
        if c == "\\" and i < n:
            out.append(re.escape(pattern[i]))
            i += 1
        elif c == "*":
            out.append(".*")
        elif c == "?":
            out.append(".")
        elif c == "[":
            j = i
            if j < n and pattern[j] in "!^":
                j += 1
            if j < n and pattern[j] == "]":
                j += 1
            while j < n and pattern[j] != "]":
                j += 1
            if j >= n:
                out.append("\\[")
                continue
            body = pattern[i:j]
            i = j + 1
            negate = body[:1] in ("!", "^")
            if negate:
                body = body[1:]
            out.append("[%s%s]" % ("^" if negate else "", _class_body(body)))
        else:
            out.append(re.escape(c))
    try:
        return re.compile("".join(out), re.DOTALL)
    except re.error:  # a class such as [z-a] finds no file: the word then stays as written
        return re.compile(re.escape(unescape(pattern)), re.DOTALL)


def _class_body(body):
    """The inside of a [...] class, each character escaped but the dashes of its ranges."""
    out = []
    i = 0
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body):
            out.append(re.escape(body[i + 1]))
            i += 2
            continue
        ranged = c == "-" and 0 < i < len(body) - 1 and body[i - 1] != "-" and body[i + 1] != "-"
        out.append("-" if ranged else re.escape(c))
        i += 1
    return "".join(out)


# Brace expansion: {a,b} and {1..5}, {a..e}, nested, as long as the braces and commas are
# unquoted. The words it makes are paid for from the line's budget, two steps each, so a word
# may not grow past the budget's worth of words, nor its words past this much text; a line
# that tries is unreadable.
MAX_BRACE_WORDS = MAX_STEPS // 2
MAX_BRACE_TEXT = 1 << 16
_SEQUENCE = re.compile(r"(-?\d+|[A-Za-z])\.\.(-?\d+|[A-Za-z])(?:\.\.(-?\d+))?\Z")
_BRACE_MARK = re.compile(r"\\.|[{},]", re.DOTALL)


class _Group:
    """A {...} of a word: where it opens and closes, its unquoted commas, the groups in it."""

    __slots__ = ("open", "close", "commas", "children")

    def __init__(self, open_at):
        self.open = open_at
        self.close = None
        self.commas = []
        self.children = []


def braces(word, context):
    """The words brace expansion makes of `word` (as Words), or None when it makes nothing
    new; raises Unreadable when it would make too many. A word it leaves empty is gone, as an
    empty unquoted expansion is (`{,}` is no word), unless a quoted '' may be what is left
    (`''{,}` is two empty words)."""
    pattern = word.pattern
    if pattern is None or "{" not in pattern or "}" not in pattern:
        return None
    context.spend(2 * (pattern.count("{") + pattern.count("}") + pattern.count(",")))
    top = _groups(pattern)
    if not top:
        return None
    out = _Expansion(pattern, min(MAX_BRACE_WORDS, max(context.left // 2, 1))).expand(0, len(pattern), top)
    if len(out) == 1 and out[0] == pattern:
        return None
    made = []
    for expanded in out:
        if not expanded and not word.quoted_empty:
            continue
        one = Word(unescape(expanded))
        one.pattern = expanded
        one.expanded = word.expanded
        made.append(one)
    return made


def _groups(pattern):
    """The outermost matched {...} groups of `pattern`, in one pass over its braces and commas."""
    top = []
    stack = []
    for mark in _BRACE_MARK.finditer(pattern):
        c = mark.group()
        if c == "{":
            stack.append(_Group(mark.start()))
        elif c == ",":
            if stack:
                stack[-1].commas.append(mark.start())
        elif c == "}" and stack:
            group = stack.pop()
            group.close = mark.start()
            (stack[-1].children if stack else top).append(group)
    # A { never closed is text; the groups inside it belong to what holds it.
    while stack:
        group = stack.pop()
        (stack[-1].children if stack else top).extend(group.children)
    return top


class _Expansion:
    def __init__(self, pattern, most):
        self.pattern = pattern
        self.size = 0
        self.most = most  # the words the budget left can pay for

    def expand(self, start, end, groups, depth=0):
        """Every expansion of pattern[start:end], whose matched groups are `groups`."""
        if depth > MAX_NESTING:
            raise Unreadable("braces nested too deeply")
        pattern = self.pattern
        results = [""]
        pos = start
        for group in groups:
            literal = pattern[pos : group.open]
            values = self.values(group, depth)
            if values is None:  # no comma, no sequence: the braces stay, what is inside expands
                inner = self.expand(group.open + 1, group.close, group.children, depth + 1)
                values = ["{" + v + "}" for v in inner]
            results = self.combine(results, literal, values)
            pos = group.close + 1
        return self.combine(results, pattern[pos:end], [""])

    def values(self, group, depth):
        if not group.commas:
            if group.children:
                return None
            return _sequence(self.pattern[group.open + 1 : group.close], self.most)
        values = []
        children = group.children
        k = 0
        bounds = [group.open] + group.commas + [group.close]
        for a, b in zip(bounds, bounds[1:]):
            inside = []
            while k < len(children) and children[k].open < b:
                inside.append(children[k])
                k += 1
            values.extend(self.expand(a + 1, b, inside, depth + 1))
        return values

    def combine(self, results, literal, values):
        if len(results) * len(values) > self.most:
            raise Unreadable("brace expansion makes more words than the budget pays for (%d)" % self.most)
        out = [r + literal + v for r in results for v in values]
        self.size += sum(len(w) for w in out)
        if self.size > MAX_BRACE_TEXT:
            raise Unreadable("brace expansion makes more than %d characters" % MAX_BRACE_TEXT)
        return out


def _sequence(text, most):
    match = _SEQUENCE.match(text)
    if match is None:
        return None
    first, last, step = match.group(1), match.group(2), match.group(3)
    step = abs(int(step)) if step else 1
    step = step or 1
    if first.lstrip("-").isdigit() and last.lstrip("-").isdigit():
        a, b = int(first), int(last)
        if abs(b - a) // step >= most:
            raise Unreadable("brace expansion makes more words than the budget pays for (%d)" % most)
        values = range(a, b + 1, step) if a <= b else range(a, b - 1, -step)
        return [str(v) for v in values]
    if first.isalpha() and last.isalpha():
        a, b = ord(first), ord(last)
        values = range(a, b + 1, step) if a <= b else range(a, b - 1, -step)
        return [escape(chr(v)) for v in values]
    return None
