"""Deciding tool uses without the daemon: one command, a batch of lines, a file of
expectations, and the explanation of one decision, all with the code the daemon decides by.

Everything here runs in one process on one reading of the policy, so a batch costs the
decisions and nothing else.
"""

import json
import os
import stat
import sys
import time

from korvane.policy import MAX_POLICY_BYTES, PolicyError, PolicyFile, Scope, by_rule, parse_policy, verdict_for
from korvane.rules import DECISIONS, ToolUse

DEFAULT_TOOL = "Bash"
FILE_TOOL = "Write"


class Failure(Exception):
    """A problem with what the user handed in (the policy, the file of lines)."""


def scope_of(data_dir):
    """The temporary allows and project files of the data directory, as the daemon has them
    (a dry run never uses up a --once allow)."""
    return Scope(data_dir, fixed=True)


def load_policy(path, installed):
    """(policy, problem) for the dry run: the file at `path` or the `installed` one. A pipe
    or a process substitution (`--policy <(...)`) is read once, as far as the size limit."""
    if path is None:
        return PolicyFile(installed).current()
    try:
        st = os.stat(path)
    except FileNotFoundError:
        raise Failure("%s: no such file" % path)
    except OSError as exc:
        raise Failure("%s: %s" % (path, exc.strerror))
    if stat.S_ISFIFO(st.st_mode) or stat.S_ISCHR(st.st_mode) and path.startswith(("/dev/fd/", "/proc/")):
        try:
            with open(path, "rb") as f:
                data = f.read(MAX_POLICY_BYTES + 1)
        except OSError as exc:
            raise Failure("%s: %s" % (path, exc.strerror))
        if len(data) > MAX_POLICY_BYTES:
            return None, "%s: larger than %d bytes" % (path, MAX_POLICY_BYTES)
        try:
            return parse_policy(data, origin=path), None
        except PolicyError as exc:
            return None, "%s: %s" % (path, exc)
    policy, problem = PolicyFile(path, draft=True).current()
    if policy is not None and policy.origin is None:
        raise Failure("%s: no such file" % path)
    return policy, problem


def make_event(command=None, path=None, tool=None, cwd=None):
    """The hook event for a command line or a file path, as the agent host would send it."""
    if path is not None:
        tool = tool or FILE_TOOL
        tool_input = {"notebook_path" if tool == "NotebookEdit" else "file_path": path}
    else:
        tool = tool or DEFAULT_TOOL
        tool_input = {"command": command}
    return {
        "hook_event_name": "PreToolUse",
        "tool_name": tool,
        "tool_input": tool_input,
        "cwd": os.path.abspath(os.path.expanduser(cwd)) if cwd else os.getcwd(),
    }


def event_of_line(line, cwd=None, tool=None):
    """A batch line: a JSON event, an object with "command" or "path" (as in a verify file),
    or a plain command line."""
    text = line.strip()
    if text.startswith("{"):
        try:
            doc = json.loads(text)
        except ValueError:
            doc = None
        if isinstance(doc, dict):
            if "tool_name" in doc or "tool_input" in doc:
                return doc
            if "command" in doc or "path" in doc:
                return expectation_event(doc, cwd, tool)
    return make_event(command=line.rstrip("\n"), tool=tool, cwd=cwd)


def expectation_event(doc, cwd=None, tool=None):
    if isinstance(doc.get("event"), dict):
        return doc["event"]
    return make_event(
        command=doc.get("command"),
        path=doc.get("path"),
        tool=doc.get("tool", tool),
        cwd=doc.get("cwd", cwd),
    )


def what(event):
    """The command or path an event is about, for one line of output."""
    tool_input = event.get("tool_input") if isinstance(event, dict) else None
    if isinstance(tool_input, dict):
        for member in ("command", "file_path", "notebook_path", "path"):
            if isinstance(tool_input.get(member), str):
                return tool_input[member]
    return json.dumps(tool_input)


def label(policy, verdict):
    """What decided: the deciding rule's id (or place), "default", "allow <id>", ...; a pack's
    rule by its id alone, as a verify file names it."""
    if policy is not None and verdict.rule is not None and 0 <= verdict.rule < len(policy.rules):
        rule = policy.rules[verdict.rule]
        if verdict.by == by_rule(rule):
            return rule.label()
    return verdict.by


