"""A command's options by meaning: which options its words give, however they are spelt.

A `flags` condition names options (`-r`, `--recursive`); a command has one when any of its
spellings is among its words: short options bundled in any order (`-rf`, `-fr`, `-Rf`), a
long option with `=value` or, for programs that take them, abbreviated to a unique prefix
(`--rec`), before or after the operands, up to a `--`. For the programs in PROGRAMS the
synonyms are known (`-r`, `-R` and `--recursive` are one option to rm), as are the options
that take a value (whose value is no option), the options one implies (`cp -a` copies
recursively) and, for programs with subcommands, the options before the subcommand.
"""

from collections import namedtuple


class Program:
    """What is known of one program's (or one subcommand's) options.

    `synonyms` lists groups of spellings of one option, the first naming it; `valued` the
    short letters and `long_valued` the long options that take a value as the next word;
    `implies` maps an option to those it includes; `one_dash` says long options take one
    dash (`find -delete`); `prefixes` whether long options may be abbreviated; `leading`
    that options end at the first operand, as a shell's end at its script (`bash x.sh -c`
    hands -c to the script)."""

    def __init__(self, synonyms=(), valued="", long_valued=(), implies=None, one_dash=False, prefixes=True,
                 subcommands=False, leading=False):
        self.canonical = {}
        for group in synonyms:
            for spelling in group:
                self.canonical[spelling] = group[0]
        self.valued = valued
        self.long_valued = frozenset(long_valued)
        self.implies = implies or {}
        self.one_dash = one_dash
        self.prefixes = prefixes
        self.subcommands = subcommands
        self.leading = leading
        self.longs = sorted({s for s in self.canonical if s.startswith("--")} | self.long_valued)

    def name_of(self, spelling):
        return self.canonical.get(spelling, spelling)

    def long_option(self, given):
        """The long option `given` (no value) stands for: itself when known, the one option a
        unique prefix abbreviates, else None when the program is known to refuse it."""
        if given in self.canonical or given in self.long_valued:
            return given
        if not self.prefixes:
            return None
        found = [name for name in self.longs if name.startswith(given)]
        if len(found) == 1:
            return found[0]
        return None


