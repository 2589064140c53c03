"""The daemon's reply lines, written by the daemon and by its workers alike."""

import json


def reply_line(obj):
    # ensure_ascii keeps the line pure ASCII whatever the event held (lone surrogates included).
    return (json.dumps(obj, separators=(",", ":")) + "\n").encode("ascii")


def error_reply(problem):
    # Carries a decision too: a check whose request could not be read is put to the user
    # instead of falling open. The shim ignores the reply's content for capture and end.
    return reply_line({"decision": "ask", "error": problem, "reason": "korvane: " + problem})
