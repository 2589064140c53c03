"""The policy file: its format, its validation, and the decision it gives for one event.

Format (JSON object; every member but "rules" optional):

    {
      "default": {"decision": "allow", "reason": "no rule matched"},
      "rules": [
        {"tool": "Bash", "contains": ["rm -rf", "mkfs"], "decision": "deny",
         "reason": "destructive shell command"},
        {"tool": ["Write", "Edit"], "field": "file_path", "contains": "/etc/",
         "decision": "ask", "reason": "writes under /etc"},
        {"tool": "mcp__*", "decision": "ask", "reason": "external tool"}
      ]
    }

Rules are tried in order and the first that matches decides. Unknown members are
problems rather than silently ignored, so that a misspelt condition cannot quietly
turn a deny rule into one that matches everything.
"""

import fnmatch
import json
import os
import re
import threading

DECISIONS = ("allow", "deny", "ask")
POLICY_VERSION = 1
MAX_POLICY_BYTES = 4 * 1024 * 1024

_TOP_KEYS = {"version", "default", "rules"}
_DEFAULT_KEYS = {"decision", "reason"}
_RULE_KEYS = {"tool", "field", "contains", "ignore_case", "decision", "reason"}
_GLOB_CHARS = set("*?[")

FALLBACK_DEFAULT = ("allow", "no policy rule matched")


class PolicyError(Exception):
    """The policy file's problem, phrased for a person reading a reason or a log line."""


class Rule:
    def __init__(self, index, tools, field, needles, ignore_case, decision, reason):
        self.index = index
        self.written_needles = needles
        self.tools = tools  # None: any tool; else (exact names, compiled glob patterns)
        self.field = field
        # None: no condition on the input text; case-folded once here when ignore_case is set.
        self.needles = [n.casefold() for n in needles] if needles and ignore_case else needles
        self.ignore_case = ignore_case
        self.decision = decision
        self.reason = reason

    def matches_tool(self, tool_name):
        if self.tools is None:
            return True
        exact, globs = self.tools
        return tool_name in exact or any(g.match(tool_name) for g in globs)

    def matches_text(self, tool_input, texts):
        """`texts` caches the searched text per (field, ignore_case) for one event, as a large
        tool input would otherwise be serialized again for every rule."""
        if self.needles is None:
            return True
        key = (self.field, self.ignore_case)
        text = texts.get(key)
        if text is None:
            if self.field is not None:
                if not isinstance(tool_input, dict) or self.field not in tool_input:
                    return False
                text = input_text(tool_input[self.field])
            else:
                text = input_text(tool_input)
            if self.ignore_case:
                text = text.casefold()
            texts[key] = text
        return any(needle in text for needle in self.needles)

    def describe(self):
        out = {}
        if self.tools is not None:
            exact, globs = self.tools
            out["tool"] = sorted(exact) + [g.text for g in globs]
        if self.field is not None:
            out["field"] = self.field
        if self.needles is not None:
            out["contains"] = list(self.written_needles)
        if self.ignore_case:
            out["ignore_case"] = True
        out["decision"] = self.decision
        out["reason"] = self.reason
        return out


class Policy:
    def __init__(self, default_decision, default_reason, rules):
        self.default_decision = default_decision
        self.default_reason = default_reason
        self.rules = rules

    def decide(self, event):
        """(decision, reason, index of the deciding rule or None for the default)."""
        tool_name, tool_input = event_tool(event)
        texts = {}
        for rule in self.rules:
            if rule.matches_tool(tool_name) and rule.matches_text(tool_input, texts):
                return rule.decision, rule.reason, rule.index
        return self.default_decision, self.default_reason, None

    def describe(self):
        return {
            "version": POLICY_VERSION,
            "default": {"decision": self.default_decision, "reason": self.default_reason},
            "rules": [rule.describe() for rule in self.rules],
        }


def event_tool(event):
    """Tool name and tool input of an event, leniently: missing or odd members count as empty."""
    if not isinstance(event, dict):
        return "", None
    name = event.get("tool_name")
    if not isinstance(name, str):
        name = ""
    return name, event.get("tool_input")


def input_text(value):
    """The text a "contains" condition searches: a string as it is, anything else as compact JSON."""
    if value is None:
        return ""
    if isinstance(value, str):
        return value
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True)


def _decision(value, where):
    if value not in DECISIONS:
        raise PolicyError(
            "%s.decision must be one of %s (got %s)"
            % (where, ", ".join(DECISIONS), json.dumps(value))
        )
    return value


def _reason(obj, where, fallback):
    if "reason" not in obj:
        return fallback
    if not isinstance(obj["reason"], str):
        raise PolicyError("%s.reason must be a string" % where)
    return obj["reason"]


def _unknown_keys(obj, allowed, where):
    unknown = sorted(set(obj) - allowed)
    if unknown:
        raise PolicyError(
            "%s has unknown member(s) %s (allowed: %s)"
            % (where, ", ".join(json.dumps(k) for k in unknown), ", ".join(sorted(allowed)))
        )


def _string_list(value, where):
    items = [value] if isinstance(value, str) else value
    if not isinstance(items, list) or not items or not all(isinstance(i, str) and i for i in items):
        raise PolicyError("%s must be a non-empty string or a non-empty list of them" % where)
    return items


def _compile_tools(value, where):
    exact = set()
    globs = []
    for name in _string_list(value, where):
        if _GLOB_CHARS & set(name):
            globs.append(_Glob(name, re.compile(fnmatch.translate(name))))
        else:
            exact.add(name)
    return exact, globs


class _Glob:
    def __init__(self, text, pattern):
        self.text = text
        self._pattern = pattern

    def match(self, name):
        return self._pattern.match(name) is not None


