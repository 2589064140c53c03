"""Rules for one project, kept in the user's data directory, never in the project itself.

Each file `projects/<name>.json` in the data directory names the directory it is for and
adds rules there:

    {"directory": "~/src/app", "rules": [...]}

A project's rules are tried after the user's policy has decided. A project rule may make
the decision stricter (allow to ask or deny, ask to deny) anywhere in its directory; it may
make it looser only where the user's policy says so, in its "projects" member:

    "projects": {"may_loosen": ["rules[4]", "default"]}

names the rules (by id, or by place) and "default", whose decisions a project may loosen.
So a file a repository brings cannot loosen anything: it is not read, and one the agent
writes into the data directory is stopped by the guard on that directory; and even a
project file of the user's own loosens only what the user said it may.
"""

import json
import os
import stat

from korvane import pathmatch
from korvane.rules import PolicyError, Unreadable, parse_rule, unknown_keys

DIRECTORY_NAME = "projects"
MAX_BYTES = 1024 * 1024
STRICTNESS = {"allow": 0, "ask": 1, "deny": 2}
_KEYS = {"directory", "rules", "comment"}
LOOSEN_KEYS = {"may_loosen", "comment"}


def read_owned(path, limit=MAX_BYTES):
    """(identity, bytes or None, problem or None) for a regular file of this user's; the
    bytes None and no problem when there is no file."""
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_NOFOLLOW", 0)
    try:
        fd = os.open(path, flags)
    except FileNotFoundError:
        return None, None, None
    except OSError as exc:
        return ("error", exc.errno), None, "cannot open: %s" % exc.strerror
    try:
        st = os.fstat(fd)
        key = (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
        if not stat.S_ISREG(st.st_mode):
            return key, None, "not a regular file"
        if st.st_uid != os.geteuid():
            return key, None, "owned by uid %d, not by this user" % st.st_uid
        data = b""
        while len(data) <= limit:
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                break
            data += chunk
        if len(data) > limit:
            return key, None, "larger than %d bytes" % limit
        return key, data, None
    finally:
        os.close(fd)


class Project:
    def __init__(self, name, origin, directory, rules):
        self.name = name
        self.origin = origin
        self.directory = directory
        self.rules = rules

    def applies(self, cwd):
        clean = pathmatch.normalize(cwd, None) if isinstance(cwd, str) else None
        return clean is not None and pathmatch.within(clean, self.directory)

    def decide(self, use, unparsed_decision):
        """The Verdict of the first of its rules that matches, or None."""
        from korvane.policy import Verdict

        for rule in self.rules:
            result = rule.evaluate(use)
            if result is True:
                return Verdict(rule.decision, rule.reason, "project %s %s" % (self.name, rule.label()), None)
            if isinstance(result, Unreadable):
                reason = "korvane cannot read this shell command line (%s)" % result.problem
                return Verdict(unparsed_decision, reason, "project %s %s (unparsed)" % (self.name, rule.label()), None)
        return None

    def describe(self):
        return {"directory": self.directory, "rules": [rule.describe() for rule in self.rules]}


def parse_project(name, origin, data):
    """A Project from a file's bytes; PolicyError with every problem otherwise."""
    try:
        doc = json.loads(data)
    except (ValueError, RecursionError) as exc:
        raise PolicyError("not valid JSON: %s" % exc)
    if not isinstance(doc, dict):
        raise PolicyError("the top level must be a JSON object")
    unknown_keys(doc, _KEYS, "the project file")
    written = doc.get("directory")
    directory = pathmatch.normalize(written, pathmatch.home_directory()) if isinstance(written, str) else None
    if directory is None:
        raise PolicyError('"directory" must name the project\'s directory: an absolute path or one starting with ~')
    if directory == "/" or directory == pathmatch.normalize(pathmatch.home_directory(), None):
        raise PolicyError('"directory" must be a project, not %s' % directory)
    written_rules = doc.get("rules", [])
    if not isinstance(written_rules, list):
        raise PolicyError("rules must be a list")
    problems = []
    rules = []
    for index, item in enumerate(written_rules):
        try:
            rule = parse_rule(index, item)
        except PolicyError as exc:
            problems.extend(exc.problems)
            continue
        if isinstance(item, dict) and "reason" not in item:
            rule.reason = "project %s %s" % (name, rule.label())
        rules.append(rule)
    if problems:
        raise PolicyError(problems)
    return Project(name, origin, directory, rules)


def parse_loosening(value):
    """The labels a project may loosen, from the policy's "projects" member."""
    if not isinstance(value, dict):
        raise PolicyError('projects must be an object such as {"may_loosen": ["rules[3]", "default"]}')
    unknown_keys(value, LOOSEN_KEYS, "projects")
    labels = value.get("may_loosen", [])
    if not isinstance(labels, list) or not all(isinstance(label, str) and label for label in labels):
        raise PolicyError("projects.may_loosen must be a list of rule ids, rules[N] or \"default\"")
    return frozenset(labels)


class ProjectFiles:
    """The project files in force: re-read whenever one of them, or the directory, changed."""

    def __init__(self, data_dir):
        self.path = os.path.join(data_dir, DIRECTORY_NAME)
        self._key = object()
        self._projects = []
        self._problems = []

    def _identity(self):
        try:
            names = sorted(n for n in os.listdir(self.path) if n.endswith(".json") and not n.startswith("."))
        except FileNotFoundError:
            return None, []
        except OSError as exc:
            return ("error", exc.errno), []
        key = []
        for name in names:
            try:
                st = os.stat(os.path.join(self.path, name))
                key.append((name, st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns))
            except OSError:
                key.append((name, None))
        return tuple(key), names

    def current(self):
        """(projects, problems): the projects read, and "projects/<name>.json: ..." problems."""
        key, names = self._identity()
        if key == self._key:
            return self._projects, self._problems
        projects, problems = [], []
        if key is not None and key[:1] == ("error",):
            problems.append("%s: cannot list: %s" % (self.path, os.strerror(key[1])))
        for name in names:
            origin = os.path.join(self.path, name)
            _, data, problem = read_owned(origin)
            if problem is None and data is not None:
                try:
                    projects.append(parse_project(name[: -len(".json")], origin, data))
                except PolicyError as exc:
                    problem = "; ".join(exc.problems)
            if problem is not None:
                problems.append("%s: %s" % (origin, problem))
        self._key, self._projects, self._problems = key, projects, problems
        return projects, problems

    def for_directory(self, cwd):
        projects, _ = self.current()
        return [project for project in projects if project.applies(cwd)]


def combine(user, project, may_loosen):
    """The decision when the user's policy gave `user` and a project rule gave `project`;
    `may_loosen(user)` says whether the user's policy lets a project loosen that verdict."""
    if project is None:
        return user
    if STRICTNESS[project.decision] > STRICTNESS[user.decision]:
        return project
    if STRICTNESS[project.decision] < STRICTNESS[user.decision] and may_loosen(user):
        return project
    return user


def decide(projects, use, user, may_loosen, unparsed_decision):
    """The user's Verdict `user` with the rules of the projects `use` works in applied."""
    for project in projects:
        if project.applies(use.cwd):
            user = combine(user, project.decide(use, unparsed_decision), may_loosen)
    return user

