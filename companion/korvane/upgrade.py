"""Noticing that the companion package was replaced under a running daemon.

A daemon keeps the code it started with. When the installed package changes (an upgrade by
install.sh, a package manager or pip), the daemon finishes the requests it has and exits, and
the next daemon runs the new code: started by the service manager where one holds the socket,
otherwise at once by the old daemon, so that the new one is waiting on the lock as the old one
lets go and the shims meanwhile are answered by the old one.
"""

import os
import sys
import time

import korvane

CHECK_INTERVAL = 1.0


def package_signature(root=None):
    """What identifies the package's files as installed: their names, inodes, sizes, times."""
    root = os.path.dirname(os.path.abspath(korvane.__file__)) if root is None else root
    signature = []
    for directory, subdirectories, files in os.walk(root):
        subdirectories[:] = sorted(d for d in subdirectories if d != "__pycache__")
        for name in sorted(files):
            if name.endswith((".py", ".json")):
                path = os.path.join(directory, name)
                try:
                    st = os.stat(path)
                except OSError:
                    continue
                signature.append((os.path.relpath(path, root), st.st_ino, st.st_size, st.st_mtime_ns))
    return tuple(signature)


class PackageWatch:
    """Compares the package with what it was at start, at most once per CHECK_INTERVAL."""

    def __init__(self, root=None):
        self._root = root
        self._signature = package_signature(root)
        self._next = time.monotonic() + CHECK_INTERVAL

    def changed(self, now):
        if now < self._next:
            return False
        self._next = now + CHECK_INTERVAL
        return package_signature(self._root) != self._signature


def start_successor():
    """Starts the new daemon; it waits for this one's lock, marked stopping, and takes over."""
    import subprocess

    try:
        subprocess.Popen(
            [sys.executable, "-m", "korvane.daemon"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            cwd="/",
            start_new_session=True,
        )
    except OSError:
        pass  # the next hook starts it
