"""What the supervisor holds of connections so that it can answer when no worker does: its
copies of the connections the workers accepted, and the connections it took itself while
every worker was occupied. Nothing here waits: every send and receive is non-blocking.

A worker hands over a copy of each connection it accepts (b"A<id>" with the descriptor) and the
policy's time-out decision when its policy changes (b"P<json>"); the supervisor hands a waiting
connection to a worker as b"H<id> <arrival>" with the descriptor, keeping its copy.
"""

import array
import json
import socket

_FDS_SPACE = socket.CMSG_SPACE(4 * array.array("i").itemsize)


def descriptor(fd):
    """A descriptor to send with sendmsg (socket.send_fds would ignore MSG_DONTWAIT)."""
    return (socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [fd]).tobytes())


def receive(channel, space=_FDS_SPACE):
    """One message and the descriptors sent with it, without waiting (socket.recv_fds would
    ignore MSG_DONTWAIT); BlockingIOError when there is none."""
    data, ancillary, _, _ = channel.recvmsg(4096, space, socket.MSG_DONTWAIT)
    fds = array.array("i")
    for level, kind, payload in ancillary:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds.frombytes(payload[: len(payload) - len(payload) % fds.itemsize])
    return data, list(fds)


def collect(channel, copies):
    """Takes what a worker sent: copies of connections go into `copies` (id -> socket).
    Returns the policy's [decision, reason] for what cannot be decided in time when the
    worker told it, else None."""
    rule = None
    while True:
        try:
            data, fds = receive(channel)
        except (BlockingIOError, InterruptedError):
            return rule
        except OSError:
            return rule
        if not data and not fds:
            return rule
        if data[:1] == b"A" and fds:
            copies[int(data[1:])] = socket.socket(fileno=fds.pop(0))
        elif data[:1] == b"P":
            try:
                decision, reason = json.loads(data[1:])["timeout"]
                rule = [str(decision), None if reason is None else str(reason)]
            except (ValueError, KeyError, TypeError):
                pass
        for fd in fds:
            socket.close(fd)


def finished(copy):
    """Whether the connection is done with: its worker shut it down (or the peer left), which
    the copy sees as the end of the stream."""
    try:
        return copy.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except (BlockingIOError, InterruptedError):
        return False
    except OSError:
        return True


def untouched(copy):
    """Whether a connection still holds the start of its request: its worker never read from it,
    so another worker can serve it whole."""
    try:
        data = copy.recv(16, socket.MSG_PEEK | socket.MSG_DONTWAIT)
    except OSError:
        return False
    return data.startswith((b'{"event":', b'{"op":'))


def sweep(copies):
    """Closes the copies of connections that are done."""
    for ident in [ident for ident, copy in copies.items() if finished(copy)]:
        copies.pop(ident).close()


def answer(copy, line):
    """Answers on a copy unless its worker answered and closed it after all; closes it."""
    if not finished(copy):
        try:
            copy.send(line, socket.MSG_DONTWAIT)
        except OSError:
            pass
    copy.close()


class Waiting:
    """Connections the supervisor took from the listener while every worker was occupied,
    oldest first: (socket, arrival, id), with ids below zero (a worker's own are above)."""

    def __init__(self):
        self._queue = []
        self._next_id = -1

    def __len__(self):
        return len(self._queue)

    def take(self, listener, now, limit):
        """Accepts what the listener holds, up to `limit` waiting; the accept error that
        stopped it (out of descriptors, say), or None."""
        while len(self._queue) < limit:
            try:
                sock, _ = listener.accept()
            except (BlockingIOError, InterruptedError):
                return None
            except OSError as exc:
                return exc
            sock.setblocking(False)
            self._queue.append((sock, now, self._next_id))
            self._next_id -= 1
        return None

    def add(self, sock, arrival):
        self._queue.append((sock, arrival, self._next_id))
        self._next_id -= 1

    def hand_first(self, channel, copies):
        """Hands the oldest to the worker at the other end of `channel`, keeping a copy in
        `copies`; False when the worker's channel is full."""
        sock, arrival, ident = self._queue[0]
        try:
            channel.sendmsg([b"H%d %r" % (ident, arrival)], [descriptor(sock.fileno())], socket.MSG_DONTWAIT)
        except OSError:
            return False
        self._queue.pop(0)
        copies[ident] = sock
        return True

    def expire(self, now, limit, line):
        """Answers with `line` every waiting check that arrived `limit` ago or longer; how long
        each of them waited. A request that is no check (yet) waits on, up to three times as
        long, and is then closed, so that its shim asks again."""
        answered, kept = [], []
        for sock, arrival, ident in self._queue:
            if now >= arrival + limit:
                outcome = _answer_if_check(sock, line)
                if outcome is not None:
                    if outcome:
                        answered.append(now - arrival)
                    continue
                if now >= arrival + limit * 3:
                    sock.close()
                    continue
            kept.append((sock, arrival, ident))
        self._queue = kept
        return answered

    def close(self):
        for sock, _, _ in self._queue:
            sock.close()
        self._queue = []


def _answer_if_check(sock, line):
    """True when the waiting request is a check, now answered with `line`; False when the
    connection was gone (closed); None when it is not (yet) a check."""
    try:
        data = sock.recv(1 << 16, socket.MSG_PEEK | socket.MSG_DONTWAIT)
    except (BlockingIOError, InterruptedError):
        return None
    except OSError:
        sock.close()
        return False
    if not data:
        sock.close()
        return False
    end = data.find(b"\n")
    if end < 0 or not data[:end].endswith(b'"op":"check"}'):
        return None  # a large request, or not a check: left to a worker
    try:
        sock.recv(end + 1, socket.MSG_DONTWAIT)  # taken off the connection: it is answered
    except OSError:
        pass
    try:
        sock.send(line, socket.MSG_DONTWAIT)
    except OSError:
        pass
    sock.close()
    return True