_GNU_INTERACTIVE = (["-i"], ["-I"], ["--interactive"], ["-v", "--verbose"])
PROGRAMS = {
    "rm": Program(
        (["-r", "-R", "--recursive"], ["-f", "--force"], ["-d", "--dir"], ["--no-preserve-root"],
         ["--preserve-root"], ["--one-file-system"]) + _GNU_INTERACTIVE
    ),
    **dict.fromkeys(["sh", "bash", "zsh", "dash", "ksh"], Program(
        valued="oO", long_valued=("--rcfile", "--init-file"), prefixes=False, leading=True)),
    "rmdir": Program((["-p", "--parents"], ["-v", "--verbose"], ["--ignore-fail-on-non-empty"])),
    "cp": Program(
        (["-R", "-r", "--recursive"], ["-f", "--force"], ["-a", "--archive"], ["-n", "--no-clobber"],
         ["-u", "--update"], ["-l", "--link"], ["-s", "--symbolic-link"], ["-t", "--target-directory"],
         ["-T", "--no-target-directory"], ["-p"], ["-P", "--no-dereference"], ["-L", "--dereference"],
         ["--remove-destination"], ["-b", "--backup"], ["-S", "--suffix"]) + _GNU_INTERACTIVE,
        valued="tS",
        long_valued=("--target-directory", "--suffix"),
        implies={"-a": ("-R", "-P")},
    ),
    "mv": Program(
        (["-f", "--force"], ["-n", "--no-clobber"], ["-u", "--update"], ["-t", "--target-directory"],
         ["-T", "--no-target-directory"], ["-b", "--backup"], ["-S", "--suffix"]) + _GNU_INTERACTIVE,
        valued="tS",
        long_valued=("--target-directory", "--suffix"),
    ),
    "ln": Program(
        (["-s", "--symbolic"], ["-f", "--force"], ["-n", "--no-dereference"], ["-t", "--target-directory"],
         ["-T", "--no-target-directory"]) + _GNU_INTERACTIVE,
        valued="tS",
        long_valued=("--target-directory", "--suffix"),
    ),
    "chmod": Program((["-R", "--recursive"], ["-f", "--silent", "--quiet"], ["-v", "--verbose"], ["--reference"])),
    "chown": Program((["-R", "--recursive"], ["-h", "--no-dereference"], ["-v", "--verbose"], ["--reference"])),
    "chgrp": Program((["-R", "--recursive"], ["-h", "--no-dereference"], ["-v", "--verbose"], ["--reference"])),
    "shred": Program(
        (["-u", "--remove"], ["-z", "--zero"], ["-f", "--force"], ["-n", "--iterations"], ["-s", "--size"]),
        valued="ns",
        long_valued=("--iterations", "--size"),
    ),
    "rsync": Program(
        (["-r", "--recursive"], ["-a", "--archive"], ["--delete"], ["--delete-before"], ["--delete-after"],
         ["--delete-during"], ["--remove-source-files"], ["-n", "--dry-run"], ["-v", "--verbose"],
         ["-e", "--rsh"]),
        valued="eBfT",
        long_valued=("--rsh", "--exclude", "--include", "--filter", "--rsync-path"),
        implies={"-a": ("-r",)},
    ),
    "sed": Program(
        (["-i", "--in-place"], ["-e", "--expression"], ["-f", "--file"], ["-n", "--quiet", "--silent"],
         ["-E", "-r", "--regexp-extended"]),
        valued="efl",
        long_valued=("--expression", "--file", "--line-length"),
    ),
    "curl": Program(
        (["-o", "--output"], ["-O", "--remote-name"], ["-X", "--request"], ["-d", "--data"], ["-F", "--form"],
         ["-T", "--upload-file"], ["-k", "--insecure"], ["-L", "--location"], ["-s", "--silent"]),
        valued="oXdFTHuAebxrwzEKmy",
        long_valued=("--output", "--request", "--data", "--form", "--upload-file", "--header", "--user",
                     "--user-agent", "--proxy", "--config", "--data-binary", "--data-raw", "--url"),
    ),
    "wget": Program(
        (["-O", "--output-document"], ["-r", "--recursive"], ["-P", "--directory-prefix"]),
        valued="OPoaetU",
        long_valued=("--output-document", "--directory-prefix", "--output-file", "--user-agent"),
    ),
    # -I takes its precision joined (-Iseconds), which is no -s.
    "date": Program(
        (["-s", "--set"], ["-d", "--date"], ["-f", "--file"], ["-r", "--reference"], ["-u", "--utc", "--universal"],
         ["-I", "--iso-8601"], ["-R", "--rfc-email"], ["-j"]),
        valued="sdfrIv",
        long_valued=("--set", "--date", "--file", "--reference"),
    ),
    "find": Program((["-delete"], ["-exec"], ["-execdir"], ["-ok"], ["-okdir"]), one_dash=True, prefixes=False),
    "tar": Program(
        (["-x", "--extract", "--get"], ["-c", "--create"], ["-f", "--file"], ["-C", "--directory"],
         ["--remove-files"], ["--overwrite"]),
        valued="fCT",
        long_valued=("--file", "--directory", "--files-from"),
    ),
    "git": Program(
        (["-C"], ["-c"], ["--git-dir"], ["--work-tree"], ["--namespace"], ["-p", "--paginate"],
         ["-P", "--no-pager"], ["--bare"], ["--no-replace-objects"]),
        valued="Cc",
        long_valued=("--git-dir", "--work-tree", "--namespace", "--exec-path", "--config-env", "--super-prefix"),
        subcommands=True,
    ),
    "docker": Program(
        (["-H", "--host"], ["-c", "--context"], ["--config"], ["-l", "--log-level"], ["-D", "--debug"]),
        valued="Hcl",
        long_valued=("--host", "--context", "--config", "--log-level", "--tlscacert", "--tlscert", "--tlskey"),
        subcommands=True,
    ),
    "kubectl": Program(
        (["-n", "--namespace"], ["--context"], ["--kubeconfig"], ["-s", "--server"], ["--cluster"], ["--user"]),
        valued="ns",
        long_valued=("--namespace", "--context", "--kubeconfig", "--server", "--cluster", "--user"),
        subcommands=True,
    ),
    "git push": Program(
        (["-f", "--force"], ["--force-with-lease"], ["--force-if-includes"], ["-d", "--delete"], ["--mirror"],
         ["--prune"], ["--all"], ["--tags"], ["-n", "--dry-run"], ["-u", "--set-upstream"], ["-o", "--push-option"],
         ["--no-verify"], ["-q", "--quiet"], ["-v", "--verbose"]),
        valued="o",
        long_valued=("--push-option", "--repo", "--receive-pack", "--exec"),
    ),
    "git clean": Program(
        (["-f", "--force"], ["-d"], ["-x"], ["-X"], ["-n", "--dry-run"], ["-i", "--interactive"],
         ["-e", "--exclude"], ["-q", "--quiet"]),
        valued="e",
        long_valued=("--exclude",),
    ),
    "git reset": Program((["--hard"], ["--soft"], ["--mixed"], ["--merge"], ["--keep"], ["-q", "--quiet"])),
    "git checkout": Program(
        (["-f", "--force"], ["-b"], ["-B"], ["--ours"], ["--theirs"], ["-p", "--patch"], ["-q", "--quiet"],
         ["--orphan"], ["--detach"]),
        valued="bB",
        long_valued=("--orphan",),
    ),
    "git branch": Program(
        (["-d", "--delete"], ["-D"], ["-f", "--force"], ["-m", "--move"], ["-M"], ["-c", "--copy"], ["-C"],
         ["-a", "--all"], ["-r", "--remotes"], ["-l", "--list"]),
        implies={"-D": ("-d", "-f")},
    ),
    "git rm": Program((["-r"], ["-f", "--force"], ["--cached"], ["-n", "--dry-run"], ["-q", "--quiet"])),
    "git stash": Program((["-u", "--include-untracked"], ["-a", "--all"], ["-q", "--quiet"])),
    "git commit": Program(
        (["-a", "--all"], ["-m", "--message"], ["-F", "--file"], ["--amend"], ["-n", "--no-verify"],
         ["--allow-empty"]),
        valued="mFCct",
        long_valued=("--message", "--file", "--reuse-message", "--reedit-message", "--template", "--author",
                     "--date", "--fixup", "--squash", "--cleanup"),
    ),
}

