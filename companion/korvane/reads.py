"""The files a tool use reads, for rules about secrets.

For the shell: the operands of the programs that show, copy, search, encode or send a file
(`cat`, `less`, `head`, `cp`'s sources, `grep`'s files, `base64`, `scp`'s local sources,
`curl -d @file`, `source`, ...) and the targets of `<` redirections. For the file tools: the
path of `Read`, and the `path` of `Grep` and `Glob`.
"""

import re

from korvane import gitread
from korvane.shell import grammar
from korvane.shell import effects as file_effects
from korvane.shell.context import Context, Unreadable

# A "<" that is not part of "<<", "<<<" or "<(": a file redirected in.
_READ_REDIRECTION = re.compile(r"<(?![<(])(?<!<<)")  # "<" first: the search skips ahead to each one

# program -> how many leading operands are not files (grep's pattern)
_READERS = {
    "cat": 0, "tac": 0, "less": 0, "more": 0, "most": 0, "head": 0, "tail": 0, "bat": 0, "batcat": 0,
    "view": 0, "vi": 0, "vim": 0, "nvim": 0, "nano": 0, "emacs": 0, "nl": 0, "od": 0, "xxd": 0,
    "hexdump": 0, "strings": 0, "base64": 0, "base32": 0, "basenc": 0, "uuencode": 0, "openssl": 0,
    "gpg": 0, "sort": 0, "uniq": 0, "cut": 0, "paste": 0, "fold": 0, "fmt": 0, "rev": 0, "wc": 0,
    "md5sum": 0, "sha1sum": 0, "sha256sum": 0, "shasum": 0, "cksum": 0, "diff": 0, "cmp": 0, "comm": 0,
    "jq": 1, "yq": 1, "grep": 1, "egrep": 1, "fgrep": 1, "rg": 1, "ag": 1, "ack": 1, "zgrep": 1,
    "awk": 1, "gawk": 1, "sed": 1, "cp": 0, "scp": 0, "rsync": 0, "install": 0, "ditto": 0, "tar": 0,
    "zip": 0, "source": 0,
    ".": 0, "xclip": 0, "pbcopy": 0, "nc": 0, "ssh-keygen": 0, "ssh-add": 0, "iconv": 0, "dd": 0,
    "python": 0, "python3": 0, "node": 0, "ruby": 0, "perl": 0, "git": 0,
}
# Interpreters: a file named after their script is one the script is given, and most likely reads.
_INTERPRETERS = frozenset(["python", "python3", "node", "ruby", "perl"])
# git's subcommands that put the files they are named into history or show them.
_GIT_READERS = frozenset(["add", "stage", "diff", "show", "blame", "annotate", "hash-object", "grep"])
# Options of these programs whose value is a file read.
_VALUE_FILES = {
    "curl": ("-d", "--data", "--data-binary", "--data-raw", "--data-urlencode", "-F", "--form", "-T",
             "--upload-file", "-K", "--config", "--json"),
    "wget": ("--post-file", "--body-file"),
    "ssh": ("-i",), "scp": ("-i",), "sftp": ("-i",), "git": (),
    "openssl": ("-in", "-inkey", "-key"),
    "grep": ("-f", "--file"), "rg": ("-f", "--file"),
    "dd": (),
}


def command_reads(command):
    """The paths a shell Command reads, as written."""
    name = command.name.lower()
    args = command.words[1:]
    found = []
    if name in _READERS:
        operands = file_effects.operands(args)[_READERS[name]:]
        if name in ("cp", "scp", "rsync", "install", "ditto"):
            operands = operands[:-1]
            operands = [o for o in operands if ":" not in o.split("/", 1)[0]]
        if name in _INTERPRETERS:
            operands = operands[1:]  # the script (or module, or program text), then its arguments
        elif name == "git":
            operands = _git_reads(command.words)
        elif name in ("tar", "zip", "openssl", "gpg"):
            operands = []  # their operands are archives or subcommands
        found.extend(operands)
        if name == "dd":
            found.extend(a[3:] for a in args if a.startswith("if="))
    if name in ("gh", "glab") and len(args) > 2 and [str(a) for a in args[:2]] in (
            ["gist", "create"], ["gist", "edit"], ["snippet", "create"], ["release", "upload"]):
        found.extend(file_effects.operands(args[2:]))  # the files it uploads
    found.extend(file_effects.symlink_targets(name, args))  # a link to a file reads it by its name
    for option in _VALUE_FILES.get(name, ()):
        for i, arg in enumerate(args):
            value = None
            if arg == option and i + 1 < len(args):
                value = args[i + 1]
            elif option.startswith("--") and arg.startswith(option + "="):
                value = arg[len(option) + 1 :]
            if value is None:
                continue
            if "@" in value:
                value = value.split("@", 1)[1]
            elif "<" in value and option in ("-F", "--form"):
                value = value.split("<", 1)[1]
            elif option not in ("-T", "--upload-file", "-i", "-in", "-inkey", "-key", "-f", "--file", "-K",
                                "--config", "--post-file", "--body-file"):
                continue
            found.append(value.split(";", 1)[0])
    return found


