"""What echo and printf write: their escapes and printf's format, as bash's builtins have them."""

import re

_FORMAT = re.compile(r"%(?:%|[-+ #0]*[0-9*]*(?:\.[0-9*]*)?([a-zA-Z]))")
_ECHO_ESCAPE = re.compile(r"\\(0[0-7]{0,3}|x[0-9A-Fa-f]{1,2}|u[0-9A-Fa-f]{1,4}|U[0-9A-Fa-f]{1,8}|.)", re.DOTALL)
_LETTERS = {"a": "\a", "b": "\b", "e": "\x1b", "E": "\x1b", "f": "\f", "n": "\n", "r": "\r", "t": "\t",
            "v": "\v", "\\": "\\"}


def _escape(match):
    code = match.group(1)
    if code[0] == "0":
        return chr(int(code[1:] or "0", 8) & 0xFF)
    if code[0] in "xuU" and len(code) > 1:
        value = int(code[1:], 16)
        return chr(value) if value < 0x110000 and not 0xD800 <= value < 0xE000 else "?"
    if code == "c":
        return "\0"  # the rest is not printed; cut below
    return _LETTERS.get(code, match.group())


def echo_escapes(text):
    return _ECHO_ESCAPE.sub(_escape, text).partition("\0")[0]


# What printf may write for a line to read: more is a line no agent writes.
MAX_OUTPUT = 4 * 1024 * 1024


class TooLong(ValueError):
    pass


def printf_text(form, args):
    """What printf writes: the format's escapes decoded, each conversion given the next
    argument (%s and %b as text, numbers as written), the format reused while arguments are
    left, as bash's printf does."""
    out = []
    size = 0
    args = list(args)
    form = echo_escapes(form)
    while True:
        used = [0]

        def convert(match):
            if match.group() == "%%":
                return "%"
            value = args[used[0]] if used[0] < len(args) else ""
            used[0] += 1
            if match.group(1) == "b":
                return echo_escapes(value)
            if match.group(1) in "diouxXc" and value == "":
                return "0" if match.group(1) != "c" else ""
            return value[:1] if match.group(1) == "c" else value

        out.append(_FORMAT.sub(convert, form))
        size += len(out[-1])
        if size > MAX_OUTPUT:
            raise TooLong("printf writes more than %d characters" % MAX_OUTPUT)
        args = args[used[0] :]
        if not args or not used[0]:
            return "".join(out)


def produced(producer):
    """The literal text a command writes: echo, printf, cat of a here-document; None when
    it is another command or its words are not all in the line. TooLong for printf's output
    past MAX_OUTPUT."""
    if not producer or any(w.expanded for w in producer):
        return None
    name = producer[0].rsplit("/", 1)[-1]
    args = producer[1:]
    if name == "echo":
        escapes = False
        while args and len(args[0]) > 1 and args[0][0] == "-" and set(args[0][1:]) <= set("neE"):
            escapes = "e" in args[0] if "e" in args[0] or "E" in args[0] else escapes
            args = args[1:]
        text = " ".join(args) + "\n"
        return echo_escapes(text) if escapes else text
    if name == "printf" and args:
        if args[0] == "--":
            args = args[1:]
        if args and args[0] == "-v":
            return None  # into a variable, not onto the output
        if args:
            return printf_text(args[0], args[1:])
    if name == "cat" and not args:
        return producer.stdin
    return None
