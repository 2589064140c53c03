"""Commands a line runs that the shell reader cannot see on its own: the shell text and the
deletions inside interpreter one-liners (korvane.oneliners), the shell lines of git
aliases defined on the line with `!` (korvane.gitread), and the program a package runner
starts (`npx rimraf ~`, `bundle exec rake`, `uv run ...`) when it is one the rules judge.
Each is read as a line of its own and its commands and writes join the line's.
"""

import shlex

from korvane import deletions, gitread, oneliners, shell, toolscripts

MAX_EXTRA = 32
# The program text one line's commands are read for at most, all of them together: past it,
# a program is one whose effect the line does not show, and reading stays linear in the line.
MAX_PROGRAM_TEXT = 256 * 1024

# Package runners: the words that start the program they run, and their options that take
# a value. The program counts when the rules judge it; any other is the runner's business
# (a package's own tool, as the runner is).
_RUNNERS = {
    ("npx",): ("-p", "--package", "-c", "--call"),
    ("pnpx",): ("-p", "--package"),
    ("bunx",): ("-p", "--package"),
    ("uvx",): ("--from", "--with", "--python", "-p"),
    ("pnpm", "dlx"): ("--package",),
    ("pnpm", "exec"): (),
    ("yarn", "dlx"): ("-p", "--package"),
    ("yarn", "exec"): (),
    ("npm", "exec"): ("-p", "--package", "-c", "--call"),
    ("uv", "run"): ("--with", "--python", "-p", "--project", "--directory", "--package", "--extra", "--group"),
    ("poetry", "run"): (),
    ("pipenv", "run"): (),
    ("pdm", "run"): (),
    ("hatch", "run"): (),
    ("pipx", "run"): ("--spec",),
    ("bundle", "exec"): (),
    ("conda", "run"): ("-n", "--name", "-p", "--prefix"),
}
_JUDGED = frozenset(deletions.DELETERS) | frozenset([
    "rimraf", "del", "del-cli", "trash", "git", "curl", "wget", "sh", "bash", "zsh", "dash", "ssh", "scp", "dd",
    "mkfs", "kill", "pkill", "killall", "psql", "mysql", "sqlite3", "redis-cli", "mongosh", "docker", "podman",
    "kubectl", "helm", "terraform", "tofu", "pulumi", "aws", "gcloud", "gsutil", "az", "sudo", "env", "xargs",
    "eval", "shutdown", "reboot", "crontab", "korvane", "systemctl", "launchctl",
])


_RUNNER_NAMES = frozenset(key[0] for key in _RUNNERS)
# Packages whose program is named otherwise than the package (`npx trash-cli ~` runs trash).
_PACKAGE_PROGRAMS = {"trash-cli": "trash"}


def _runner_line(command):
    """The line a package runner runs, when the rules judge its program; else None."""
    name = command.name.lower()
    if name not in _RUNNER_NAMES:
        return None
    words = [str(w) for w in command.words]
    for key, valued in _RUNNERS.items():
        if key[0] != name or words[1 : len(key)] != list(key[1:]):
            continue
        i = len(key)
        while i < len(words) and words[i].startswith("-"):
            if words[i] in ("-c", "--call") and i + 1 < len(words):
                return words[i + 1]  # a command line the runner hands to a shell
            if words[i].startswith("--call="):
                return words[i][len("--call="):]
            i += 2 if words[i] in valued else 1
        if i < len(words) and words[i] == "--":
            i += 1
        if i >= len(words):
            return None
        program = words[i].rsplit("/", 1)[-1].split("@", 1)[0].lower()
        program = _PACKAGE_PROGRAMS.get(program, program)
        if program not in _JUDGED:
            return None
        return shlex.join([program] + words[i + 1 :])
    return None


def augment(reading):
    """The Reading with what its commands run in turn added; the same one when nothing is."""
    if reading.commands is None:
        return reading
    commands = list(reading.commands)
    writes = list(reading.writes)
    notes = set(reading.notes)
    added = False
    seen = 0
    budget = MAX_PROGRAM_TEXT
    i = 0
    while i < len(commands):
        command = commands[i]
        i += 1
        extra = ()
        name = command.name.lower()
        if name == "git":
            text = gitread.read(command.words).shell
            extra = (text,) if text else ()
        else:
            reader = None
            if name in toolscripts.NAMES:
                reader = toolscripts.extra_lines
            elif (len(command.words) > 2 or command.fed is not None) and oneliners.may_run(name):
                reader = oneliners.extra_lines
            if reader is not None:
                budget -= sum(len(w) for w in command.words) + len(command.fed or "")
                extra = reader(command) if budget >= 0 else (oneliners.UNREAD,)
            if not extra and len(command.words) > 1:
                text = _runner_line(command)
                extra = (text,) if text else ()
        if extra and seen >= MAX_EXTRA:
            # More than can be read for one line: what the rest run is not seen.
            extra = (oneliners.UNREAD,)
            i = len(commands)
        for text in extra:
            seen += 1
            inner = shell.read(text)
            if inner.commands is None:
                return shell.Reading(None, "%s: %s" % (command.name, inner.problem), frozenset(notes), ())
            commands.extend(inner.commands)
            writes.extend(inner.writes)
            notes |= inner.notes
            added = True
    if not added:
        return reading
    return shell.Reading(commands, None, frozenset(notes), tuple(writes), reading.links)
