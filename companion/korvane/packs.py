"""Built-in packs: named, versioned rule sets written in the policy language, kept as data in
`korvane/packs/NAME.json`, that a policy turns on by name (`"packs": ["git", "files"]`).

A pack file holds `name`, `version`, `default` (whether the built-in policy has it),
`summary`, an optional `comment`, and `rules`, each with a stable `id` that starts with the
pack's name (`git.reset-hard`): answers, logs and `policy test` name the rule by it.
A policy names a pack as `NAME`, or `NAME@VERSION` to insist on the version it was written
for.
"""

import json
import os
from functools import lru_cache

from korvane.rules import PolicyError, parse_rule

PACK_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "packs")
_PACK_KEYS = {"name", "version", "default", "summary", "comment", "rules"}


class Pack:
    def __init__(self, name, version, default, summary, comment, rules):
        self.name, self.version, self.default = name, version, default
        self.summary, self.comment, self.rules = summary, comment, rules  # rules as written (dicts)


@lru_cache(maxsize=None)
def available():
    """Every pack shipped with this version, by name."""
    found = {}
    for entry in sorted(os.listdir(PACK_DIR)):
        if not entry.endswith(".json"):
            continue
        with open(os.path.join(PACK_DIR, entry), "rb") as f:
            doc = json.load(f)
        pack = Pack(doc["name"], doc["version"], doc.get("default", False), doc.get("summary", ""),
                    doc.get("comment"), doc["rules"])
        found[pack.name] = pack
    return found


def default_names():
    """The packs of the built-in policy, in the order they are tried."""
    return [name for name in DEFAULT_ORDER if available()[name].default]


DEFAULT_ORDER = ("git", "files", "core", "secrets", "network", "ordinary", "modes")


def resolve(written, where):
    """The Pack a policy names with `written` ("git" or "git@1")."""
    if not isinstance(written, str) or not written:
        raise PolicyError("%s must be a pack name" % where)
    name, at, version = written.partition("@")
    pack = available().get(name)
    if pack is None:
        raise PolicyError("%s: no pack named %s (packs: %s)"
                          % (where, json.dumps(name), ", ".join(sorted(available()))))
    if at and version != str(pack.version):
        raise PolicyError("%s: pack %s is at version %d here, not %s; read `korvane policy packs` for what "
                          "changed and name it without a version or with @%d" % (where, name, pack.version, version,
                                                                                 pack.version))
    return pack


def pack_rules(pack, first_index):
    """The pack's rules, parsed, numbered from `first_index` on."""
    rules = []
    for i, written in enumerate(pack.rules):
        rule = parse_rule(first_index + i, written, where="pack %s rule %s" % (pack.name, written.get("id", i)))
        rule.pack = pack.name
        rules.append(rule)
    return rules


def check_ids(rules):
    """Problems with the rules' ids: one used twice."""
    seen = set()
    problems = []
    for rule in rules:
        if rule.id is None:
            continue
        if rule.id in seen:
            problems.append("rule id %s is used twice" % json.dumps(rule.id))
        seen.add(rule.id)
    return problems
