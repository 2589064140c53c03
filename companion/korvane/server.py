"""What the daemon's processes share once it listens: its settings, its log, the line that
records a check's outcome, and who is at the other end of a connection.

The daemon is a supervisor (korvane.supervisor) and the workers it forks (korvane.worker):
the workers take connections from the listener and answer them, reading each request with
korvane.framing and recording captures with korvane.capturelog; the supervisor keeps them
alive and within their budgets (korvane.scoreboard shows it what each is doing) and answers
what no worker can (korvane.standby). A check's path: worker.Worker._take accepts it,
framing.Incoming.receive reads its line, worker.Worker._serve_one reads the request,
worker.Worker._check decides it and answers it, and once the connection is closed
worker.Worker._log_answered logs it through log_check below.
"""

import json
import os
import socket
import struct
import sys
import time

from korvane import __version__, decisionlog
from korvane.logfiles import RotatingFile

IDLE_TIMEOUT_ENV = "KORVANE_IDLE_TIMEOUT"
DEFAULT_IDLE_TIMEOUT = 15 * 60.0
MIN_IDLE_TIMEOUT = 2.0
# Every check is answered within this long of its arrival, well inside the shim's 5 s: one
# still waiting then gets the time-out decision, and a worker still deciding is cut off.
ANSWER_LIMIT = 4.0
WAITED_REASON = "korvane: this tool use waited %g s for its decision, so it is put to you" % ANSWER_LIMIT
MAX_WORKERS = 4
# A stopping daemon waits this long for a connection that has sent nothing yet: a shim
# sends its request as soon as it connects, so a silent one is no hook in progress.
SHUTDOWN_GRACE = 0.5
LOG_ROTATE_BYTES = 8 * 1024 * 1024
EVENTS_MAX_BYTES_ENV = "KORVANE_EVENTS_MAX_BYTES"
EVENTS_KEEP_ENV = "KORVANE_EVENTS_KEEP"
DEFAULT_EVENTS_MAX_BYTES = 10 * 1024 * 1024
DEFAULT_EVENTS_KEEP = 5
# How often an idle daemon looks whether its socket is still the one in the data directory.
OWNERSHIP_CHECK_INTERVAL = 30.0


def wrap_listener(raw):
    """A full socket object around the listener that was bound before `socket` was imported."""
    return socket.socket(fileno=raw.detach())


def utc_timestamp(now=None):
    now = time.time() if now is None else now
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(now)) + ".%03dZ" % (int(now * 1000) % 1000)


class Log:
    """The daemon's own log; its standard streams are the null device. Every process of the
    daemon appends to it; none waits for another to move it aside."""

    def __init__(self, path):
        self._file = RotatingFile(path, max_bytes=LOG_ROTATE_BYTES, keep=1, lock_wait=0, on_error=self._problem)
        self._problems = []
        self._data_dir = os.path.dirname(path)
        self._decisions = None  # (pid, the decision log as that process opened it)

    def decisions(self):
        """The decision log beside this log, opened once in each process: a file forked from
        another process would share its lock with it."""
        pid = os.getpid()
        if self._decisions is None or self._decisions[0] != pid:
            max_bytes, keep = events_rotation_from_environment(self)
            self._decisions = (pid, decisionlog.open_log(self._data_dir, max_bytes, keep, self._problem))
        return self._decisions[1]

    def _problem(self, message):
        self._problems.append(message)

    def write(self, level, message):
        line = "%s %d %s %s\n" % (utc_timestamp(), os.getpid(), level, message)
        try:
            self._file.append(line.encode("utf-8", "backslashreplace"))
            while self._problems:
                problem = self._problems.pop(0)
                self._file.append(("%s %d error %s\n" % (utc_timestamp(), os.getpid(), problem)).encode())
        except OSError:
            pass  # nowhere left to complain to; serving goes on



