"""What a download on a shell line does with what it fetches, and what it sends.

A fetch printed to the terminal, piped into a filter or saved in the project harms nothing;
the download is a risk when what it fetches is run (piped or fed to a shell or an
interpreter, `$(curl ...)` in a script, `<(curl ...)`, a file it saved that the line then
runs), when it writes outside the project and the temporary directories, or when it sends
local files (`-T`, `-d @file`, `-F x=@file`, `--data-binary @file`, `--post-file`).

`RUNS`, `WRITES_ELSEWHERE` and `SENDS_FILES` are the names a `network` condition takes.
"""

from korvane import pathmatch, places
from korvane.shell import grammar
from korvane.shell.context import Context, Unreadable

RUNS = "runs fetched code"
WRITES_ELSEWHERE = "writes outside the project"
SENDS_FILES = "sends local files"
KINDS = (RUNS, WRITES_ELSEWHERE, SENDS_FILES)

FETCHERS = frozenset(["curl", "wget", "http", "https", "xh", "aria2c", "fetch"])
_RUNNERS = frozenset([
    "sh", "bash", "zsh", "dash", "ksh", "mksh", "ash", "fish", "csh", "tcsh", "python", "python2", "python3",
    "node", "perl", "ruby", "php", "pwsh", "powershell", "osascript", "source", ".", "eval", "exec", "sudo",
    "deno", "bun", "lua", "tclsh", "env", "xargs",
])
_CURL_OUTPUT = ("-o", "--output")
_CURL_SENDS = ("-T", "--upload-file")
_CURL_DATA = ("-d", "--data", "--data-binary", "--data-ascii", "--data-urlencode", "--json")
_CURL_FORM = ("-F", "--form")
_WGET_OUTPUT = ("-O", "--output-document", "-P", "--directory-prefix")
_WGET_SENDS = ("--post-file", "--body-file")


def _is_runner(name):
    name = name.rsplit("/", 1)[-1].lower()
    return name in _RUNNERS or name.startswith(("python", "ruby", "perl", "php", "node"))


# Short options of curl and wget that take a value: in a group (-fsSLo FILE) the first of
# them takes the rest of the word, or the next word.
_VALUED_LETTERS = set("dFHoOTuxXAebcKCmrwEYyzQtUPhDeiBa")


def _value_options(args, names):
    """The values given to any of `names` (as the next word, joined, after =, or at the end
    of a group of short options)."""
    found = []
    for i, arg in enumerate(args):
        for name in names:
            if arg == name and i + 1 < len(args):
                found.append(args[i + 1])
            elif name.startswith("--") and arg.startswith(name + "="):
                found.append(arg[len(name) + 1 :])
        if arg.startswith("-") and not arg.startswith("--") and len(arg) > 2:
            for j in range(1, len(arg)):
                if "-" + arg[j] in names:
                    found.append(arg[j + 1 :] or (args[i + 1] if i + 1 < len(args) else ""))
                    break
                if arg[j] in _VALUED_LETTERS:
                    break
    return found


def _saved(command):
    """The files a fetch writes, as written (curl -o/-O, wget -O/-P/default name)."""
    name = command.name.lower()
    args = command.words[1:]
    if name == "curl":
        return _value_options(args, _CURL_OUTPUT)
    if name == "wget":
        return _value_options(args, _WGET_OUTPUT)
    return []


def _sends(command):
    name = command.name.lower()
    args = command.words[1:]
    if name == "curl":
        if _value_options(args, _CURL_SENDS):
            return True
        # @- sends what the pipe brings, which may be anything local: `env | curl -d @-`
        if any(v.startswith("@") for v in _value_options(args, _CURL_DATA)):
            return True
        return any("=@" in v or "=<" in v for v in _value_options(args, _CURL_FORM))
    if name == "wget":
        return bool(_value_options(args, _WGET_SENDS))
    return False


def kinds(line, commands, cwd):
    """The KINDS a line's downloads amount to."""
    fetches = [c for c in commands if c.name.lower() in FETCHERS]
    if not fetches:
        return frozenset()
    found = set()
    saved = set()
    home = pathmatch.home_directory()
    for command in fetches:
        if _sends(command):
            found.add(SENDS_FILES)
        for target in _saved(command):
            if target in ("-", "/dev/stdout", "/dev/null"):
                continue
            saved.add(str(target).rsplit("/", 1)[-1])
            path = pathmatch.normalize(str(target), home, cwd)
            if getattr(target, "expanded", False) or places.place_of(path, cwd) not in (
                places.TEMP, places.PROJECT
            ):
                found.add(WRITES_ELSEWHERE)
    if _runs(line, commands, saved):
        found.add(RUNS)
    return frozenset(found)


_WRAPPERS = frozenset(["sudo", "doas", "env", "nice", "nohup", "time", "command", "exec", "xargs", "timeout", "stdbuf"])


def _head(words):
    """The program a simple command runs, past wrappers, assignments and their options."""
    for word in words:
        name = str(word).rsplit("/", 1)[-1].lower()
        if name in _WRAPPERS or word.startswith("-") or "=" in word or name.isdigit():
            continue
        return name
    return ""


def _fetches(words):
    return _head(words) in FETCHERS


_PROGRAM_OPTIONS = frozenset(["-c", "-e", "-E", "-m", "-p", "-r", "--eval", "--print", "--command"])


def _runs_its_input(words):
    """Whether a simple command runs what it reads on its input as code: a shell or an
    interpreter given no program of its own (`sh`, `bash -s`, `python3 -`), past wrappers
    and their options. `python3 -m json.tool` or `sh script.sh` read it as data."""
    rest = list(words)
    while rest and (str(rest[0]).rsplit("/", 1)[-1].lower() in _WRAPPERS or "=" in rest[0]
                    or (rest[0].startswith("-") and len(rest) > 1)):
        rest = rest[1:]
    if not rest or not _is_runner(str(rest[0])):
        return False
    for word in rest[1:]:
        if word in ("-", "-s", "--"):
            return True
        if word in _PROGRAM_OPTIONS or (word.startswith("-") and not word.startswith("--") and "c" in word[1:]):
            return False
        if not word.startswith("-"):
            return False  # a script file
    return True


def _runs(line, commands, saved):
    try:
        simples = grammar.split(line, Context())
    except (Unreadable, RecursionError):
        return True
    fed = False  # whether the previous command of a pipeline passes on what was fetched
    for simple in simples:
        producer = simple.piped
        fed = producer is not None and (fed or _fetches(producer))
        if simple and fed and _runs_its_input(simple):
            return True
    for command in commands:
        if not _is_runner(command.name):
            continue
        for word in command.words[1:]:
            if getattr(word, "expanded", False) and "$(...)" in word:
                return True  # sh -c "$(curl ...)", bash <(curl ...), eval "$(wget -O- ...)"
            if saved and str(word).rsplit("/", 1)[-1] in saved:
                return True
    for command in commands:
        if command.name in saved or command.words[0].rsplit("/", 1)[-1] in saved:
            return True  # curl -o x.sh ...; ./x.sh
    return False
