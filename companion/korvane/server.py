"""The daemon once it listens: serving connections, the logs, idle time-out and shutdown.

One thread serves every connection from one event loop, so nothing here waits on anything
but the loop itself: requests are read as they arrive, captures are acknowledged as soon
as their line is in and then written to the events log as the shim sent them, and checks
are decided by worker processes (korvane.worker) that the loop can kill when a decision
overruns, so that no input keeps a check from an answer and one slow decision holds up no
other. Being single-threaded also makes forking a worker safe.
"""

import heapq
import json
import os
import selectors
import signal
import socket
import struct
import sys
import time

from korvane import __version__, decisionlog, upgrade
from korvane.logfiles import RotatingFile
from korvane.replies import error_reply, reply_line
from korvane.worker import CHECK_BUDGET, TIMEOUT_DECISION, TIMEOUT_REASON, Worker

IDLE_TIMEOUT_ENV = "KORVANE_IDLE_TIMEOUT"
DEFAULT_IDLE_TIMEOUT = 15 * 60.0
# The shim gives up 5 s after connecting; a peer still silent after this long is not a shim.
REQUEST_TIMEOUT = 10.0
# Every check is answered within this long of its arrival, well inside the shim's 5 s: one still
# waiting for a worker then gets the time-out decision, and a worker never runs past it. A
# decision that uses more than CHECK_BUDGET of processor time ends sooner (korvane.worker).
ANSWER_LIMIT = 4.0
WAITED_REASON = "korvane: this tool use waited %g s for its decision, so it is put to you" % ANSWER_LIMIT
# Events of tens of MiB are legitimate (large tool inputs); beyond this a request is read to
# its end and discarded.
MAX_REQUEST_BYTES = 256 * 1024 * 1024
# A check larger than this cannot be decoded and judged within the budget (decoding alone
# takes tens of milliseconds per MiB, far more for many small values on a busy machine); it
# gets the policy's time-out decision without going to a worker.
MAX_CHECK_BYTES = 8 * 1024 * 1024
# What all requests being read at one time may hold together; a request that would go
# beyond it is read to its end and discarded like an oversized one.
MEMORY_BUDGET = 512 * 1024 * 1024
MAX_CONNECTIONS = 512
MAX_WORKERS = 4
# A stopping daemon waits this long for a connection that has sent nothing yet: a shim
# sends its request as soon as it connects, so a silent one is no hook in progress.
SHUTDOWN_GRACE = 0.5
# How long a stopping daemon goes on taking new connections; later ones are left to its successor.
STOP_ACCEPT_WINDOW = 2.0
LOG_ROTATE_BYTES = 8 * 1024 * 1024
EVENTS_MAX_BYTES_ENV = "KORVANE_EVENTS_MAX_BYTES"
EVENTS_KEEP_ENV = "KORVANE_EVENTS_KEEP"
DEFAULT_EVENTS_MAX_BYTES = 10 * 1024 * 1024
DEFAULT_EVENTS_KEEP = 5
# How often an idle daemon looks whether its socket is still the one in the data directory.
OWNERSHIP_CHECK_INTERVAL = 30.0
HOOK_OPS = ("check", "capture", "end")
# The CLI's own request; the shim never sends it.
STATUS_OP = "status"
# Python allocates the whole size for every receive; from 128 KiB up that is a fresh mapping
# each time, which costs a small check about 0.1 ms.
_RECV_SIZE = 1 << 16
# Enough of a discarded request's end to find its "op", which the shim writes last.
_TAIL_KEPT = 64


def wrap_listener(raw):
    """A full socket object around the listener that was bound before `socket` was imported."""
    return socket.socket(fileno=raw.detach())


def utc_timestamp(now=None):
    now = time.time() if now is None else now
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(now)) + ".%03dZ" % (int(now * 1000) % 1000)


