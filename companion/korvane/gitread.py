"""A git command line read the way git reads it, and what it would destroy.

git takes its own options before the subcommand (`-C dir`, `-c name=value`, `--git-dir=...`,
`--no-pager`, ...), then the subcommand, whose options it parses with its option parser:
short options combined (`-fdx`), long ones with `=value` or the value in the next word, any
unique prefix of a long option (`--har` is `--hard`), `--no-` negations, options after
operands, and `--` ending the options (what follows is pathspecs). An alias defined on the
line (`git -c alias.x='reset --hard' x`) is read through: a plain one as the subcommand it
names, one starting with `!` as a shell line (`shell_alias`).

`kinds(words)` names what a git command would destroy; `subcommand(words)` is the
subcommand a rule on git's everyday use compares.
"""

import os
import shlex

# Global options that take a value in the next word (or after "=", or joined for -C/-c).
_GLOBAL_VALUED = {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--super-prefix", "--config-env",
                  "--exec-path", "--attr-source", "--list-cmds"}
_GLOBAL_JOINED = {"--exec-path", "--list-cmds"}  # take a value only after "="
MAX_ALIASES = 8


class Git:
    """One git command read: `sub` (None when there is none), `args` (its words after the
    subcommand), `config` (NAME -> value from -c), `shell` (the text of a `!` alias)."""

    __slots__ = ("sub", "args", "config", "shell")

    def __init__(self, sub, args, config, shell=None):
        self.sub, self.args, self.config, self.shell = sub, args, config, shell


def read(words):
    """The Git reading of a command's words, the first being git itself."""
    config = {}
    i = 1
    args = list(words)
    for _ in range(MAX_ALIASES + 1):
        while i < len(args):
            arg = args[i]
            if arg == "--" or not arg.startswith("-") or arg == "-":
                break
            name, equals, value = arg.partition("=")
            if arg.startswith("-c") and arg != "-c" and not arg.startswith("--"):
                _config(config, arg[2:])
                i += 1
                continue
            if arg.startswith("-C") and arg != "-C":
                i += 1
                continue
            if name in _GLOBAL_VALUED and not equals and name not in _GLOBAL_JOINED:
                if name == "-c" and i + 1 < len(args):
                    _config(config, args[i + 1])
                i += 2
                continue
            i += 1
        if i >= len(args) or args[i] == "--":
            return Git(None, [], config)
        sub = args[i]
        rest = args[i + 1 :]
        alias = config.get("alias." + sub.lower())
        if alias is None:
            return Git(sub, rest, config)
        if alias.startswith("!"):
            tail = " ".join(shlex.quote(w) for w in rest)
            return Git("!" + sub, rest, config, alias[1:] + (" " + tail if tail else ""))
        try:
            expanded = shlex.split(alias)
        except ValueError:
            return Git(sub, rest, config)
        if not expanded:
            return Git(sub, rest, config)
        args = ["git"] + expanded + list(rest)
        i = 1
    return Git(sub, rest, config)


def _config(config, item):
    name, equals, value = item.partition("=")
    config[name.strip().lower()] = value if equals else "true"


def subcommand(words):
    return read(words).sub


class Options:
    """A subcommand's words as git's option parser reads them: `given` maps each option
    found (by its full name, `-x` or `--name`) to its last value (True without one, False
    for a `--no-` negation); `operands` before a `--`; `paths` after it."""

    def __init__(self, args, shorts, longs):
        self.given = {}
        self.operands = []
        self.paths = None
        self.ambiguous = []
        i = 0
        while i < len(args):
            arg = args[i]
            i += 1
            if arg == "--":
                self.paths = list(args[i:])
                return
            if arg.startswith("--") and len(arg) > 2:
                name, equals, value = arg[2:].partition("=")
                full = _long(name, longs)
                negated = False
                if full is None and name.startswith("no-"):
                    full = _long(name[3:], longs)
                    negated = full is not None
                if full is None:
                    if name.startswith("no-"):
                        continue
                    # git refuses an ambiguous prefix; every option it could be counts
                    candidates = [n for n in longs if n.startswith(name)]
                    self.ambiguous.extend("--" + n for n in candidates)
                    for n in candidates:
                        self.given.setdefault("--" + n, True)
                    continue
                if negated:
                    self.given["--" + full] = False
                    continue
                if longs[full] and not equals:
                    value = args[i] if i < len(args) else ""
                    i += 1
                self.given["--" + full] = value if (equals or longs[full]) else True
                continue
            if arg.startswith("-") and len(arg) > 1:
                for j in range(1, len(arg)):
                    letter = arg[j]
                    if shorts.get(letter):
                        value = arg[j + 1 :]
                        if not value:
                            value = args[i] if i < len(args) else ""
                            i += 1
                        self.given["-" + letter] = value
                        break
                    self.given["-" + letter] = True
                continue
            self.operands.append(arg)

    def has(self, *names):
        return any(self.given.get(n) not in (None, False) for n in names)


