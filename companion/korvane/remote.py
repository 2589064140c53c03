"""The command a remote shell runs on the other machine, read as a shell line.

`ssh [options] host COMMAND...` runs COMMAND with the remote user's shell; so do `mosh host --
COMMAND`, `gcloud compute ssh host --command=...` and `kubectl exec ... -- COMMAND`. The line
is read as korvane reads any line; its paths are the other machine's, so only what destroys
wherever it runs is named: a recursive deletion of a home directory, the root or a system
directory (`wipe`), any other recursive deletion (`delete`), and writing a disk (`disk`).
"""

from korvane import deletions, shell

WIPE = "wipe"
DELETE = "delete"
DISK = "disk"
READS = "reads"  # every remote command only reads and shows
KINDS = (WIPE, DELETE, DISK, READS)
_READERS = frozenset([
    "ls", "cat", "head", "tail", "less", "grep", "egrep", "zgrep", "find", "df", "du", "free", "uptime", "ps", "top",
    "whoami", "hostname", "uname", "id", "date", "pwd", "echo", "wc", "sort", "uniq", "journalctl", "dmesg",
    "stat", "file", "which", "env", "printenv", "lsblk", "ip", "ss", "netstat", "docker", "kubectl", "nproc",
    "awk", "sed", "jq", "tree", "last", "w", "who", "vmstat", "iostat", "lscpu", "cut", "tr", "true",
])
_READ_SUBS = {"systemctl": ("status", "list-units", "is-active", "show", "cat"),
              "docker": ("ps", "logs", "images", "inspect", "stats", "version", "info"),
              "kubectl": ("get", "describe", "logs", "top", "version")}

PROGRAMS = frozenset(["ssh", "autossh", "mosh", "gcloud", "kubectl", "oc", "docker", "podman"])
_SSH_VALUED = set("BbcDEeFIiJLlmOoPpQRSWw")
_TOPS = ("~", "~/", "/", "/*", "~/*", "$HOME", "${HOME}", "$HOME/", "/home", "/Users", "/etc", "/var", "/usr",
         "/root", "/opt", "/srv")


def remote_line(command):
    """The remote command text of a Command, or None."""
    name = command.name.lower()
    args = [str(a) for a in command.words[1:]]
    if name in ("ssh", "autossh"):
        i = 0
        while i < len(args) and args[i].startswith("-") and args[i] != "--":
            arg = args[i]
            i += 2 if arg[-1] in _SSH_VALUED and len(arg) == 2 else 1
        if i < len(args) and args[i] == "--":
            i += 1
        rest = args[i + 1 :]
        return " ".join(rest) if rest else None
    if name == "mosh" and "--" in args:
        return " ".join(args[args.index("--") + 1 :]) or None
    if name == "gcloud" and "ssh" in args:
        for arg in args:
            if arg.startswith("--command="):
                return arg[len("--command="):]
    if name in ("kubectl", "oc", "docker", "podman") and "exec" in args and "--" in args:
        return " ".join(args[args.index("--") + 1 :]) or None
    return None


def kinds(commands):
    found = set()
    for command in commands:
        text = remote_line(command)
        if text is None:
            continue
        reading = shell.read(text)
        if reading.commands is None:
            found.add(DELETE)
            continue
        if reading.commands and all(_only_reads(inner) for inner in reading.commands):
            found.add(READS)
        for inner in reading.commands:
            name = inner.name.lower()
            if name.startswith("mkfs") or (name == "dd" and any(str(w).startswith("of=/dev/") for w in inner.words)):
                found.add(DISK)
            for deletion in deletions.deletions(inner):
                if deletion.how == deletions.MATCHED and name == "find":
                    found.add(DELETE)  # what a test chooses: not the whole tree
                if deletion.how != deletions.RECURSIVE:
                    continue  # one file, a tree's modes, an archive unpacked over what is there
                word = deletion.word
                if word is not None and is_top(str(word)):
                    found.add(WIPE)
                else:
                    found.add(DELETE)
    return frozenset(found)


def is_top(text):
    """Whether a path a remote command deletes is a home directory, the root, a system
    directory or one just below the root, whatever machine it is on."""
    bare = text[:-2] if text.endswith("/*") else text.rstrip("/")
    return text in _TOPS or bare in _TOPS or text in (".", "..") or (bare.startswith("/") and bare.count("/") <= 2)


def _only_reads(command):
    name = command.name.lower()
    if name in _READ_SUBS:
        words = [str(w) for w in command.words[1:] if not str(w).startswith("-")]
        return bool(words) and words[0] in _READ_SUBS[name]
    if name == "find":
        return not any(str(w) in ("-delete", "-exec", "-execdir", "-ok", "-okdir") for w in command.words)
    if name == "sed":
        return not any(str(w).startswith(("-i", "--in-place")) for w in command.words)
    return name in _READERS
