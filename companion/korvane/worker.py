"""Deciding checks in a child process that can be killed when a decision runs away.

Python's regular expressions and the shell reader hold the interpreter lock while they run,
so a thread cannot be cut off and a slow decision in the daemon itself would hold up every
other check. A worker is a child forked from the daemon (so it starts warm, with every
module loaded) that keeps its own compiled copy of the policy file and answers one check at
a time over a pair of pipes. The daemon kills a worker whose decision passes the deadline,
answers that check itself with the policy's time-out decision, and forks a replacement.

Frames in both directions are a 4-byte big-endian length and that many bytes:
    to the worker    the event's JSON text
    to the daemon    a JSON object: {"decision", "reason", "by", "tool"} for a decided check,
                     or {"invalid": problem} for an event that is not a JSON object or null;
                     "notes" (log lines) and "policy" (what is in force) when the policy
                     file was read for this check
"""

import json
import os
import signal
import struct

from korvane.policy import PolicyFile, Verdict, decide

_HEADER = struct.Struct(">I")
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
    return {"by": verdict.by, "decision": verdict.decision, "reason": verdict.reason, "tool": tool}


class _Frames:
    """Reads length-prefixed frames from a pipe, a large read at a time."""

    def __init__(self, fd):
        self._fd = fd
        self._data = bytearray()

    def next(self):
        """The next frame's bytes; None at the end of the stream."""
        while True:
            if len(self._data) >= _HEADER.size:
                end = _HEADER.size + _HEADER.unpack_from(self._data)[0]
                if len(self._data) >= end:
                    frame = bytes(self._data[_HEADER.size : end])
                    del self._data[:end]
                    return frame
            chunk = os.read(self._fd, 1 << 20)
            if not chunk:
                return None
            self._data += chunk


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view) :]


def serve(requests, replies, policy_path):
    """The worker's life: answer frames until the daemon closes its end."""
    changes = []
    policy_file = PolicyFile(policy_path, on_change=lambda policy, problem: changes.append((policy, problem)))
    policy_file.current()  # read and compile the policy before the first check needs it
    frames = _Frames(requests)
    while True:
        text = frames.next()
        if text is None:
            return
        signal.alarm(ORPHAN_ALARM_SECONDS)
        try:
            reply = decide_text(policy_file, text)
        except Exception as exc:  # a fault in one decision must not end the worker
            reply = {"invalid": "internal error: %r" % exc}
        signal.alarm(0)
        if changes:
            policy, problem = changes[-1]
            reply["notes"] = [_change_note(policy_file.path, p, q) for p, q in changes]
            reply["policy"] = policy_summary(policy, problem)
            del changes[:]
        data = json.dumps(reply, separators=(",", ":")).encode("ascii")
        _write_all(replies, _HEADER.pack(len(data)) + data)


def _change_note(path, policy, problem):
    if problem is not None:
        return ["error", "policy problem, every check answers ask: %s" % problem]
    if policy is None:
        return ["info", "no policy file at %s" % path]
    return ["info", "policy loaded from %s: %d rule(s)" % (path, len(policy.rules))]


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
        to_worker_r, to_worker_w = os.pipe()
        from_worker_r, from_worker_w = os.pipe()
        pid = os.fork()
        if pid == 0:  # the worker; never returns
            status = 0
            try:
                signal.set_wakeup_fd(-1)
                for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGALRM):
                    signal.signal(signum, signal.SIG_DFL)
                _close_all_but({to_worker_r, from_worker_w})
                serve(to_worker_r, from_worker_w, policy_path)
            except BaseException:
                status = 1
            os._exit(status)
        os.close(to_worker_r)
        os.close(from_worker_w)
        self.pid = pid
        self.requests = to_worker_w
        self.replies = from_worker_r
        os.set_blocking(self.replies, False)
        self.job = None  # the connection whose check it is deciding
        self._pending = bytearray()

    def fileno(self):
        return self.replies

    def send(self, text):
        """Hands one event to the worker; False when the worker is gone."""
        try:
            if len(text) < 1 << 16:
                _write_all(self.requests, _HEADER.pack(len(text)) + text)  # one write, one wake-up
            else:
                _write_all(self.requests, _HEADER.pack(len(text)))
                _write_all(self.requests, text)
        except OSError:
            return False
        return True

    def receive(self):
        """The reply object once it is complete; None while incomplete; False when gone."""
        while True:
            if len(self._pending) >= _HEADER.size:
                end = _HEADER.size + _HEADER.unpack_from(self._pending)[0]
                if len(self._pending) >= end:
                    data = bytes(self._pending[_HEADER.size : end])
                    del self._pending[:end]
                    try:
                        return json.loads(data)
                    except ValueError:
                        return False
            try:
                chunk = os.read(self.replies, 1 << 16)
            except BlockingIOError:
                return None
            except OSError:
                return False
            if not chunk:
                return False
            self._pending += chunk

    def kill(self):
        for fd in (self.requests, self.replies):
            try:
                os.close(fd)
            except OSError:
                pass
        try:
            os.kill(self.pid, signal.SIGKILL)
        except OSError:
            pass
        try:
            os.waitpid(self.pid, 0)
        except ChildProcessError:
            pass