Reading = namedtuple("Reading", "program subcommand options operands after loose")
Reading.__doc__ = """A command's words read as options and operands: `program` the Program
whose table read the words after the subcommand (None when unknown); `subcommand` the word
that named a known program's subcommand ([] or [word]); `options` the set of option names
given, by their first spelling; `operands` the words that are neither options nor values
of known options (a known program's subcommand left out); `after` the index in `operands`
where a `--` ended the options (len(operands) without one); `loose` the number of leading
operands that may be values of options not known here (a subcommand may follow them)."""


def program(name, subcommand=None):
    if subcommand is not None:
        return PROGRAMS.get("%s %s" % (name, subcommand))
    return PROGRAMS.get(name)


def read(name, args):
    """The Reading of a command called `name` with arguments `args` (the words after its
    name), with its subcommand when its program has them."""
    table = PROGRAMS.get(name)
    options = set()
    operands = []
    after = None
    subcommand = []
    in_global = table is not None and table.subcommands
    unknown_options = 0  # options before the first operand whose values are not known
    loose = 0
    i = 0
    while i < len(args):
        arg = args[i]
        if after is None and arg == "--":
            after = len(operands)
            i += 1
            continue
        if after is None and table is not None and table.leading and operands:
            after = len(operands)  # the options ended at the first operand
        if after is None and len(arg) > 1 and arg[0] == "-":
            if table is None and not operands:
                unknown_options += 1
            i = _take_option(table, args, i, options)
            continue
        if in_global:
            # The first operand names the subcommand, whose own options follow.
            subcommand.append(arg)
            in_global = False
            table = PROGRAMS.get("%s %s" % (name, arg))
            options = set()
            i += 1
            continue
        if after is None and table is None and loose < unknown_options and len(operands) == loose:
            loose += 1
        operands.append(arg)
        i += 1
    if after is None:
        after = len(operands)
    if table is not None:
        for option in list(options):
            options.update(table.implies.get(option, ()))
    return Reading(table, subcommand, options, operands, after, loose)


