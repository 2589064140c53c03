"""What a program does to the files its words name.

Known writers are read precisely, as their manuals describe their options (GNU programs take
options after operands, and short options grouped): `writes(name, args)` gives the paths they
write, each marked when the write reaches everything below it (a recursive change, a move, a
deletion by `find`). Programs known to only read are listed with the options that would make
them write. Every other program may write whatever its words name: `reached(name, args)` gives
those words as paths, for the places a policy protects.
"""

from korvane.shell import words

# --- reading options as getopt_long does, with GNU's permutation ---------------------


def gnu_options(args, valued="", long_valued=(), optional=""):
    """([(option, value or None)], [operands]): options anywhere before a "--", short ones
    grouped; letters in `valued` take a value (the rest of the group or the next word), letters
    in `optional` take the rest of the group only (sed's -i SUFFIX)."""
    seen = []
    operands = []
    i = 0
    while i < len(args):
        arg = args[i]
        i += 1
        if arg == "--":
            operands.extend(args[i:])
            break
        if arg.startswith("--") and len(arg) > 2:
            name, equals, value = arg.partition("=")
            if not equals:
                value = None
                if _long_match(name, long_valued) and i < len(args):
                    value = args[i]
                    i += 1
            seen.append((name, value))
            continue
        if len(arg) < 2 or arg[0] != "-":
            operands.append(arg)
            continue
        for j in range(1, len(arg)):
            letter = arg[j]
            if letter in valued:
                value = arg[j + 1 :]
                if not value and i < len(args):
                    value = args[i]
                    i += 1
                seen.append(("-" + letter, words.Word(value) if not isinstance(value, words.Word) else value))
                break
            if letter in optional:
                seen.append(("-" + letter, arg[j + 1 :] or None))
                break
            seen.append(("-" + letter, None))
    return seen, operands


def operands(args):
    """The words that are not options: those not starting with "-" (a lone "-" included), and
    every word after a "--"."""
    out = []
    after = False
    for arg in args:
        if not after and arg == "--":
            after = True
        elif after or not (arg.startswith("-") and len(arg) > 1):
            out.append(arg)
    return out


def _long_match(given, names):
    """A long option as getopt_long takes it: whole, or an abbreviation of one of `names`."""
    return any(name == given or (len(given) > 3 and name.startswith(given)) for name in names)


def _has(seen, *names):
    for option, _ in seen:
        for name in names:
            if option == name or (name.startswith("--") and len(option) > 3 and name.startswith(option)):
                return True
    return False


def _values(seen, *names):
    return [value for option, value in seen if value and option in names]


def _recursive(seen):
    return _has(seen, "-r", "-R", "--recursive")


# --- known writers: [(path Word, whether everything below it changes)] ----------------


def _all(deep_when=None, valued="", long_valued=()):
    def written(args):
        seen, operands = gnu_options(args, valued, long_valued)
        deep = deep_when is True or (deep_when is not None and _recursive(seen))
        return [(w, deep) for w in operands]

    return written


def _rm(args):
    seen, operands = gnu_options(args)
    return [(w, _recursive(seen)) for w in operands]


def _mv(args):
    seen, operands = gnu_options(args, "tS", ("--target-directory", "--suffix"))
    # What moves leaves its place with everything below it; the target is written.
    targets = _values(seen, "-t", "--target-directory")
    sources = operands if targets else operands[:-1]
    if not targets:
        targets = operands[-1:]
    return [(w, True) for w in sources] + [(w, False) for w in targets]


def _target(valued, long_valued):
    """cp, ln, install: the target directory (-t DIR) or the last operand."""

    def written(args):
        seen, operands = gnu_options(args, valued, ("--target-directory",) + long_valued)
        if _has(seen, "-d", "--directory") and "d" not in valued:
            return [(w, False) for w in operands]  # install -d: every operand is made
        targets = _values(seen, "-t", "--target-directory")
        if targets:
            return [(w, False) for w in targets]
        return [(operands[-1], False)] if len(operands) > 1 else []

    return written


