"""File paths compared as paths rather than as text.

A path is made absolute and clean before it is compared: `~`, `~user` and a leading
`$HOME` or `${HOME}` are expanded (an unknown `~user` stays a name, as bash keeps it), a
relative path is taken against the event's working directory, and `.`, `..` and repeated
slashes are resolved lexically. `resolved` then follows the symbolic links of the part of
the path that exists, so that a rule sees both the path as written and where it leads.

macOS keeps /etc, /var and /tmp under /private, with the short names as links to them.
The two spellings are treated as one everywhere, so that a policy reads the same on every
machine; on other systems a path under /private/etc names nothing that exists anyway. The
same goes for /System/Volumes/Data, where macOS keeps the writable half of its file system.
"""

import os
import stat

from korvane.paths import clean_path

_PRIVATE_ALIASES = ("/private/etc", "/private/var", "/private/tmp")
_DATA_VOLUME = "/System/Volumes/Data"
_PATH_MAX = 4096


def home_directory(environ=None):
    """HOME, or the account's home directory when HOME is unset or empty; None if neither."""
    environ = os.environ if environ is None else environ
    home = environ.get("HOME")
    if home:
        return home
    try:
        import pwd

        return pwd.getpwuid(os.getuid()).pw_dir or None
    except (ImportError, KeyError):
        return None


def _user_home(name):
    try:
        import pwd

        return pwd.getpwnam(name).pw_dir or None
    except (ImportError, KeyError):
        return None


def absolute(path, home, cwd=None):
    """`path` made absolute as the system would take it, `..` and links still in it; None
    when it cannot be placed (a relative path with no absolute working directory, an unknown
    ~user, no home for ~)."""
    if not isinstance(path, str) or not path or "\0" in path:
        return None
    if len(path) > _PATH_MAX:
        return None  # the system refuses to open a path this long, so none is written through it
    if path.startswith("~"):
        name, slash, rest = path[1:].partition("/")
        base = home if not name else _user_home(name)
        if base:
            path = base + "/" + rest
        elif not name:
            return None
    else:
        for spelling in ("$HOME", "${HOME}"):
            if path == spelling or path.startswith(spelling + "/"):
                if not home:
                    return None
                path = home + path[len(spelling) :]
                break
    if not path.startswith("/"):
        if not cwd or not isinstance(cwd, str) or not cwd.startswith("/"):
            return None
        path = cwd + "/" + path
    return path


def normalize(path, home, cwd=None):
    """The absolute, clean form of `path`; None when it cannot be placed (a relative path
    with no absolute working directory, an unknown ~user, no home for ~)."""
    path = absolute(path, home, cwd)
    return None if path is None else canonical(clean_path(path))


def canonical(path):
    """A clean absolute path with macOS's alias prefixes taken off. Their case is folded
    first: on a file system that ignores case, /PRIVATE/etc is /private/etc."""
    folded = path[:21].casefold()
    if folded == "/system/volumes/data" or folded.startswith("/system/volumes/data/"):
        path = path[len(_DATA_VOLUME) :] or "/"
        folded = path[:13].casefold()
    if folded.startswith("/private/"):
        for alias in _PRIVATE_ALIASES:
            if folded == alias or folded.startswith(alias + "/"):
                return path[len("/private") :]
    return path


def resolved(path, written=None, directories=None):
    """The clean absolute `path` with the symbolic links of its existing part followed, or
    None when that changes nothing (or cannot be looked up). `written`, the absolute path
    before `..` was taken out, is what the system resolves: a link first, then the `..`
    after it, which may lead elsewhere than the lexical clean-up. `directories` caches where
    the directories of an event's paths lead, so that each path costs one more lookup."""
    source = written if written is not None else path
    if len(source) > _PATH_MAX:
        return None  # no system opens a path this long, and looking it up costs a call per part
    try:
        real, clean = _realpath(source, directories)
    except (OSError, ValueError):
        return None
    real = canonical(real) if clean else normalize(real, None)
    return None if real is None or real == path else real


def _realpath(source, directories):
    """(where `source` leads, whether that is already clean)."""
    if directories is None:
        return os.path.realpath(source), False
    parent, _, name = source.rpartition("/")
    if not parent or name in ("", ".", "..") or "/." in parent or "//" in parent:
        return os.path.realpath(source), False
    real_parent = directories.get(parent)
    if real_parent is None:
        real_parent = directories[parent] = _real_directory(parent, directories)
    joined = real_parent + "/" + name if real_parent != "/" else "/" + name
    if real_parent in directories.get("missing", ()):
        return joined, True  # under a directory that is not there: nothing to follow
    try:
        if not stat.S_ISLNK(os.lstat(joined).st_mode):
            return joined, True
    except OSError:
        return joined, True  # nothing there: the name stays as it is
    return os.path.realpath(source), False


def _real_directory(path, directories=None):
    """os.path.realpath of an absolute path without `.` or `..`, with one lookup a part until
    a link, where realpath takes over. A path that is not there is noted in `directories`."""
    out = ""
    for part in path.split("/"):
        if not part:
            continue
        candidate = out + "/" + part
        try:
            if stat.S_ISLNK(os.lstat(candidate).st_mode):
                return os.path.realpath(path)
        except OSError:
            real = path if not out else out + path[len(candidate) - len(part) - 1 :]
            if directories is not None:
                directories.setdefault("missing", set()).add(real)
            return real
        out = candidate
    return out or "/"


def within(path, root):
    """Whether the clean absolute `path` is `root` itself or anything under it."""
    return path == root or root == "/" or path.startswith(root + "/")
