"""Temporary allows: a command the user lets through for a while, or once, whatever the
policy says of it.

`korvane allow 'git push --force origin feature' --for 1h` writes an entry to allows.json
in the data directory. A shell line is let through by an entry when it reads as the same
commands with the same words and the same writes (so quoting and spacing may differ, but
`... ; rm -rf ~` or `... > ~/.bashrc` beside it is another line), in the entry's project
when it names one, until the entry expires; a `--once` entry is used up by the first line
it lets through. Each use is a decision like any other in the decision log, by
`allow <id>`.

Only the user writes the file: the agent's shell line that runs `korvane allow` is denied
before any rule sees it, and the data directory is guarded against the agent's writes.
"""

import fcntl
import json
import os
import secrets
import time

from korvane import pathmatch, places, shell
from korvane.projects import read_owned

NAME = "allows.json"
LOCK_NAME = "allows.lock"
AGENT_REASON = (
    "korvane: temporary allows are given by you, in your own terminal, not by the agent"
)


def path_in(data_dir):
    return os.path.join(data_dir, NAME)


def reading_key(line, reading=None):
    """What a line is as read: its commands' words and its writes; None when it cannot be
    read, or runs a command whose text is not in the line."""
    if reading is None:
        reading = shell.read(line)
    if reading.problem is not None or shell.HIDDEN_COMMAND in reading.notes or not reading.commands:
        return None
    commands = tuple(tuple(str(word) for word in command.words) for command in reading.commands)
    writes = tuple((str(write.path), tuple(None if b is None else str(b) for b in write.bases)) for write in reading.writes)
    return commands, writes


class Entry:
    def __init__(self, doc):
        self.id = doc["id"]
        self.command = doc["command"]
        self.tool = doc.get("tool", "Bash")
        self.project = doc.get("project")
        self.created = doc.get("created")
        self.expires = doc.get("expires")
        self.once = bool(doc.get("once"))
        self.key = reading_key(self.command)

    def live(self, now):
        return self.expires is None or now < self.expires

    def fits(self, tool, key, cwd):
        if tool != self.tool or key is None or key != self.key:
            return False
        if self.project is None:
            return True
        clean = pathmatch.normalize(cwd, None) if isinstance(cwd, str) else None
        return clean is not None and pathmatch.within(clean, self.project)

    def until(self):
        if self.once:
            return "once"
        return "until %s" % time.strftime("%Y-%m-%d %H:%M", time.localtime(self.expires))

    def describe(self):
        out = {"id": self.id, "command": self.command, "tool": self.tool, "created": self.created,
               "expires": self.expires, "once": self.once}
        if self.project is not None:
            out["project"] = self.project
        return out


def _parse(data):
    doc = json.loads(data)
    entries = doc.get("allows", []) if isinstance(doc, dict) else []
    return [Entry(item) for item in entries if isinstance(item, dict) and "id" in item and "command" in item]


