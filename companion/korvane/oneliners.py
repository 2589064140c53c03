"""Code given to an interpreter on its command line, read for what it runs and deletes.

`python -c`, `node -e/-p/--eval`, `ruby -e`, `perl -e/-E`, `php -r`, `osascript -e`, `deno
eval`, `bun -e` and their kin take a program as text. Two things in such a program are read:
shell text handed to the system (`os.system`, `subprocess.*`, `child_process.exec*`,
`spawn`, `system`, backticks, `%x()`, `do shell script`, ...), which becomes a shell line of
its own; and the standard library's file-destroying calls (`shutil.rmtree`, `os.remove`,
`fs.rmSync`, `FileUtils.rm_rf`, `unlink`, ...), which become the `rm` they amount to, so that
the rules on deletion judge their paths by place. An argument that is not a literal string
becomes a path whose text is not in the line. The rest of the program is not understood:
code that builds its command or path at run time keeps the answer the line gets without it.

`extra_lines(command)` gives the shell lines a Command's program amounts to.
"""

import re
import shlex

_INTERPRETERS = {
    # name pattern -> (the options that take the program as their value, the other options
    # that take a value, options after which the input is not the program)
    re.compile(r"python(?:[0-9.]*)?|pypy[0-9.]*"): (("-c",), ("-W", "-X", "-Q"), ("-m",)),
    re.compile(r"node(?:js)?|bun"): (
        ("-e", "--eval", "-p", "--print"),
        ("-r", "--require", "--import", "--loader", "--experimental-loader", "-C", "--conditions", "--env-file",
         "--title"),
        (),
    ),
    re.compile(r"ruby[0-9.]*|jruby"): (("-e",), ("-I", "-r", "-C", "-E", "-F"), ()),
    re.compile(r"perl[0-9.]*"): (("-e", "-E"), ("-I", "-M", "-m"), ()),
    re.compile(r"php[0-9.]*"): (("-r", "--run"), ("-d", "-c", "-z"), ("-f", "--file")),
    re.compile(r"osascript"): (("-e",), ("-l", "-s"), ()),
    re.compile(r"deno"): (("eval",), (), None),  # a subcommand always names what it runs
}
# Interpreters of languages whose programs are not read here: a program given on the line
# (its options that take one) or fed on the input, in which something could run a command or
# touch a file, is one whose effect the line does not show.
_OPAQUE = {
    # name pattern (any case) -> (the options that take a program, those that take it encoded)
    r"lua(?:jit)?[0-9.]*": (("-e",), ()),
    r"r|rscript": (("-e", "--expr"), ()),
    r"julia": (("-e", "--eval", "-E", "--print"), ()),
    r"racket|guile|sbcl|clisp|ecl": (("-e", "--eval", "-c", "--expr"), ()),
    r"raku|perl6|rakudo": (("-e",), ()),
    r"elixir|iex|erl": (("-e", "--eval", "-eval"), ()),
    r"ghc|ghci|runghc|runhaskell": (("-e",), ()),
    r"groovy|scala|scala-cli|kotlin|bb|clojure|clj|jbang": (("-e", "--eval", "--execute"), ()),
    r"pwsh|powershell(?:\.exe)?": (("-c", "-command", "--command"), ("-encodedcommand", "-enc", "-ec", "-e")),
    r"tclsh[0-9.]*|wish[0-9.]*|jshell|swift|dart|crystal|nim|zx": (("-e", "--eval"), ()),
}
_OPAQUE = {re.compile(pattern, re.IGNORECASE): options for pattern, options in _OPAQUE.items()}
_OPAQUE_NAMES = re.compile("|".join("(?:%s)" % p.pattern for p in _OPAQUE), re.IGNORECASE)
_SOMETHING_RUNS = re.compile(  # searched in the program's text in lower case
    r"\b(?:rm|rmdir|unlink|remove\w*|delete\w*|erase\w*|destroy\w*|drop|truncate|rmtree|system|exec\w*"
    r"|execute|run|spawn\w*|shell\w*|popen|pipeline|process\w*|command|cmd|kill|write\w*|open\w*|mv|move\w*"
    r"|rename|chmod|chown|invoke\w*|iex|start-process|encoded\w*)\b|`"
)