class Log:
    """The daemon's own log; its standard streams are the null device."""

    def __init__(self, path):
        self._file = RotatingFile(path, max_bytes=LOG_ROTATE_BYTES, keep=1)

    def write(self, level, message):
        line = "%s %d %s %s\n" % (utc_timestamp(), os.getpid(), level, message)
        try:
            self._file.append(line.encode("utf-8", "backslashreplace"))
        except OSError:
            pass  # nowhere left to complain to; serving goes on


class RequestError(Exception):
    pass


def parse_envelope(line):
    """(op, event) of a well-formed envelope; RequestError with the problem otherwise."""
    if not line.strip():
        # The shim sends a bare line feed when it could not encode the event at all.
        raise RequestError("empty request: the event could not be encoded")
    try:
        envelope = json.loads(line)
    except RecursionError:
        raise RequestError("request nested too deeply") from None
    except ValueError as exc:
        raise RequestError("request is not JSON: %s" % exc) from None
    if not isinstance(envelope, dict):
        raise RequestError("request is not a JSON object")
    op = envelope.get("op")
    if op not in HOOK_OPS and op != STATUS_OP:
        raise RequestError("unknown op %s" % json.dumps(op)[:80])
    if "event" not in envelope and op != STATUS_OP:
        raise RequestError("request has no event member")
    event = envelope.get("event")
    if event is not None and not isinstance(event, dict):
        raise RequestError("event is neither an object nor null")
    return op, event


_EVENT_PREFIX = b'{"event":'
_OP_SUFFIXES = {op: (',"op":"%s"}' % op).encode() for op in HOOK_OPS}


def shim_envelope(line):
    """(op, start, stop) when `line` has the exact form the shim writes, with the event's
    text at line[start:stop]; None otherwise.

    The shim writes compact JSON with sorted members, so "event" comes first and "op" last,
    and the event's text can be taken as it stands, without decoding it.
    """
    if not line.startswith(_EVENT_PREFIX):
        return None
    for op, suffix in _OP_SUFFIXES.items():
        if line.endswith(suffix):
            start, stop = len(_EVENT_PREFIX), len(line) - len(suffix)
            if stop - start == 4 and line[start:stop] == b"null":
                return op, start, stop
            if stop - start >= 2 and line[start] == 0x7B and line[stop - 1] == 0x7D:  # {...}
                return op, start, stop
            return None
    return None


OK_REPLY = reply_line({"ok": True})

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


def idle_timeout_from_environment(log):
    value = os.environ.get(IDLE_TIMEOUT_ENV, "")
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
    return seconds or None  # 0: never time out


class Connection:
    """One peer, from accept to the last byte of its reply."""

    __slots__ = ("sock", "arrival", "buf", "discarded", "tail", "deadline", "reply", "state", "watched")

    def __init__(self, sock, arrival):
        self.sock = sock
        self.arrival = arrival
        self.buf = bytearray()
        self.discarded = 0  # bytes read and dropped, once over a limit
        self.tail = b""  # the last bytes of a discarded request
        self.deadline = arrival + REQUEST_TIMEOUT
        self.reply = None
        self.state = "reading"  # then "deciding" (queued or at a worker), "replying", "closed"
        self.watched = False  # registered with the selector

    def fileno(self):
        return self.sock.fileno()

    def received(self):
        return len(self.buf) + self.discarded