def symlink_targets(name, args):
    """What `ln -s` (`cp -s`) makes a link to: a new name for each target and everything
    below it. A relative target is taken from the link's directory, as the system takes it."""
    return [target for _, target in symlinks(name, args)]


def symlinks(name, args):
    """(link, what it leads to) for each link `ln` (`cp -s`, `cp -l`) makes."""
    name = name.lower()
    if name not in ("ln", "cp", "gln", "gcp"):
        return []
    seen, operands = gnu_options(args, "tS", ("--target-directory", "--suffix"))
    symbolic = _has(seen, "-s", "--symbolic", "--symbolic-link")
    # A hard link (ln without -s, cp -l) is the same file under a second name.
    if not symbolic and not (name in ("ln", "gln") or _has(seen, "-l", "--link")):
        return []
    directories = _values(seen, "-t", "--target-directory")
    if directories:
        targets, link = operands, directories[0] + "/"
    elif len(operands) > 1:
        targets, link = operands[:-1], operands[-1]
    else:
        targets, link = operands, ""
    base = link.rpartition("/")[0]
    out = []
    for target in targets:
        if symbolic and base and not target.startswith(("/", "~", "$")):
            placed = words.Word(base + "/" + target)
        else:
            placed = target
        made = link + str(target).rstrip("/").rpartition("/")[2] if not link or link.endswith("/") else link
        out.append((made, placed))
    return out


def through_link(links, text, follows=True):
    """The path `text` names through one of the `links` a line made (link -> what it leads
    to, both as written), or None. Only a path going on below a link is followed unless
    `follows`: removing or replacing a link changes the link itself. Looked up by the path's
    own directories or by the links, whichever are fewer, so that neither many links nor a
    long path costs their product."""
    if follows and text in links:
        return links[text]
    if "/" not in text:
        return None
    if len(links) <= text.count("/"):
        for link, target in links.items():
            if text.startswith(link + "/"):
                return str(target).rstrip("/") + text[len(link) :]
        return None
    at = text.find("/")
    while at > 0:
        target = links.get(text[:at])
        if target is not None:
            return str(target).rstrip("/") + text[at:]
        at = text.find("/", at + 1)
    return None


def _owner_mode(args):
    """chmod, chown, chgrp: the files after the mode or owner (none with --reference)."""
    seen, operands = gnu_options(args, "", ("--reference", "--from"))
    files = operands if _has(seen, "--reference") else operands[1:]
    # chmod's -w, -x, -rwx are modes, not options; they are not recursion either.
    return [(w, _has(seen, "-R", "--recursive")) for w in files]


_MODE_LETTERS = frozenset("rwxXstugoa=+-,01234567")


def _chmod(args):
    """chmod: -w, -x, -rwx are modes, not options, when no mode came before."""
    files = []
    mode = False
    deep = False
    after = False
    for arg in args:
        if after or not arg.startswith("-") or len(arg) < 2:
            if mode:
                files.append(arg)
            mode = True
        elif arg == "--":
            after = True
        elif arg.startswith("--"):
            deep |= arg == "--recursive"
            mode |= arg.startswith("--reference")
        elif set(arg[1:]) <= _MODE_LETTERS and not mode:
            mode = True
        else:
            deep |= "R" in arg
    return [(w, deep) for w in files]


def _dd(args):
    return [(words.Word(arg[3:]), False) for arg in args if arg.startswith("of=")]


def _truncate(args):
    seen, operands = gnu_options(args, "sr", ("--size", "--reference"))
    return [(w, False) for w in operands]


def _sed(args):
    seen, operands = gnu_options(args, "efl", ("--expression", "--file", "--line-length"), optional="i")
    if not _has(seen, "-i", "--in-place"):
        return []
    has_script = _has(seen, "-e", "-f", "--expression", "--file")
    return [(w, False) for w in (operands if has_script else operands[1:])]


