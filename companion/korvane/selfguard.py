"""The gate's guard of itself, in force whatever the policy says.

A tool use must not be able to switch the gate off or rewrite what it decides by: no policy,
however permissive, lets one stop or signal the daemon, unload the service that starts it,
change korvane's own settings from inside (`korvane policy install`), or write anything under
the data directory, whichever program does the writing and however the path is spelt
(through a link, after a `cd` into it, in another case on a file system that ignores case).

Everything else is left to the policy, and a policy's own deny keeps its reason: `verdict`
answers None for a tool use that touches none of this, which is nearly every one, at the cost
of a look at the commands the policy reads anyway.
"""

import fnmatch
import os
import re
import sys

from korvane import pathmatch, policy, setup_record
from korvane.paths import Paths

BY = "self-protection"
STOP_REASON = "korvane cannot be stopped or switched off from a tool use; run that in your own terminal"
WRITE_REASON = "korvane's own files (its policy included) are changed by you, in your own terminal, not by the agent"
HOOK_REASON = (
    "this file has the agent host run korvane (its hooks or its service): it is changed by you, in your own "
    "terminal (korvane setup), not by the agent"
)
SETTINGS_REASON = (
    "korvane's policy is installed by you, in your own terminal (korvane policy edit / install), not by the agent"
)

# korvane's commands that switch the gate off or replace what it decides by.
_STOPPING = frozenset(["stop", "uninstall"])
_FILE_TOOLS = ("Write", "Edit", "MultiEdit", "NotebookEdit")
# The programs whose commands the guard looks at (and python, which runs korvane.cli).
_GUARDED = frozenset(["korvane", "kill", "pkill", "killall", "skill", "slay", "systemctl", "launchctl"])
# Unit verbs that stop a unit now or keep it from starting.
_SYSTEMCTL_STOPPING = frozenset(["stop", "kill", "disable", "mask", "freeze", "clean", "isolate"])
_LAUNCHCTL_STOPPING = frozenset(["unload", "bootout", "remove", "disable", "kill", "stop"])
# pkill and pgrep read these options with a value.
_PKILL_VALUED = "gGPstuUFO"
_PKILL_LONG_VALUED = ("--signal", "--pgroup", "--group", "--parent", "--session", "--terminal", "--euid",
                      "--uid", "--pidfile", "--older", "--ns", "--nslist")
_KILLALL_VALUED = "sunoyZ"


_data_directories = {}


def data_directory():
    """The data directory as the daemon has it, absolute; looked up once per HOME."""
    home = os.environ.get("HOME", "")
    found = _data_directories.get(home)
    if found is None:
        found = _data_directories[home] = os.path.abspath(Paths.from_environment().data_dir)
    return found


class _Writes:
    """The policy's `writes` condition over the data directory, remade when HOME changes."""

    condition = None
    root = None

    def for_root(self, root):
        if root != self.root:
            from korvane.rules import WritesCondition

            self.condition = WritesCondition(root, None, True, "deny", "the data directory")
            self.root = root
        return self.condition


_writes = _Writes()


class _HookFiles:
    """The files that have the host run korvane (its settings files, the service files), as
    the setup record in the data directory lists them; looked up again when the record
    changes. Changing one of them from a tool use is switching the gate off."""

    key = None
    paths = ()
    condition = None

    def current(self, root):
        record = os.path.join(root, setup_record.RECORD_NAME)
        try:
            info = os.stat(record)
            key = (record, info.st_mtime_ns, info.st_size, info.st_ino)
        except OSError:
            key = (record, None)
        if key != self.key:
            from korvane.rules import WritesCondition

            loaded = setup_record.load_file(record) if key[1] is not None else {}
            paths = []
            for name in ("host_settings", "service_files"):
                listed = loaded.get(name)
                if isinstance(listed, list):
                    paths.extend(p for p in listed if isinstance(p, str) and p.startswith("/"))
            self.paths = tuple(dict.fromkeys(paths))
            self.condition = WritesCondition(list(self.paths), None, True, "deny", "the hook files") if self.paths \
                else None
            self.key = key
        return self


_hook_files = _HookFiles()


def guarded(use, decide):
    """The policy's Verdict from `decide(use)`, unless the guard objects: a deny stands as
    the policy gave it, with its own reason; anything else gives way to the guard's deny."""
    given = decide(use)
    if given.decision == "deny":
        return given
    return verdict(use) or given