# Names of the standard input that a program reads its program from.
_STANDARD_INPUT = frozenset(["-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"])
MAX_CODE = 64 * 1024

_STRING = r"""(?:'(?:[^'\\]|\\.)*'|"(?:[^"\\]|\\.)*"|`(?:[^`\\]|\\.)*`)"""
# Calls that hand their first argument to a shell (or run it as argv when it is a list); not a
# database's execute(), whose text is a statement.
_RUNS = re.compile(
    r"(?:\bos\.system|\bos\.popen|\bsubprocess\.(?:run|call|check_call|check_output|Popen|getoutput|getstatusoutput)"
    r"|\bcommands\.getoutput|\bexecSync|\bexecFileSync|\bspawnSync|\bexec(?!ute\b)|\bspawn|\bexecFile|\bsystem"
    r"|\bos\.posix_spawnp?"
    r"|\bshell_exec|\bpassthru|\bproc_open|\bpopen|\bIO\.popen|\bOpen3\.\w+|\bBun\.spawn(?:Sync)?|\bqx"
    r"|\bKernel\.(?:system|exec|spawn))\s*\(?",
)
# HTTP client calls that delete or change what the address names: the curl request they
# amount to, for the rules on live services.
_HTTP_CALLS = re.compile(r"\b(?:requests|httpx|axios)\.(?P<method>delete|post|put|patch)\s*\(|\bfetch\s*\(")
_FETCH_METHOD = re.compile(r"""method\s*:\s*['"`](\w+)['"`]""")
_BACKTICKS = re.compile(r"`((?:[^`\\]|\\.)*)`|%x\(([^)]*)\)|\bqx\{([^}]*)\}")
# A tagged template that runs its text with a shell: Bun's and zx's $`...`.
_SHELL_TEMPLATE = re.compile(r"\$`((?:[^`\\]|\\.)*)`")
_APPLESCRIPT = re.compile(r"do\s+shell\s+script\s+(" + _STRING + ")")
# Calls that delete their first argument: the rm they amount to.
_DELETES = re.compile(
    r"(?P<call>\.(?:rmSync|rmdirSync|unlinkSync|emptyDirSync|removeSync)|shutil\.rmtree|os\.remove|os\.unlink"
    r"|os\.rmdir|os\.removedirs|\.unlink|\.rmdir|rmtree"
    r"|fs(?:Extra)?\.(?:rmSync|rmdirSync|unlinkSync|rm|rmdir|unlink|remove|removeSync|emptyDirSync)"
    r"|fsp?\.promises\.(?:rm|rmdir|unlink)|(?:\bfs\.)?promises\.rm|FileUtils\.(?:rm_rf|rm_r|rm|remove_dir"
    r"|remove_entry|remove_entry_secure|rm_f|remove|rmtree)|File\.(?:delete|unlink)|Dir\.(?:delete|rmdir|unlink)"
    r"|\bremove_tree|\bunlink|\brmdir)\s*\(?",
)
# Calls that read the file their first argument names: the `cat` they amount to, for the
# rules on secrets. Only a literal path is read; any other argument is left alone.
_READS = re.compile(
    r"(?:\bopen|readFileSync|readFile|File\.read|File\.open|File\.readlines|IO\.read|IO\.readlines"
    r"|file_get_contents|\bfile|fopen|slurp)\s*\("
)
_PATH_READ = re.compile(r"Path\(\s*(" + _STRING + r")\s*\)\.(?:read_text|read_bytes|open)\(")
# Calls that write the file their first argument names, whole or at its end: the redirection
# they amount to, for the rules on writes and protected places.
_WRITES = re.compile(
    r"(?P<call>writeFileSync|writeFile|outputFileSync|outputFile|createWriteStream|(?P<append>appendFileSync"
    r"|appendFile)|File\.write|IO\.write|File\.binwrite|file_put_contents)\s*\("
)
_PATH_WRITE = re.compile(r"Path\(\s*(" + _STRING + r")\s*\)\.(?:write_text|write_bytes)\(")
# Calls whose second argument is the mode they open their first in (open(path, "a")).
_OPENS_WITH_MODE = re.compile(r"(?:\bopen|File\.open|\bfopen|io\.open|codecs\.open)\s*\(")
# Calls that move their first argument to their second: the source goes from its place.
_MOVES = re.compile(
    r"(?:os\.rename|os\.replace|os\.renames|shutil\.move|renameSync|\.rename|moveSync|FileUtils\.(?:mv|move)"
    r"|File\.rename|\brename)\s*\("
)
# Calls that change the mode or owner of their first argument: the chmod they amount to.
_CHMODS = re.compile(r"(?:os\.l?chmod|os\.l?chown|\bfs\.(?:l?chmod|l?chown)(?:Sync)?|\bl?chmodSync|\bl?chownSync)\s*\(")
# Calls that copy their first argument over their second.
_COPIES = re.compile(
    r"(?:shutil\.copy(?:file|2)?|copyFileSync|copyFile|cpSync|copySync|FileUtils\.(?:cp|copy|cp_r)|\bcopy)\s*\("
)
_PATH_METHOD = re.compile(r"Path\(\s*(" + _STRING + r")\s*\)\.(unlink|rmdir)\(")
_RECURSIVE_CALLS = re.compile(r"rmtree|rm_rf|rm_r\b|remove_dir|remove_entry|remove_tree|emptyDir|removedirs")
_HOME_FORMS = re.compile(
    r"^(?:Dir\.home|os\.homedir\(\)|Path\.home\(\)|pathlib\.Path\.home\(\)|os\.path\.expanduser\(['\"]~['\"]\)"
    r"|os\.environ\[['\"]HOME['\"]\]|os\.getenv\(['\"]HOME['\"]\)|process\.env\.HOME|ENV\[['\"]HOME['\"]\]"
    r"|\$ENV\{HOME\}|getenv\(['\"]HOME['\"]\)|require\(['\"]os['\"]\)\.homedir\(\))$"
)
_PATH_WRAPPER = re.compile(r"^(?:Path|pathlib\.Path|File\.expand_path)\((.*)\)$")
# A literal path with a leading ~ expanded: os.path.expanduser("~/.ssh/id_rsa").
_EXPANDED = re.compile(r"^(?:os\.path\.expanduser|File\.expand_path)\(\s*(" + _STRING + r")\s*\)$")
# A path joined to the home directory: os.path.join(Path.home(), ".ssh", "id_rsa"),
# path.join(os.homedir(), ".ssh/id_rsa"), Path.home() / ".ssh", process.env.HOME + "/.bashrc".
_JOINED = re.compile(r"^(?:os\.path\.join|path\.join|require\(['\"]path['\"]\)\.join|File\.join)\((.*)\)$")


