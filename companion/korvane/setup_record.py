"""What `korvane setup` did, kept in the data directory so that `doctor`, `setup --undo` and
`uninstall` find the same host settings files and service files without being told again."""

import json
import os

RECORD_NAME = "setup.json"


def path(paths):
    return os.path.join(paths.data_dir, RECORD_NAME)


def load(paths):
    try:
        with open(path(paths), encoding="utf-8") as f:
            record = json.load(f)
    except (OSError, ValueError):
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
