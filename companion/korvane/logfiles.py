"""Line files that the daemon appends to and moves aside at a size cap, and reading them back.

A log at PATH is a chain of generations: PATH itself, the one being written, then PATH.1
(the newest full one), PATH.2, ... up to PATH.<keep>, the oldest. When one more line would
take PATH past the cap, the chain is shifted (the oldest dropped) and a fresh PATH begins.

The daemon's processes are the only writers (one daemon per data directory, by its lock).
Each writes a line whole with one write and shifts the chain only between two lines, both
under a lock on the file being written (flock, so that the daemon's processes exclude each
other, and a thread lock within one), so a line is never split between two files, never
lost and never written twice. Readers open the generations together and check them against
the directory afterwards, so that a shift in the middle cannot make them read one file
twice or skip one.

Every file is opened without blocking and must be a regular file: a FIFO or a device put in
a log's place would otherwise stall whoever opens it.
"""

import fcntl
import json
import os
import threading
import time

from korvane.datafiles import NotRegularFile, open_regular, open_regular_or_set_aside  # noqa: F401

_APPEND_FLAGS = os.O_RDWR | os.O_APPEND | os.O_CREAT
# How long a writer waits for another process that holds the file's lock (a process stopped
# while holding it is cut off by the supervisor) before it appends without it.
LOCK_WAIT = 0.5
QUICK_WINDOW = 1.0
# The kept generations have numbers up to this, whatever the setting asks.
MAX_KEEP = 1000
FOLLOW_INTERVAL = 0.25
# Tries at a consistent view of the chain before settling for the last one seen.
_SNAPSHOT_ATTEMPTS = 50


def generation_path(path, number):
    return "%s.%d" % (path, number)


def generation_numbers(path):
    """The numbers of the moved-aside generations present, in ascending order."""
    directory, base = os.path.split(path)
    prefix = base + "."
    try:
        names = os.listdir(directory or ".")
    except OSError:
        return []
    numbers = []
    for name in names:
        suffix = name[len(prefix) :]
        if name.startswith(prefix) and suffix.isascii() and suffix.isdigit() and suffix[0] != "0":
            numbers.append(int(suffix))
    return sorted(numbers)


def _write_all(fd, parts):
    views = [memoryview(part) for part in parts]
    try:
        while views:
            written = os.writev(fd, views) if len(views) > 1 else os.write(fd, views[0])
            while views and written >= len(views[0]):
                written -= len(views[0])
                views.pop(0)
            if written:
                views[0] = views[0][written:]
    finally:
        for view in views:
            view.release()


def _unlock(fd):
    try:
        fcntl.flock(fd, fcntl.LOCK_UN)
    except OSError:
        pass


def _ends_a_line(fd):
    """True when the file is empty or its last byte is a line feed."""
    size = os.fstat(fd).st_size
    return size == 0 or os.pread(fd, 1, size - 1) == b"\n"


