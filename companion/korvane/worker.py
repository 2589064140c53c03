"""A worker: takes connections from the daemon's listener, reads each request, decides or
records it, and answers it.

Workers are children forked from the supervisor (korvane.supervisor), so they start warm,
with every module loaded; each keeps its own compiled copy of the policy file. A check
crosses no other process: the shim connects, a worker accepts, reads, decides and answers,
and logs the check right after the answer, before it reads another request. Python's
regular expressions and the shell reader hold the interpreter while they run, so a decision
cannot be interrupted from inside; its bounds are outside it:

- the system ends a worker whose decision has used CHECK_BUDGET of processor time (the
  default action of SIGPROF), even in the middle of a regular expression;
- the supervisor kills a worker still deciding ANSWER_LIMIT after the check arrived, or
  whose loop has stopped turning (stopped, traced);
- either way the supervisor answers that check itself, on the copy of the connection the
  worker handed it when it accepted the connection, with the policy's time-out decision.

What the supervisor needs to know of a worker is on the scoreboard (korvane.scoreboard):
which connection it is busy with and since when, and when its loop last turned. The
channel to the supervisor carries the copies of accepted connections (b"A<id>" with the
descriptor) and the policy's time-out decision when the policy changes (b"P<json>"); the other
way, connections the supervisor took while every worker was occupied (korvane.standby).
"""

import errno
import json
import os
import selectors
import signal
import socket
import time

from korvane import __version__
from korvane.framing import MAX_CHECK_BYTES, MEMORY_BUDGET, REQUEST_TIMEOUT, STATUS_OP, Incoming, read_request
from korvane.policy import PolicyFile, Verdict, decide, in_force
from korvane.replies import error_reply, reply_line
from korvane.scoreboard import BUSY_CHECK, BUSY_RECORD
from korvane.standby import descriptor, receive
from korvane.server import ANSWER_LIMIT, SHUTDOWN_GRACE, WAITED_REASON, log_check, peer_uid, utc_timestamp

# The processor time one decision may use. Processor time, not time on the clock: a worker
# starved by other work on a busy machine is not a runaway, and the supervisor's clock bounds
# how long any check waits for its answer.
CHECK_BUDGET = 0.75
TIMEOUT_DECISION = "ask"
TIMEOUT_REASON = "korvane: deciding this tool use took longer than %g s, so it is put to you"
TOO_DEEP_REASON = "korvane: the event is nested too deeply to be read here, so it is put to you"
TOO_LARGE_REASON = "korvane: this tool use is %d bytes, more than the %d that can be judged in time, so it is put to you"
OK_REPLY = reply_line({"ok": True})
# The loop turns at least this often, so that the scoreboard shows it alive and a worker whose
# supervisor is gone notices.
HEARTBEAT = 0.5
# After running out of descriptors, accepting waits this long before it tries again.
ACCEPT_PAUSE = 0.5
# Connections taken from the listener in one turn before those already taken are served.
ACCEPT_BATCH = 8
# How long a status request waits for other workers to log the checks they have answered;
# writing a record takes a fraction of a millisecond.
UNLOGGED_WAIT = 0.5
# A stopping daemon still reads a request in progress this long after it arrived: the shim
# has given up on it by then.
STOPPING_REQUEST_LIMIT = 5.0


def timeout_rule(policy):
    """(decision, reason or None) for what cannot be decided in time, from the policy."""
    if policy is None:
        return TIMEOUT_DECISION, None
    return getattr(policy, "timeout_decision", TIMEOUT_DECISION), getattr(policy, "timeout_reason", None)


def policy_summary(policy, problem):
    decision, reason = timeout_rule(policy)
    return {
        "problem": problem,
        "rules": None if policy is None else len(policy.rules),
        "timeout": [decision, reason],
    }


def decide_text(policy_file, text):
    """(event, Verdict, None) for one event's JSON text, or (None, None, problem) when it is
    not an event at all."""
    try:
        event = json.loads(bytes(text))
    except RecursionError:
        policy, _ = policy_file.current()
        decision = "ask" if policy is None else getattr(policy, "unparsed_decision", "ask")
        return None, Verdict(decision, TOO_DEEP_REASON, "unparsed (nested too deeply)", None), None
    except ValueError as exc:
        return None, None, "request is not JSON: %s" % exc
    if event is not None and not isinstance(event, dict):
        return None, None, "event is neither an object nor null"
    return event, decide(policy_file, event), None


def _send(sock, data):
    """One reply line into the connection's empty send buffer, where it always fits."""
    try:
        sock.send(data, socket.MSG_DONTWAIT)
    except OSError:
        pass  # the shim gave up or went away