def _parse_rule(index, obj):
    where = "rules[%d]" % index
    if not isinstance(obj, dict):
        raise PolicyError("%s must be an object" % where)
    _unknown_keys(obj, _RULE_KEYS, where)
    if "decision" not in obj:
        raise PolicyError("%s has no decision" % where)
    decision = _decision(obj["decision"], where)
    tools = _compile_tools(obj["tool"], where + ".tool") if "tool" in obj else None
    field = None
    if "field" in obj:
        field = obj["field"]
        if not isinstance(field, str) or not field:
            raise PolicyError("%s.field must be a non-empty string" % where)
        if "contains" not in obj:
            raise PolicyError("%s.field needs a contains condition" % where)
    ignore_case = obj.get("ignore_case", False)
    if not isinstance(ignore_case, bool):
        raise PolicyError("%s.ignore_case must be true or false" % where)
    needles = None
    if "contains" in obj:
        needles = _string_list(obj["contains"], where + ".contains")
    reason = _reason(obj, where, "policy %s" % where)
    return Rule(index, tools, field, needles, ignore_case, decision, reason)


def parse_policy(text):
    """A Policy from the file's bytes or text; PolicyError with the problem otherwise."""
    try:
        doc = json.loads(text)
    except RecursionError:
        raise PolicyError("not valid JSON: nested too deeply") from None
    except ValueError as exc:
        # JSONDecodeError carries line and column; UnicodeDecodeError says which byte.
        raise PolicyError("not valid JSON: %s" % exc) from None
    if not isinstance(doc, dict):
        raise PolicyError("the top level must be a JSON object")
    _unknown_keys(doc, _TOP_KEYS, "the policy")
    if "version" in doc and doc["version"] != POLICY_VERSION:
        raise PolicyError("version must be %d (got %s)" % (POLICY_VERSION, json.dumps(doc["version"])))
    default_decision, default_reason = FALLBACK_DEFAULT
    if "default" in doc:
        default = doc["default"]
        if not isinstance(default, dict):
            raise PolicyError("default must be an object with decision and reason")
        _unknown_keys(default, _DEFAULT_KEYS, "default")
        if "decision" not in default:
            raise PolicyError("default has no decision")
        default_decision = _decision(default["decision"], "default")
        default_reason = _reason(default, "default", default_reason)
    rules = doc.get("rules", [])
    if not isinstance(rules, list):
        raise PolicyError("rules must be a list")
    return Policy(default_decision, default_reason, [_parse_rule(i, r) for i, r in enumerate(rules)])


class PolicyFile:
    """The policy as it stands in its file now: re-read whenever the file's identity changes.

    `current()` costs one stat() per call when nothing changed, so the daemon calls it for
    every check and a replaced or edited file takes effect on the very next check.
    """

    def __init__(self, path, on_change=None):
        self.path = path
        self._on_change = on_change  # called with (policy or None, problem or None)
        self._key = object()  # matches no real stat result, so the first call loads
        self._policy = None
        self._problem = None
        self._lock = threading.Lock()

    def current(self):
        """(policy, problem): a Policy, or None with a problem text, or (None, None) for no file."""
        with self._lock:
            return self._current()

    def _current(self):
        try:
            st = os.stat(self.path)
            key = (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
        except FileNotFoundError:
            key = None
        except OSError as exc:
            key = ("error", exc.errno)
        if key != self._key:
            self._load()
        return self._policy, self._problem

    def _load(self):
        policy, problem = None, None
        try:
            fd = os.open(self.path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
        except FileNotFoundError:
            key = None
        except OSError as exc:
            key = ("error", exc.errno)
            problem = "%s: cannot open: %s" % (self.path, exc.strerror)
        else:
            try:
                # The key comes from the open file, before reading it: a writer that is
                # still busy changes the file after this point and so forces another load.
                st = os.fstat(fd)
                key = (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
                if st.st_size > MAX_POLICY_BYTES:
                    raise PolicyError("larger than %d bytes" % MAX_POLICY_BYTES)
                chunks = []
                while True:
                    chunk = os.read(fd, 1 << 16)
                    if not chunk:
                        break
                    chunks.append(chunk)
                policy = parse_policy(b"".join(chunks))
            except PolicyError as exc:
                problem = "%s: %s" % (self.path, exc)
            except OSError as exc:
                problem = "%s: cannot read: %s" % (self.path, exc.strerror)
            finally:
                os.close(fd)
        self._key, self._policy, self._problem = key, policy, problem
        if self._on_change is not None:
            self._on_change(policy, problem)


def decide(policy_file, event):
    """The reply record for one check: (decision, reason, rule index or None)."""
    policy, problem = policy_file.current()
    if problem is not None:
        return "ask", "korvane policy problem: " + problem, None
    if policy is None:
        return (
            "allow",
            "korvane: no policy file at %s, so every tool use is allowed" % policy_file.path,
            None,
        )
    return policy.decide(event)


EXAMPLE_POLICY = {
    "version": POLICY_VERSION,
    "default": {"decision": "allow", "reason": "no rule objected"},
    "rules": [
        {
            "tool": "Bash",
            "contains": ["rm -rf /", "mkfs", "dd if=", ":(){"],
            "decision": "deny",
            "reason": "destructive shell command",
        },
        {
            "tool": "Bash",
            "contains": ["curl ", "wget "],
            "decision": "ask",
            "reason": "downloads from the network",
        },
        {
            "tool": ["Write", "Edit"],
            "field": "file_path",
            "contains": ["/.ssh/", "/etc/"],
            "decision": "deny",
            "reason": "writes to a protected location",
        },
    ],
}