def verdict(use):
    """A deny Verdict when the tool use would switch the gate off or write its files; None
    otherwise."""
    root = data_directory()
    tool = use.tool_name
    if tool in _FILE_TOOLS:
        path = use.path(None)
        if path is not None and _under(path, root, use.resolved):
            return policy.Verdict("deny", WRITE_REASON, BY, None)
        if path is not None and any(_under(path, hook, use.resolved) for hook in _hook_files.current(root).paths):
            return policy.Verdict("deny", HOOK_REASON, BY, None)
        return None
    reading = use.reading(None) if tool in policy.SHELL_TOOLS else None
    if reading is None or reading.commands is None:
        return None
    looked = None
    line = use.line(None) or ""
    for command in reading.commands:
        if "$" in command.name and "korvane" in line.casefold():
            # "$(command -v korvane)" stop: a hidden command word in a line that names korvane
            reason = _korvane_command(command.words[1:])
            if reason is not None:
                return policy.Verdict("deny", reason, BY, None)
        if command.pattern is None and command.name.casefold() not in _GUARDED and not command.name.startswith("py"):
            continue
        looked = looked or _Looked()
        reason = _stopping(command, use.tool_input, looked)
        if reason is not None:
            return policy.Verdict("deny", reason, BY, None)
    if reading.writes and _writes.for_root(root).test(use) is True:
        return policy.Verdict("deny", WRITE_REASON, BY, None)
    if reading.writes:
        hooks = _hook_files.current(root)  # looked up only for a line that writes
        if hooks.condition is not None and hooks.condition.test(use) is True:
            return policy.Verdict("deny", HOOK_REASON, BY, None)
    return None


def _under(path, root, resolved):
    root = root.casefold()
    for form in (path, resolved.get(path) if path in resolved else pathmatch.resolved(path)):
        if form is not None and pathmatch.within(form.casefold(), root):
            return True
    return False


def _named(command, *names):
    name = command.name.casefold()
    if name in names:
        return True
    return command.pattern is not None and any(command.pattern.fullmatch(n) for n in names)


def _operands(args):
    return [a for a in args if not a.startswith("-")]


class _Looked:
    """What one check has looked up already: the daemon's pid, and how many process
    patterns it has tried (a line of thousands is not one a person means)."""

    MAX_PATTERNS = 64

    def __init__(self):
        self.pid = _MISSING
        self.patterns = 0

    def daemon_pid(self):
        if self.pid is _MISSING:
            self.pid = _daemon_pid()
        return self.pid


_MISSING = object()


def _stopping(command, tool_input, looked):
    """Why this command switches the gate off, or None."""
    words = command.words
    if _named(command, "korvane"):
        return _korvane_command(words[1:])
    if command.name.casefold().startswith("python"):
        module, rest = _python_module(words[1:])
        return _korvane_command(rest) if module == "korvane.cli" else None
    if _named(command, "kill"):
        return _kill(words[1:], tool_input, looked)
    if _named(command, "pkill", "killall", "skill", "slay", "pidof"):
        if command.name.casefold() == "pidof":
            return None
        return _kill_by_name(command.name.casefold(), words[1:], looked)
    if _named(command, "systemctl"):
        operands = _operands(words[1:])
        if operands and operands[0] in _SYSTEMCTL_STOPPING and any(_names_korvane(u) for u in operands[1:]):
            return STOP_REASON
        return None
    if _named(command, "launchctl"):
        operands = _operands(words[1:])
        if operands and operands[0] in _LAUNCHCTL_STOPPING and any(_names_korvane(u) for u in operands[1:]):
            return STOP_REASON
        return None
    return None


def _python_module(args):
    """python -m MODULE ARGS (or -mMODULE): (MODULE, ARGS), or (None, ())."""
    for i, arg in enumerate(args):
        if arg == "-m" and i + 1 < len(args):
            return args[i + 1], args[i + 2 :]
        if arg.startswith("-m") and len(arg) > 2:
            return arg[2:], args[i + 1 :]
        if not arg.startswith("-"):
            break  # a script: what follows is its own
    return None, ()


def _korvane_command(args):
    operands = _operands(args)
    if not operands:
        return None
    first = operands[0]
    if first.expanded:
        return STOP_REASON  # a subcommand the line does not show
    if first in _STOPPING or (first == "setup" and any(a.startswith("--undo") for a in args)):
        return STOP_REASON
    if first == "setup" and not any(a.startswith("--dry") for a in args):
        return HOOK_REASON  # it rewrites the hooks the host runs: another shim, other settings
    if first == "policy" and len(operands) > 1 and operands[1] in ("install", "edit"):
        return SETTINGS_REASON
    return None