def _perl(args):
    """perl -i (or -pi, -i.bak): the files after the script."""
    inplace = False
    script = False
    files = []
    i = 0
    while i < len(args):
        arg = args[i]
        i += 1
        if arg == "--":
            files.extend(args[i:])
            break
        if len(arg) > 1 and arg[0] == "-" and not files:
            for j in range(1, len(arg)):
                letter = arg[j]
                if letter == "i":
                    inplace = True
                    break  # the rest of the group is the backup suffix
                if letter in "eE":
                    script = True
                    if j == len(arg) - 1:
                        i += 1
                    break
                if letter in "IMmdDxlC0":
                    break  # a value joined to the letter
            continue
        files.append(arg)
    if not inplace:
        return []
    return [(w, False) for w in (files if script else files[1:])]


def _sort(args):
    seen, _ = gnu_options(args, "okStT", ("--output", "--key", "--buffer-size", "--field-separator",
                                          "--temporary-directory", "--files0-from", "--batch-size",
                                          "--compress-program", "--parallel", "--sort"))
    return [(w, False) for w in _values(seen, "-o", "--output")]


def _uniq(args):
    seen, operands = gnu_options(args, "fsw", ("--skip-fields", "--skip-chars", "--check-chars", "--group",
                                               "--all-repeated"))
    return [(operands[1], False)] if len(operands) > 1 else []


def _xxd(args):
    seen, operands = gnu_options(args, "cglnosC", ())
    return [(operands[1], False)] if len(operands) > 1 else []


def _output_option(valued, long_names, letters="o"):
    def written(args):
        seen, _ = gnu_options(args, valued, long_names)
        return [(w, False) for w in _values(seen, *(["-" + c for c in letters] + list(long_names)))]

    return written


def _tar_options(args):
    if args and args[0][:1] != "-" and args[0]:
        args = ["-" + args[0]] + list(args[1:])  # the old form: tar xf a.tar
    return gnu_options(args, "CfbgHKLNTVX", ("--directory", "--file", "--exclude", "--files-from",
                                            "--transform", "--owner", "--group", "--mode", "--to-command"))


def _tar(args):
    """tar x (into -C DIR or the working directory); tar c, r, u (the archive of -f, and what
    --remove-files takes away once it is in)."""
    seen, operands = _tar_options(args)
    if _has(seen, "-x", "--extract", "--get"):
        dirs = _values(seen, "-C", "--directory") or [words.Word(".")]
        return [(w, True) for w in dirs]
    if _has(seen, "-c", "-r", "-u", "--create", "--append", "--update", "--delete"):
        archives = [(w, False) for w in _values(seen, "-f", "--file")]
        return archives + [(w, True) for w in _tar_removed(seen, operands)]
    return []


def removed_sources(name, args):
    """What an archiver or copier deletes once it has it: tar --remove-files, zip -m, 7z -sdel,
    rsync --remove-source-files."""
    name = name.lower()
    if name in ("tar", "gtar", "bsdtar"):
        return _tar_removed(*_tar_options(args))
    if name == "zip":
        return _zip_removed(*_zip_options(args))
    if name in ("7z", "7za", "7zz"):
        return _sevenzip_removed(args, [a for a in args if not a.startswith("-")])
    if name == "rsync":
        return _rsync_removed(*_rsync_options(args))
    return []


def _tar_removed(seen, operands):
    """A relative source after -C DIR is counted under DIR as well as where the line is."""
    if not _has(seen, "--remove-files") or not _has(seen, "-c", "-r", "-u", "--create", "--append", "--update"):
        return []
    out = list(operands)
    for directory in _values(seen, "-C", "--directory"):
        out.extend(words.Word(directory.rstrip("/") + "/" + w) for w in operands if not w.startswith(("/", "~")))
    return out


def _zip_removed(seen, operands):
    return operands[1:] if _has(seen, "-m", "--move") else []


def _sevenzip_removed(args, operands):
    return operands[2:] if "-sdel" in args and operands[:1] in (["a"], ["u"]) else []