class RotatingFile:
    """A file that gets whole lines appended, one lock and one O_APPEND write per line.

    With `max_bytes`, a line that would take the file past it first moves the file aside
    (unless the file is empty: a line larger than the cap gets a file of its own). `keep`
    moved-aside files are kept; 0 keeps none. The file is reopened when it was removed or
    replaced behind the daemon's back, so that deleting it starts a fresh one instead of
    writing into the void.

    A line cut short (by a crash, a full disk) would glue the next one onto itself, losing
    both to every reader; so on opening, and after any failed write, a file that does not
    end in a line feed gets one before the next line.
    """

    def __init__(self, path, max_bytes=None, keep=1, on_error=None, lock_wait=LOCK_WAIT):
        self.path = path
        self._lock_wait = lock_wait
        # A writer that never waits for the lock (the daemon's log) takes the lock and measures the
        # file once in QUICK_WINDOW, and in between appends with one stat and one write.
        self._quick_until = 0.0 if lock_wait == 0 else None
        self._estimate = 0
        self._identity = None
        self._max_bytes = max_bytes or None
        self._keep = min(keep, MAX_KEEP)
        # told when moving the file aside fails (the line is kept anyway) and when something
        # else than a regular file stood in its place
        self._on_error = on_error
        self._lock = threading.Lock()
        self._fd = None
        self._suspect = True  # whether the file may end in the middle of a line

    def append(self, data):
        self.append_parts([data])

    def append_parts(self, parts):
        """Appends one line given in pieces (the last ending in a line feed), without joining
        them: an event of many MiB is written from where it lies."""
        size = sum(len(part) for part in parts)
        with self._lock:
            if self._quick_until is not None and self._fd is not None and not self._suspect:
                # The daemon's own log, locked and measured within the last second and far from
                # its cap, and still the file at the path: one stat and one write.
                if (
                    time.monotonic() < self._quick_until
                    and self._estimate + size <= (self._max_bytes or 1 << 62)
                    and _identity_at(self.path) == self._identity
                ):
                    try:
                        _write_all(self._fd, parts)
                    except BaseException:
                        self._suspect = True
                        raise
                    self._estimate += size
                    return
            fd, locked, current = self._open_locked()
            if self._quick_until is not None:
                self._quick_until = time.monotonic() + QUICK_WINDOW
                self._estimate = (current or 0) + size
                st = os.fstat(fd)
                self._identity = (st.st_dev, st.st_ino)
            try:
                if locked and self._max_bytes is not None and current and current + size > self._max_bytes:
                    try:
                        self._rotate()
                    except OSError as exc:
                        self._tell("cannot move %s aside: %s" % (self.path, exc))
                    else:
                        old = fd
                        try:
                            fd, locked, _ = self._open_locked()
                        finally:
                            _unlock(old)
                            os.close(old)
                if self._suspect:
                    if not _ends_a_line(fd):
                        _write_all(fd, [b"\n"])
                    self._suspect = False
                try:
                    _write_all(fd, parts)
                except BaseException:
                    self._suspect = True
                    raise
            finally:
                if locked and fd == self._fd:
                    _unlock(fd)

    def _tell(self, problem):
        if self._on_error is not None:
            self._on_error(problem)

    def _open_locked(self):
        """(descriptor, whether its lock is held, size) of the current file: locked, and then
        still the file at the path (another process may have moved it aside meanwhile).
        After `lock_wait` seconds of another process holding the lock, the line goes in
        without it (whole all the same: one O_APPEND write) and the file is not moved aside."""
        deadline = None
        while True:
            fd = self._open()
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                now = time.monotonic()
                deadline = deadline or now + self._lock_wait
                if now >= deadline:
                    return fd, False, None
                time.sleep(0.001)
                continue
            try:
                path_st = os.stat(self.path)
                fd_st = os.fstat(fd)
                if (path_st.st_dev, path_st.st_ino) == (fd_st.st_dev, fd_st.st_ino):
                    return fd, True, fd_st.st_size
            except OSError:
                pass
            _unlock(fd)
            self._drop()

    def _rotate(self):
        # Oldest first, so that no generation is overwritten before it has moved on.
        for number in reversed(generation_numbers(self.path)):
            source = generation_path(self.path, number)
            try:
                if number >= self._keep:
                    os.unlink(source)
                else:
                    os.replace(source, generation_path(self.path, number + 1))
            except FileNotFoundError:
                pass
        if self._keep:
            os.replace(self.path, generation_path(self.path, 1))
        else:
            os.unlink(self.path)
        self._fd = None  # the caller still holds the moved file's lock on its descriptor

    def _drop(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def _open(self):
        if self._fd is not None:
            return self._fd  # checked against the path once its lock is held
        self._fd = open_regular_or_set_aside(self.path, _APPEND_FLAGS, self._tell)
        self._suspect = True
        return self._fd

    def close(self):
        with self._lock:
            if self._fd is not None:
                os.close(self._fd)
                self._fd = None


# --- reading ----------------------------------------------------------------------


class Generation:
    """One open file of the chain; `identity` tells it apart even after it was moved."""

    def __init__(self, name, f):
        self.name = name
        self.file = f
        st = os.fstat(f.fileno())
        self.identity = (st.st_dev, st.st_ino)

    def close(self):
        self.file.close()


def _identity_at(name):
    try:
        st = os.stat(name)
    except FileNotFoundError:
        return None
    return (st.st_dev, st.st_ino)


def open_generations(path):
    """The chain as it stands, newest first: PATH (when present), PATH.1, PATH.2, ..."""
    for attempt in range(_SNAPSHOT_ATTEMPTS):
        names = [path] + [generation_path(path, n) for n in generation_numbers(path)]
        opened = []
        for name in names:
            try:
                opened.append(Generation(name, os.fdopen(open_regular(name), "rb")))
            except FileNotFoundError:
                pass  # no current file yet, or a generation that moved on since the listing
            except OSError:
                pass  # not a file this reader can take: a FIFO in its place, say
        # Consistent when every name still holds what was opened under it (or still nothing):
        # files only ever move to higher numbers, so none can have left a name and come back.
        now = [path] + [generation_path(path, n) for n in generation_numbers(path)]
        held = {g.name: g.identity for g in opened}
        if now == names and all(_identity_at(name) == held.get(name) for name in names):
            return opened
        if attempt + 1 == _SNAPSHOT_ATTEMPTS:
            return _distinct(opened)  # still shifting after all these tries: the last view
        for g in opened:
            g.close()
        time.sleep(0.001)
    return []


def _distinct(generations):
    seen = set()
    kept = []
    for g in generations:
        if g.identity in seen:
            g.close()
        else:
            seen.add(g.identity)
            kept.append(g)
    return kept


def count_lines(path):
    """Lines across the whole chain; None when there is no file at all."""
    generations = open_generations(path)
    if not generations:
        return None
    count = 0
    for g in generations:
        with g.file:
            while True:
                block = g.file.read(1 << 20)
                if not block:
                    break
                count += block.count(b"\n")
    return count


def usable(line):
    """Whether a line of the events log is a whole record: a line cut short by a crash and
    closed by the repair on the next open is not, and is skipped rather than printed."""
    if not (line.startswith(b"{") and line.rstrip(b"\n").endswith(b"}")):
        return False
    try:
        json.loads(line)
    except RecursionError:
        return True  # deeper than this interpreter decodes; whole as far as can be told
    except ValueError:
        return False
    return True


class Damaged:
    """Counts the lines a reader skipped."""

    def __init__(self):
        self.count = 0

    def keep(self, lines):
        kept = [line for line in lines if usable(line)]
        self.count += len(lines) - len(kept)
        return kept


def _lines_backwards(f, end):
    """The complete lines of f before offset `end`, newest first, read backwards in 1 MiB
    blocks: linear in what is read, however long the lines are and however many are taken.
    `end` is just past a line feed (or 0)."""
    pos = end - 1 if end else 0  # the last line feed ends the last line; no empty line after it
    carry = b""  # the start of a line whose beginning lies in a block not read yet
    while pos > 0:
        step = min(1 << 20, pos)
        pos -= step
        f.seek(pos)
        block = f.read(step) + carry
        lines = block.split(b"\n")
        carry = lines[0]
        for line in reversed(lines[1:]):
            yield line + b"\n"
        del lines
    if carry:
        yield carry + b"\n"


def _complete_end(f, end):
    """Where the complete lines of f end: `end`, less a last line still being written."""
    pos = end
    while pos > 0:
        step = min(1 << 20, pos)
        f.seek(pos - step)
        block = f.read(step)
        newline = block.rfind(b"\n")
        if newline >= 0:
            return pos - step + newline + 1
        pos -= step
    return 0


def tail(generations, n, damaged=None):
    """The last n whole records across the chain, oldest first, and the offset in the
    newest generation where its complete lines end: a follower starts there, so that a
    line still being written when the tail was taken is printed once it is whole.
    With `damaged` (a Damaged), lines that are not whole records are skipped, counted there,
    and do not count towards n."""
    collected = []
    resume = 0
    for i, g in enumerate(generations):
        end = os.fstat(g.file.fileno()).st_size
        complete = _complete_end(g.file, end)
        if i == 0:
            resume = complete
        if len(collected) >= n:
            break
        for line in _lines_backwards(g.file, complete):
            if len(collected) >= n:
                break
            if damaged is None or usable(line):
                collected.append(line)
            else:
                damaged.count += 1
    collected.reverse()
    return collected, resume


def follow(path, out, start, offset, interval=FOLLOW_INTERVAL, stop=None, damaged=None):
    """Writes lines as they are appended to the log, across its rotations, until interrupted.

    `start` is the generation to continue (the newest one the tail was taken from), from
    `offset`; None when there was no file yet. Each line is written once and whole: when
    the file being followed is moved aside, the rest of it is read, then every generation
    that came after it, then the new file. `stop`, when given, is asked before each look.
    With `damaged`, lines that are not whole records are skipped and counted there.
    """
    current = start
    pending = b""
    while stop is None or not stop():
        if current is not None:
            pending, offset = _drain(current, offset, pending, out, damaged)
        identity = _identity_at(path)
        if current is None:
            if identity is None:
                time.sleep(interval)
                continue
            newer = list(reversed(open_generations(path)))  # everything is new
        elif identity == current.identity or identity is None:
            # Unchanged, or between moving the file aside and creating the next one.
            if identity is not None and os.fstat(current.file.fileno()).st_size < offset:
                offset, pending = 0, b""  # truncated in place: start over
            time.sleep(interval)
            continue
        else:
            # Moved aside or replaced: nothing more is written to it, so what is in it now is
            # all of it. Then come the generations newer than it, oldest first.
            pending, offset = _drain(current, offset, pending, out, damaged)
            newer = _newer_than(current, open_generations(path))
            if newer:
                current.close()
        if not newer:
            time.sleep(interval)  # nothing there yet, or caught between two steps of a shift
            continue
        pending = b""  # a line cut short in a file that is done with will never be whole
        for g in newer[:-1]:
            _drain(g, 0, b"", out, damaged)
            g.close()
        current, offset = newer[-1], 0
    if current is not None:
        current.close()


def _newer_than(current, generations):
    """The generations after `current`, oldest first; the others are closed."""
    for i, g in enumerate(generations):
        if g.identity == current.identity:
            newer = list(reversed(generations[:i]))
            for older in generations[i:]:
                older.close()
            return newer
    # Gone from the chain: dropped off its end (more rotations than kept generations since
    # the last look), or deleted by hand. What was written after it was last written is new.
    last_written = os.fstat(current.file.fileno()).st_mtime_ns
    newer = []
    for g in reversed(generations):
        if os.fstat(g.file.fileno()).st_mtime_ns >= last_written:
            newer.append(g)
        else:
            g.close()
    return newer


def _drain(g, offset, pending, out, damaged=None):
    """Writes the complete lines from `offset` to the end of the file (with `damaged`, only
    the whole records among them); returns what is left of an incomplete last line and the
    new offset."""
    pending = bytearray(pending)
    g.file.seek(offset)
    while True:
        data = g.file.read(1 << 20)
        if not data:
            return pending, offset
        offset += len(data)
        pending += data
        complete = pending.rfind(b"\n") + 1
        if complete:
            lines = bytes(pending[:complete])
            if damaged is not None:
                lines = b"".join(damaged.keep(lines.splitlines(keepends=True)))
            if lines:
                out.write(lines)
                out.flush()
            del pending[:complete]
