"""Deciding checks in a child process that can be killed when a decision runs away.

Python's regular expressions and the shell reader hold the interpreter lock while they run,
so a thread cannot be cut off and a slow decision in the daemon itself would hold up every
other check. A worker is a child forked from the daemon (so it starts warm, with every
module loaded) that keeps its own compiled copy of the policy file and answers one check at
a time over a socket pair. A worker whose decision uses up its processor time is ended by the
system, and one still deciding when the check's time is up is killed by the daemon; either way
the daemon answers that check itself with the policy's time-out decision and forks a
replacement.

The worker gets the check's connection along with the event and writes the reply to the
shim itself, so that a check costs the shim one hand-over between processes, not two; the
daemon keeps its own copy of the connection to answer when it has to cut the worker off.

Frames on the socket pair, both ways, are a 4-byte big-endian length and that many bytes:
    to the worker    the event's JSON text, with the connection's descriptor attached
    to the daemon    a JSON object: "reply" (the reply line) and "sent" (whether the worker
                     writes it to the shim), with "decision", "by", "tool" for a decided check or
                     "invalid" (the problem) for an event that is not a JSON object or null;
                     "notes" (log lines) and "policy" (what is in force) when the policy
                     file was read for this check
"""

import json
import os
import signal
import socket
import struct

from korvane import decisionlog
from korvane.policy import PolicyFile, Verdict, decide, in_force
from korvane.replies import error_reply, reply_line

_HEADER = struct.Struct(">I")
# Small enough to be taken from the heap: a larger receive maps fresh memory every time.
_RECV_SIZE = 1 << 16
# The processor time one decision may use. At its end the system ends the worker (the default
# action of SIGPROF), even in the middle of a regular expression, which holds the interpreter.
# Processor time, not time on the clock: a worker starved by other work on a busy machine is not
# a runaway, and the daemon's own clock bounds how long any check waits for its answer.
CHECK_BUDGET = 0.75
# The daemon cuts a decision off long before this; the alarm's default action ends a worker
# that is still busy when its daemon is gone (killed with SIGKILL, say) and nobody else will.
ORPHAN_ALARM_SECONDS = 30
TIMEOUT_DECISION = "ask"
TIMEOUT_REASON = "korvane: deciding this tool use took longer than %g s, so it is put to you"
TOO_DEEP_REASON = "korvane: the event is nested too deeply to be read here, so it is put to you"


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
    """The reply object for one event's JSON text."""
    try:
        event = json.loads(text)
    except RecursionError:
        policy, _ = policy_file.current()
        decision = "ask" if policy is None else getattr(policy, "unparsed_decision", "ask")
        verdict = Verdict(decision, TOO_DEEP_REASON, "unparsed (nested too deeply)", None)
        return {"by": verdict.by, "decision": verdict.decision, "reason": verdict.reason, "tool": None}
    except ValueError as exc:
        return {"invalid": "request is not JSON: %s" % exc}
    if event is not None and not isinstance(event, dict):
        return {"invalid": "event is neither an object nor null"}
    verdict = decide(policy_file, event)
    tool = event.get("tool_name") if isinstance(event, dict) else None
    return {"by": verdict.by, "decision": verdict.decision, "reason": verdict.reason, "tool": tool,
            "record": decisionlog.record(event, verdict)}


def _take_frame(data):
    """The first frame in the bytearray `data`, taken out of it; None while it is incomplete."""
    if len(data) < _HEADER.size:
        return None
    end = _HEADER.size + _HEADER.unpack_from(data)[0]
    if len(data) < end:
        return None
    frame = bytes(data[_HEADER.size : end])
    del data[:end]
    return frame


class _Frames:
    """Reads length-prefixed frames, and the descriptors sent along, from a socket."""

    def __init__(self, sock):
        self._sock = sock
        self._data = bytearray()
        self._fds = []

    def next(self):
        """(frame, descriptor or None); (None, None) at the end of the stream."""
        while True:
            frame = _take_frame(self._data)
            if frame is not None:
                return frame, (self._fds.pop(0) if self._fds else None)
            data, fds, _, _ = socket.recv_fds(self._sock, _RECV_SIZE, 4)
            if not data:
                return None, None
            self._data += data
            self._fds.extend(fds)