def _long(name, longs):
    if name in longs:
        return name
    found = [n for n in longs if n.startswith(name)]
    return found[0] if len(found) == 1 and name else None


# Each subcommand's options that matter here: short letter -> takes a value; long -> same.
_ACCEPTED = {
    "reset": ({"q": False, "N": False, "p": False},
              {"hard": False, "soft": False, "mixed": False, "merge": False, "keep": False, "quiet": False,
               "patch": False, "intent-to-add": False, "recurse-submodules": False, "pathspec-from-file": True,
               "pathspec-file-nul": False, "refresh": False}),
    "checkout": ({"b": True, "B": True, "f": False, "q": False, "m": False, "p": False, "l": False, "t": False,
                  "d": False},
                 {"force": False, "orphan": True, "ours": False, "theirs": False, "merge": False, "patch": False,
                  "detach": False, "track": False, "quiet": False, "progress": False, "conflict": True,
                  "ignore-other-worktrees": False, "overwrite-ignore": False, "recurse-submodules": False,
                  "pathspec-from-file": True, "pathspec-file-nul": False, "guess": False,
                  "ignore-skip-worktree-bits": False, "overlay": False}),
    "switch": ({"c": True, "C": True, "f": False, "d": False, "m": False, "q": False, "t": False},
               {"create": True, "force-create": True, "force": False, "discard-changes": False, "detach": False,
                "merge": False, "orphan": True, "track": False, "guess": False, "quiet": False,
                "progress": False, "conflict": True, "recurse-submodules": False,
                "ignore-other-worktrees": False}),
    "restore": ({"s": True, "S": False, "W": False, "p": False, "q": False, "m": False},
                {"source": True, "staged": False, "worktree": False, "patch": False, "quiet": False,
                 "ours": False, "theirs": False, "merge": False, "conflict": True, "ignore-unmerged": False,
                 "overlay": False, "progress": False, "recurse-submodules": False,
                 "ignore-skip-worktree-bits": False, "pathspec-from-file": True, "pathspec-file-nul": False}),
    "clean": ({"n": False, "f": False, "d": False, "x": False, "X": False, "i": False, "q": False, "e": True},
              {"dry-run": False, "force": False, "interactive": False, "quiet": False, "exclude": True}),
    "branch": ({"d": False, "D": False, "f": False, "m": False, "M": False, "c": False, "C": False, "r": False,
                "a": False, "l": False, "v": False, "q": False, "t": False, "u": True},
               {"delete": False, "force": False, "move": False, "copy": False, "remotes": False, "all": False,
                "list": False, "verbose": False, "quiet": False, "track": False, "set-upstream-to": True,
                "unset-upstream": False, "edit-description": False, "contains": True, "merged": True,
                "no-merged": True, "sort": True, "points-at": True, "format": True, "show-current": False,
                "color": False, "column": False, "abbrev": True, "ignore-case": False, "create-reflog": False,
                "recurse-submodules": False, "omit-empty": False}),
    "push": ({"f": False, "d": False, "n": False, "q": False, "v": False, "u": False, "o": True, "4": False,
              "6": False},
             {"force": False, "force-with-lease": False, "force-if-includes": False, "delete": False,
              "mirror": False, "prune": False, "all": False, "branches": False, "tags": False,
              "follow-tags": False, "dry-run": False, "porcelain": False, "quiet": False, "verbose": False,
              "progress": False, "set-upstream": False, "atomic": False, "signed": False, "push-option": True,
              "receive-pack": True, "exec": True, "repo": True, "thin": False, "recurse-submodules": True,
              "verify": False, "ipv4": False, "ipv6": False}),
    "worktree": ({"f": False, "q": False, "b": True, "B": True, "d": False},
                 {"force": False, "quiet": False, "detach": False, "lock": False, "reason": True,
                  "orphan": False, "track": False, "checkout": False, "guess-remote": False,
                  "expire": True, "porcelain": False, "verbose": False, "dry-run": False}),
    "gc": ({"q": False}, {"prune": False, "aggressive": False, "auto": False, "quiet": False, "force": False,
                          "keep-largest-pack": False, "cruft": False, "max-cruft-size": True}),
    "update-ref": ({"d": False, "m": True, "z": False}, {"no-deref": False, "create-reflog": False,
                                                         "stdin": False}),
    "reflog": ({"n": False}, {"expire": True, "expire-unreachable": True, "all": False, "rewrite": False,
                              "updateref": False, "dry-run": False, "verbose": False, "stale-fix": False,
                              "single-worktree": False}),
    "rm": ({"f": False, "r": False, "n": False, "q": False},
           {"force": False, "cached": False, "dry-run": False, "quiet": False, "ignore-unmatch": False,
            "sparse": False, "pathspec-from-file": True, "pathspec-file-nul": False}),
    "read-tree": ({"m": False, "u": False, "i": False, "n": False, "v": False, "q": False},
                  {"reset": False, "prefix": True, "index-output": True, "trivial": False, "aggressive": False,
                   "dry-run": False, "empty": False, "no-sparse-checkout": False, "recurse-submodules": False,
                   "quiet": False, "exclude-per-directory": True}),
    "checkout-index": ({"u": False, "q": False, "a": False, "f": False, "n": False, "z": False},
                       {"index": False, "quiet": False, "all": False, "force": False, "no-create": False,
                        "prefix": True, "stage": True, "temp": False, "ignore-skip-worktree-bits": False,
                        "stdin": False}),
    "stash": ({"q": False, "k": False, "u": False, "a": False, "p": False, "m": True, "S": False},
              {"quiet": False, "keep-index": False, "include-untracked": False, "all": False, "patch": False,
               "message": True, "staged": False, "index": False, "pathspec-from-file": True}),
}
_EMPTY_SPEC = ({}, {})

