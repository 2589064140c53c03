"""The subcommand of a command, for a `sub` member of a command condition.

git's is read with git's own grammar (its global options and aliases defined on the line,
korvane.gitread); another program's is its first operand after its own options, and a
few programs with options that take a value before the subcommand are read with those.
"""

from korvane import gitread

# Options that take a value in the next word before the subcommand.
_VALUED = {
    "docker": {"-H", "--host", "-c", "--context", "--config", "-l", "--log-level"},
    "podman": {"--connection", "-c", "--url", "--root", "--runroot", "--log-level"},
    "kubectl": {"-n", "--namespace", "--context", "--kubeconfig", "--cluster", "--user", "-s", "--server"},
    "helm": {"-n", "--namespace", "--kube-context", "--kubeconfig"},
    "npm": {"--prefix", "-w", "--workspace", "-C"},
    "pnpm": {"-C", "--dir", "--filter", "-F"},
    "yarn": {"--cwd"},
    "cargo": {"-Z", "--config", "--color"},
    "go": {"-C"},
    "make": {"-C", "-f", "--file", "--directory", "-j", "-l", "-o", "-W"},
    "terraform": {"-chdir"},
    "aws": {"--profile", "--region", "--output", "--endpoint-url"},
    "gcloud": {"--project", "--account", "--configuration"},
    "az": {"--subscription"},
}


def sub_of(command):
    """The subcommand word of a Command, or None."""
    name = command.name.lower()
    if name == "git":
        return gitread.subcommand(command.words)
    valued = _VALUED.get(name, ())
    words = command.words
    i = 1
    while i < len(words):
        word = words[i]
        if word == "--":
            return words[i + 1] if i + 1 < len(words) else None
        if word.startswith("-") and len(word) > 1:
            i += 2 if word in valued else 1
            continue
        return word
    return None


class SubFilter:
    """Subcommand names, any of which fits; names starting with "!" are excluded (a filter of
    exclusions alone fits every other subcommand, and a command without one)."""

    def __init__(self, value, where):
        from korvane.rules import string_list  # rules imports this module

        items = string_list(value, where)
        self.wanted = frozenset(i for i in items if not i.startswith("!"))
        self.excluded = frozenset(i[1:] for i in items if i.startswith("!"))

    def fits(self, command, sure=False):
        """Whether the command's subcommand is one the filter takes; with `sure`, a
        subcommand the line does not show (`npm $(cat f)`) is not, whatever the filter
        excludes: it may be any of them."""
        sub = sub_of(command)
        if sub is not None and sub in self.excluded:
            return False
        if sure and sub is not None and getattr(sub, "expanded", False) and ("$" in sub or "`" in sub):
            return False
        if not self.wanted:
            return True
        return sub is not None and sub in self.wanted