def program(command):
    """The program text a Command hands its interpreter, on its command line or on its
    input, or None."""
    name = command.name.lower()
    for pattern, (options, _, _) in _INTERPRETERS.items():
        if pattern.fullmatch(name):
            break
    else:
        return None
    words = command.words
    for i, word in enumerate(words[1:-1], 1):
        if word in options:
            return words[i + 1]
        for option in options:
            if option.startswith("--") and word.startswith(option + "="):
                return word[len(option) + 1 :]
        if word.startswith("-") and not word.startswith("--") and len(word) > 2 and word[1:].isalpha():
            # a program option inside a group: python -Ic CODE, perl -wle CODE
            letters = [o[1] for o in options if len(o) == 2 and o.startswith("-")]
            if word[-1] in letters:
                return words[i + 1]
    return _fed_program(command, pattern)


def _fed_program(command, pattern):
    """The program an interpreter reads on its input (`python3 - <<'EOF'`, `echo ... | node`):
    what the line feeds it, when it is given neither a program nor a script file."""
    fed = getattr(command, "fed", None)
    _, valued, not_input = _INTERPRETERS[pattern]
    if fed is None or not_input is None:
        return None
    words = command.words
    i = 1
    while i < len(words):
        word = words[i]
        if word in _STANDARD_INPUT:
            return fed
        if word == "--":
            return fed if i + 1 >= len(words) or words[i + 1] in _STANDARD_INPUT else None
        if not word.startswith("-"):
            return None  # a script file, which is the program
        option = word.partition("=")[0]
        if option in not_input:
            return None
        if word in valued:
            i += 1
        i += 1
    return fed


