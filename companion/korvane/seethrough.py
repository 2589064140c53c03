"""Commands a line runs that the shell reader cannot see on its own: the shell text and the
deletions inside interpreter one-liners (korvane.oneliners), and the shell lines of git
aliases defined on the line with `!` (korvane.gitread). Each is read as a line of its own
and its commands and writes join the line's.
"""

from korvane import gitread, oneliners, shell

MAX_EXTRA = 32


def augment(reading):
    """The Reading with what its commands run in turn added; the same one when nothing is."""
    if reading.commands is None:
        return reading
    commands = list(reading.commands)
    writes = list(reading.writes)
    notes = set(reading.notes)
    added = False
    seen = 0
    i = 0
    while i < len(commands) and seen < MAX_EXTRA:
        command = commands[i]
        i += 1
        extra = ()
        name = command.name.lower()
        if name == "git":
            text = gitread.read(command.words).shell
            extra = (text,) if text else ()
        elif name[:1] in "pnrbdo" and len(command.words) > 2:
            extra = oneliners.extra_lines(command)
        for text in extra:
            seen += 1
            inner = shell.read(text)
            if inner.commands is None:
                return shell.Reading(None, "%s: %s" % (command.name, inner.problem), frozenset(notes), ())
            commands.extend(inner.commands)
            writes.extend(inner.writes)
            notes |= inner.notes
            added = True
    if not added:
        return reading
    return shell.Reading(commands, None, frozenset(notes), tuple(writes))
