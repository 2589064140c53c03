"""Opening the daemon's files in the data directory: never blocking, only regular files.

A FIFO, a device or a socket put where the daemon's log, events, lock or policy belong would
stall whoever opens or reads it, or feed it without end. Every file is therefore opened with
O_NONBLOCK and without following a symbolic link, and refused unless its fstat shows a regular
file. Only `os` and friends are imported: the daemon opens its lock before it listens.
"""

import errno
import os

try:
    import _stat as stat  # the C half of `stat`, without loading the Python module's body
except ImportError:  # another interpreter
    import stat

_NO_WAIT = os.O_NONBLOCK | getattr(os, "O_NOCTTY", 0) | os.O_CLOEXEC | os.O_NOFOLLOW


class NotRegularFile(OSError):
    """Something other than a regular file stands where a file of the daemon belongs."""

    def __init__(self, path, st):
        super().__init__(errno.EINVAL, "%s is %s, not a regular file" % (path, file_kind(st)))
        self.path = path

    def __str__(self):
        return self.strerror


def file_kind(st):
    mode = st.st_mode
    for test, name in (
        (stat.S_ISFIFO, "a FIFO"),
        (stat.S_ISSOCK, "a socket"),
        (stat.S_ISCHR, "a character device"),
        (stat.S_ISBLK, "a block device"),
        (stat.S_ISDIR, "a directory"),
    ):
        if test(mode):
            return name
    return "not a file"


def open_regular(path, flags=os.O_RDONLY, mode=0o600):
    """A descriptor of the regular file at `path`, opened without blocking and without
    following a symbolic link; NotRegularFile when something else is there."""
    fd = os.open(path, flags | _NO_WAIT, mode)
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise NotRegularFile(path, st)
        os.set_blocking(fd, True)  # a regular file never blocks; keep plain semantics
    except BaseException:
        os.close(fd)
        raise
    return fd


def set_aside(path):
    """Moves whatever irregular thing is at `path` to PATH.invalid, so that a fresh file can
    take its place; the name it went to, or None when it could not be moved."""
    try:
        st = os.lstat(path)
    except OSError:
        return None
    if stat.S_ISREG(st.st_mode):
        return None
    aside = path + ".invalid"
    try:
        if stat.S_ISDIR(os.lstat(aside).st_mode):
            return None
    except FileNotFoundError:
        pass
    except OSError:
        return None
    try:
        os.replace(path, aside)
    except OSError:
        return None
    return aside


def open_regular_or_set_aside(path, flags, on_problem=None):
    """open_regular, moving an irregular thing in the way aside once (and telling
    `on_problem` about it)."""
    try:
        return open_regular(path, flags)
    except NotRegularFile as exc:
        aside = set_aside(path)
        if on_problem is not None:
            on_problem("%s%s" % (exc.strerror, "; moved to %s" % aside if aside else ""))
        if aside is None:
            raise
    except OSError as exc:
        if exc.errno != errno.ELOOP:
            raise
        aside = set_aside(path)  # a symbolic link where the file belongs
        if on_problem is not None:
            on_problem("%s is a symbolic link%s" % (path, "; moved to %s" % aside if aside else ""))
        if aside is None:
            raise
    return open_regular(path, flags)