_CLOSERS = {"(": ")", "[": "]", "{": "}"}


MAX_ARGUMENT = 4096
MAX_LINES = 32  # what one program is read for at most; the rest of it is not seen
# Characters the arguments of one program's calls are scanned for at most: each call's are
# scanned from its own start, so calls nested in one another would scan the program once each.
MAX_SCAN = 64 * 1024


def first_argument(code, pos):
    """The text of the argument that starts at `pos`: up to a ",", ")" or ";" outside
    strings and brackets, and no further than MAX_ARGUMENT characters."""
    return _argument(code, pos)[0]


def arguments(code, pos, count):
    """The texts of the first `count` arguments of a call whose arguments start at `pos`
    (fewer when the call has fewer)."""
    found = []
    while len(found) < count:
        text, end = _argument(code, pos)
        found.append(text)
        if end >= len(code) or code[end] != ",":
            break
        pos = end + 1
    return found


def _argument(code, pos):
    """(the argument's text, the position of what ends it in `code`)."""
    depth = []
    base = pos
    code = code[pos : pos + MAX_ARGUMENT]
    i = 0
    while i < len(code) and code[i] in " \t":
        i += 1
    start = i
    while i < len(code):
        c = code[i]
        if c in "'\"`":
            end = i + 1
            while end < len(code) and code[end] != c:
                end += 2 if code[end] == "\\" else 1
            i = end + 1
            continue
        if c in _CLOSERS:
            depth.append(_CLOSERS[c])
        elif depth and c == depth[-1]:
            depth.pop()
        elif not depth and c in ",);\n":
            break
        i += 1
    return code[start:i].strip(), base + i


def _literal(text):
    """The value of a string literal, or None when `text` is not one."""
    text = text.strip()
    if len(text) >= 2 and text[0] == text[-1] and text[0] in "'\"`":
        body = text[1:-1]
        return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), body)
    return None


def _argv(text):
    """A list literal of string literals as a shell line, or None."""
    text = text.strip()
    if not (text.startswith("[") and text.endswith("]")):
        return None
    items = re.findall(_STRING + r"|[^,\s\[\]]+", text[1:-1])
    values = [_literal(i) for i in items]
    if not values or any(v is None for v in values):
        return None
    return " ".join(shlex.quote(v) for v in values)


# Calls that take the program's arguments after its name: spawn('git', ['reset', '--hard']),
# system("git", "clean", "-fdx"); the program is then run without a shell.
_ARGUMENTS_AFTER = re.compile(r"(?:spawn|execFile|system|exec)\w*\s*\(?$|posix_spawnp?\s*\(?$")


def _with_arguments(name, rest):
    """The line a call runs when its first argument, `name`, is followed by its arguments as
    a list literal or as string literals; `name` as a shell line when it is not."""
    if not rest:
        return name
    listed = _argv(rest[0])
    if listed is not None:
        return shlex.quote(name) + " " + listed
    values = []
    for text in rest:
        value = _literal(text)
        if value is None:
            break
        values.append(value)
    return " ".join(shlex.quote(v) for v in [name] + values) if values else name