def _rsync_removed(seen, operands):
    if not any(option == "--remove-source-files" for option, _ in seen):
        return []
    return [w for w in operands[:-1] if ":" not in w.split("/", 1)[0]]


def _patch(args):
    """patch: the file it is given (or -o's), and with -d everything below that directory,
    where the patch's own file names are taken."""
    seen, operands = gnu_options(args, "BDdFgiopruVxYz", ("--prefix", "--ifdef", "--directory", "--fuzz", "--get",
                                                          "--input", "--output", "--strip", "--reject-file",
                                                          "--version-control", "--basename-prefix", "--suffix",
                                                          "--quoting-style", "--reject-format", "--debug"))
    output = _values(seen, "-o", "--output")
    out = [(w, False) for w in (output or operands[:1])]
    out.extend((w, False) for w in _values(seen, "-r", "--reject-file"))
    return out + [(w, True) for w in _values(seen, "-d", "--directory")]


def _zip_options(args):
    return gnu_options(args, "bnOPtZs", ("--suffixes", "--temp-path", "--output-file", "--password",
                                         "--compression-method", "--split-size"))


def _zip(args):
    """zip: the archive (its first operand), and with -m the files it moves into it."""
    seen, operands = _zip_options(args)
    return [(w, False) for w in operands[:1]] + [(w, True) for w in _zip_removed(seen, operands)]


def _sevenzip(args):
    """7z a/u/d (the archive), x/e (into -oDIR or the working directory), -sdel's sources."""
    operands = [a for a in args if not a.startswith("-")]
    command = operands[0].lower() if operands else ""
    if command in ("x", "e"):
        target = next((words.Word(a[2:]) for a in args if a.startswith("-o") and len(a) > 2), words.Word("."))
        return [(target, True)]
    if command in ("a", "u", "d", "rn") and len(operands) > 1:
        return [(operands[1], False)] + [(w, True) for w in _sevenzip_removed(args, operands)]
    return []


def _unzip(args):
    i = 0
    for i, arg in enumerate(args):
        if arg == "-d" and i + 1 < len(args):
            return [(args[i + 1], True)]
        if arg.startswith("-d") and len(arg) > 2:
            return [(words.Word(arg[2:]), True)]
    if any(a in ("-l", "-t", "-v", "-p", "-Z", "-z") for a in args):
        return []
    return [(words.Word("."), True)]


def _ed(args):
    files = [a for a in args if not a.startswith("-")]
    return [(w, False) for w in files[:1]]


def _rsync_options(args):
    return gnu_options(args, "eBfTM", ("--rsh", "--filter", "--exclude", "--include", "--temp-dir", "--partial-dir",
                                       "--rsync-path", "--backup-dir", "--chmod", "--log-file", "--password-file",
                                       "--exclude-from", "--include-from", "--files-from", "--compare-dest",
                                       "--copy-dest", "--link-dest", "--suffix"))


def _rsync(args):
    seen, operands = _rsync_options(args)
    deletes = any(option.startswith("--del") or option == "--remove-source-files" for option, _ in seen)
    out = [(operands[-1], deletes)] if len(operands) > 1 else []
    out.extend((w, True) for w in _rsync_removed(seen, operands))
    return out + [(w, False) for w in _values(seen, "--log-file", "--backup-dir")]


def _scp(args):
    seen, operands = gnu_options(args, "cFiJloPSDX", ())
    return [(operands[-1], _has(seen, "-r"))] if len(operands) > 1 else []


def _find(args):
    """find's own writes: -fprint FILE and its kin; with -delete, everything under its starting
    points."""
    starts = []
    i = 0
    while i < len(args) and not args[i].startswith(("-", "(", "!")):
        starts.append(args[i])
        i += 1
    out = []
    deleting = False
    while i < len(args):
        arg = args[i]
        if arg in ("-fprint", "-fprint0", "-fls") and i + 1 < len(args):
            out.append((args[i + 1], False))
            i += 1
        elif arg == "-fprintf" and i + 1 < len(args):
            out.append((args[i + 1], False))
            i += 2
        elif arg == "-delete":
            deleting = True
        i += 1
    if deleting:
        out.extend((w, True) for w in (starts or [words.Word(".")]))
    return out