def _git_reads(words):
    git = gitread.read(words)
    if git.sub not in _GIT_READERS:
        return []
    return file_effects.operands(git.args)


_RECURSIVE_FLAGS = ("-r", "-R", "--recursive", "--dereference-recursive")


def _flagged(args, letters, longs):
    """Whether a short option among `letters` (alone or in a group) or one of `longs` is given."""
    for arg in args:
        if arg == "--":
            return False
        if arg.startswith("--"):
            if arg.partition("=")[0] in longs:
                return True
        elif arg.startswith("-") and len(arg) > 1 and any(c in letters for c in arg[1:]):
            return True
    return False


def recursive_reads(command):
    """The directories a shell Command reads whole, everything below them, as written: what
    a recursive search, copy or archive, or a find that runs a command on what it finds, is
    given, or find's starting points when it hands what it finds to a program that shows it.
    A pattern among a command's files (`cat ~/.aws/*`) reads its directory's files."""
    name = command.name.lower()
    args = command.words[1:]
    if name in ("grep", "egrep", "fgrep", "zgrep"):
        recursive = _flagged(args, "rR", _RECURSIVE_FLAGS + ("--directories",))
        return file_effects.operands(args)[1:] if recursive else []
    if name in ("rg", "ag", "ack", "ugrep"):
        return file_effects.operands(args)[1:]
    if name in ("cp", "scp"):
        if not _flagged(args, "rRa", _RECURSIVE_FLAGS + ("--archive",)):
            return []
        return [o for o in file_effects.operands(args)[:-1] if ":" not in o.split("/", 1)[0]]
    if name == "rsync":
        return [o for o in file_effects.operands(args)[:-1] if ":" not in o.split("/", 1)[0]]
    if name in ("zip", "7z", "7za"):
        operands = file_effects.operands(args)[1 if name == "zip" else 2:]
        return operands if name != "zip" or _flagged(args, "r", ("--recurse-paths",)) else []
    if name in ("tar", "bsdtar", "gtar"):
        return _tar_sources(args)
    if name == "ln":
        return file_effects.symlink_targets(name, args)  # a link to a directory shows all of it
    if name == "find" and any(a in ("-exec", "-execdir", "-ok", "-okdir") and i + 1 < len(args)
                              and args[i + 1].rsplit("/", 1)[-1] in _READERS for i, a in enumerate(args)):
        starts = []
        for arg in args:
            if arg.startswith(("-", "(", "!")):
                break
            starts.append(arg)
        return starts or ["."]
    return []


def _tar_sources(args):
    """The files tar puts into an archive it creates or adds to."""
    if not args:
        return []
    first = args[0]
    bundle = first if not first.startswith("-") else ""
    letters = bundle + "".join(a[1:] for a in args if a.startswith("-") and not a.startswith("--"))
    longs = [a.partition("=")[0] for a in args if a.startswith("--")]
    if not (set(letters) & set("cru") or set(longs) & {"--create", "--append", "--update"}):
        return []
    sources = []
    # The values the bundle's letters take come first, in their order (tar cfC out.tar DIR).
    pending = [letter for letter in bundle if letter in "fCTX"]
    directory = None  # the last -C: the files after it are taken from there
    for arg in args[1 if bundle else 0 :]:
        if pending:
            if pending.pop(0) == "C":
                directory = arg
            continue
        if arg.startswith("--directory="):
            directory = arg.partition("=")[2]
            continue
        if arg.startswith("-C") and len(arg) > 2 and not arg.startswith("--"):
            directory = arg[2:]
            continue
        if arg.startswith("-"):
            if arg in ("-f", "-C", "--file", "--directory", "-T", "--files-from", "-X", "--exclude-from") or (
                    not arg.startswith("--") and arg[-1] in "fCTX"):
                pending.append("C" if arg in ("-C", "--directory") or (
                    not arg.startswith("--") and arg[-1] == "C") else "f")
            continue
        if directory and not arg.startswith(("/", "~")):
            arg = directory.rstrip("/") + "/" + arg
        sources.append(arg)
    return sources


def redirected_reads(line):
    """The targets of `<` redirections in a line (empty when it cannot be split)."""
    if "<" not in line or _READ_REDIRECTION.search(line) is None:
        return []
    try:
        simples = grammar.split(line, Context())
    except (Unreadable, RecursionError):
        return []
    return [target for simple in simples for op, target in simple.redirects if op in ("<", "<>")]


def tool_directory_reads(tool_name, tool_input):
    """The directory a file tool searches the contents of, everything below it."""
    if tool_name != "Grep" or not isinstance(tool_input, dict):
        return []
    path = tool_input.get("path")
    return [path] if isinstance(path, str) and path else []


def tool_reads(tool_name, tool_input):
    """The paths a file tool reads."""
    if not isinstance(tool_input, dict):
        return []
    if tool_name in ("Read", "NotebookRead"):
        names = ("file_path", "notebook_path")
    elif tool_name in ("Grep", "Glob", "LS"):
        names = ("path",)
    else:
        return []
    return [tool_input[n] for n in names if isinstance(tool_input.get(n), str) and tool_input[n]]