class AllowsFile:
    """allows.json as it stands: re-read when it changed (one stat a check otherwise)."""

    def __init__(self, data_dir):
        self.data_dir = data_dir
        self.path = path_in(data_dir)
        self._key = object()
        self._entries = []

    def entries(self):
        try:
            st = os.stat(self.path)
            key = (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
        except OSError:
            key = None
        if key == self._key:
            return self._entries
        entries = []
        if key is not None:
            _, data, problem = read_owned(self.path)
            if problem is None and data:
                try:
                    entries = _parse(data)
                except (ValueError, KeyError, TypeError):
                    entries = []
        self._key, self._entries = key, entries
        return entries

    def match(self, use, now=None):
        """The live entry that lets this tool use through, or None."""
        entries = self.entries()
        if not entries:
            return None
        if not any(entry.tool == use.tool_name for entry in entries):
            return None
        now = time.time() if now is None else now
        line = use.line(None)
        if line is None:
            return None
        key = None
        for entry in entries:
            if not entry.live(now):
                continue
            if key is None:
                key = reading_key(line, use.reading(None))
                if key is None:
                    return None
            if entry.fits(use.tool_name, key, use.cwd):
                return entry
        return None

    def use_up(self, entry):
        """Takes a --once entry out of the file; False when another check took it first."""
        with _locked(self.data_dir):
            entries = self._read_for_update()
            kept = [e for e in entries if e.get("id") != entry.id]
            if len(kept) == len(entries):
                return False
            _write(self.path, kept)
        return True

    def _read_for_update(self):
        _, data, problem = read_owned(self.path)
        if problem is not None or not data:
            return []
        try:
            doc = json.loads(data)
        except ValueError:
            return []
        items = doc.get("allows", []) if isinstance(doc, dict) else []
        return [item for item in items if isinstance(item, dict)]

    # --- what `korvane allow` does ---

    def add(self, command, seconds=None, once=False, project=None, tool="Bash", now=None):
        if reading_key(command) is None:
            raise ValueError(
                "korvane cannot read %r as a shell line whose every command is in its text" % command
            )
        now = time.time() if now is None else now
        item = {"id": secrets.token_hex(3), "command": command, "tool": tool, "created": int(now),
                "expires": None if seconds is None else int(now + seconds), "once": once}
        if project is not None:
            item["project"] = project
        with _locked(self.data_dir):
            entries = [e for e in self._read_for_update() if Entry(e).live(now)]
            entries.append(item)
            _write(self.path, entries)
        return Entry(item)

    def revoke(self, ident):
        with _locked(self.data_dir):
            entries = self._read_for_update()
            kept = [e for e in entries if e.get("id") != ident and ident != "all"]
            if len(kept) == len(entries):
                return 0
            _write(self.path, kept)
        return len(entries) - len(kept)

    def live(self, now=None):
        now = time.time() if now is None else now
        return [entry for entry in self.entries() if entry.live(now)]


class _locked:
    def __init__(self, data_dir):
        self.path = os.path.join(data_dir, LOCK_NAME)

    def __enter__(self):
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | getattr(os, "O_NOFOLLOW", 0), 0o600)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        fcntl.flock(self.fd, fcntl.LOCK_UN)
        os.close(self.fd)


def _write(path, entries):
    """Replaces the file in one rename, so no check sees it half-written."""
    temporary = "%s.%d.tmp" % (path, os.getpid())
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC | getattr(os, "O_NOFOLLOW", 0), 0o600)
    try:
        os.write(fd, (json.dumps({"allows": entries}, indent=1) + "\n").encode())
    finally:
        os.close(fd)
    os.replace(temporary, path)


def runs_korvane_allow(use):
    """Whether a shell line would give a temporary allow (`korvane allow CMD`, not --list),
    which only the user may."""
    found = use.commands(None)
    if found is None or found[0] is None:
        return False
    for command in found[0]:
        if command.name not in ("korvane", "cli.py") and not command.name.startswith("python"):
            continue
        words = [str(w) for w in command.words]
        if command.name in ("korvane", "cli.py") or "korvane.cli" in words:
            rest = words[words.index("korvane.cli") + 1 :] if "korvane.cli" in words else words[1:]
            operands = [w for w in rest if not w.startswith("-")]
            if operands[:1] == ["allow"] and not any(w in ("--list", "-l") for w in rest):
                return True
    return False


def parse_duration(text):
    """Seconds in 30m, 1h, 2d, 90s (or a plain number of seconds)."""
    units = {"s": 1, "m": 60, "h": 3600, "d": 86400}
    text = text.strip()
    try:
        if text and text[-1] in units:
            value = float(text[:-1]) * units[text[-1]]
        else:
            value = float(text)
    except ValueError:
        raise ValueError("not a duration: %r (try 30m, 1h, 2d)" % text)
    if value <= 0:
        raise ValueError("a duration must be more than 0")
    return value


def project_of(directory):
    """The project directory `--project DIR` names: DIR widened to its work tree's top."""
    root = places.project_root(os.path.abspath(os.path.expanduser(directory)))
    if root is None:
        raise ValueError("%s is not in a project (the home directory and above are not)" % directory)
    return root