def find_starts(args):
    """(find's starting points, the index of the expression after them), past its -H, -L,
    -P, -O and -D options."""
    i = 0
    while i < len(args) and (args[i] in ("-H", "-L", "-P") or args[i].startswith(("-O", "-D"))):
        i += 2 if args[i] == "-D" else 1
    starts = []
    while i < len(args) and not args[i].startswith(("-", "(", "!", ")")):
        starts.append(args[i])
        i += 1
    return starts, i


def _in_place(valued="", long_valued=(), keep=0, when=(), unless=()):
    """A program that rewrites the files it is given (after `keep` operands of its own): always,
    or only with one of `when`, never with one of `unless`."""

    def written(args):
        seen, operands = gnu_options(args, valued, long_valued)
        if (when and not _has(seen, *when)) or (unless and _has(seen, *unless)):
            return []
        return [(w, False) for w in operands[keep:]]

    return written


def _ffmpeg(args):
    """ffmpeg: its output files, the words not given to an option (every option but a few
    flags takes a value), -i's inputs excepted."""
    out = []
    i = 0
    while i < len(args):
        arg = args[i]
        if arg.startswith("-") and len(arg) > 1:
            i += 1 if arg in _FFMPEG_FLAGS else 2
            continue
        out.append((arg, False))
        i += 1
    return out


_FFMPEG_FLAGS = frozenset([
    "-y", "-n", "-an", "-vn", "-sn", "-dn", "-hide_banner", "-nostdin", "-stats", "-nostats", "-shortest",
    "-copyts", "-benchmark", "-report", "-re", "-h", "-version", "-xerror", "-ignore_unknown", "-dump",
])


def _sips(args):
    """sips: the file of --out, else the images it changes in place."""
    seen, operands = gnu_options(args, "osrzZcpfgixXdj", ("--out", "--setProperty", "--resampleHeight",
                                                           "--resampleWidth", "--rotate", "--flip", "--cropToHeightWidth",
                                                           "--padToHeightWidth", "--getProperty", "--deleteProperty"))
    output = _values(seen, "-o", "--out")
    if output:
        return [(w, False) for w in output]
    changing = _has(seen, "-s", "-r", "-z", "-Z", "-c", "-p", "-f", "-d", "--setProperty", "--resampleHeight",
                    "--resampleWidth", "--rotate", "--flip", "--cropToHeightWidth", "--padToHeightWidth",
                    "--deleteProperty")
    return [(w, False) for w in operands] if changing else []


def _openssl(args):
    """openssl: the files of -out and -keyout."""
    out = []
    for i, arg in enumerate(args[:-1]):
        if arg in ("-out", "-keyout", "--out"):
            out.append((args[i + 1], False))
    return out


# docker run and create: their options that take no value; every other option takes one.
CONTAINER_FLAGS = frozenset([
    "-d", "--detach", "-i", "--interactive", "-t", "--tty", "--rm", "--privileged", "--init", "-P", "--publish-all",
    "--read-only", "--no-healthcheck", "--oom-kill-disable", "--disable-content-trust", "-q", "--quiet", "--help",
])
# docker's (podman's, nerdctl's) options before the subcommand that take a value.
CONTAINER_GLOBAL_VALUED = ("-H", "--host", "-c", "--context", "--config", "-l", "--log-level", "--connection",
                           "--url", "--root", "--runroot", "-n", "--namespace", "--address")
# A mount source written as the working directory: what `cd` left it as, like ".".
_WORKING_DIRECTORY = ("$PWD", "${PWD}", "$(pwd)", "`pwd`")


