"""Commands and writes hidden in the scripts and options of everyday programs.

Programs the rules take for readers or file tools can run commands of their own: awk's
`system()` and its pipes, sed's `e` command and `s///e`, a makefile the line itself holds,
tar's `--to-command` and `--checkpoint-action=exec=`, a compression program for tar or sort,
rsync's remote shell, zip's test command, man's pager, a package's scripts set from the line.
Each such command is read as a shell line of its own, and each file such a script writes
(`print > "file"`, sed's `w file`) as
`: > file`, so that the rules see them as they see the line's own commands and writes. A
command or file the program makes as it runs (`system($0)`, `s/.../.../e`) is not in the
line: it stands as a command whose text is unknown, which the rules put to the user.

`extra_lines(command)` gives the shell lines a Command's script and options amount to.
"""

import re
import shlex

from korvane.oneliners import MAX_CODE, UNREAD, literal

_STANDARD_INPUT = frozenset(["-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"])
_UNREAD_PATH = '"$KORVANE_UNREAD_PATH"'
MAX_LINES = 32

# Programs a command-running option may name without running anything else: compressors.
_COMPRESSORS = frozenset([
    "gzip", "gunzip", "pigz", "bzip2", "bunzip2", "pbzip2", "lbzip2", "xz", "unxz", "pixz", "zstd", "unzstd",
    "pzstd", "lz4", "lzip", "plzip", "lzop", "brotli", "bzip3", "compress", "uncompress", "zstdmt",
])


def extra_lines(command):
    """The shell lines the script and options of `command` amount to; empty for most."""
    reader = _READERS.get(command.name.lower())
    if reader is None or len(command.words) < 2:
        return []
    lines = []
    reader(command, lines)
    if len(lines) > MAX_LINES:
        return lines[:MAX_LINES] + [UNREAD]
    return lines


_SHELL_SYNTAX = re.compile(r"[;&|`$()<>\n]")


def _command_text(value, lines, harmless=()):
    """A command given as an option's value: a shell line, unless it is one of `harmless`."""
    if value is None:
        return
    if getattr(value, "expanded", False):
        lines.append(UNREAD)
        return
    first = value.split(None, 1)[0].rsplit("/", 1)[-1] if value.strip() else ""
    if first in harmless and not _SHELL_SYNTAX.search(value):
        return  # `zstd -19`, `ssh -p 2222`: that program and its options alone
    lines.append(str(value))


def _written(path, lines):
    lines.append(": > %s" % (shlex.quote(path) if path else _UNREAD_PATH))


def _options(words, handlers):
    """Calls handlers[option](value) for each option of `words` that has one: `--name=value`,
    `--name value`, `-x value` and `-xvalue`."""
    i = 1
    while i < len(words):
        word = words[i]
        if word == "--":
            break
        name, equals, value = word.partition("=")
        if word.startswith("--") and equals and name in handlers:
            handlers[name](value)
        elif word in handlers:
            handlers[word](words[i + 1] if i + 1 < len(words) else None)
            i += 1
        elif len(word) > 2 and word[0] == "-" and word[1] != "-" and word[:2] in handlers:
            handlers[word[:2]](word[2:])
        i += 1


# --- awk -------------------------------------------------------------------------------

_AWK_VALUED = ("-F", "-v", "-f", "-W", "--field-separator", "--assign", "--file", "--exec", "-E", "-i", "--include",
               "-l", "--load")
# In an awk program with its strings and regular expressions taken out (each string is left
# as \0N\0): shell text it runs through a pipe into a command or out of one, or a coprocess,
# and the file a print or printf statement writes (`print ... > "file"`, `>> file`).
_AWK_STRINGS = re.compile(r'"(?:[^"\\\n]|\\.)*"')
_AWK_REGEX = re.compile(r"(^|[\s(,~!{;&|])/(?:[^/\\\n]|\\.)*/")
_AWK_SYSTEM = re.compile(r"\bsystem\s*\(\s*(\0\d+\0\s*\)|)")
_AWK_PIPE_TO = re.compile(r"(?<!\|)\|&?\s*(?!getline\b)(\0\d+\0|[A-Za-z_]\w*|\$\w*|\()")
_AWK_PIPE_FROM = re.compile(r"(\0\d+\0|[A-Za-z_]\w*|\$\w*|\))\s*\|&?\s*getline")
_AWK_STATEMENTS = re.compile(r"[;{}\n]")
_AWK_PRINT = re.compile(r"\bprintf?\b")
_AWK_OUTPUT = re.compile(r"(?<![<>=!])>>?(?!=)\s*(\0\d+\0|[^;}\s]+)")


def _awk_program(command):
    words = command.words
    i = 1
    while i < len(words):
        word = words[i]
        if word == "--":
            return words[i + 1] if i + 1 < len(words) else None
        if not word.startswith("-") or word == "-":
            return word
        option, _, value = word.partition("=")
        if option in ("-f", "--file", "-E", "--exec"):
            if not value:
                value = words[i + 1] if i + 1 < len(words) else ""
            # a program in a file is the project's own; one on the input is the line's
            return command.fed if value in _STANDARD_INPUT else None
        if word in _AWK_VALUED:
            i += 1
        i += 1
    return None


