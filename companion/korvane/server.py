"""The daemon once it listens: serving connections, the logs, idle time-out and shutdown."""

import json
import os
import select
import signal
import socket
import struct
import sys
import threading
import time

from korvane import __version__
from korvane.logfiles import RotatingFile
from korvane.policy import PolicyFile, decide, in_force

IDLE_TIMEOUT_ENV = "KORVANE_IDLE_TIMEOUT"
DEFAULT_IDLE_TIMEOUT = 15 * 60.0
# The shim gives up 5 s after connecting; a peer still silent after this long is not a shim.
REQUEST_TIMEOUT = 10.0
# Events of tens of MiB are legitimate (large tool inputs); beyond this the request is refused.
MAX_REQUEST_BYTES = 256 * 1024 * 1024
MAX_HANDLERS = 512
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

# The shim nests events up to 10000 levels; JSON decoding and encoding recurse once per
# level, so give the handler threads the stack and the interpreter the limit for that.
_MAX_EVENT_DEPTH = 10000
threading.stack_size(16 * 1024 * 1024)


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


def read_request(conn):
    """The request up to (not including) its first line feed; the shim never sends more."""
    chunks = []
    size = 0
    while True:
        chunk = conn.recv(1 << 16)
        if not chunk:
            break  # a peer that ends its stream without a line feed still gets an answer
        end = chunk.find(b"\n")
        if end >= 0:
            chunks.append(chunk[:end])
            break
        chunks.append(chunk)
        size += len(chunk)
        if size > MAX_REQUEST_BYTES:
            raise RequestError("request longer than %d bytes" % MAX_REQUEST_BYTES)
    return b"".join(chunks)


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


def reply_line(obj):
    # ensure_ascii keeps the line pure ASCII whatever the event held (lone surrogates included).
    return (json.dumps(obj, separators=(",", ":")) + "\n").encode("ascii")


def error_reply(problem):
    # Carries a decision too: a check whose request could not be read is put to the user
    # instead of falling open. The shim ignores the reply's content for capture and end.
    return reply_line({"decision": "ask", "error": problem, "reason": "korvane: " + problem})


_PEERCRED = getattr(socket, "SO_PEERCRED", None)
_PEERCRED_FORMAT = "3i"  # struct ucred: pid, uid, gid