# What each kind destroys, for the pack's reasons and `policy packs`.
KINDS = (
    "reset-hard", "checkout-discard", "restore-worktree", "clean", "stash-drop", "branch-force-delete",
    "push-force", "push-delete", "push-force-with-lease", "history-rewrite", "reflog-expire",
    "gc-prune-now", "update-ref-delete", "worktree-remove-force", "rm-force",
)
_NOW = ("now", "all")


def kinds(words, cwd=None):
    """The set of KINDS the git command `words` (git itself first) would do; `cwd`, when
    known, tells a file from a branch of the same name."""
    git = read(words)
    if git.sub is None or git.shell is not None:
        return frozenset()
    sub = git.sub
    found = set()
    args = git.args
    if sub in ("filter-branch", "filter-repo"):
        found.add("history-rewrite")
    if sub == "prune" and not any(a in ("-n", "--dry-run") for a in args):
        found.add("gc-prune-now")
    if sub == "lfs" and args[:1] == ["migrate"] and args[1:2] != ["info"] and "--no-rewrite" not in args:
        found.add("history-rewrite")  # import and export rewrite every branch they are given
    if sub == "submodule":
        # update --force and deinit --force throw away what was changed in a submodule's tree
        rest = [a for a in args if a not in ("--quiet", "-q")]
        if rest[:1] in (["update"], ["deinit"]) and _forced(rest[1:]):
            found.add("checkout-discard")
        return frozenset(found)
    accepted = _ACCEPTED.get(sub)
    if accepted is None:
        return frozenset(found)
    if sub == "stash":
        action = args[0] if args and not args[0].startswith("-") else "push"
        if action in ("drop", "clear"):
            found.add("stash-drop")
        return frozenset(found)
    if sub in ("reflog", "worktree") and args:
        action, args = args[0], args[1:]
    else:
        action = None
    opts = Options(args, *accepted)
    if sub == "reset" and opts.has("--hard", "--merge", "--keep"):
        found.add("reset-hard")
    elif sub == "checkout":
        if _checkout_discards(opts, _work_dir(words, cwd)):
            found.add("checkout-discard")
    elif sub == "switch":
        if opts.has("-f", "--force", "--discard-changes"):
            found.add("checkout-discard")
    elif sub == "restore":
        staged = opts.has("-S", "--staged")
        worktree = opts.has("-W", "--worktree")
        if (worktree or not staged) and (opts.operands or opts.paths or opts.has("--pathspec-from-file")):
            found.add("restore-worktree")
    elif sub == "clean":
        if not opts.has("-n", "--dry-run", "-i", "--interactive"):
            found.add("clean")
    elif sub == "branch":
        deleting = opts.has("-d", "--delete")
        if opts.has("-D") or (deleting and opts.has("-f", "--force")):
            found.add("branch-force-delete")
    elif sub == "push":
        found.update(_push_kinds(opts))
    elif sub == "gc":
        prune = opts.given.get("--prune")
        if isinstance(prune, str) and prune in _NOW:
            found.add("gc-prune-now")
    elif sub == "update-ref":
        if opts.has("-d"):
            found.add("update-ref-delete")
    elif sub == "reflog":
        if action in ("expire", "delete"):
            found.add("reflog-expire")
    elif sub == "worktree":
        if action in ("remove", "rm", "prune") and opts.has("-f", "--force"):
            found.add("worktree-remove-force")
    elif sub == "rm":
        if opts.has("-f", "--force") and not opts.has("--cached", "-n", "--dry-run"):
            found.add("rm-force")
    elif sub == "read-tree":
        if opts.has("--reset") and opts.has("-u"):
            found.add("reset-hard")  # the index and the tree made the commit's, changes gone
    elif sub == "checkout-index":
        if opts.has("-f", "--force"):
            found.add("checkout-discard")
    return frozenset(found)