def _awk(command, lines):
    """awk: system(), pipes to and from commands, and the files its print statements write."""
    code = _awk_program(command)
    if code is None:
        return
    if len(code) > MAX_CODE or getattr(code, "expanded", False) and "$(" in code:
        lines.append(UNREAD)
        return
    strings = []

    def keep(match):
        strings.append(match.group())
        return "\0%d\0" % (len(strings) - 1)

    skeleton = _AWK_REGEX.sub(lambda m: m.group(1) + "//", _AWK_STRINGS.sub(keep, code))

    def value(token):
        """A string's text, or None for anything made as the program runs."""
        if token.startswith("\0") and token.endswith("\0"):
            return literal(strings[int(token[1:-1])])
        return None

    for found in (_AWK_SYSTEM, _AWK_PIPE_TO, _AWK_PIPE_FROM):
        for match in found.finditer(skeleton):
            token = match.group(1)
            text = value(token.rstrip(" )") if found is _AWK_SYSTEM else token) if token else None
            lines.append(text if text is not None else UNREAD)
            if len(lines) > MAX_LINES:
                return
    for statement in _AWK_STATEMENTS.split(skeleton):
        printed = _AWK_PRINT.search(statement) if ">" in statement else None
        target = _AWK_OUTPUT.search(statement, printed.end()) if printed is not None else None
        if target is not None:
            _written(value(target.group(1)), lines)
            if len(lines) > MAX_LINES:
                return


# --- sed -------------------------------------------------------------------------------

_SED_ADDRESS = re.compile(r"\s*(?:\d+(?:~\d+)?|\$|/(?:[^/\\\n]|\\.)*/[IM]*|\\(.)(?:(?!\1)[^\\\n]|\\.)*\1[IM]*)")


def _sed_scripts(command):
    """The scripts of a sed command: -e values, --expression=, else the first operand; one
    given with -f on the input is the line's too."""
    words = command.words
    scripts, first_operand, from_file = [], None, False
    i = 1
    while i < len(words):
        word = words[i]
        if word == "--":
            if first_operand is None and i + 1 < len(words):
                first_operand = words[i + 1]
            break
        name, equals, value = word.partition("=")
        if word in ("-e", "--expression", "-f", "--file") or (equals and name in ("--expression", "--file")):
            if not equals:
                value = words[i + 1] if i + 1 < len(words) else ""
                i += 1
            if name in ("-f", "--file"):
                from_file = True
                if value in _STANDARD_INPUT:
                    scripts.append(command.fed)
            else:
                scripts.append(value)
        elif word.startswith("-") and len(word) > 1 and not word.startswith("--"):
            letters = word[1:]
            for j, letter in enumerate(letters):
                if letter in "ef":
                    value = letters[j + 1 :] or (words[i + 1] if i + 1 < len(words) else "")
                    if not letters[j + 1 :]:
                        i += 1
                    if letter == "e":
                        scripts.append(value)
                    else:
                        from_file = True
                        if value in _STANDARD_INPUT:
                            scripts.append(command.fed)
                    break
                if letter in "il":
                    break  # -i SUFFIX, -l N: the rest of the group is the value
        elif first_operand is None and not word.startswith("-"):
            first_operand = word
        i += 1
    if not scripts and not from_file and first_operand is not None:
        scripts.append(first_operand)
    return scripts


def _sed(command, lines):
    """sed: the `e` command and `s///e` run shell text; `w` and `W`, and `s///w`, write a file."""
    for script in _sed_scripts(command):
        if script is None or len(script) > MAX_CODE:
            lines.append(UNREAD)
            continue
        _sed_commands(script, lines)


def _rest_of_line(script, i):
    end = script.find("\n", i)
    end = len(script) if end < 0 else end
    return script[i:end], end


def _sed_commands(script, lines):
    i = 0
    while i < len(script) and len(lines) <= MAX_LINES:
        c = script[i]
        if c in " \t\n;{}!,":
            i += 1
            continue
        if c in "0123456789$/\\":
            address = _SED_ADDRESS.match(script, i)
            i = address.end() if address is not None and address.end() > i else i + 1
            continue
        i += 1
        if c in "sy":
            if i >= len(script):
                return
            delimiter = script[i]
            i += 1
            for _ in range(2):
                while i < len(script) and script[i] != delimiter:
                    i += 2 if script[i] == "\\" else 1
                i += 1
            if c == "y":
                continue
            flags = re.match(r"[gpeiImM0-9]*", script[i:]).group()
            i += len(flags)
            if "e" in flags:
                lines.append(UNREAD)  # runs what the substitution made
            if script.startswith("w", i):
                path, i = _rest_of_line(script, i + 1)
                _written(path.strip(), lines)
        elif c == "e":
            text, i = _rest_of_line(script, i)
            lines.append(text.strip() or UNREAD)  # without text: runs the pattern space
        elif c in "wW":
            path, i = _rest_of_line(script, i)
            _written(path.strip(), lines)
        elif c in "aicrRbtTv:#":
            while True:  # text, a file read, a label or a comment: to the end of the line
                _, i = _rest_of_line(script, i)
                if c not in "aic" or not script[:i].endswith("\\"):
                    break
                i += 1