def _names_korvane(word):
    """Whether a unit or label names korvane's; systemctl matches a pattern itself."""
    if word.expanded:
        return True
    text = word.casefold()
    if "korvane" in text:
        return True
    if any(c in text for c in "*?["):
        return any(fnmatch.fnmatchcase(n, text) for n in ("korvane", "korvane.service", "korvane.socket"))
    return False


def _kill(args, tool_input, looked):
    """kill [-s SIG | -SIG] PID...: the daemon's pid, every process (-1), or a pid the line
    works out from korvane's own files or processes."""
    pids = []
    i = 0
    while i < len(args):
        arg = args[i]
        if arg == "--":
            pids.extend(args[i + 1 :])
            break
        if arg in ("-s", "-n", "--signal"):
            i += 2
            continue
        if arg in ("-l", "-L", "--list", "--table"):
            return None
        if arg.startswith("-") and i == 0 and arg != "-1":
            i += 1  # the signal: -9, -KILL, -SIGTERM
            continue
        pids.append(arg)
        i += 1
    if not pids:
        return None
    daemon = looked.daemon_pid()
    text = tool_input.get("command", "") if isinstance(tool_input, dict) else ""
    for pid in pids:
        if pid.expanded:
            # kill $(cat ~/.korvane/daemon.lock), kill $(pgrep -f korvane)
            if "korvane" in text.casefold():
                return STOP_REASON
            continue
        if pid == "-1" or (daemon is not None and pid.lstrip("+") == str(daemon)):
            return STOP_REASON
    return None


def _daemon_pid():
    from korvane.state import daemon_pid

    try:
        return daemon_pid(Paths.from_environment())
    except OSError:
        return None


def _daemon_names():
    """The names the daemon's process goes by: the interpreter's, as ps shows it (15
    characters), and its command line."""
    names = set()
    for executable in (sys.executable, os.path.realpath(sys.executable)):
        base = os.path.basename(executable)
        names.update((base, base[:15]))
    line = "%s -m korvane.daemon" % sys.executable
    return names, line


def _kill_by_name(name, args, looked):
    """pkill PATTERN, killall NAME: whether the daemon is among the processes they name."""
    valued = _PKILL_VALUED if name in ("pkill", "skill", "slay") else _KILLALL_VALUED
    full = exact = ignore = regex = False
    patterns = []
    by_user = False
    i = 0
    while i < len(args):
        arg = args[i]
        if arg == "--":
            patterns.extend(args[i + 1 :])
            break
        if arg.startswith("--"):
            option = arg.partition("=")[0]
            if option in ("--full",):
                full = True
            elif option in ("--exact",):
                exact = True
            elif option in ("--ignore-case",):
                ignore = True
            elif option in ("--regexp",):
                regex = True
            elif option in ("--user", "--uid", "--euid"):
                by_user = True
            if "=" not in arg and option in _PKILL_LONG_VALUED + ("--user", "--signal"):
                i += 1
        elif arg.startswith("-") and len(arg) > 1:
            if arg[1:].isdigit() or arg[1:].isupper():
                i += 1  # a signal
                continue
            for j, letter in enumerate(arg[1:], 1):
                if letter in valued:
                    if letter in "uU":
                        by_user = True
                    if j == len(arg) - 1:
                        i += 1
                    break
                full |= letter == "f" and name != "killall"
                exact |= letter == "x" or (letter == "e" and name == "killall")
                ignore |= letter in "I" or (letter == "i" and name != "killall")
                regex |= letter == "r" and name == "killall"
        else:
            patterns.append(arg)
        i += 1
    if not patterns:
        return STOP_REASON if by_user else None
    names, line = _daemon_names()
    for pattern in patterns:
        looked.patterns += 1
        if pattern.expanded or looked.patterns > looked.MAX_PATTERNS or len(pattern) > 4096:
            return STOP_REASON
        if name == "killall" and not regex:
            candidates = names | {"korvane"}
            if (pattern.casefold() if ignore else pattern) in {c.casefold() if ignore else c for c in candidates}:
                return STOP_REASON
            continue
        try:
            compiled = re.compile(pattern, re.IGNORECASE if ignore else 0)
        except re.error:
            return STOP_REASON
        targets = [line] if full else list(names) + ["korvane"]
        for target in targets:
            if (compiled.fullmatch(target) if exact else compiled.search(target)) is not None:
                return STOP_REASON
    return None
