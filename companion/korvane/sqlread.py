"""Statements a database client is given on its command line or its input, and what they
destroy.

Read: the `-c`/`--command` of psql, `-e`/`--execute` of mysql and mariadb, the operands after
the database of sqlite3 and duckdb, `--eval` of mongosh and mongo, the command words of
redis-cli and valkey-cli, `-q`/`--query` of clickhouse-client, and, for every one of them,
literal text fed on its input (a here-document, a here-string, `echo`/`printf` piped in).
A statement read from a file (`-f`, `< dump.sql`) is not seen.
"""

import re

from korvane.shell import grammar
from korvane.shell.context import Context, Unreadable

DROP = "drop"
TRUNCATE = "truncate"
UNFILTERED = "delete or update without where"
FLUSH = "flush"
KINDS = (DROP, TRUNCATE, UNFILTERED, FLUSH)

CLIENTS = {
    "psql": ("-c", "--command"),
    "mysql": ("-e", "--execute"),
    "mariadb": ("-e", "--execute"),
    "sqlite3": None,
    "duckdb": ("-c",),
    "mongosh": ("--eval",),
    "mongo": ("--eval",),
    "redis-cli": None,
    "valkey-cli": None,
    "clickhouse-client": ("-q", "--query"),
    "clickhouse": ("-q", "--query"),
    "cockroach": ("-e", "--execute"),
    "sqlcmd": ("-Q", "-q"),
}
_DROP = re.compile(r"\bdrop\s+(?:database|schema|table|collection|keyspace|user|index|view|owned)\b"
                   r"|\.drop(?:Database)?\s*\(|\bdropDatabase\b", re.I)
_TRUNCATE = re.compile(r"\btruncate\b", re.I)
_DELETE = re.compile(r"\bdelete\s+from\b|\bupdate\s+[\w.\"`\[\]]+\s+set\b", re.I)
_WHERE = re.compile(r"\bwhere\b", re.I)
_MONGO_ALL = re.compile(r"\.(?:deleteMany|remove|updateMany)\s*\(\s*\{\s*\}", re.I)
_FLUSH = re.compile(r"^\s*(?:flushall|flushdb)\b", re.I | re.M)


def statements(command, stdin_text):
    """The text a client Command runs, as one string ("" when none is in the line)."""
    name = command.name.lower()
    if name not in CLIENTS:
        return ""
    args = [str(a) for a in command.words[1:]]
    texts = []
    options = CLIENTS[name]
    if options:
        for i, arg in enumerate(args):
            for option in options:
                if arg == option and i + 1 < len(args):
                    texts.append(args[i + 1])
                elif option.startswith("--") and arg.startswith(option + "="):
                    texts.append(arg[len(option) + 1 :])
                elif len(option) == 2 and arg.startswith(option) and len(arg) > 2 and not arg.startswith("--"):
                    texts.append(arg[2:])
    elif name in ("sqlite3",):
        operands = [a for a in args if not a.startswith("-")]
        texts.extend(operands[1:])
    else:  # redis-cli: the command is the operands
        operands = []
        skip = False
        for arg in args:
            if skip:
                skip = False
            elif arg in ("-h", "-p", "-a", "-n", "-u", "--user", "--pass", "-s", "-r", "-i"):
                skip = True
            elif not arg.startswith("-"):
                operands.append(arg)
        texts.append(" ".join(operands))
    if stdin_text:
        texts.append(stdin_text)
    return "\n".join(texts)


def kinds_of(text):
    found = set()
    if not text:
        return found
    if _DROP.search(text):
        found.add(DROP)
    if _TRUNCATE.search(text):
        found.add(TRUNCATE)
    if _FLUSH.search(text):
        found.add(FLUSH)
    if _MONGO_ALL.search(text):
        found.add(UNFILTERED)
    for statement in re.split(r";", text):
        if _DELETE.search(statement) and not _WHERE.search(statement):
            found.add(UNFILTERED)
    return found


def kinds(line, commands):
    """The KINDS of what the line's database clients are given."""
    if not any(c.name.lower() in CLIENTS for c in commands):
        return frozenset()
    found = set()
    fed = {}
    try:
        for simple in grammar.split(line, Context()):
            if simple:
                text = simple.stdin
                if text is None and simple.piped:
                    producer = simple.piped
                    if producer[0].rsplit("/", 1)[-1] in ("echo", "printf", "cat"):
                        text = " ".join(str(w) for w in producer[1:])
                if text:
                    fed.setdefault(simple[0].rsplit("/", 1)[-1].lower(), []).append(text)
    except (Unreadable, RecursionError):
        pass
    for command in commands:
        name = command.name.lower()
        found |= kinds_of(statements(command, "\n".join(fed.get(name, ()))))
    return frozenset(found)