def peer_uid(conn):
    """The connecting process's uid on Linux; None where the system offers no SO_PEERCRED.

    On macOS the standard library has no getpeereid(); there the data directory's 0700 mode
    is what keeps other users away from the socket.
    """
    if _PEERCRED is None:
        return None
    data = conn.getsockopt(socket.SOL_SOCKET, _PEERCRED, struct.calcsize(_PEERCRED_FORMAT))
    return struct.unpack(_PEERCRED_FORMAT, data)[1]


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
        self.policy = PolicyFile(paths.policy, on_change=self._policy_changed)
        self.idle_timeout = idle_timeout_from_environment(self.log)
        self.started = time.time()
        self.counts = {op: 0 for op in HOOK_OPS}
        self.counts.update(invalid=0, refused=0)
        self._cond = threading.Condition()
        self._active = 0
        self._last_activity = time.monotonic()
        self._stop_reason = None
        self._euid = os.geteuid()
        sys.setrecursionlimit(max(sys.getrecursionlimit(), _MAX_EVENT_DEPTH * 2 + 1000))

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
        # Logs the policy's state once, up front; in a handler-sized thread, as a deeply
        # nested policy file needs the stack that the main thread may not have.
        threading.Thread(target=self.policy.current, daemon=True).start()

        reason = self._serve_until_stopped(wake_read)
        self._shutdown(reason)
        return 0

    def _on_stop_signal(self, signum, frame):
        self._stop_reason = signal.Signals(signum).name

    def _serve_until_stopped(self, wake_read):
        next_ownership_check = time.monotonic() + OWNERSHIP_CHECK_INTERVAL
        while True:
            timeout = OWNERSHIP_CHECK_INTERVAL
            if self.idle_timeout is not None:
                with self._cond:
                    idle_left = self._last_activity + self.idle_timeout - time.monotonic()
                timeout = max(0.0, min(timeout, idle_left))
            try:
                ready, _, _ = select.select([self._listener, wake_read], [], [], timeout)
            except InterruptedError:
                ready = []
            if wake_read in ready:
                try:
                    while os.read(wake_read, 512):
                        pass
                except BlockingIOError:
                    pass
            if self._stop_reason is not None:
                return self._stop_reason
            if self._listener in ready:
                self._accept_pending()
            now = time.monotonic()
            if self.idle_timeout is not None:
                with self._cond:
                    idle_for = now - self._last_activity
                    if self._active == 0 and idle_for >= self.idle_timeout:
                        return "idle for %g s" % self.idle_timeout
            if now >= next_ownership_check:
                next_ownership_check = now + OWNERSHIP_CHECK_INTERVAL
                if not self._socket_is_ours():
                    self._socket_identity = None
                    return "daemon.sock was removed or replaced"

    def _socket_is_ours(self):
        if self._socket_identity is None:
            return False
        try:
            st = os.lstat(self.paths.socket)
        except OSError:
            return False
        return (st.st_dev, st.st_ino) == self._socket_identity

    def _shutdown(self, reason):
        # Unlink first (only our own socket: a successor may already have replaced it), so that
        # no new shim can reach this listener; then serve whoever is already in the backlog.
        if self._socket_is_ours():
            try:
                os.unlink(self.paths.socket)
            except OSError:
                pass
        self._accept_pending()
        self._listener.close()
        with self._cond:
            self._cond.wait_for(lambda: self._active == 0, timeout=REQUEST_TIMEOUT)
        self.log.write("info", "exiting: %s; served %s" % (reason, self._counts_text()))
        self.events.close()
        self.release_lock()

    def release_lock(self):
        if self._lock_fd is not None:
            try:
                os.ftruncate(self._lock_fd, 0)
            except OSError:
                pass
            os.close(self._lock_fd)
            self._lock_fd = None

    # --- connections ----------------------------------------------------------------

    def _accept_pending(self):
        while True:
            with self._cond:
                if not self._cond.wait_for(lambda: self._active < MAX_HANDLERS, timeout=1.0):
                    return  # still busy; the rest waits in the backlog for the next round
            try:
                conn, _ = self._listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as exc:
                # Out of descriptors or the like: leave the connection queued and retry later.
                self.log.write("error", "accept failed: %s" % exc)
                time.sleep(0.05)
                return
            with self._cond:
                self._active += 1
                self._last_activity = time.monotonic()
            try:
                threading.Thread(target=self._serve_connection, args=(conn,), daemon=True).start()
            except RuntimeError as exc:
                self.log.write("error", "cannot start a handler thread: %s" % exc)
                self._serve_connection(conn)

    def _serve_connection(self, conn):
        try:
            conn.settimeout(REQUEST_TIMEOUT)
            reply = self._answer(conn)
            conn.sendall(reply)
        except OSError:
            pass  # the shim gave up or went away; nothing to tell it any more
        except Exception as exc:  # a bug must cost one reply, never the daemon
            self.log.write("error", "internal error: %r" % exc)
            try:
                conn.sendall(error_reply("internal error"))
            except OSError:
                pass
        finally:
            conn.close()
            with self._cond:
                self._active -= 1
                self._last_activity = time.monotonic()
                self._cond.notify_all()

    def _answer(self, conn):
        uid = peer_uid(conn)
        if uid is not None and uid != self._euid and uid != 0:
            self._count("refused")
            self.log.write("warning", "refused a connection from uid %d" % uid)
            return reply_line({"error": "connection refused: another user's process"})
        try:
            line = read_request(conn)
            op, event = parse_envelope(line)
        except socket.timeout:
            self._count("invalid")
            self.log.write("warning", "invalid request: no line feed within %g s" % REQUEST_TIMEOUT)
            return error_reply("request incomplete")
        except RequestError as exc:
            self._count("invalid")
            self.log.write("warning", "invalid request: %s" % exc)
            return error_reply(str(exc))
        if op == "check":
            return self._check(event)
        if op == STATUS_OP:
            return reply_line(self.status())
        return self._record(op, event)

    def _check(self, event):
        verdict = decide(self.policy, event)
        self._count("check")
        tool = event.get("tool_name") if isinstance(event, dict) else None
        self.log.write(
            "info", "check tool=%s decision=%s by %s" % (json.dumps(tool)[:200], verdict.decision, verdict.by)
        )
        return reply_line({"decision": verdict.decision, "reason": verdict.reason})

    def _record(self, op, event):
        record = {"time": utc_timestamp(), "op": op, "event": event}
        try:
            line = (json.dumps(record, separators=(",", ":")) + "\n").encode("ascii")
            self.events.append(line)
        except (OSError, ValueError, RecursionError) as exc:
            self.log.write("error", "cannot log a %s event: %s" % (op, exc))
            return reply_line({"error": "event not logged", "ok": False})
        self._count(op)
        return reply_line({"ok": True})

    # --- bookkeeping ----------------------------------------------------------------

    def _count(self, key):
        with self._cond:
            self.counts[key] += 1

    def _counts_text(self):
        with self._cond:
            return ", ".join("%s %d" % item for item in self.counts.items())

    def status(self):
        policy, problem = self.policy.current()
        with self._cond:
            counts = dict(self.counts)
            active = self._active
        return {
            "active_connections": active - 1,  # not counting the one asking
            "idle_timeout": self.idle_timeout,
            "pid": os.getpid(),
            "policy_problem": problem,
            "policy_rules": None if policy is None else len(policy.rules),
            "requests": counts,
            "started": utc_timestamp(self.started),
            "version": __version__,
        }

    def _policy_changed(self, policy, problem):
        self.log.write("info" if problem is None else "error", in_force(policy, problem))