def container_flag(arg):
    """Whether an option of docker run takes no value (-it, --rm)."""
    return arg in CONTAINER_FLAGS or (arg[1] != "-" and set(arg[1:]) <= set("ditPT"))


def container_subcommand(args):
    """(index, subcommand) of a docker command's subcommand, past its global options and a
    `container` word; (len(args), None) when there is none."""
    i = 0
    while i < len(args) and args[i].startswith("-") and args[i] != "--":
        i += 2 if args[i] in CONTAINER_GLOBAL_VALUED else 1
    if args[i : i + 1] == ["container"]:
        i += 1
    return (i, args[i]) if i < len(args) else (len(args), None)


def _container(args):
    """docker (podman, nerdctl) run and create: the host directories bound into the container,
    which it may change throughout; docker cp: the host path it copies to."""
    i, sub = container_subcommand(args)
    if sub == "cp":
        copied = [a for a in args[i + 1 :] if not a.startswith("-")]
        if len(copied) == 2 and ":" not in copied[1]:
            return [(copied[1], True)]
        return []
    if sub not in ("run", "create"):
        return []
    out = []
    j = i + 1
    while j < len(args):
        arg = args[j]
        name, equals, value = arg.partition("=")
        if arg == "--" or not arg.startswith("-"):
            break  # the image: what follows is the container's own command
        if not equals and not container_flag(arg):
            j += 1
            value = args[j] if j < len(args) else ""
        if name in ("-v", "--volume"):
            source, _, target = value.partition(":")  # SOURCE:TARGET[:OPTIONS]
            read_only = ":" in target and "ro" in target.rsplit(":", 1)[1].split(",")
            source_word = _mount_source(source)
            if source_word is not None and not read_only:
                out.append((source_word, True))
        elif name == "--mount":
            fields = dict(f.partition("=")[::2] for f in value.split(","))
            source = fields.get("source", fields.get("src"))
            if fields.get("type", "volume") == "bind" and source and "readonly" not in fields and fields.get(
                    "ro", "false") not in ("", "true", "1"):
                source_word = _mount_source(source)
                if source_word is not None:
                    out.append((source_word, True))
        j += 1
    return out


def _mount_source(source):
    """The host path of a bind mount as a word to place; None for a named volume or a source
    whose text the line does not show."""
    for spelling in _WORKING_DIRECTORY:
        if source == spelling or source.startswith(spelling + "/"):
            return words.Word("." + source[len(spelling) :])
    if not source.startswith(("/", "~", ".", "$HOME", "${HOME}")):
        return None  # a named volume, or an expansion
    if getattr(source, "expanded", False) and not source.startswith(("$HOME", "${HOME}")):
        return None
    return words.Word(source)


