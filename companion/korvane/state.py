"""What the CLI can learn about the daemon from the data directory, without starting one."""

import fcntl
import os


def daemon_pid(paths):
    """The pid of the daemon holding the lock, or None when no daemon runs.

    The lock is authoritative: a pid in the file is trusted only while somebody holds it,
    so a pid left behind by a killed daemon (and perhaps reused since) is never signalled.
    """
    try:
        fd = os.open(paths.lock, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW)
    except OSError:
        return None
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except BlockingIOError:
            pass  # held: a daemon runs
        else:
            fcntl.flock(fd, fcntl.LOCK_UN)
            return None
        text = os.read(fd, 64).decode("ascii", "replace").strip()
    finally:
        os.close(fd)
    if not text.isdigit():
        return None  # the holder has not written its pid yet
    pid = int(text)
    return pid if _is_daemon_process(pid) else None


def _is_daemon_process(pid):
    """Guards the short window in which a new holder has not yet replaced an old pid."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return b"korvane.daemon" in f.read()
    except FileNotFoundError:
        if os.path.isdir("/proc/self"):
            return False  # Linux, and no such process
        return _exists(pid)  # no /proc (macOS)
    except OSError:
        return _exists(pid)


def _exists(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def count_lines(path):
    """Lines in a file, read in blocks; None when it does not exist."""
    try:
        f = open(path, "rb")
    except FileNotFoundError:
        return None
    count = 0
    with f:
        while True:
            block = f.read(1 << 20)
            if not block:
                return count
            count += block.count(b"\n")


def last_lines(path, n):
    """The last n complete lines of a file (bytes, each with its line feed)."""
    if n <= 0:
        return []
    with open(path, "rb") as f:
        f.seek(0, os.SEEK_END)
        end = f.tell()
        pos = end
        data = b""
        while pos > 0 and data.count(b"\n") <= n:
            step = min(1 << 16, pos)
            pos -= step
            f.seek(pos)
            data = f.read(step) + data
    lines = data.splitlines(keepends=True)
    if lines and not lines[-1].endswith(b"\n"):
        lines.pop()  # a line still being written
    return lines[-n:]