def _path_of(argument):
    """The shell text for a deleted path: the literal, `~` for the home directory, and a
    word no rule can place for anything else."""
    argument = argument.strip()
    wrapped = _PATH_WRAPPER.match(argument)
    if wrapped:
        argument = wrapped.group(1).strip()
    if _HOME_FORMS.match(argument):
        return "~"
    expanded = _EXPANDED.match(argument)
    if expanded:
        argument = expanded.group(1)
    home_path = _below_home(argument)
    if home_path is not None:
        return home_path
    value = _literal(argument)
    if value is None or not value:
        return _UNPLACED
    if value == "~" or value.startswith("~/"):
        return "~" + shlex.quote(value[1:]) if len(value) > 1 else "~"
    return shlex.quote(value)


_UNPLACED = '"$KORVANE_UNREAD_PATH"'


def _below_home(argument):
    """The shell text for a path the program joins to the home directory from literals, or
    None when `argument` is not one."""
    joined = _JOINED.match(argument)
    if joined:
        parts = arguments(joined.group(1), 0, 16)
    elif " / " in argument or "+" in argument:
        parts = [p.strip() for p in re.split(r"\s/\s|\+", argument)]  # Path.home() / ".ssh", HOME + "/x"
    else:
        return None
    if len(parts) < 2 or not _HOME_FORMS.match(parts[0].strip()):
        return None
    rest = [_literal(p) for p in parts[1:]]
    if any(r is None for r in rest):
        return None
    path = "/".join(r.strip("/") for r in rest if r.strip("/"))
    return "~/" + shlex.quote(path) if path else "~"


class _Scan:
    """The arguments of one program's calls, read within MAX_SCAN characters in all; past
    them, the reading stops (_Full)."""

    def __init__(self):
        self.left = MAX_SCAN

    def argument(self, code, pos):
        return self.arguments(code, pos, 1)[0]

    def arguments(self, code, pos, count):
        found = arguments(code, pos, count)
        self.left -= sum(len(text) for text in found) + len(found)
        if self.left < 0:
            raise _Full
        return found


class _Lines(list):
    """The lines found so far; full at MAX_LINES, when the reading stops. `scan` reads the
    program's arguments."""

    def __init__(self):
        super().__init__()
        self.scan = _Scan()

    def append(self, line):
        if len(self) >= MAX_LINES:
            raise _Full
        super().append(line)


class _Full(Exception):
    pass


def may_run(name):
    """Whether a command of this name (in lower case) may be given a program to run: the
    names `extra_lines` looks at."""
    found = _MAY_RUN.get(name)
    if found is None:
        found = _INTERPRETER_NAMES.fullmatch(name) is not None or _OPAQUE_NAMES.fullmatch(name) is not None
        if len(_MAY_RUN) < 4096:
            _MAY_RUN[name] = found
    return found


_MAY_RUN = {}


def extra_lines(command):
    """The shell lines the program of `command` amounts to (empty when it has none); past
    MAX_LINES, those found and one that stands for the rest, unseen."""
    if _OPAQUE_NAMES.fullmatch(command.name):
        return _opaque(command)
    lines = _Lines()
    try:
        _read_program(command, lines)
    except _Full:
        return list(lines) + [_UNREAD]
    return list(lines)


_UNREAD = '"$KORVANE_UNREAD_PROGRAM"'
UNREAD = _UNREAD  # a line that stands for a program whose text the line does not show