def batch(policy, problem, lines, out, as_json=False, cwd=None, tool=None, scope=None):
    """Decides each line; returns (lines decided, seconds, counts by decision)."""
    counts = dict.fromkeys(DECISIONS, 0)
    started = time.monotonic()
    decided = 0
    write = out.write
    for line in lines:
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        event = event_of_line(line, cwd, tool)
        verdict = verdict_for(policy, problem, event, scope)
        counts[verdict.decision] += 1
        decided += 1
        if as_json:
            write(json.dumps({"decision": verdict.decision, "rule": label(policy, verdict), "by": verdict.by,
                              "reason": verdict.reason, "input": what(event)}) + "\n")
        else:
            write("%s\t%s\t%s\n" % (verdict.decision, label(policy, verdict), what(event)))
    return decided, time.monotonic() - started, counts


def verify(policy, problem, lines, out, cwd=None, source="-", scope=None):
    """Checks every expectation line; returns (held, failed). A line that is not a valid
    expectation raises Failure naming it."""
    held = failed = 0
    for number, line in enumerate(lines, 1):
        text = line.strip()
        if not text or text.startswith("#"):
            continue
        try:
            doc = json.loads(text)
        except ValueError as exc:
            raise Failure("%s:%d: not JSON: %s" % (source, number, exc))
        if not isinstance(doc, dict):
            raise Failure("%s:%d: an expectation is a JSON object" % (source, number))
        unknown = sorted(set(doc) - {"command", "path", "tool", "cwd", "event", "expect", "rule", "comment"})
        if unknown:
            raise Failure("%s:%d: unknown member(s) %s" % (source, number, ", ".join(unknown)))
        expect = doc.get("expect")
        if expect not in DECISIONS:
            raise Failure('%s:%d: "expect" must be one of %s' % (source, number, ", ".join(DECISIONS)))
        if sum(k in doc for k in ("command", "path", "event")) != 1:
            raise Failure('%s:%d: give one of "command", "path" or "event"' % (source, number))
        event = expectation_event(doc, cwd)
        verdict = verdict_for(policy, problem, event, scope)
        rule = label(policy, verdict)
        wrong = verdict.decision != expect or ("rule" in doc and doc["rule"] != rule)
        if wrong:
            failed += 1
            wanted = expect if "rule" not in doc else "%s by %s" % (expect, doc["rule"])
            out.write("%s:%d: expected %s, got %s by %s (%s): %s\n"
                      % (source, number, wanted, verdict.decision, rule, verdict.reason, what(event)))
        else:
            held += 1
    return held, failed


def explain(policy, problem, event, out, scope=None):
    """Writes how the line was read and how each rule judged it; returns the Verdict."""
    verdict = verdict_for(policy, problem, event, scope)
    use = ToolUse(event)
    out.write("tool:     %s\n" % use.tool_name)
    if use.cwd:
        out.write("cwd:      %s\n" % use.cwd)
    reading = use.reading(None) if use.tool_name in ("Bash",) or use.line(None) is not None else None
    if reading is not None:
        if reading.problem is not None:
            out.write("read:     not read (%s)\n" % reading.problem)
        for command in reading.commands or ():
            out.write("command:  %s\n" % " ".join(command.words))
        for write in reading.writes:
            out.write("writes:   %s\n" % write.path)
        for read in getattr(reading, "reads", ()):
            out.write("reads:    %s\n" % getattr(read, "path", read))
        for note in sorted(reading.notes):
            out.write("noticed:  %s\n" % note)
    else:
        path = use.path(None)
        if path is not None:
            out.write("path:     %s\n" % path)
    if policy is not None:
        decided = False
        for rule in policy.rules:
            result, lines = rule.explain(use)
            if result is True:
                state = "matches" if decided else "matches, decides"
            elif result is False:
                state = "does not match"
            else:
                state = "cannot tell" if decided else "cannot tell, decides with the unparsed decision"
            decided = decided or result is not False
            out.write("%s (%s): %s\n" % (rule.label(), rule.decision, state))
            for member, held, detail in lines:
                mark = "yes" if held is True else "no" if held is False else "?"
                out.write("    %-10s %-3s %s\n" % (member, mark, detail))
    out.write("decision: %s\nreason:   %s\nby:       %s\n" % (verdict.decision, verdict.reason, verdict.by))
    return verdict


def read_lines(source):
    if source == "-":
        return sys.stdin
    try:
        return open(source, encoding="utf-8", errors="surrogateescape")
    except OSError as exc:
        raise Failure("cannot read %s: %s" % (source, exc.strerror))