WRITERS = {
    "tee": _all(),  # --output-error takes its value only after =
    "dd": _dd,
    "rm": _rm,
    "srm": _rm,
    "wipe": _rm,
    "rmdir": _all(),
    "unlink": _all(),
    "shred": _all(valued="ns", long_valued=("--iterations", "--size", "--random-source")),
    "touch": _all(valued="drt", long_valued=("--date", "--reference", "--time")),
    "mkdir": _all(valued="m", long_valued=("--mode", "--context")),
    "mkfifo": _all(valued="m", long_valued=("--mode",)),
    "mknod": _all(valued="m", long_valued=("--mode",)),
    "truncate": _truncate,
    "mv": _mv,
    "cp": _target("tS", ("--suffix",)),
    "ln": _target("tS", ("--suffix",)),
    "install": _target("tSgmo", ("--suffix", "--group", "--mode", "--owner", "--strip-program")),
    "rsync": _rsync,
    "scp": _scp,
    "chmod": _chmod,
    "chown": _owner_mode,
    "chgrp": _owner_mode,
    "sed": _sed,
    "perl": _perl,
    "sort": _sort,
    "uniq": _uniq,
    "xxd": _xxd,
    "tree": _output_option("oLPIH", ("--filelimit",)),
    "iconv": _output_option("oft", ("--output", "--from-code", "--to-code")),
    "tar": _tar,
    "bsdtar": _tar,
    "sd": _in_place("fn", ("--flags", "--max-replacements"), keep=2, unless=("-p", "--preview")),
    "dos2unix": _in_place("", ("--add-bom",), unless=("-n", "--newfile", "-i", "--info")),
    "unix2dos": _in_place("", ("--add-bom",), unless=("-n", "--newfile", "-i", "--info")),
    "tidy": _in_place("fo", ("--output",), when=("-m", "--modify")),
    "xattr": _in_place("wd", (), keep=0, when=("-w", "-d", "-c")),
    "ffmpeg": _ffmpeg,
    "sips": _sips,
    "openssl": _openssl,
    "docker": _container,
    "podman": _container,
    "nerdctl": _container,
    "unzip": _unzip,
    "zip": _zip,
    "patch": _patch,
    "7z": _sevenzip,
    "7za": _sevenzip,
    "7zz": _sevenzip,
    "ed": _ed,
    "red": _ed,
    "find": _find,
    "curl": _output_option("odDKTuxXHAebEcrwmy", ("--output", "--dump-header", "--cookie-jar", "--trace",
                                                  "--trace-ascii", "--stderr", "--libcurl"), "oDc"),
    "wget": _output_option("OoaPtTUeiBQwlARDIX", ("--output-document", "--output-file", "--append-output",
                                                  "--directory-prefix"), "OoaP"),
}


# --- programs that only read what they are given -----------------------------------


def _never(args):
    return True


PLAIN_READER = _never  # a program that only reads whatever options it is given


def _without(valued="", long_valued=(), writing=()):
    """A reader unless one of the `writing` options is given."""

    def reads(args):
        seen, _ = gnu_options(args, valued, long_valued)
        return not _has(seen, *writing)

    return reads


def _few_operands(count, valued=""):
    def reads(args):
        return len(gnu_options(args, valued)[1]) <= count

    return reads


def _awk(args):
    seen, operands = gnu_options(args, "fvFE", ("--file", "--assign", "--field-separator", "--include", "--load"))
    if _has(seen, "-i", "--include") and any(v == "inplace" for v in _values(seen, "-i", "--include")):
        return False
    if _has(seen, "-f", "--file"):
        return False  # its program is in a file the line does not show
    program = operands[0] if operands else ""
    return not any(c in program for c in ">|") and "system" not in program


def _sed_reads(args):
    seen, operands = gnu_options(args, "efl", ("--expression", "--file", "--line-length"), optional="i")
    if _has(seen, "-i", "--in-place", "-f", "--file"):
        return False
    scripts = _values(seen, "-e", "--expression") or operands[:1]
    return not any("w" in s or "W" in s for s in scripts)


def _find_reads(args):
    return not any(a in ("-delete", "-fprint", "-fprint0", "-fprintf", "-fls", "-exec", "-execdir", "-ok",
                         "-okdir") for a in args)


def _ssh_reads(args):
    """ssh reads its keys and configuration; -E writes a log, -S makes a control socket."""
    seen, _ = gnu_options(args, "BbcDEeFIiJLlmOoPpQRSWw", ())
    return not _has(seen, "-E", "-S")


_PLAIN_READERS = (
    # files read or looked at, nothing written
    "cat tac nl head tail less more most bat batcat grep egrep fgrep zgrep zcat bzcat xzcat rg ag ack ls dir vdir "
    "stat file wc diff cmp comm md5sum sha1sum sha224sum sha256sum sha384sum sha512sum b2sum cksum sum shasum "
    "du df readlink realpath basename dirname test [ [[ which type whereis locate cut paste join fold fmt column "
    "rev expand unexpand tr od hexdump strings base64 base32 jq getfacl lsattr namei lsof lsblk blkid findmnt "
    "getent man info whatis apropos tldr source . cd pushd popd dirs "
    # words that name no file
    "echo printf true false : pwd id whoami groups uname hostname date sleep seq yes expr kill jobs wait exit "
    "return set shift export declare typeset local readonly unset alias unalias read let shopt umask ulimit "
    "history hash getopts break continue trap fg bg disown suspend times logout env printenv tty nproc arch "
    "uptime ps pgrep pidof top htop free vmstat iostat w who last users"
).split()