def _take_option(table, args, i, options):
    """Reads the option word args[i] into `options`; the index of the next word."""
    arg = args[i]
    if arg.startswith("--"):
        given, equals, _ = arg.partition("=")
        name = given
        if table is not None:
            name = table.long_option(given) or given
            name = table.name_of(name)
            if not equals and name in table.long_valued or (not equals and given in table.long_valued):
                i += 1
        options.add(name)
        options.add(_LONG_WRITTEN + given)
        return i + 1
    if table is not None and table.one_dash:
        options.add(table.name_of(arg))
        return i + 1
    if table is None:
        options.add(_WORD_WRITTEN + arg)  # a one-dash word option of a program not known here
    for j in range(1, len(arg)):
        letter = "-" + arg[j]
        options.add(letter if table is None else table.name_of(letter))
        if table is not None and arg[j] in table.valued:
            if j == len(arg) - 1:
                i += 1  # the value is the next word
            break
    return i + 1


# Markers for spellings kept as written, for programs whose options are not known here.
_LONG_WRITTEN = "written:"
_WORD_WRITTEN = "word:"


def wanted(flag, table):
    """The sets of option names that stand for the condition's `flag` on a program read with
    `table` (None: not known); the command has the flag when it has every name of one set."""
    if flag.startswith("--"):
        return [frozenset([table.name_of(flag) if table is not None else flag])]
    if len(flag) == 2:
        return [frozenset([table.name_of(flag) if table is not None else flag])]
    if table is not None:
        if table.one_dash:
            return [frozenset([table.name_of(flag)])]
        return [frozenset(table.name_of("-" + letter) for letter in flag[1:])]
    # Not known: a bundle of short options (every one of them, in any spelling), or a word
    # option spelt exactly so.
    return [frozenset("-" + letter for letter in flag[1:]), frozenset([_WORD_WRITTEN + flag])]


def has(reading, alternatives, abbreviated=True):
    """Whether the command read as `reading` has one of the `alternatives` (from `wanted`).

    For a program not known here a long option also counts when abbreviated (`--rec`), as
    getopt takes it; `abbreviated` False asks for the full spelling."""
    options = reading.options
    for names in alternatives:
        if names <= options:
            return True
        if reading.program is None and abbreviated and len(names) == 1:
            (name,) = names
            if name.startswith("--"):
                if any(
                    o.startswith(_LONG_WRITTEN) and len(o) - len(_LONG_WRITTEN) > 2 and name.startswith(o[len(_LONG_WRITTEN):])
                    for o in options
                ):
                    return True
    return False


def unknown_flag(name, flag, subcommands=()):
    """Why `flag` is no option the program `name` is known to take, or None."""
    tables = [program(name, s) for s in subcommands] if subcommands else [program(name)]
    for table in tables:
        if table is None or table.subcommands:
            return None
        if flag.startswith("--") or len(flag) == 2 or table.one_dash:
            if flag not in table.canonical and flag not in table.long_valued:
                return "%s is not an option %s is known to take" % (flag, name)
        else:
            for letter in flag[1:]:
                if "-" + letter not in table.canonical and letter not in table.valued:
                    return "-%s (in %s) is not an option %s is known to take" % (letter, flag, name)
    return None
