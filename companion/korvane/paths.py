"""Where the companion keeps its files.

Only `os` is imported here: the daemon reads this module before it listens, and every
millisecond before listening counts against the shim's 300 ms retry pause.
"""

import os

DATA_DIR_NAME = ".korvane"
SOCKET_NAME = "daemon.sock"
LOCK_NAME = "daemon.lock"
LOG_NAME = "daemon.log"
EVENTS_NAME = "events.jsonl"
POLICY_NAME = "policy.json"
# Temporary name the daemon binds before renaming into place; kept shorter than
# SOCKET_NAME so that any data directory whose socket path fits also fits this one.
TEMP_SOCKET_PREFIX = "s."


def clean_path(path):
    """Lexical clean-up with the shim's rules: no file system look-ups, "//" folded to "/"."""
    if not path:
        return path
    absolute = path.startswith("/")
    parts = []
    for element in path.split("/"):
        if element in ("", "."):
            continue
        if element == "..":
            if parts and parts[-1] != "..":
                parts.pop()
                continue
            if absolute:
                continue
        parts.append(element)
    joined = "/".join(parts)
    if absolute:
        return "/" + joined
    return joined or "."


class Paths:
    """The data directory and the files in it, formed from HOME exactly as the shim forms them."""

    def __init__(self, data_dir):
        self.data_dir = data_dir
        self.socket = os.path.join(data_dir, SOCKET_NAME)
        self.lock = os.path.join(data_dir, LOCK_NAME)
        self.log = os.path.join(data_dir, LOG_NAME)
        self.events = os.path.join(data_dir, EVENTS_NAME)
        self.policy = os.path.join(data_dir, POLICY_NAME)

    @classmethod
    def from_environment(cls, environ=None):
        environ = os.environ if environ is None else environ
        home = environ.get("HOME", "")
        # An unset or empty HOME gives the relative ".korvane", which the shim resolves
        # against its working directory; the daemon inherits that directory.
        joined = home + "/" + DATA_DIR_NAME if home else DATA_DIR_NAME
        return cls(clean_path(joined))

    def temp_socket(self, pid):
        return os.path.join(self.data_dir, TEMP_SOCKET_PREFIX + str(pid))
