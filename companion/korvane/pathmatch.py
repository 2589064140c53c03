"""File paths compared as paths rather than as text.

A path is made absolute and clean before it is compared: `~`, `~user` and a leading
`$HOME` or `${HOME}` are expanded, a relative path is taken against the event's working
directory, and `.`, `..` and repeated slashes are resolved lexically. Nothing is looked up
in the file system, so a symbolic link is not followed.

macOS keeps /etc, /var and /tmp under /private, with the short names as links to them.
The two spellings are treated as one everywhere, so that a policy reads the same on every
machine; on other systems a path under /private/etc names nothing that exists anyway.
"""

import os

from korvane.paths import clean_path

_PRIVATE_ALIASES = ("/private/etc", "/private/var", "/private/tmp")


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


def normalize(path, home, cwd=None):
    """The absolute, clean form of `path`; None when it cannot be placed (a relative path
    with no absolute working directory, an unknown ~user, no home for ~)."""
    if not isinstance(path, str) or not path or "\0" in path:
        return None
    if path.startswith("~"):
        name, slash, rest = path[1:].partition("/")
        base = home if not name else _user_home(name)
        if not base:
            return None
        path = base + "/" + rest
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
    path = clean_path(path)
    for alias in _PRIVATE_ALIASES:
        if path == alias or path.startswith(alias + "/"):
            return path[len("/private") :]
    return path


def within(path, root):
    """Whether the clean absolute `path` is `root` itself or anything under it."""
    return path == root or root == "/" or path.startswith(root + "/")
