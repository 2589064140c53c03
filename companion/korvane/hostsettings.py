"""The agent host's settings file: merging korvane's hook entries in, and taking them out.

The host reads hooks from a JSON object of this layout, one list of matcher groups per event:

    {"hooks": {"PreToolUse": [{"matcher": "*", "hooks": [{"type": "command", "command": "..."}]}],
               "PostToolUse": [...], "SessionEnd": [{"hooks": [...]}]}}

korvane's groups are the ones whose only hook runs a `korvane check|capture|end` command;
everything else in the file is kept as it is, in its order.
"""

import json
import os
import shlex
import time

# Each hook event, the shim's word for it, and whether the host matches it against a tool name.
HOOK_EVENTS = (
    ("PreToolUse", "check", True),
    ("PostToolUse", "capture", True),
    ("SessionEnd", "end", False),
)


class SettingsError(Exception):
    """The settings file cannot be read or changed safely; the message says why."""


def hook_command(shim, word, environment):
    """The shell command line the host runs: the pinned variables, the shim, the word."""
    pins = " ".join("%s=%s" % (name, shlex.quote(value)) for name, value in environment)
    line = "%s %s" % (shlex.quote(shim), word)
    return "%s %s" % (pins, line) if pins else line


def our_groups(shim, environment):
    """The matcher group korvane adds for each event, by event name."""
    groups = {}
    for event, word, matched in HOOK_EVENTS:
        group = {}
        if matched:
            group["matcher"] = "*"
        group["hooks"] = [{"type": "command", "command": hook_command(shim, word, environment)}]
        groups[event] = group
    return groups


def split_command(command):
    """(pinned variables, program, word) of a command `NAME=VALUE... PROGRAM WORD`, as the
    shell reads it; None for any other command line."""
    try:
        words = shlex.split(command)
    except ValueError:
        return None
    pins = {}
    while words and "=" in words[0] and not words[0].startswith(("/", "=")):
        name, _, value = words.pop(0).partition("=")
        if not name.replace("_", "a").isalnum():
            return None
        pins[name] = value
    if len(words) != 2:
        return None
    return pins, words[0], words[1]


def is_ours(group):
    """Whether a matcher group is one that korvane setup writes."""
    if not isinstance(group, dict):
        return False
    hooks = group.get("hooks")
    if not isinstance(hooks, list) or len(hooks) != 1 or not isinstance(hooks[0], dict):
        return False
    command = hooks[0].get("command")
    if hooks[0].get("type") != "command" or not isinstance(command, str):
        return False
    parts = split_command(command)
    words = [word for _, word, _ in HOOK_EVENTS]
    return parts is not None and os.path.basename(parts[1]) == "korvane" and parts[2] in words


def read(path):
    """The settings object in `path`; an empty one when there is no file."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return {}
    except OSError as exc:
        raise SettingsError("cannot read %s: %s" % (path, exc.strerror or exc))
    if not data.strip():
        return {}
    try:
        settings = json.loads(data)
    except ValueError as exc:
        raise SettingsError("%s is not valid JSON (%s): fix it by hand first" % (path, exc))
    if not isinstance(settings, dict):
        raise SettingsError("%s does not hold a JSON object" % path)
    hooks = settings.get("hooks")
    if hooks is not None and not isinstance(hooks, dict):
        raise SettingsError('%s: "hooks" is not an object' % path)
    for event, _, _ in HOOK_EVENTS:
        groups = (hooks or {}).get(event)
        if groups is not None and not isinstance(groups, list):
            raise SettingsError('%s: "hooks"."%s" is not a list' % (path, event))
    return settings


def without_ours(settings):
    """A copy of `settings` with korvane's groups taken out (and lists or a "hooks" object
    that held nothing else)."""
    result = dict(settings)
    hooks = result.get("hooks")
    if not isinstance(hooks, dict):
        return result
    hooks = dict(hooks)
    for event, _, _ in HOOK_EVENTS:
        groups = hooks.get(event)
        if not isinstance(groups, list):
            continue
        kept = [group for group in groups if not is_ours(group)]
        if kept:
            hooks[event] = kept
        elif groups:
            del hooks[event]
    if hooks:
        result["hooks"] = hooks
    else:
        result.pop("hooks", None)
    return result


def merged(settings, groups):
    """`settings` with korvane's previous groups replaced by `groups`, each event's one last."""
    result = without_ours(settings)
    hooks = dict(result.get("hooks") or {})
    for event, _, _ in HOOK_EVENTS:
        hooks[event] = list(hooks.get(event) or []) + [groups[event]]
    result["hooks"] = hooks
    return result


def present(settings):
    """By event name, the commands of korvane's groups found in `settings`."""
    found = {}
    hooks = settings.get("hooks") if isinstance(settings, dict) else None
    for event, _, _ in HOOK_EVENTS:
        groups = hooks.get(event) if isinstance(hooks, dict) else None
        for group in groups if isinstance(groups, list) else ():
            if is_ours(group):
                found.setdefault(event, []).append(group)
    return found


def render(settings):
    return json.dumps(settings, indent=2, ensure_ascii=False) + "\n"


def write(path, settings):
    """Writes `settings` into `path` in one rename, keeping the old file's mode, after a
    copy of the old file beside it. Returns the backup's path, or None when there was no file."""
    text = render(settings).encode("utf-8")
    # A settings file that is a link (kept with one's dotfiles, say) stays one: the file it
    # leads to is what changes.
    path = os.path.realpath(path)
    backup = None
    mode = 0o600
    try:
        st = os.stat(path)
        mode = st.st_mode & 0o7777
        with open(path, "rb") as src:
            old = src.read()
        backup = _keep_copy(path, old, mode)
    except FileNotFoundError:
        os.makedirs(os.path.dirname(os.path.abspath(path)), mode=0o700, exist_ok=True)
    temp = "%s.korvane-%d.tmp" % (path, os.getpid())
    _write_new(temp, text, mode)
    try:
        os.replace(temp, path)
    except OSError:
        os.unlink(temp)
        raise
    return backup


def _keep_copy(path, data, mode):
    """A copy of the old file under a name of its own: never one that an earlier run left."""
    stamp = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
    for attempt in range(1000):
        backup = "%s.korvane-%s%s.bak" % (path, stamp, "" if attempt == 0 else "-%d" % attempt)
        try:
            _write_new(backup, data, mode, exclusive=True)
            return backup
        except FileExistsError:
            continue
    raise SettingsError("cannot find a free name for a backup of %s" % path)


def _write_new(path, data, mode, exclusive=False):
    flags = os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | (os.O_EXCL if exclusive else os.O_TRUNC)
    fd = os.open(path, flags, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