class Worker:
    def __init__(self, slot, listener, channel, board, supervisor_pid, log, captures, table_size, settings):
        self.slot = slot
        self.listener = listener
        self.channel = channel
        self.board = board
        self.supervisor_pid = supervisor_pid
        self.log = log
        self.captures = captures
        self.table_size = table_size
        self.settings = settings  # what a status record tells: idle_timeout, started
        self.euid = os.geteuid()
        self.connections = set()  # Incoming, while their request comes in
        self.buffered = 0
        self.next_ident = 1
        self.stopping = None  # when the daemon began to stop
        self.draining = False  # the socket is gone: serve what is queued, then leave
        self.retiring = False  # the supervisor has one worker too many: leave when done
        self.accept_paused_until = None
        self.accept_problem_logged = False
        self.last_policy_note = None
        self.policy_changes = []
        self.answered = None  # (event, Verdict) of the check answered and not yet logged
        self.policy_file = PolicyFile(
            settings["policy_path"], on_change=lambda policy, problem: self.policy_changes.append((policy, problem))
        )

    # --- the loop --------------------------------------------------------------------

    def run(self):
        wake_read, wake_write = os.pipe()
        for fd in (wake_read, wake_write):
            os.set_blocking(fd, False)
        signal.set_wakeup_fd(wake_write)
        signal.signal(signal.SIGTERM, self._on_signal)
        signal.signal(signal.SIGUSR1, self._on_signal)
        signal.signal(signal.SIGUSR2, self._on_signal)
        self.policy_file.current()  # read and compile the policy before the first check needs it
        self._note_policy_changes()
        self.selector = selectors.DefaultSelector()
        self.selector.register(wake_read, selectors.EVENT_READ, "wake")
        self.selector.register(self.listener, selectors.EVENT_READ, "listener")
        self.selector.register(self.channel, selectors.EVENT_READ, "channel")
        self.accepting = True
        while True:
            now = time.monotonic()
            self.slot.set("heartbeat", now)
            if os.getppid() != self.supervisor_pid:
                return  # the supervisor is gone; so is whoever would cut this worker off
            if (self.draining or self.retiring) and not self.connections:
                if self.retiring or not self._accept_some():
                    return
                continue
            for key, _ in self.selector.select(self._timeout(now)):
                what = key.data
                if what == "listener":
                    self._accept_some()
                elif what == "channel":
                    self._handed_over()
                elif what == "wake":
                    try:
                        while os.read(wake_read, 512):
                            pass
                    except BlockingIOError:
                        pass
                elif what.sock.fileno() >= 0:
                    self._read(what)
            self._expire(time.monotonic())

    def _on_signal(self, signum, frame):
        if signum == signal.SIGTERM and self.stopping is None:
            self.stopping = time.monotonic()
            for conn in self.connections:
                self._stopping_deadline(conn)
        elif signum == signal.SIGUSR1:
            self.draining = True
        elif signum == signal.SIGUSR2:
            self.retiring = True
            self._stop_accepting()

    def _timeout(self, now):
        timeout = HEARTBEAT
        for conn in self.connections:
            timeout = min(timeout, conn.deadline - now)
        if self.accept_paused_until is not None:
            timeout = min(timeout, self.accept_paused_until - now)
        return max(0.0, timeout)

    def _expire(self, now):
        if self.accept_paused_until is not None and now >= self.accept_paused_until:
            self.accept_paused_until = None
            self._resume_accepting()
        for conn in [c for c in self.connections if c.deadline <= now]:
            self._forget(conn)
            if conn.received():
                self._count("invalid")
                self.log.write("warning", "invalid request: no line feed within %g s" % REQUEST_TIMEOUT)
                _send(conn.sock, error_reply("request incomplete"))
            self._close(conn)

    def _stopping_deadline(self, conn):
        if conn.received():
            conn.deadline = min(conn.deadline, conn.arrival + STOPPING_REQUEST_LIMIT)
        else:
            conn.deadline = min(conn.deadline, max(self.stopping, conn.arrival) + SHUTDOWN_GRACE)

    # --- connections -----------------------------------------------------------------

    def _accept_some(self):
        """Takes connections from the listener; True when it found any."""
        took = False
        for _ in range(ACCEPT_BATCH):
            if len(self.connections) >= self.table_size and not self._evict_silent():
                self._stop_accepting()
                return took
            try:
                sock, _ = self.listener.accept()
            except (BlockingIOError, InterruptedError):
                return took
            except OSError as exc:
                if exc.errno in (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM):
                    self._pause_accepting(exc)
                    return took
                continue  # a connection that went away before it was taken
            took = True
            if self.accept_problem_logged:
                self.accept_problem_logged = False
                self.log.write("info", "accepting connections again")
            self._take(sock)
        return took

    def _take(self, sock):
        now = time.monotonic()
        self.slot.set("last_request", now)
        ident = self.next_ident
        self.next_ident += 1
        sock.setblocking(False)
        try:
            uid = peer_uid(sock)
        except OSError:
            uid = None
        if uid is not None and uid != self.euid and uid != 0:
            self._count("refused")
            self.log.write("warning", "refused a connection from uid %d" % uid)
            _send(sock, reply_line({"error": "connection refused: another user's process"}))
            sock.close()
            return
        try:
            # The supervisor's copy, for answering this connection should this worker be cut off.
            self.channel.sendmsg([b"A%d" % ident], [descriptor(sock.fileno())], socket.MSG_DONTWAIT)
        except OSError:
            pass  # the supervisor is behind; this one connection goes without a copy
        conn = Incoming(sock, ident, now)
        if self.stopping is not None:
            self._stopping_deadline(conn)
        self.connections.add(conn)
        self.slot.set("connections", len(self.connections))
        # The shim writes its request right after connecting: mostly it is here already.
        self._read(conn)

    def _handed_over(self):
        """Connections the supervisor took while every worker was occupied: b"H<id> <arrival>"
        with the descriptor; it keeps its own copy."""
        while True:
            try:
                data, fds = receive(self.channel)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return
            if not data:
                for fd in fds:
                    os.close(fd)
                return
            if data[:1] != b"H" or len(fds) != 1:
                for fd in fds:
                    os.close(fd)
                continue
            ident, arrival = data[1:].split(b" ")
            sock = socket.socket(fileno=fds[0])
            sock.setblocking(False)
            conn = Incoming(sock, int(ident), float(arrival))
            conn.deadline = max(conn.deadline, time.monotonic() + 0.1)
            if self.stopping is not None:
                self._stopping_deadline(conn)
            self.connections.add(conn)
            self.slot.set("connections", len(self.connections))
            self._read(conn)

    def _evict_silent(self):
        """Makes room in a full table by closing the oldest connection that has sent nothing."""
        silent = [c for c in self.connections if not c.received()]
        if not silent:
            return False
        conn = min(silent, key=lambda c: c.arrival)
        self._forget(conn)
        self._close(conn)
        return True

    def _stop_accepting(self):
        if self.accepting:
            self.selector.unregister(self.listener)
            self.accepting = False

    def _resume_accepting(self):
        if not self.accepting and not self.retiring and self.accept_paused_until is None:
            self.selector.register(self.listener, selectors.EVENT_READ, "listener")
            self.accepting = True

    def _pause_accepting(self, exc):
        self._stop_accepting()
        self.accept_paused_until = time.monotonic() + ACCEPT_PAUSE
        if not self.accept_problem_logged:
            self.accept_problem_logged = True
            self.log.write("error", "accepting paused: %s" % exc)

    def _read(self, conn):
        done = conn.receive(self._room)
        if done is False:
            if not conn.watched:
                self.selector.register(conn.sock, selectors.EVENT_READ, conn)
                conn.watched = True
            return
        self._forget(conn)
        if done:
            self._serve_one(conn)
        self._close(conn)
        self._log_answered()

    def _room(self, size):
        """Whether `size` more bytes may be held, within the daemon's memory budget."""
        held = self.buffered + size
        if held > MAX_CHECK_BYTES:
            others = self.board.total("buffered") - self.slot.get("buffered")
            if others + held > MEMORY_BUDGET:
                return False
            self.slot.set("buffered", held)
        self.buffered = held
        return True

    def _forget(self, conn):
        """The connection is no longer being read."""
        if conn.watched:
            self.selector.unregister(conn.sock)
            conn.watched = False
        self.connections.discard(conn)

    def _close(self, conn):
        self.buffered -= len(conn.buf)
        conn.buf = bytearray()
        if self.buffered <= MAX_CHECK_BYTES and self.slot.get("buffered"):
            self.slot.set("buffered", 0)
        conn.close()
        self.slot.set("connections", len(self.connections))
        if not self.accepting and len(self.connections) < self.table_size:
            self._resume_accepting()

    # --- requests ----------------------------------------------------------------------

    def _serve_one(self, conn):
        request = read_request(conn.buf, conn.discarded, conn.tail)
        if request.problem is not None:
            self._count("invalid")
            self.log.write("warning", "invalid request: %s" % request.problem)
            _send(conn.sock, error_reply(request.problem))
        elif request.too_large is not None:
            self._too_large(conn, request)
        elif request.op == "check":
            self._check(conn, request.text)
        elif request.op == STATUS_OP:
            _send(conn.sock, reply_line(self.status()))
        else:
            self._record(conn, request.op, request.text)

    def _check(self, conn, text):
        self.slot.busy_with(BUSY_CHECK, conn.ident, conn.arrival)
        try:
            if time.monotonic() - conn.arrival >= ANSWER_LIMIT:
                # Taken too late (a starved machine): the answer is due now, not after a decision.
                decision, reason = self._timeout_rule()
                verdict = Verdict(decision, reason or WAITED_REASON, "timeout (waited %g s)" % ANSWER_LIMIT, None)
                event, problem = None, None
                self._count("timeout")
            else:
                # Also what ends a runaway whose supervisor is gone (killed with SIGKILL, say).
                signal.setitimer(signal.ITIMER_PROF, CHECK_BUDGET)
                try:
                    event, verdict, problem = decide_text(self.policy_file, text)
                except Exception as exc:  # a fault in one decision must not end the worker
                    event, verdict, problem = None, None, "internal error: %r" % exc
                finally:
                    signal.setitimer(signal.ITIMER_PROF, 0)
                self._note_policy_changes()
                self._count("check" if problem is None else "invalid")
            if problem is not None:
                self.log.write("warning", "invalid request: %s" % problem)
                _send(conn.sock, error_reply(problem))
            else:
                self._answer(conn, event, verdict)
        finally:
            self.slot.idle()

    def _answer(self, conn, event, verdict):
        """Sends a check its decision; its record is written once the connection is closed."""
        self.answered = (event, verdict)
        self.slot.set("unlogged", 1)
        line = reply_line({"decision": verdict.decision, "reason": verdict.reason})
        # Shown free before the answer goes: the shim it wakes may run, and the next hook
        # connect, before this worker runs again, and the supervisor must not take that for a
        # pool too small.
        self.slot.idle()
        _send(conn.sock, line)

    def _log_answered(self):
        """The record of the check just answered. The shim has its answer by now: the record
        is written on the way back to the loop, off the answer's path, and before this worker
        reads another request; a status request waits for it (see status)."""
        if self.answered is not None:
            event, verdict = self.answered
            self.answered = None
            try:
                log_check(self.log, event, verdict)
            except Exception as exc:  # the check is answered; the worker goes on serving
                self.log.write("error", "cannot log a check: %r" % exc)
            finally:
                self.slot.set("unlogged", 0)

    def _too_large(self, conn, request):
        size = request.too_large
        if request.op == "check":
            decision, reason = self._timeout_rule()
            reason = TOO_LARGE_REASON % (size, MAX_CHECK_BYTES)
            self._count("timeout")
            self._answer(conn, None, Verdict(decision, reason, "timeout (a request of %d bytes)" % size, None))
            return
        self._count("invalid")
        self.log.write("error", "request of %d bytes not read: more than can be held or decoded now" % size)
        reply = {"error": "request too large", "ok": False}
        if request.op is None:
            # It may be a check: it gets the decision a check this large would get.
            reply["decision"], _ = self._timeout_rule()
            reply["reason"] = TOO_LARGE_REASON % (size, MAX_CHECK_BYTES)
        _send(conn.sock, reply_line(reply))

    def _record(self, conn, op, text):
        # Written first, acknowledged after: an acknowledged event is in the file.
        self.slot.busy_with(BUSY_RECORD, conn.ident, conn.arrival)
        try:
            if self.captures.record(op, text):
                self._count(op)
                _send(conn.sock, OK_REPLY)
            else:
                _send(conn.sock, reply_line({"error": "the events log cannot be written", "ok": False}))
        finally:
            self.slot.idle()

    # --- the policy and the record -------------------------------------------------------

    def _timeout_rule(self):
        policy, _ = self.policy_file.current()
        return timeout_rule(policy)

    def _note_policy_changes(self):
        if not self.policy_changes:
            return
        policy, problem = self.policy_changes[-1]
        for changed, its_problem in self.policy_changes:
            message = in_force(changed, its_problem)
            if message != self.last_policy_note:
                self.last_policy_note = message
                self.log.write("info" if its_problem is None else "error", message)
        del self.policy_changes[:]
        data = b"P" + json.dumps(policy_summary(policy, problem)).encode("ascii")
        try:
            self.channel.send(data, socket.MSG_DONTWAIT)
        except OSError:
            pass

    def _count(self, name):
        self.slot.add(name)

    def status(self):
        # The reply comes after the record of every check answered before it: another worker
        # may still be writing one for an answer its shim already has.
        deadline = time.monotonic() + UNLOGGED_WAIT
        while self.board.total("unlogged") and time.monotonic() < deadline:
            time.sleep(0.001)
        policy, problem = self.policy_file.current()
        self._note_policy_changes()
        return {
            "active_connections": max(0, self.board.total("connections") - 1),  # not the one asking
            "idle_timeout": self.settings["idle_timeout"],
            "pid": self.supervisor_pid,
            "policy_problem": problem,
            "policy_rules": None if policy is None else len(policy.rules),
            "requests": self.board.counts(),
            "started": utc_timestamp(self.settings["started"]),
            "version": __version__,
            "workers": sum(1 for slot in self.board.slots[1:] if slot.get("pid")),
        }
