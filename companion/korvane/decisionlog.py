"""The decision log: one JSON line per check, written by the daemon to decisions.jsonl in
the data directory and read back by `korvane log`.

A line holds when the check was decided, the session, the tool, the command or the path it
was about (cut to a bound), the working directory, the decision, the rule that decided it
(its id, or its place in the file) and the reason. Never the tool's output, and nothing else
of its input: a tool other than a shell or a file tool logs no input at all.
"""

import calendar
import json
import os
import re
import time

from korvane import logfiles

NAME = "decisions.jsonl"
MAX_TEXT = 512
_INPUT_MEMBERS = ("command", "file_path", "notebook_path", "path")


def path_in(data_dir):
    return os.path.join(data_dir, NAME)


def _cut(text, bound=MAX_TEXT):
    if not isinstance(text, str):
        return None
    return text if len(text) <= bound else text[:bound] + "..."


def _timestamp(now):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now))


def record(event, verdict, now=None):
    """The log record of one decided check."""
    event = event if isinstance(event, dict) else {}
    tool_input = event.get("tool_input")
    out = {"time": _timestamp(time.time() if now is None else now)}
    session = event.get("session_id")
    out["session"] = _cut(session, 128)
    tool = event.get("tool_name")
    out["tool"] = _cut(tool, 128)
    if isinstance(tool_input, dict):
        for member in _INPUT_MEMBERS:
            value = tool_input.get(member)
            if isinstance(value, str):
                out["command" if member == "command" else "path"] = _cut(value)
                break
    out["cwd"] = _cut(event.get("cwd"), 1024)
    out["decision"] = verdict.decision
    out["rule"] = _cut(verdict.by, 256)
    out["reason"] = _cut(verdict.reason)
    return out


def timeout_record(decision, reason, why, now=None):
    """The record of a check the daemon answered when its decision did not come in time."""
    return {
        "time": _timestamp(time.time() if now is None else now),
        "decision": decision,
        "rule": "timeout (%s)" % why,
        "reason": _cut(reason),
    }


def line(rec):
    return (json.dumps(rec, ensure_ascii=True, separators=(",", ":")) + "\n").encode("ascii")


def open_log(data_dir, max_bytes, keep, on_error=None):
    """The decision log the daemon appends to, moved aside as events.jsonl is."""
    return logfiles.RotatingFile(path_in(data_dir), max_bytes=max_bytes, keep=keep, on_error=on_error)


def append(log, rec):
    if rec is None:
        return
    try:
        log.append(line(rec))
    except OSError:
        pass  # the daemon log already says when files cannot be written; a check goes on


def text(rec):
    """One line for the daemon's own log."""
    what = rec.get("command") if rec.get("command") is not None else rec.get("path")
    return "check decision=%s by %s tool=%s cwd=%s: %s" % (
        rec.get("decision"), rec.get("rule"), json.dumps(rec.get("tool")), json.dumps(rec.get("cwd")),
        json.dumps(_cut(what, 200)),
    )


# --- reading --------------------------------------------------------------------------

_DURATION = re.compile(r"(\d+)\s*([smhdw])")
_UNITS = {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 604800}


def parse_since(value, now=None):
    """The time a --since value names: a duration back from now (90s, 30m, 1h, 2d, 1w),
    "today" (local midnight) or a UTC time as the log writes it (2026-01-31T12:00:00Z, or
    just the date)."""
    now = time.time() if now is None else now
    value = value.strip()
    if value == "today":
        local = time.localtime(now)
        return time.mktime((local.tm_year, local.tm_mon, local.tm_mday, 0, 0, 0, 0, 0, -1))
    match = _DURATION.fullmatch(value)
    if match:
        return now - int(match.group(1)) * _UNITS[match.group(2)]
    for layout in ("%Y-%m-%dT%H:%M:%SZ", "%Y-%m-%dT%H:%MZ", "%Y-%m-%d"):
        try:
            return calendar.timegm(time.strptime(value, layout))
        except ValueError:
            continue
    raise ValueError("not a time: %r (try 30m, 1h, 2d, today or 2026-01-31T12:00:00Z)" % value)


def _seconds(stamp):
    try:
        return calendar.timegm(time.strptime(stamp, "%Y-%m-%dT%H:%M:%SZ"))
    except (TypeError, ValueError):
        return None


def read(path, n=None, decision=None, since=None, session=None, damaged=None):
    """The last `n` records (all without n) of the log and its moved-aside generations,
    oldest first, that have the `decision`, are no older than `since` (seconds since the
    epoch) and belong to `session`."""
    generations = logfiles.open_generations(path)
    try:
        found = []
        for generation in reversed(generations):  # the oldest first
            for raw in generation.file:
                if not raw.endswith(b"\n"):
                    continue  # a line being written
                try:
                    rec = json.loads(raw)
                except ValueError:
                    if damaged is not None:
                        damaged.count += 1
                    continue
                if not isinstance(rec, dict):
                    continue
                if decision is not None and rec.get("decision") != decision:
                    continue
                if session is not None and rec.get("session") != session:
                    continue
                if since is not None:
                    seconds = _seconds(rec.get("time"))
                    if seconds is None or seconds < since:
                        continue
                found.append(rec)
                if n is not None and len(found) > n:
                    del found[0]
        return found
    finally:
        for generation in generations:
            generation.close()


def show(rec):
    """One record for a person: time, decision, rule, where, what, and why."""
    what = rec.get("command") if rec.get("command") is not None else rec.get("path")
    parts = [rec.get("time") or "?", "%-5s" % rec.get("decision"), rec.get("rule") or "-"]
    if rec.get("tool"):
        parts.append(rec["tool"])
    if rec.get("cwd"):
        parts.append("in %s" % rec["cwd"])
    line = " ".join(parts)
    if what is not None:
        line += ": %s" % what.replace("\n", "\\n")
    if rec.get("reason"):
        line += "  -- %s" % rec["reason"]
    if rec.get("session"):
        line += "  [session %s]" % rec["session"]
    return line