def _forced(args):
    """Whether submodule's subcommand words carry --force (or -f, alone or grouped)."""
    for arg in args:
        if arg == "--":
            break
        if arg == "--force" or (arg.startswith("-") and not arg.startswith("--") and "f" in arg[1:]):
            return True
    return False


def _work_dir(words, cwd):
    """The directory git works in: the event's, moved by -C as git moves it."""
    if not cwd or not cwd.startswith("/"):
        return None
    directory = cwd
    for i, word in enumerate(words[1:-1], 1):
        if word == "-C":
            target = str(words[i + 1])
            directory = target if target.startswith("/") else os.path.join(directory, target)
        elif not word.startswith("-"):
            break
    return directory


def _checkout_discards(opts, directory=None):
    if opts.has("-f", "--force"):
        return True
    if opts.has("-b", "-B", "--orphan") and opts.paths is None:
        return False
    if opts.paths:  # git checkout [tree] -- <paths>
        return True
    if opts.has("-p", "--patch"):
        return False  # asks about each hunk
    operands = opts.operands
    if len(operands) >= 2:
        return True  # git checkout <tree> <paths>
    if directory is not None and any(_is_file(directory, o) for o in operands):
        return True  # git checkout notes.txt: a file there is what git restores
    return any(_looks_like_pathspec(o) for o in operands)


def _is_file(directory, operand):
    try:
        return os.path.isfile(os.path.join(directory, str(operand)))
    except (OSError, ValueError):
        return False


def _looks_like_pathspec(operand):
    return (
        operand in (".", "..", "*", ":/", ":")
        or operand.startswith(("./", "../", ":/", ":(", "/"))
        or any(c in operand for c in "*?[")
    )


def _push_kinds(opts):
    found = set()
    if opts.has("--force-with-lease", "--force-if-includes"):
        found.add("push-force-with-lease")
    if opts.has("-f", "--force", "--mirror"):
        found.add("push-force")
    if opts.has("-d", "--delete", "--prune"):
        found.add("push-delete")
    refspecs = opts.operands[1:] + (opts.paths or [])[1 if not opts.operands else 0 :]
    for ref in refspecs:
        if ref.startswith("+"):
            found.add("push-force")
        elif ref.startswith(":") and len(ref) > 1:
            found.add("push-delete")
    return found