def _read_program(command, lines):
    code = program(command)
    if code is None:
        return
    if len(code) > MAX_CODE:
        lines.append(_UNREAD)
        return
    if getattr(code, "expanded", False) and "$" in code:
        lines.append(_UNREAD)
    for match in _RUNS.finditer(code):
        argument = lines.scan.argument(code, match.end())
        text = _literal(argument)
        if text is None:
            text = _argv(argument)
        elif _ARGUMENTS_AFTER.search(match.group()):
            text = _with_arguments(text, lines.scan.arguments(code, match.end(), 16)[1:])
        if text is None:
            lines.append(_UNREAD)
        else:
            lines.append(text)
    for match in _BACKTICKS.finditer(code):
        text = next(g for g in match.groups() if g is not None)
        if command.name.lower().startswith(("node", "bun", "deno", "python", "pypy", "osascript")):
            continue  # template literals and plain text, not commands
        lines.append(text)
    if command.name.lower().startswith(("node", "bun", "deno")):
        for match in _SHELL_TEMPLATE.finditer(code):
            lines.append(match.group(1))
    for match in _APPLESCRIPT.finditer(code):
        text = _literal(match.group(1))
        lines.append(text if text is not None else _UNREAD)
    for match in _HTTP_CALLS.finditer(code):
        method = match.group("method")
        if method is None:  # fetch(URL, {method: 'DELETE'})
            found = lines.scan.arguments(code, match.end(), 2)
            named = _FETCH_METHOD.search(found[1]) if len(found) > 1 else None
            method, argument = (named.group(1) if named else "GET"), found[0]
        else:
            argument = lines.scan.argument(code, match.end())
        method = method.upper()
        if method in ("DELETE", "POST", "PUT", "PATCH"):
            url = _literal(argument)
            lines.append("curl -X %s %s" % (method, shlex.quote(url) if url else _UNPLACED))
    for match in _DELETES.finditer(code):
        call = match.group("call")
        after = code[match.end() : match.end() + 80]
        recursive = _RECURSIVE_CALLS.search(call) or re.search(r"recursive\s*:\s*true", after)
        if call in ("unlink", "rmdir") and not command.name.lower().startswith(("perl", "php")):
            continue
        argument = lines.scan.argument(code, match.end())
        if not argument:
            continue  # Path(...).unlink(): the path came before the call
        lines.append("rm %s-- %s" % ("-r " if recursive else "", _path_of(argument)))
    for match in _PATH_METHOD.finditer(code):
        lines.append("rm -- %s" % _path_of(match.group(1)))
    for match in _READS.finditer(code):
        path = _path_of(lines.scan.argument(code, match.end()))
        if path != _UNPLACED:
            lines.append("cat -- %s" % path)
    for match in _PATH_READ.finditer(code):
        path = _literal(match.group(1))
        if path:
            lines.append("cat -- %s" % _path_of(repr(path)))
    _read_writes(code, command.name.lower(), lines)


# An open mode that writes: w, a, x or + among its letters (fopen's c too).
_WRITING_MODE = re.compile(r"^[rbtU]*[waxc+][a-zA-Z+]*$")


_UNKNOWN_MODE = object()
_KEYWORD = re.compile(r"^(\w+)\s*=(?!=)\s*(.*)$", re.DOTALL)


def _open_mode(rest):
    """The mode an open call's arguments after the path give: its literal text, None when
    none is given (a read), or _UNKNOWN_MODE when it is not a literal."""
    for i, argument in enumerate(rest):
        keyword = _KEYWORD.match(argument)
        if keyword is not None:
            if keyword.group(1) == "mode":
                return _literal(keyword.group(2)) or _UNKNOWN_MODE
        elif i == 0:
            return _literal(argument) or _UNKNOWN_MODE  # the mode, by its place
    return None