def serve(channel, policy_path):
    """The worker's life: answer frames until the daemon closes its end."""
    changes = []
    policy_file = PolicyFile(policy_path, on_change=lambda policy, problem: changes.append((policy, problem)))
    policy_file.current()  # read and compile the policy before the first check needs it
    frames = _Frames(channel)
    while True:
        text, conn = frames.next()
        if text is None:
            return
        signal.alarm(ORPHAN_ALARM_SECONDS)
        signal.setitimer(signal.ITIMER_PROF, CHECK_BUDGET)
        try:
            outcome = decide_text(policy_file, text)
        except Exception as exc:  # a fault in one decision must not end the worker
            outcome = {"invalid": "internal error: %r" % exc}
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.alarm(0)
        if "invalid" in outcome:
            line = error_reply(outcome["invalid"])
        else:
            line = reply_line({"decision": outcome["decision"], "reason": outcome["reason"]})
        outcome["reply"] = line.decode("ascii")
        outcome["sent"] = conn is not None
        if changes:
            policy, problem = changes[-1]
            outcome["notes"] = [_change_note(p, q) for p, q in changes]
            outcome["policy"] = policy_summary(policy, problem)
            del changes[:]
        data = json.dumps(outcome, separators=(",", ":")).encode("ascii")
        # The daemon hears of the outcome first, so that its log has the check before the
        # shim has its answer.
        channel.sendall(_HEADER.pack(len(data)) + data)
        _answer(conn, line)


def _answer(conn, line):
    """Writes the reply to the shim, into an empty socket buffer: one short line always fits."""
    if conn is None:
        return
    try:
        os.write(conn, line)
    except OSError:
        pass  # the shim gave up or went away
    finally:
        os.close(conn)


def _change_note(policy, problem):
    return ["info" if problem is None else "error", in_force(policy, problem)]


def _close_all_but(keep):
    """Descriptors of the daemon (listener, lock, connections) must not live on in a worker:
    the lock would outlast the daemon and a connection would never see its end."""
    low = 3
    for fd in sorted(keep):
        if fd >= low:
            os.closerange(low, fd)
            low = fd + 1
    os.closerange(low, max(low, os.sysconf("SC_OPEN_MAX")))


class Worker:
    """The daemon's handle on one worker process."""

    def __init__(self, policy_path):
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        pid = os.fork()
        if pid == 0:  # the worker; never returns
            status = 0
            try:
                signal.set_wakeup_fd(-1)
                for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGALRM, signal.SIGPROF):
                    signal.signal(signum, signal.SIG_DFL)
                _close_all_but({theirs.fileno()})
                serve(theirs, policy_path)
            except BaseException:
                status = 1
            os._exit(status)
        theirs.close()
        self.pid = pid
        self.channel = ours
        self.job = None  # the connection whose check it is deciding
        self.status = None  # how the process ended, once it was reaped
        self._pending = bytearray()

    def fileno(self):
        return self.channel.fileno()

    def send(self, text, conn_fd):
        """Hands one event and its connection to the worker; False when the worker is gone."""
        first = _HEADER.pack(len(text)) + text[: 1 << 16]
        try:
            socket.send_fds(self.channel, [first], [conn_fd])
            if len(text) > 1 << 16:
                self.channel.sendall(text[1 << 16 :])
        except OSError:
            return False
        return True

    def receive(self):
        """The reply object once it is complete; None while incomplete; False when gone."""
        while True:
            data = _take_frame(self._pending)
            if data is not None:
                try:
                    return json.loads(data)
                except ValueError:
                    return False
            try:
                chunk = self.channel.recv(_RECV_SIZE, socket.MSG_DONTWAIT)
            except BlockingIOError:
                return None
            except OSError:
                return False
            if not chunk:
                return False
            self._pending += chunk

    def kill(self):
        self.channel.close()
        try:
            os.kill(self.pid, signal.SIGKILL)
        except OSError:
            pass
        try:
            self.status = os.waitpid(self.pid, 0)[1]
        except ChildProcessError:
            pass

    def spent_its_budget(self):
        """Whether the system ended the worker for the processor time its decision used."""
        return self.status is not None and os.WIFSIGNALED(self.status) and os.WTERMSIG(self.status) == signal.SIGPROF
