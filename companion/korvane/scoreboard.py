"""What the daemon's processes tell each other without a message: a page of shared memory.

The supervisor maps it before it forks a worker, and every worker has a slot of its own that
only it writes (slot 0 is the supervisor's): which request it is busy with and since when,
when its loop last turned, when it last took a request, how many connections it holds, what
it has read and not yet answered, whether a check it answered is still to be logged, and its
counts. The supervisor reads the slots to enforce
the budgets and to know when the daemon is idle; a status request adds up the counts. Reading
a slot costs no system call, so none of this is on a check's path.
"""

import mmap
import struct
import time

COUNTS = ("check", "capture", "end", "invalid", "refused", "timeout")
# busy: 0 none, else what the worker is doing with connection `busy_id`
BUSY_NONE, BUSY_CHECK, BUSY_RECORD = 0, 1, 2

# pid, busy, busy_id, busy_since, heartbeat, last_request, connections, buffered, unlogged, counts...
_LAYOUT = "qqqdddqqq" + "q" * len(COUNTS)
_SLOT = struct.Struct("=" + _LAYOUT)
_FIELDS = ("pid", "busy", "busy_id", "busy_since", "heartbeat", "last_request", "connections", "buffered", "unlogged")
_OFFSETS = {}
_offset = 0
for _name, _code in zip(_FIELDS + COUNTS, _LAYOUT):
    _OFFSETS[_name] = (_offset, struct.Struct("=" + _code))
    _offset += _OFFSETS[_name][1].size


class Slot:
    """One process's part of the board."""

    __slots__ = ("_map", "_base")

    def __init__(self, shared, index):
        self._map = shared
        self._base = index * _SLOT.size

    def get(self, name):
        offset, field = _OFFSETS[name]
        return field.unpack_from(self._map, self._base + offset)[0]

    def set(self, name, value):
        offset, field = _OFFSETS[name]
        field.pack_into(self._map, self._base + offset, value)

    def add(self, name, amount=1):
        self.set(name, self.get(name) + amount)

    def busy_with(self, kind, ident, since):
        self.set("busy_id", ident)
        self.set("busy_since", since)
        self.set("busy", kind)

    def idle(self):
        self.set("busy", BUSY_NONE)

    def reset(self, pid):
        """A fresh process in this slot; the counts of the one before it stay."""
        now = time.monotonic()
        for name, value in (
            ("busy", 0), ("busy_id", 0), ("busy_since", 0.0), ("connections", 0), ("buffered", 0), ("unlogged", 0)
        ):
            self.set(name, value)
        self.set("heartbeat", now)
        self.set("pid", pid)

    def snapshot(self):
        return dict(zip(_FIELDS + COUNTS, _SLOT.unpack_from(self._map, self._base)))


class Board:
    def __init__(self, slots):
        self.size = slots
        self._map = mmap.mmap(-1, max(mmap.PAGESIZE, slots * _SLOT.size))  # shared, anonymous
        self.slots = [Slot(self._map, i) for i in range(slots)]

    def counts(self):
        totals = dict.fromkeys(COUNTS, 0)
        for slot in self.slots:
            for name in COUNTS:
                totals[name] += slot.get(name)
        return totals

    def total(self, name):
        return sum(slot.get(name) for slot in self.slots)

    def last_request(self):
        return max(slot.get("last_request") for slot in self.slots)