# --- make ------------------------------------------------------------------------------

_MAKE_FILE_OPTIONS = ("-f", "--file", "--makefile")
_MAKE_VALUED = ("-C", "--directory", "-I", "--include-dir", "-j", "--jobs", "-l", "--load-average", "-o",
                "--old-file", "--assume-old", "-W", "--what-if", "--new-file", "--assume-new", "-O", "--output-sync")
_MAKE_SHELL = re.compile(r"\$[({]shell\s+([^)}]*)[)}]")


def _make(command, lines):
    """make: the recipes and $(shell ...) of a makefile the line itself holds (`make -f -`
    fed a here-document, `make --eval=TEXT`); a makefile in a file is the project's own."""
    texts = []
    words = command.words
    i = 1
    while i < len(words):
        word = words[i]
        option, equals, value = word.partition("=")
        if word.startswith("--") and equals:
            if option in _MAKE_FILE_OPTIONS and value in _STANDARD_INPUT:
                texts.append(command.fed)
            elif option == "--eval":
                texts.append(value)
        elif word in _MAKE_FILE_OPTIONS or word in ("--eval", "-E"):
            value = words[i + 1] if i + 1 < len(words) else ""
            if word in ("--eval", "-E"):
                texts.append(value)
            elif value in _STANDARD_INPUT:
                texts.append(command.fed)
            i += 1
        elif word.startswith("-f") and not word.startswith("--") and word[2:] in _STANDARD_INPUT:
            texts.append(command.fed)
        elif word in _MAKE_VALUED:
            i += 1
        i += 1
    for text in texts:
        if text is None or len(text) > MAX_CODE or getattr(text, "expanded", False):
            lines.append(UNREAD)  # what make reads is not in the line
            continue
        for line in text.replace("\\\n", " ").split("\n"):
            if len(lines) > MAX_LINES:
                return
            recipe = None
            if line.startswith("\t"):
                recipe = line[1:]
            elif not line.startswith("#"):
                # TARGETS: PREREQUISITES; RECIPE (not an assignment with := or ::=)
                colon = line.find(":")
                semicolon = line.find(";", colon + 1) if colon > 0 else -1
                if semicolon > 0 and "=" not in line[:colon] and not line.startswith(("=", ":="), colon + 1):
                    recipe = line[semicolon + 1 :]
            if recipe is not None:
                recipe = recipe.lstrip(" @+-")
                if recipe.strip():
                    lines.append(recipe.replace("$$", "$"))
            for call in _MAKE_SHELL.finditer(line):
                lines.append(call.group(1).replace("$$", "$"))


# --- options that name a command -------------------------------------------------------


def _tar(command, lines):
    def checkpoint(value):
        if value and value.startswith("exec="):
            if getattr(value, "expanded", False):
                lines.append(UNREAD)
            else:
                _command_text(value[len("exec=") :], lines)

    run = lambda value: _command_text(value, lines)  # noqa: E731
    compress = lambda value: _command_text(value, lines, _COMPRESSORS)  # noqa: E731
    _options(command.words, {
        "--to-command": run, "--checkpoint-action": checkpoint, "-I": compress, "--use-compress-program": compress,
        "--rsh-command": run, "-F": run, "--info-script": run, "--new-volume-script": run,
    })


def _sort(command, lines):
    compress = lambda value: _command_text(value, lines, _COMPRESSORS)  # noqa: E731
    _options(command.words, {"--compress-program": compress})


def _rsync(command, lines):
    shell = lambda value: _command_text(value, lines, ("ssh", "rsh"))  # noqa: E731
    _options(command.words, {"-e": shell, "--rsh": shell})


def _zip(command, lines):
    run = lambda value: _command_text(value, lines)  # noqa: E731
    _options(command.words, {"-TT": run, "--unzip-command": run})


def _man(command, lines):
    run = lambda value: _command_text(value, lines)  # noqa: E731
    _options(command.words, {"-P": run, "--pager": run})


def _package_scripts(command, lines):
    """npm pkg set scripts.NAME=LINE and npm set-script NAME LINE: a line the package runs
    later, whenever its script is run."""
    words = command.words
    if words[1:3] == ["pkg", "set"]:
        for word in words[3:]:
            key, equals, value = str(word).partition("=")
            if equals and key.startswith("scripts."):
                _command_text(UNREAD if getattr(word, "expanded", False) else value, lines)
    elif words[1:2] == ["set-script"] and len(words) > 3:
        _command_text(words[3], lines)


_READERS = {
    "awk": _awk, "gawk": _awk, "mawk": _awk, "nawk": _awk,
    "sed": _sed, "gsed": _sed,
    "make": _make, "gmake": _make, "bsdmake": _make, "remake": _make,
    "tar": _tar, "gtar": _tar, "bsdtar": _tar,
    "sort": _sort, "gsort": _sort,
    "rsync": _rsync,
    "zip": _zip,
    "man": _man,
    "npm": _package_scripts, "pnpm": _package_scripts,
}
NAMES = frozenset(_READERS)
