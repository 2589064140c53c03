"""Words as the shell has them after quote removal, and what the shell still does to a word
whose text is literal: brace expansion and pathname patterns.

A Word is the word's text (a str) that also remembers which of its characters were quoted:
`pattern` is the text with every quoted character escaped by a backslash, as bash marks them,
so that `{a,b}` and `r[m]` expand but `'{a,b}'` and `"r[m]"` do not.
"""

import re

# Stands for the text of an expansion whose value is not in the line.
SUBSTITUTION = "$(...)"

_SPECIAL = re.compile(r"[\\*?[\]{},]")


class Word(str):
    """`pattern`: the text with quoted characters escaped, or None when it holds nothing a
    pattern or brace expansion could act on; `expanded`: part of it comes from an expansion
    whose value is unknown; `bare`: it is nothing but unquoted expansions, so it may vanish."""

    pattern = None
    expanded = False
    bare = False


def plain(text, _search=_SPECIAL.search):
    """A Word none of whose characters were quoted."""
    word = Word(text)
    if _search(text) is not None:
        word.pattern = text
    return word


def escape(text):
    return _SPECIAL.sub(lambda m: "\\" + m.group(), text)


def make(pieces):
    """A Word from pieces (text, quoted, expanded)."""
    text = "".join(p[0] for p in pieces)
    word = Word(text)
    if any(p[2] for p in pieces):
        word.expanded = True
        word.bare = all(p[2] and not p[1] for p in pieces)
    if any(not p[1] and _SPECIAL.search(p[0]) for p in pieces):
        word.pattern = "".join(p[0] if not p[1] and not p[2] else escape(p[0]) for p in pieces)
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
# unquoted. A word may not grow past this many words; a line that tries is unreadable.
MAX_BRACE_WORDS = 256
_SEQUENCE = re.compile(r"(-?\d+|[A-Za-z])\.\.(-?\d+|[A-Za-z])(?:\.\.(-?\d+))?\Z")


def braces(word):
    """The words brace expansion makes of `word` (as Words), or None when it makes nothing new."""
    if word.pattern is None or "{" not in word.pattern:
        return None
    out = _expand(word.pattern, [0])
    if out is None or len(out) == 1 and out[0] == word.pattern:
        return None
    words = []
    for pattern in out:
        made = Word(unescape(pattern))
        made.pattern = pattern
        made.expanded = word.expanded
        words.append(made)
    return words


def _expand(pattern, count):
    """All expansions of `pattern`, or None when there would be too many."""
    open_at = _find_brace(pattern, 0)
    while open_at is not None:
        parts, close = _brace_parts(pattern, open_at)
        if parts is not None:
            prefix, suffix = pattern[:open_at], pattern[close + 1 :]
            results = []
            tails = _expand(suffix, count)
            if tails is None:
                return None
            for part in parts:
                inner = _expand(part, count)
                if inner is None:
                    return None
                for middle in inner:
                    for tail in tails:
                        count[0] += 1
                        if count[0] > MAX_BRACE_WORDS * 4:
                            return None
                        results.append(prefix + middle + tail)
            if len(results) > MAX_BRACE_WORDS:
                return None
            return results
        open_at = _find_brace(pattern, open_at + 1)
    return [pattern]


def _find_brace(pattern, start):
    i = start
    while i < len(pattern):
        c = pattern[i]
        if c == "\\":
            i += 2
            continue
        if c == "{":
            return i
        i += 1
    return None


def _brace_parts(pattern, open_at):
    """The comma-separated parts of the brace group at `open_at` and its closing index, or
    (None, None) when it is no brace expansion (no unquoted comma, no sequence)."""
    level = 0
    parts = []
    start = open_at + 1
    i = start
    while i < len(pattern):
        c = pattern[i]
        if c == "\\":
            i += 2
            continue
        if c == "{":
            level += 1
        elif c == "}":
            if level == 0:
                parts.append(pattern[start:i])
                if len(parts) > 1:
                    return parts, i
                sequence = _sequence(parts[0])
                return (sequence, i) if sequence is not None else (None, None)
            level -= 1
        elif c == "," and level == 0:
            parts.append(pattern[start:i])
            start = i + 1
        i += 1
    return None, None


def _sequence(text):
    match = _SEQUENCE.match(text)
    if match is None:
        return None
    first, last, step = match.group(1), match.group(2), match.group(3)
    step = abs(int(step)) if step else 1
    step = step or 1
    if first.lstrip("-").isdigit() and last.lstrip("-").isdigit():
        a, b = int(first), int(last)
        if abs(b - a) // step >= MAX_BRACE_WORDS:
            return None
        values = range(a, b + 1, step) if a <= b else range(a, b - 1, -step)
        return [str(v) for v in values]
    if first.isalpha() and last.isalpha():
        a, b = ord(first), ord(last)
        values = range(a, b + 1, step) if a <= b else range(a, b - 1, -step)
        return [escape(chr(v)) for v in values]
    return None
