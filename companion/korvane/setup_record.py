"""What `korvane setup` did, kept in the data directory so that `doctor`, `setup --undo` and
`uninstall` find the same host settings files and service files without being told again."""

import json
import os

from korvane import datafiles

RECORD_NAME = "setup.json"


def path(paths):
    return os.path.join(paths.data_dir, RECORD_NAME)


def load(paths):
    return load_file(path(paths))


def load_file(name):
    try:
        fd = datafiles.open_regular(name)  # never a FIFO put in its place, which would block
        with os.fdopen(fd, encoding="utf-8") as f:
            record = json.load(f)
    except (OSError, ValueError, RecursionError):
        return {"host_settings": [], "service_files": []}
    if not isinstance(record, dict):
        record = {}
    record.setdefault("host_settings", [])
    record.setdefault("service_files", [])
    return record


def save(paths, record):
    temp = path(paths) + ".tmp"
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(record, f, indent=2, sort_keys=True)
        f.write("\n")
    os.replace(temp, path(paths))


def remove(paths):
    try:
        os.unlink(path(paths))
    except FileNotFoundError:
        pass