READERS = dict.fromkeys(_PLAIN_READERS, _never)
READERS.update({
    "sort": _without("okStT", ("--output", "--key", "--buffer-size", "--field-separator", "--temporary-directory",
                                "--files0-from", "--batch-size", "--compress-program", "--parallel", "--sort"),
                     ("-o", "--output")),
    "uniq": _few_operands(1, "fsw"),
    "xxd": _few_operands(1, "cglnosC"),
    "tree": _without("oLPIH", ("--filelimit",), ("-o",)),
    "iconv": _without("oft", ("--output", "--from-code", "--to-code"), ("-o", "--output")),
    "yq": _without("", (), ("-i", "--inplace")),
    "awk": _awk,
    "gawk": _awk,
    "mawk": _awk,
    "nawk": _awk,
    "sed": _sed_reads,
    "find": _find_reads,
    "ssh": _ssh_reads,
})


def _ssh_keygen_reads(args):
    """ssh-keygen -l, -y, -B, -F, -L, -e, -i print what they read; its other modes write keys,
    certificates or known_hosts."""
    seen, _ = gnu_options(args, "abCDEFfIJjKMmNnOPRrstVwYZz", ())
    return _has(seen, "-l", "-y", "-B", "-F", "-L", "-e", "-i") and not _has(seen, "-R", "-H", "-p", "-c", "-u",
                                                                             "-A", "-k", "-s")


def _shell_reads(args):
    """sh -n: the script is read and nothing runs."""
    for arg in args:
        if not arg.startswith(("-", "+")) or arg == "--":
            return False
        if arg[0] == "-" and not arg.startswith("--") and "n" in arg[1:]:
            return True
    return False


READERS.update(dict.fromkeys(("sh", "bash", "zsh", "dash", "ksh", "mksh", "ash", "yash"), _shell_reads))
READERS["ssh-keygen"] = _ssh_keygen_reads


def reads_only(name, args):
    """Whether the program is known to only read the files its words name."""
    reads = READERS.get(name)
    return reads is not None and (reads is _never or reads(args))


def reached(args):
    """(the words of an unknown program that may name files, as paths, whether it was given
    -r, -R or --recursive): its operands, the values of its long options (`--out=FILE`), a
    path joined to a short option (`-o/etc/x`), the value in KEY=PATH. One pass."""
    out = []
    deep = False
    after = False
    for arg in args:
        if not arg or arg == "-" or (arg.expanded and words.SUBSTITUTION in arg):
            continue  # no path, or one whose text the line does not show
        if after or arg[0] != "-":
            out.append(arg)
            if not after and "=" in arg and arg[0] not in "/~.":
                value = arg.partition("=")[2]
                if value:
                    out.append(words.Word(value))  # KEY=PATH, of=PATH
            continue
        if arg == "--":
            after = True
        elif arg[1] == "-":
            name, equals, value = arg.partition("=")
            if value:
                out.append(words.Word(value))
            deep = deep or (len(name) > 4 and "--recursive".startswith(name))
        else:
            deep = deep or (("r" in arg or "R" in arg) and arg[1:].isalpha())
            for mark in "/~.":
                at = arg.find(mark, 2)
                if at > 0:
                    out.append(words.Word(arg[at:]))
                    break
    return out, deep


def recursive(args):
    """Whether -r, -R or --recursive is among the options (before a "--")."""
    for arg in args:
        if arg[:1] != "-" or len(arg) < 2:
            continue
        if arg == "--":
            return False
        if arg[1] == "-":
            if len(arg) > 4 and "--recursive".startswith(arg.partition("=")[0]):
                return True
        elif "r" in arg or "R" in arg:
            return True
    return False
