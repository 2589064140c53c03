"""The commands a shell command line would run, read the way bash reads it.

The reader is in three parts: `lexer` (words, quotes, expansions, here-document bodies),
`grammar` (lists, pipelines, compound commands, functions, arithmetic, redirections) and
`commands` (what each simple command runs in turn: wrappers, shells, eval, xargs,
find -exec, literal text fed to a shell, and the paths the line writes). `words` holds brace
expansion and pathname patterns, `context` the budget every part spends from.

This reads text; it evaluates nothing. What it cannot know it says: a command word whose
text comes from an expansion not in the line is noted as HIDDEN_COMMAND.
"""

from collections import namedtuple

from korvane.shell import grammar
from korvane.shell.commands import Command, View, Write  # noqa: F401  (part of this interface)
from korvane.shell.context import (  # noqa: F401
    DECODED_COMMAND,
    FORK_BOMB,
    HIDDEN_COMMAND,
    HIDDEN_DESTRUCTIVE,
    MAX_NESTING,
    MAX_STEPS,
    NOTES,
    Context,
    Unreadable,
)
from korvane.shell.words import SUBSTITUTION  # noqa: F401

# The shim waits a few seconds for an answer; a line longer than this is not read at all.
MAX_LINE = 4 * 1024 * 1024

Reading = namedtuple("Reading", "commands problem notes writes links", defaults=((),))
Reading.__doc__ = """What `read` makes of a line: the Commands it would run (None when it
cannot be read), the problem that stopped the reader (or None), a frozenset of what else the
reader noticed (FORK_BOMB, HIDDEN_COMMAND), the Writes: the paths the line writes, and the
symbolic links it makes, (link, what it leads to) as written."""


def read(line):
    """The commands a line would run, wrappers and scripts seen through, each wrapper listed as
    well as the command it runs, with what the line writes; as a Reading."""
    if len(line) > MAX_LINE:
        return Reading(None, "longer than %d characters" % MAX_LINE, frozenset(), ())
    context = Context()
    view = View(context)
    try:
        view.line(line, 0)
    except Unreadable as exc:
        return Reading(None, str(exc), frozenset(), ())
    except RecursionError:
        return Reading(None, "nested too deeply", frozenset(), ())
    if HIDDEN_COMMAND in context.notes and any(_decodes(command) for command in view.found):
        context.notes.add(DECODED_COMMAND)
    return Reading(view.found, None, frozenset(context.notes), tuple(view.writes), tuple(view.links.items()))


# Programs that turn text into other text: a command they make is one the line hides.
_DECODERS = frozenset(["uudecode", "rev", "gunzip", "zcat", "gzcat", "bunzip2", "bzcat", "unxz", "xzcat", "unzstd",
                       "zstdcat", "base64", "base32", "basenc", "xxd", "openssl", "gzip", "bzip2", "xz", "zstd"])
_ALWAYS_DECODING = frozenset(["uudecode", "rev", "gunzip", "zcat", "gzcat", "bunzip2", "bzcat", "unxz", "xzcat",
                              "unzstd", "zstdcat"])


def _decodes(command):
    name = command.name.lower()
    if name not in _DECODERS:
        return False
    if name in _ALWAYS_DECODING:
        return True
    return any(w in ("--decode", "--revert", "-d", "-D", "-r") or (w[:1] == "-" and w[1:2] != "-" and set(w[1:]) & set("dDr"))
               for w in command.words[1:])


def commands(line):
    """(the commands of `read(line)`, None), or (None, the problem)."""
    reading = read(line)
    return reading.commands, reading.problem


def split(line):
    """The simple commands of a line as lists of words, nothing seen through: (commands,
    None), or (None, problem)."""
    try:
        return [simple for simple in grammar.split(line, Context()) if simple], None
    except Unreadable as exc:
        return None, str(exc)
    except RecursionError:
        return None, "nested too deeply"
