"""One request on one connection: reading its line within the limits, and what it asks for.

A request is one line: `{"event": ..., "op": "check" | "capture" | "end"}` from the shim, or
`{"op": "status"}` from the command line. Every limit is applied to bytes as they arrive,
before anything is decoded, so that no request can make the daemon spend time or memory in
proportion to a size it refuses.
"""

import json
import socket

HOOK_OPS = ("check", "capture", "end")
# The command line's own request; the shim never sends it.
STATUS_OP = "status"

# The shim gives up 5 s after connecting; a peer still without its line feed after this long is
# not a shim.
REQUEST_TIMEOUT = 10.0
# The shim writes its request as soon as it is connected; a connection that has sent nothing
# after this long holds a place in the table that a real hook may need.
SILENT_TIMEOUT = 2.0
# Events of tens of MiB are legitimate (large tool inputs); beyond this a request is read to
# its end and discarded.
MAX_REQUEST_BYTES = 256 * 1024 * 1024
# A check larger than this cannot be decoded and judged within the budget; it gets the
# policy's time-out decision without being decoded. A request in another form than the
# shim's must be decoded to be read at all, so it is held to the same limit.
MAX_CHECK_BYTES = 8 * 1024 * 1024
# What all requests being read at one time may hold together, across the daemon's processes.
MEMORY_BUDGET = 512 * 1024 * 1024
# Python allocates the whole size for every receive; from 128 KiB up that is a fresh mapping
# each time, which costs a small check about 0.1 ms.
RECV_SIZE = 1 << 16
# Enough of a discarded request's end to find its "op", which the shim writes last.
_TAIL_KEPT = 64

_EVENT_PREFIX = b'{"event":'
OP_SUFFIXES = {op: (',"op":"%s"}' % op).encode() for op in HOOK_OPS}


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


def shim_envelope(line):
    """(op, start, stop) when `line` has the exact form the shim writes, with the event's
    text at line[start:stop]; None otherwise.

    The shim writes compact JSON with sorted members, so "event" comes first and "op" last,
    and the event's text can be taken as it stands, without decoding it.
    """
    if not line.startswith(_EVENT_PREFIX):
        return None
    for op, suffix in OP_SUFFIXES.items():
        if line.endswith(suffix):
            start, stop = len(_EVENT_PREFIX), len(line) - len(suffix)
            if stop - start == 4 and line[start:stop] == b"null":
                return op, start, stop
            if stop - start >= 2 and line[start] == 0x7B and line[stop - 1] == 0x7D:  # {...}
                return op, start, stop
            return None
    return None


class Request:
    """What a connection asks for once its line is in: `op` and the event's text
    (`text`, bytes-like, the event exactly as sent), or `problem` for a request that
    cannot be read, or `too_large` (its size) for one that was read to its end and dropped."""

    __slots__ = ("op", "text", "problem", "too_large")

    def __init__(self, op=None, text=None, problem=None, too_large=None):
        self.op, self.text, self.problem, self.too_large = op, text, problem, too_large


def read_request(line, discarded, tail):
    """The Request in a complete line. `discarded` is how many bytes were dropped past a
    limit (the line is then empty) and `tail` the last bytes of such a request."""
    if discarded:
        op = "check" if tail.endswith(OP_SUFFIXES["check"]) else None
        return Request(op=op, too_large=discarded)  # None: which op cannot be told
    found = shim_envelope(line)
    if found is not None:
        op, start, stop = found
        if op == "check" and stop - start > MAX_CHECK_BYTES:
            return Request(op=op, too_large=stop - start)
        return Request(op=op, text=memoryview(line)[start:stop])
    if len(line) > MAX_CHECK_BYTES:
        # Not the shim's form: reading it means decoding it, which is what the limit bounds.
        return Request(too_large=len(line))
    try:
        op, event = parse_envelope(bytes(line))
    except RequestError as exc:
        return Request(problem=str(exc))
    if op == STATUS_OP:
        return Request(op=op)
    # Another writer than the shim: from here on its event is handled as the shim's.
    return Request(op=op, text=json.dumps(event, separators=(",", ":"), sort_keys=True).encode("ascii"))


class Incoming:
    """One accepted connection while its request line comes in."""

    __slots__ = ("sock", "ident", "arrival", "buf", "discarded", "tail", "deadline", "watched")

    def __init__(self, sock, ident, arrival):
        self.sock = sock
        self.ident = ident
        self.arrival = arrival
        self.buf = bytearray()
        self.discarded = 0  # bytes read and dropped, once over a limit
        self.tail = b""  # the last bytes of a discarded request
        self.deadline = arrival + SILENT_TIMEOUT
        self.watched = False

    def fileno(self):
        return self.sock.fileno()

    def received(self):
        return len(self.buf) + self.discarded

    def receive(self, room):
        """Reads what has arrived. Returns True once the line is complete (or the peer ended
        its stream after sending something), False while more is to come, None when the
        peer is gone. `room(n)` says whether n more bytes may be held."""
        while True:
            try:
                chunk = self.sock.recv(RECV_SIZE)
            except (BlockingIOError, InterruptedError):
                return False
            except OSError:
                return None
            if not chunk:
                # A peer that ends its stream without a line feed still gets an answer.
                return True if self.received() else None
            if not self.received():
                self.deadline = self.arrival + REQUEST_TIMEOUT
            end = chunk.find(b"\n")
            if end >= 0:
                chunk = chunk[:end]
            self._take(chunk, room)
            if end >= 0:
                return True

    def _take(self, chunk, room):
        if not self.discarded:
            if len(self.buf) + len(chunk) <= MAX_REQUEST_BYTES and room(len(chunk)):
                self.buf += chunk
                return
            self.tail = bytes(self.buf[-_TAIL_KEPT:])
            self.discarded = len(self.buf)
            self.buf = bytearray()
        self.discarded += len(chunk)
        self.tail = (self.tail + chunk)[-_TAIL_KEPT:]

    def close(self):
        """Ends the connection for every holder of it, the supervisor's copy included."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
