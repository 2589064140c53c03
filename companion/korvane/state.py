"""What the CLI can learn about the daemon from the data directory, without starting one."""

import fcntl
import os


def daemon_pid(paths):
    """The pid of the daemon holding the lock, or None when no daemon runs.

    The lock is authoritative: a pid in the file is trusted only while somebody holds it,
    so a pid left behind by a killed daemon (and perhaps reused since) is never signalled.
    """
    from korvane.datafiles import NotRegularFile, open_regular

    try:
        fd = open_regular(paths.lock)
    except NotRegularFile:
        raise  # a FIFO there would have hung this open: the caller reports it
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
        # "PID" while it serves, "PID stopping" while it finishes the requests in progress
        fields = os.read(fd, 64).decode("ascii", "replace").split()
    finally:
        os.close(fd)
    if not fields or not fields[0].isdigit():
        return None  # the holder has not written its pid yet
    pid = int(fields[0])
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
