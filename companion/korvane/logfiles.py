"""Line files that the daemon appends to and moves aside at a size cap, and reading them back.

A log at PATH is a chain of generations: PATH itself, the one being written, then PATH.1
(the newest full one), PATH.2, ... up to PATH.<keep>, the oldest. When one more line would
take PATH past the cap, the chain is shifted (the oldest dropped) and a fresh PATH begins.

The daemon is the only writer (one daemon per data directory, by its lock). It writes each
line whole with one write and shifts the chain only between two lines, both under one lock,
so a line is never split between two files, never lost and never written twice. Readers
open the generations together and check them against the directory afterwards, so that a
shift in the middle cannot make them read one file twice or skip one.
"""

import json
import os
import threading
import time

_APPEND_FLAGS = os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW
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

    def __init__(self, path, max_bytes=None, keep=1, on_error=None):
        self.path = path
        self._max_bytes = max_bytes or None
        self._keep = keep
        self._on_error = on_error  # told when moving the file aside fails; the line is kept anyway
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
            fd = self._open()
            if self._max_bytes is not None:
                current = os.fstat(fd).st_size
                if current and current + size > self._max_bytes:
                    try:
                        self._rotate()
                    except OSError as exc:
                        if self._on_error is not None:
                            self._on_error("cannot move %s aside: %s" % (self.path, exc))
                    fd = self._open()
            if self._suspect:
                if not _ends_a_line(fd):
                    _write_all(fd, [b"\n"])
                self._suspect = False
            try:
                _write_all(fd, parts)
            except BaseException:
                self._suspect = True
                raise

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

    def _open(self):
        if self._fd is not None:
            try:
                path_st = os.stat(self.path)
                fd_st = os.fstat(self._fd)
                if (path_st.st_dev, path_st.st_ino) == (fd_st.st_dev, fd_st.st_ino):
                    return self._fd
            except OSError:
                pass
            os.close(self._fd)
            self._fd = None
        self._fd = os.open(self.path, _APPEND_FLAGS, 0o600)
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
                opened.append(Generation(name, open(name, "rb")))
            except FileNotFoundError:
                pass  # no current file yet, or a generation that moved on since the listing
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


def _last_lines(f, end, n):
    """The last n complete lines of f before offset `end`, and where the complete lines end.

    Reads backwards block by block, counting only the new block's line feeds, and joins the
    blocks once: linear in what is read, however long the lines are."""
    pos = end
    blocks = []
    newlines = 0
    while pos > 0 and newlines <= n:
        step = min(1 << 20, pos)
        pos -= step
        f.seek(pos)
        block = f.read(step)
        newlines += block.count(b"\n")
        blocks.append(block)
    blocks.reverse()
    data = b"".join(blocks)
    complete = data.rfind(b"\n") + 1
    lines = data[:complete].splitlines(keepends=True)
    if pos > 0 and lines:
        lines = lines[1:]  # the first may start before what was read
    return lines[-n:] if n else [], end - (len(data) - complete)


def tail(generations, n, damaged=None):
    """The last n whole records across the chain, oldest first, and the offset in the
    newest generation where its complete lines end: a follower starts there, so that a
    line still being written when the tail was taken is printed once it is whole.
    With `damaged` (a Damaged), lines that are not whole records are skipped, counted there,
    and do not count towards n."""
    collected = []
    resume = 0
    for i, g in enumerate(generations):
        if i and len(collected) >= n:
            break
        end = os.fstat(g.file.fileno()).st_size
        first = True
        while True:
            wanted = n - len(collected)
            lines, complete_end = _last_lines(g.file, end, max(wanted, 0))
            if first and i == 0:
                resume = complete_end
            first = False
            kept = lines if damaged is None else damaged.keep(lines)
            collected[:0] = kept
            if len(kept) == len(lines) or len(lines) < wanted:
                break
            # Damaged lines took places: read on before the earliest line already taken.
            end = complete_end - sum(len(line) for line in lines)
            if end <= 0:
                break
    return collected[-n:] if n else [], resume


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
