"""What a download on a shell line does with what it fetches, and what it sends.

A fetch printed to the terminal, piped into a filter or saved in the project harms nothing;
the download is a risk when what it fetches is run (piped or fed to a shell or an
interpreter, `$(curl ...)` in a script, `<(curl ...)`, a file it saved that the line then
runs), when it writes outside the project and the temporary directories, or when it sends
local files (`-T`, `-d @file`, `-F x=@file`, `--data-binary @file`, `--post-file`). A request
that deletes (`-X DELETE`) or changes (`PUT`, `PATCH`, `POST`, or data sent) something on a
service that is not on this machine acts on a live system.

`KINDS` are the names a `network` condition takes.
"""

import re

from korvane import pathmatch, places
from korvane.shell import grammar
from korvane.shell.context import Context, Unreadable

RUNS = "runs fetched code"
WRITES_ELSEWHERE = "writes outside the project"
SENDS_FILES = "sends local files"
DELETES_REMOTE = "deletes on a remote service"
CHANGES_REMOTE = "changes a remote service"
KINDS = (RUNS, WRITES_ELSEWHERE, SENDS_FILES, DELETES_REMOTE, CHANGES_REMOTE)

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


_CURL_METHOD = ("-X", "--request")
_WGET_DATA = ("--post-data", "--body-data") + _WGET_SENDS
_CHANGING = frozenset(["POST", "PUT", "PATCH", "DELETE"])
_HTTPIE_METHODS = frozenset(["GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH", "DELETE"])
_LOCAL_NAMES = frozenset(["localhost", "0.0.0.0", "::1", "host.docker.internal"])
_LOOPBACK = re.compile(r"127\.\d{1,3}\.\d{1,3}\.\d{1,3}")
_ADDRESS = re.compile(r"(?:[A-Za-z][A-Za-z0-9+.-]*://)?(?P<netloc>[^/?#\s]*)")


def _method(command):
    """The HTTP method a fetch asks for: the one it names, or POST when it sends data; None
    for a plain fetch."""
    name = command.name.lower()
    args = [str(a) for a in command.words[1:]]
    if name == "curl":
        named = _value_options(args, _CURL_METHOD)
        if named:
            return named[-1].upper()
        if _value_options(args, ("-K", "--config")):
            return "POST"  # options read from a file: what the request does is not in the line
        if _value_options(args, _CURL_SENDS):
            return "PUT"
        data = _value_options(args, _CURL_DATA + _CURL_FORM)
        if data and not any(a in ("-G", "--get") or (a.startswith("-") and not a.startswith("--") and "G" in a)
                            for a in args):
            return "POST"
        return None
    if name == "wget":
        named = _value_options(args, ("--method",))
        if named:
            return named[-1].upper()
        return "POST" if _value_options(args, _WGET_DATA) else None
    if name in ("http", "https", "xh"):
        method, _, items = _httpie_request(args)
        if method is not None:
            return method
        # NAME=VALUE and NAME:=JSON items are a body, which makes the request a POST
        return "POST" if any(("=" in a and "==" not in a) or ":=" in a for a in items) else None
    return None


# HTTPie's (and xh's) options that take the next word as their value.
_HTTPIE_SHORT_VALUED = set("aAopPs")
_HTTPIE_LONG_VALUED = frozenset([
    "--auth", "--auth-type", "--output", "--print", "--history-print", "--style", "--session",
    "--session-read-only", "--pretty", "--format-options", "--verify", "--cert", "--cert-key", "--cert-key-pass",
    "--proxy", "--timeout", "--max-redirects", "--max-headers", "--ssl", "--ciphers", "--default-scheme",
    "--boundary", "--raw", "--response-charset", "--response-mime", "--unix-socket", "--bearer",
])


def _httpie_request(args):
    """(METHOD or None, [the URL] or [], the request items) of an HTTPie command's words,
    past its options and their values: `http [OPTIONS] [METHOD] URL [ITEM...]`."""
    operands = _operands(args, _HTTPIE_SHORT_VALUED, _HTTPIE_LONG_VALUED)
    if operands and operands[0] in _HTTPIE_METHODS:
        return operands[0], operands[1:2], operands[2:]
    return None, operands[:1], operands[1:]