def _read_writes(code, name, lines):
    """The writes, moves and copies of a program: the shell lines they amount to."""
    for match in _WRITES.finditer(code):
        argument = lines.scan.argument(code, match.end())
        if argument:
            lines.append(": %s %s" % (">>" if match.group("append") else ">", _path_of(argument)))
    for match in _PATH_WRITE.finditer(code):
        lines.append(": > %s" % _path_of(match.group(1)))
    perl = name.startswith("perl")
    for match in _OPENS_WITH_MODE.finditer(code):
        found = lines.scan.arguments(code, match.end(), 3 if perl else 8)
        if perl and len(found) >= 2:
            # open(FH, ">path") or open(my $fh, ">", $path)
            mode = _literal(found[1])
            if mode is None:
                lines.append(": > %s" % _path_of(found[-1]))
            elif "|" in mode or not ("+" in mode or ">" in mode):
                pass  # read, or a pipe to or from a command
            elif len(found) == 3:
                lines.append(": > %s" % _path_of(found[2]))
            else:
                lines.append(": > %s" % _path_of(repr(mode.lstrip("+<> "))))  # the path follows the mode
            continue
        if not found[0]:
            continue
        mode = _open_mode(found[1:])
        if mode is not None and (mode is _UNKNOWN_MODE or _WRITING_MODE.match(mode)):
            lines.append(": > %s" % _path_of(found[0]))
    for match in _MOVES.finditer(code):
        found = lines.scan.arguments(code, match.end(), 2)
        if len(found) == 2 and found[0]:
            lines.append("mv -- %s %s" % (_path_of(found[0]), _path_of(found[1])))
    for match in _CHMODS.finditer(code):
        argument = lines.scan.argument(code, match.end())
        if argument:
            lines.append("chmod 0 -- %s" % _path_of(argument))
    for match in _COPIES.finditer(code):
        found = lines.scan.arguments(code, match.end(), 2)
        if len(found) == 2 and found[0]:
            lines.append("cp -- %s %s" % (_path_of(found[0]), _path_of(found[1])))


literal = _literal


_INTERPRETER_NAMES = re.compile("|".join("(?:%s)" % p.pattern for p in _INTERPRETERS))


def _opaque(command):
    """A program in a language not read here: unread when it is on the line or fed on the
    input and something in it could run a command or touch a file."""
    options, encoded = next(o for p, o in _OPAQUE.items() if p.fullmatch(command.name))
    words = command.words
    code = None
    operands = False
    for i, word in enumerate(words[1:], 1):
        folded = word.lower()
        option, equals, value = folded.partition("=")
        if folded in encoded or (equals and option in encoded):
            return [_UNREAD]  # a program no one reading the line can read
        if folded in options and i + 1 < len(words):
            code = words[i + 1]
            break
        if equals and option in options:
            code = word[len(option) + 1 :]
            break
        if not word.startswith("-") or word == "-":
            operands = operands or word != "-"
    if code is None and not operands:
        code = getattr(command, "fed", None)
    if code is None:
        return []
    if len(code) > MAX_CODE or getattr(code, "expanded", False):
        return [_UNREAD]
    if not _SOMETHING_RUNS.search(code.lower()):
        return []
    # Unread as a whole; what it hands a shell in a literal is read all the same.
    lines = [_UNREAD]
    scan = _Scan()
    try:
        for match in _OPAQUE_RUNS.finditer(code):
            text = _literal(scan.argument(code, match.end()))
            if text:
                lines.append(text)
    except _Full:
        return lines[: MAX_LINES + 1]  # what it hands a shell past the scan is not seen; it asks all the same
    for match in _BACKTICKS.finditer(code):
        lines.append(next(g for g in match.groups() if g is not None))
    return lines[: MAX_LINES + 1]


# Calls of the languages not read here that hand a string to a shell: os.execute and
# io.popen, system, shell, exec, run, spawn; a command in backticks (julia, perl 6).
_OPAQUE_RUNS = re.compile(r"(?:\bos\.execute|\bio\.popen|\bsystem2?|\bshell(?:_exec)?|\bexec|\brun|\bspawn|\bpopen)\s*\(?",
                          re.IGNORECASE)