class Daemon:
    def __init__(self, paths, lock_fd):
        self.paths = paths
        self._lock_fd = lock_fd
        self.log = Log(paths.log)
        self.events_max_bytes, self.events_keep = events_rotation_from_environment(self.log)
        self.events = RotatingFile(
            paths.events,
            max_bytes=self.events_max_bytes,
            keep=self.events_keep,
            on_error=lambda problem: self.log.write("error", problem),
        )
        self.decisions = decisionlog.open_log(
            paths.data_dir, self.events_max_bytes, self.events_keep, lambda problem: self.log.write("error", problem)
        )
        self.idle_timeout = idle_timeout_from_environment(self.log)
        self.started = time.time()
        self.counts = {op: 0 for op in HOOK_OPS}
        self.counts.update(invalid=0, refused=0, timeout=0)
        self._euid = os.geteuid()
        self._connections = set()
        self._buffered = 0
        self._timers = []  # heap of (deadline, sequence, connection)
        self._timer_sequence = 0
        self._workers = []
        self._waiting = []  # checks for which no worker was free: (connection, event text)
        self._last_activity = time.monotonic()
        self._stop_reason = None
        self._stopping_since = None
        self._accept_closed = False
        self._last_policy_note = None
        self.policy_state = {"problem": None, "rules": None, "timeout": [TIMEOUT_DECISION, None]}
        # Who else holds daemon.sock (a service manager), or None: then the file is not removed
        # at exit, and the manager, not this daemon, starts the next daemon.
        self.socket_manager = None
        self._package = upgrade.PackageWatch()

    # --- lifetime -------------------------------------------------------------------

    def run(self, listener, socket_identity, listen_ms):
        self._listener = listener
        self._socket_identity = socket_identity
        listener.setblocking(False)
        wake_read, wake_write = os.pipe()
        os.set_blocking(wake_read, False)
        os.set_blocking(wake_write, False)
        signal.set_wakeup_fd(wake_write)
        for signum in (signal.SIGTERM, signal.SIGINT):
            signal.signal(signum, self._on_stop_signal)
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
        self._selector = selectors.DefaultSelector()
        self._selector.register(wake_read, selectors.EVENT_READ, "wake")
        self._selector.register(listener, selectors.EVENT_READ, "listener")
        self._accepting = True

        self.log.write(
            "info",
            "korvane daemon %s listening on %s%s; idle time-out %s; events.jsonl %s"
            % (
                __version__,
                self.paths.socket,
                "" if listen_ms is None else " %.0f ms after process start" % listen_ms,
                "off" if self.idle_timeout is None else "%g s" % self.idle_timeout,
                "never moved aside"
                if self.events_max_bytes is None
                else "moved aside at %d bytes, %d kept" % (self.events_max_bytes, self.events_keep),
            ),
        )
        self._spawn_worker()
        reason = self._serve_until_stopped(wake_read)
        self._shutdown(reason)
        return 0

    def _on_stop_signal(self, signum, frame):
        if self._stop_reason is None:
            self._stop_reason = signal.Signals(signum).name

    def _serve_until_stopped(self, wake_read):
        next_ownership_check = time.monotonic() + OWNERSHIP_CHECK_INTERVAL
        while True:
            now = time.monotonic()
            timeout = max(0.0, next_ownership_check - now)
            self._drop_superseded_timers()
            if self._timers:
                timeout = min(timeout, max(0.0, self._timers[0][0] - now))
            if self.idle_timeout is not None and not self._connections:
                timeout = min(timeout, max(0.0, self._last_activity + self.idle_timeout - now))
            if self._stopping_since is not None:
                timeout = min(timeout, 0.05)
            ready = self._selector.select(timeout)
            # Workers first: what a worker finished before a request came in is logged before
            # that request is answered.
            ready.sort(key=lambda item: not isinstance(item[0].data, Worker))
            for key, mask in ready:
                what = key.data
                if what == "wake":
                    try:
                        while os.read(wake_read, 512):
                            pass
                    except BlockingIOError:
                        pass
                elif what == "listener":
                    self._accept_pending()
                elif isinstance(what, Worker):
                    self._worker_readable(what)
                elif mask & selectors.EVENT_WRITE:
                    self._send_reply(what)
                else:
                    self._read(what)
            now = time.monotonic()
            self._fire_timers(now)
            if self._stop_reason is None and self._package.changed(now):
                self._stop_reason = "its installed package changed"
                if self.socket_manager is None:
                    upgrade.start_successor()
            if self._stop_reason is not None and self._stopping_since is None:
                self._begin_stopping(now)
            if self._stopping_since is not None:
                if self._accepting and now - self._stopping_since > STOP_ACCEPT_WINDOW:
                    self._selector.unregister(self._listener)
                    self._accepting = False
                    self._accept_closed = True
                if not self._connections and not self._backlog_waiting():
                    return self._stop_reason
                continue
            if self.idle_timeout is not None and not self._connections:
                if now - self._last_activity >= self.idle_timeout:
                    self._stop_reason = "idle for %g s" % self.idle_timeout
                    self._begin_stopping(now)
                    continue
            if now >= next_ownership_check:
                next_ownership_check = now + OWNERSHIP_CHECK_INTERVAL
                if not self._socket_is_ours():
                    self._socket_identity = None
                    return "daemon.sock was removed or replaced"

    def _begin_stopping(self, now):
        """Goes on serving until the requests in progress are answered; a new daemon that
        finds the lock marked waits for it instead of giving up."""
        self._stopping_since = now
        if self._lock_fd is not None:
            try:
                os.pwrite(self._lock_fd, b"%d stopping\n" % os.getpid(), 0)
            except OSError:
                pass
        for conn in list(self._connections):
            if conn.state == "reading" and conn.received() == 0:
                self._set_deadline(conn, min(conn.deadline, max(now, conn.arrival) + SHUTDOWN_GRACE))

    def _backlog_waiting(self):
        """Takes on whatever waits in the listen backlog; True when that was anything.
        Only for a while: a stream of hooks must not keep a stopping daemon alive."""
        if time.monotonic() - self._stopping_since > STOP_ACCEPT_WINDOW:
            return False
        self._accept_pending()
        return bool(self._connections)

    def _socket_is_ours(self):
        if self._socket_identity is None:
            return False
        try:
            st = os.lstat(self.paths.socket)
        except OSError:
            return False
        return (st.st_dev, st.st_ino) == self._socket_identity

    def _shutdown(self, reason):
        for conn in list(self._connections):
            self._close(conn)
        for worker in self._workers:
            worker.kill()
        self._workers = []
        self.log.write("info", "exiting: %s; served %s" % (reason, self._counts_text()))
        self.events.close()
        self.decisions.close()
        # The socket and the lock go together: until here the socket was served, and from
        # here a new daemon can take over at once.
        if self._socket_is_ours() and self.socket_manager is None:
            try:
                os.unlink(self.paths.socket)
            except OSError:
                pass
        self._listener.close()
        self.release_lock()

    def release_lock(self):
        if self._lock_fd is not None:
            try:
                os.ftruncate(self._lock_fd, 0)
            except OSError:
                pass
            os.close(self._lock_fd)
            self._lock_fd = None

    # --- timers ---------------------------------------------------------------------

    def _set_deadline(self, conn, deadline):
        conn.deadline = deadline
        self._timer_sequence += 1
        heapq.heappush(self._timers, (deadline, self._timer_sequence, conn))

    def _drop_superseded_timers(self):
        """Every check leaves deadlines behind that a later one replaced or its answer made
        moot; waking up for them would cost a turn of the loop each."""
        timers = self._timers
        while timers:
            deadline, _, conn = timers[0]
            if conn.state != "closed" and conn.deadline == deadline:
                return
            heapq.heappop(timers)

    def _fire_timers(self, now):
        while True:
            self._drop_superseded_timers()  # an expiry may have made later deadlines moot
            if not self._timers or self._timers[0][0] > now:
                return
            _, _, conn = heapq.heappop(self._timers)
            self._expired(conn)

    def _expired(self, conn):
        if conn.state == "reading":
            if conn.received() == 0 and self._stopping_since is not None:
                self._close(conn)
                return
            self._count("invalid")
            self.log.write("warning", "invalid request: no line feed within %g s" % REQUEST_TIMEOUT)
            self._release_buffer(conn)
            self._reply(conn, error_reply("request incomplete"))
        elif conn.state == "deciding":
            worker = next((w for w in self._workers if w.job is conn), None)
            if worker is None:
                self._waiting = [item for item in self._waiting if item[0] is not conn]
                why = "waited %g s for a worker"
            else:
                # On a starved machine this loop may come to the deadline after the worker
                # decided and answered the shim: its outcome, already handed over, stands.
                self._worker_readable(worker)
                if conn.state != "deciding":
                    return
                self._retire(worker)
                why = "no decision %g s after its arrival"
            self._answer_timeout(conn, why % ANSWER_LIMIT, None, WAITED_REASON)
            self._dispatch_waiting()
        elif conn.state == "replying":
            self._close(conn)  # a peer that reads nothing

    # --- connections ----------------------------------------------------------------

    def _accept_pending(self):
        while len(self._connections) < MAX_CONNECTIONS:
            try:
                sock, _ = self._listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as exc:
                # Out of descriptors or the like: leave the connection queued for later.
                self.log.write("error", "accept failed: %s" % exc)
                return
            now = time.monotonic()
            self._last_activity = now
            conn = Connection(sock, now)
            try:
                uid = peer_uid(sock)
            except OSError:
                uid = None
            if uid is not None and uid != self._euid and uid != 0:
                self._count("refused")
                self.log.write("warning", "refused a connection from uid %d" % uid)
                sock.setblocking(False)
                self._connections.add(conn)
                self._reply(conn, reply_line({"error": "connection refused: another user's process"}))
                continue
            sock.setblocking(False)
            self._connections.add(conn)
            self._set_deadline(conn, conn.deadline)
            # The shim writes its request right after connecting: mostly it is here already,
            # and the connection never needs watching.
            self._read(conn)
        if self._accepting:
            self._selector.unregister(self._listener)
            self._accepting = False

    def _resume_accepting(self):
        if not self._accepting and not self._accept_closed and len(self._connections) < MAX_CONNECTIONS:
            self._selector.register(self._listener, selectors.EVENT_READ, "listener")
            self._accepting = True

    def _read(self, conn):
        if conn.state != "reading":
            return
        while True:
            try:
                chunk = conn.sock.recv(_RECV_SIZE)
            except (BlockingIOError, InterruptedError):
                if not conn.watched:
                    self._selector.register(conn.sock, selectors.EVENT_READ, conn)
                    conn.watched = True
                return
            except OSError:
                self._close(conn)
                return
            if not chunk:
                # A peer that ends its stream without a line feed still gets an answer.
                if conn.received() == 0:
                    self._close(conn)
                else:
                    self._line_complete(conn)
                return
            end = chunk.find(b"\n")
            if end >= 0:
                chunk = chunk[:end]
            self._take(conn, chunk)
            if end >= 0:
                self._line_complete(conn)
                return

    def _take(self, conn, chunk):
        if not conn.discarded:
            size = len(conn.buf) + len(chunk)
            if size <= MAX_REQUEST_BYTES and self._buffered + len(chunk) <= MEMORY_BUDGET:
                conn.buf += chunk
                self._buffered += len(chunk)
                return
            conn.tail = bytes(conn.buf[-_TAIL_KEPT:])
            conn.discarded = len(conn.buf)
            self._release_buffer(conn)
        conn.discarded += len(chunk)
        conn.tail = (conn.tail + chunk)[-_TAIL_KEPT:]

    def _release_buffer(self, conn):
        self._buffered -= len(conn.buf)
        conn.buf = bytearray()

    def _line_complete(self, conn):
        if conn.watched:
            self._selector.unregister(conn.sock)
            conn.watched = False
        conn.state = "deciding"
        if conn.discarded:
            self._oversized(conn)
            return
        line = conn.buf
        found = shim_envelope(line)
        if found is not None:
            op, start, stop = found
        else:
            try:
                op, event = parse_envelope(bytes(line))
            except RequestError as exc:
                self._release_buffer(conn)
                self._invalid(conn, str(exc))
                return
            if op == STATUS_OP:
                self._release_buffer(conn)
                # A worker hands the daemon its outcome before it answers the shim, but this loop
                # may take the next request before it reads that outcome: read what is there
                # first, so that a status request finds every check answered before it logged.
                for worker in list(self._workers):
                    if worker.job is not None:
                        self._worker_readable(worker)
                self._reply(conn, reply_line(self.status()))
                return
            # Another writer than the shim: from here on its event is handled as the shim's.
            text = json.dumps(event, separators=(",", ":"), sort_keys=True).encode("ascii")
            self._release_buffer(conn)
            conn.buf = bytearray(text)
            self._buffered += len(text)
            line, start, stop = conn.buf, 0, len(text)
        if op == "check":
            if stop - start > MAX_CHECK_BYTES:
                size = stop - start
                self._release_buffer(conn)
                self._answer_too_large(conn, size)
                return
            self._dispatch(conn, memoryview(line)[start:stop])
        else:
            self._record(conn, op, line, start, stop)

    def _oversized(self, conn):
        size = conn.received()
        tail = conn.tail
        if tail.endswith(_OP_SUFFIXES["check"]):
            self._answer_too_large(conn, size)
            return
        self._count("invalid")
        if size > MAX_REQUEST_BYTES:
            limit = "%d bytes" % MAX_REQUEST_BYTES
        else:
            limit = "the daemon's memory budget allows now"
        self.log.write("error", "request of %d bytes not read: more than %s" % (size, limit))
        self._reply(conn, reply_line({"error": "request too large", "ok": False}))

    def _invalid(self, conn, problem):
        self._count("invalid")
        self.log.write("warning", "invalid request: %s" % problem)
        self._reply(conn, error_reply(problem))

    def _reply(self, conn, data):
        conn.state = "replying"
        conn.reply = memoryview(data)
        self._send_reply(conn)

    def _send_reply(self, conn):
        try:
            while conn.reply:
                sent = conn.sock.send(conn.reply)
                conn.reply = conn.reply[sent:]
        except (BlockingIOError, InterruptedError):
            if conn.watched:
                self._selector.modify(conn.sock, selectors.EVENT_WRITE, conn)
            else:
                self._selector.register(conn.sock, selectors.EVENT_WRITE, conn)
                conn.watched = True
            if conn.deadline <= conn.arrival + REQUEST_TIMEOUT:
                self._set_deadline(conn, time.monotonic() + REQUEST_TIMEOUT)
            return
        except OSError:
            pass  # the shim gave up or went away; nothing to tell it any more
        self._close(conn)

    def _close(self, conn):
        if conn.state == "closed":
            return
        if conn.watched:
            self._selector.unregister(conn.sock)
            conn.watched = False
        conn.sock.close()
        conn.state = "closed"
        self._release_buffer(conn)
        self._connections.discard(conn)
        self._last_activity = time.monotonic()
        self._resume_accepting()

    # --- capture and end ------------------------------------------------------------

    def _record(self, conn, op, line, start, stop):
        conn.buf = bytearray()  # the line is this function's now, and so is its share of the budget
        # Acknowledged first: the shim is done with this event once its line is in.
        self._reply(conn, OK_REPLY)
        prefix = b'{"time":"%s","op":"%s","event":' % (utc_timestamp().encode(), op.encode())
        view = memoryview(line)
        try:
            self.events.append_parts([prefix, view[start:stop], b"}\n"])
        except OSError as exc:
            self.log.write("error", "cannot log a %s event: %s" % (op, exc))
        else:
            self._count(op)
        finally:
            view.release()
            self._buffered -= len(line)

    # --- check ----------------------------------------------------------------------

    def _dispatch(self, conn, text):
        self._set_deadline(conn, conn.arrival + ANSWER_LIMIT)
        self._waiting.append((conn, text))
        self._dispatch_waiting()

    def _dispatch_waiting(self):
        while self._waiting:
            worker = next((w for w in self._workers if w.job is None), None)
            if worker is None:
                if len(self._workers) >= MAX_WORKERS:
                    return
                worker = self._spawn_worker()
                if worker is None:
                    return  # the waiting checks get their time-out decision at their deadline
            conn, text = self._waiting.pop(0)
            if worker.send(text, conn.sock.fileno()):
                text.release()
                worker.job = conn
            else:
                self._waiting.insert(0, (conn, text))
                self._retire(worker)

    def _spawn_worker(self):
        try:
            worker = Worker(self.paths.policy)
        except OSError as exc:
            self.log.write("error", "cannot start a worker: %s" % exc)
            return None
        self._workers.append(worker)
        self._selector.register(worker, selectors.EVENT_READ, worker)
        return worker

    def _retire(self, worker):
        try:
            self._selector.unregister(worker)
        except (KeyError, ValueError):
            pass
        worker.kill()
        self._workers.remove(worker)
        if not self._workers and self._stopping_since is None:
            self._spawn_worker()  # kept warm for the next check

    def _worker_readable(self, worker):
        reply = worker.receive()
        if reply is None:
            return
        conn = worker.job
        worker.job = None
        if reply is False:
            self._retire(worker)
            if conn is not None:
                if worker.spent_its_budget():
                    why = "cut off after %g s of processor time" % CHECK_BUDGET
                else:
                    why = "its decision failed"
                self._answer_timeout(conn, why, None)
        elif conn is not None:
            self._decided(conn, reply)
        self._dispatch_waiting()

    def _decided(self, conn, reply):
        for level, message in reply.get("notes", ()):
            if message != self._last_policy_note:
                self._last_policy_note = message
                self.log.write(level, message)
        if "policy" in reply:
            self.policy_state = reply["policy"]
        self._release_buffer(conn)
        if "invalid" in reply:
            self._count("invalid")
            self.log.write("warning", "invalid request: %s" % reply["invalid"])
        else:
            self._count("check")
            record = reply.get("record") or {"tool": reply.get("tool"), "decision": reply["decision"], "rule": reply["by"]}
            decisionlog.append(self.decisions, record)
            self.log.write("info", decisionlog.text(record))
        if reply.get("sent"):
            self._close(conn)  # the worker answers the shim itself, on its copy of the connection
        else:
            self._reply(conn, reply["reply"].encode("ascii"))

    def _answer_timeout(self, conn, why, reason, fallback=None):
        """The time-out decision; `reason` overrides the policy's, `fallback` stands in for none."""
        decision, policy_reason = self.policy_state.get("timeout") or [TIMEOUT_DECISION, None]
        if reason is None:
            reason = policy_reason or fallback or TIMEOUT_REASON % CHECK_BUDGET
        self._release_buffer(conn)
        self._count("timeout")
        self.log.write("warning", "check decision=%s by timeout (%s)" % (decision, why))
        decisionlog.append(self.decisions, decisionlog.timeout_record(decision, reason, why))
        self._reply(conn, reply_line({"decision": decision, "reason": reason}))

    def _answer_too_large(self, conn, size):
        self._answer_timeout(
            conn,
            "a request of %d bytes" % size,
            "korvane: this tool use is %d bytes, more than the %d that can be judged in time, so it is put to you"
            % (size, MAX_CHECK_BYTES),
        )

    # --- bookkeeping ----------------------------------------------------------------

    def _count(self, key):
        self.counts[key] += 1

    def _counts_text(self):
        return ", ".join("%s %d" % item for item in self.counts.items())

    def status(self):
        return {
            "active_connections": len(self._connections) - 1,  # not counting the one asking
            "idle_timeout": self.idle_timeout,
            "pid": os.getpid(),
            "policy_problem": self.policy_state.get("problem"),
            "policy_rules": self.policy_state.get("rules"),
            "requests": dict(self.counts),
            "started": utc_timestamp(self.started),
            "version": __version__,
            "workers": len(self._workers),
        }