def _host(text):
    """The host an address names (`https://user@host:8000/x`, `host:8000/x`, `[::1]:80`), in
    lower case; "" for none."""
    netloc = _ADDRESS.match(text).group("netloc").rpartition("@")[2]
    if netloc.startswith("["):
        return netloc[1:].partition("]")[0].lower()
    return netloc.partition(":")[0].lower()


def _is_local(host):
    return host in _LOCAL_NAMES or host.endswith(".localhost") or _LOOPBACK.fullmatch(host) is not None


# curl's long options that take the next word as their value (the rest take none, or =VALUE).
_CURL_LONG_VALUED = frozenset([
    "--request", "--header", "--data", "--data-raw", "--data-binary", "--data-ascii", "--data-urlencode", "--json",
    "--form", "--form-string", "--user", "--user-agent", "--referer", "--output", "--output-dir", "--cookie",
    "--cookie-jar", "--config", "--max-time", "--connect-timeout", "--retry", "--retry-delay", "--retry-max-time",
    "--resolve", "--connect-to", "--proxy", "--proxy-user", "--cacert", "--capath", "--cert", "--key",
    "--cert-type", "--key-type", "--interface", "--local-port", "--limit-rate", "--max-filesize", "--write-out",
    "--trace", "--trace-ascii", "--stderr", "--upload-file", "--range", "--time-cond", "--oauth2-bearer",
    "--aws-sigv4", "--unix-socket", "--abstract-unix-socket", "--dns-servers", "--noproxy", "--netrc-file",
    "--variable", "--max-redirs", "--speed-limit", "--speed-time", "--continue-at", "--dump-header",
    "--etag-save", "--etag-compare", "--hostpubmd5", "--pinnedpubkey", "--ciphers", "--tls-max",
    "--happy-eyeballs-timeout-ms", "--url",
])


def _operands(args, short_valued, long_valued):
    """The words of a command that are neither options nor their values. A short option
    whose letter takes a value takes the rest of its word, or the next word when it ends it
    (-sX DELETE, -XDELETE)."""
    found = []
    i = 0
    while i < len(args):
        arg = args[i]
        if arg == "--":
            found.extend(args[i + 1 :])
            break
        if arg.startswith("--"):
            if "=" not in arg and arg in long_valued:
                i += 1
        elif arg.startswith("-") and len(arg) > 1:
            for j in range(1, len(arg)):
                if arg[j] in short_valued:
                    if j == len(arg) - 1:
                        i += 1  # the value is the next word
                    break
        else:
            found.append(arg)
        i += 1
    return found


def _addresses(command):
    """The addresses a fetch names, as written."""
    name = command.name.lower()
    args = command.words[1:]
    if name == "curl":
        return _operands(args, _VALUED_LETTERS, _CURL_LONG_VALUED) + _value_options(args, ("--url",))
    if name in ("http", "https", "xh"):
        return _httpie_request(args)[1]
    return [a for a in args if not str(a).startswith("-")]


# curl's options that send a request for one address somewhere else: through a proxy, or to
# another machine than the name resolves to.
_CURL_REROUTES = ("-x", "--proxy", "--preproxy", "--socks4", "--socks4a", "--socks5", "--socks5-hostname",
                  "--resolve", "--connect-to")


def _local_only(command):
    """Whether every address a fetch names is on this machine (and it names one), and the
    request goes there."""
    if command.name.lower() == "curl" and _value_options([str(a) for a in command.words[1:]], _CURL_REROUTES):
        return False
    addresses = _addresses(command)
    for word in addresses:
        text = str(word)
        if getattr(word, "expanded", False):
            return False  # an address the line does not show
        if text.startswith(":") and (text[1:2].isdigit() or text[1:2] in ("", "/")):
            continue  # HTTPie's :3000/path, this machine
        if not _is_local(_host(text)):
            return False
    return bool(addresses)


def _remote_change(command):
    """DELETES_REMOTE, CHANGES_REMOTE or None for one fetch."""
    method = _method(command)
    if method not in _CHANGING or _local_only(command):
        return None
    return DELETES_REMOTE if method == "DELETE" else CHANGES_REMOTE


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
        change = _remote_change(command)
        if change is not None:
            found.add(change)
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