# Linux: struct ucred {pid_t pid; uid_t uid; gid_t gid;}
_SO_PEERCRED = getattr(socket, "SO_PEERCRED", None)
_UCRED = struct.Struct("=iII")
# macOS: getsockopt(fd, SOL_LOCAL, LOCAL_PEERCRED) fills struct xucred
# {u_int cr_version; uid_t cr_uid; short cr_ngroups; gid_t cr_groups[NGROUPS]}, NGROUPS 16;
# the standard library names neither the option nor the structure.
SOL_LOCAL = 0
LOCAL_PEERCRED = 0x001
XUCRED_VERSION = 0
XUCRED = struct.Struct("=IIh2x16I")


def xucred_uid(data):
    """The uid in a struct xucred as the kernel fills it; None when it is not one."""
    if len(data) < XUCRED.size:
        return None
    version, uid = XUCRED.unpack_from(data)[:2]
    return uid if version == XUCRED_VERSION else None


def peer_uid(conn):
    """The connecting process's uid; None where the system has no way to tell."""
    if _SO_PEERCRED is not None:
        data = conn.getsockopt(socket.SOL_SOCKET, _SO_PEERCRED, _UCRED.size)
        return _UCRED.unpack(data)[1]
    if sys.platform == "darwin":
        return xucred_uid(conn.getsockopt(SOL_LOCAL, LOCAL_PEERCRED, XUCRED.size))
    return None


_SIZE_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}


def events_rotation_from_environment(log, environ=None):
    """(cap in bytes or None for no cap, generations kept) for events.jsonl."""
    environ = os.environ if environ is None else environ
    max_bytes, keep = DEFAULT_EVENTS_MAX_BYTES, DEFAULT_EVENTS_KEEP
    value = environ.get(EVENTS_MAX_BYTES_ENV, "").strip()
    if value:
        number = value.rstrip("KMGkmg")
        unit = value[len(number) :].upper()
        if number.isascii() and number.isdigit() and unit in _SIZE_UNITS:
            max_bytes = int(number) * _SIZE_UNITS[unit]
        else:
            log.write(
                "warning",
                "%s=%r is not a size in bytes (e.g. 10485760 or 10M); using %d"
                % (EVENTS_MAX_BYTES_ENV, value, DEFAULT_EVENTS_MAX_BYTES),
            )
    value = environ.get(EVENTS_KEEP_ENV, "").strip()
    if value:
        if value.isascii() and value.isdigit():
            keep = int(value)
        else:
            log.write("warning", "%s=%r is not a count; using %d" % (EVENTS_KEEP_ENV, value, DEFAULT_EVENTS_KEEP))
    return max_bytes or None, keep


def idle_timeout_from_environment(log, environ=None):
    environ = os.environ if environ is None else environ
    value = environ.get(IDLE_TIMEOUT_ENV, "")
    if not value:
        return DEFAULT_IDLE_TIMEOUT
    try:
        seconds = float(value)
    except ValueError:
        seconds = -1.0
    if seconds != seconds or seconds < 0:  # NaN or negative
        log.write(
            "warning",
            "%s=%r is not a number of seconds; using %g" % (IDLE_TIMEOUT_ENV, value, DEFAULT_IDLE_TIMEOUT),
        )
        return DEFAULT_IDLE_TIMEOUT
    if seconds == 0:
        return None  # never time out
    if seconds < MIN_IDLE_TIMEOUT:
        # Shorter, and the daemon a hook started could be gone before the hook's retry reaches it.
        log.write("warning", "%s=%r is below the floor; using %g" % (IDLE_TIMEOUT_ENV, value, MIN_IDLE_TIMEOUT))
        return MIN_IDLE_TIMEOUT
    return seconds


def log_check(log, event, verdict):
    """The one place a check's outcome is logged: a line in the daemon's log and a record in the
    decision log beside it. `event` is None when it could not be read, or is no longer at hand."""
    if verdict.by.startswith("timeout (") and verdict.by.endswith(")"):
        record = decisionlog.timeout_record(verdict.decision, verdict.reason, verdict.by[len("timeout (") : -1])
        level = "warning"
    else:
        record = decisionlog.record(event, verdict)
        level = "info"
    log.write(level, decisionlog.text(record))
    decisionlog.append(log.decisions(), record)


