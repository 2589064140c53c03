"""Where a path lies, as the rules that judge deletion and overwriting see it.

Three kinds of place matter: the temporary directories, which hold nothing a person keeps;
the project, the event's working directory widened to the top of its git work tree; and
everything else. Inside the project its top and its `.git` are told apart from the rest,
since deleting either loses the whole project or its history; the home directory is told
apart from the rest of the system for the same reason.

Paths are compared in the clean absolute form `pathmatch.normalize` gives them, so the macOS
spellings under /private are the short ones here too.
"""

import os
from functools import lru_cache

from korvane import pathmatch

TEMP = "temp"
PROJECT = "project"
PROJECT_TOP = "project-top"
GIT_DIR = "git-dir"
HOME = "home"
OUTSIDE = "outside"
UNKNOWN = "unknown"  # a path whose text is not in the line, or that cannot be placed
PLACES = (TEMP, PROJECT, PROJECT_TOP, GIT_DIR, HOME, OUTSIDE, UNKNOWN)

# The system's temporary directories, as pathmatch spells them (/private/tmp is /tmp).
_FIXED_TEMP = ("/tmp", "/var/tmp", "/var/folders")


def home():
    """The home directory as a clean absolute path, or None."""
    return _clean(pathmatch.home_directory())


@lru_cache(maxsize=16)
def _clean(path):
    return pathmatch.normalize(path, None) if path else None


def temp_roots(environ=None):
    """The temporary directories: /tmp, /var/tmp, macOS's /var/folders, and $TMPDIR when it
    names a directory that is not the home directory, the root or one above them."""
    environ = os.environ if environ is None else environ
    return _temp_roots(environ.get("TMPDIR") or "", home())


@lru_cache(maxsize=16)
def _temp_roots(tmpdir, mine):
    roots = list(_FIXED_TEMP)
    tmpdir = pathmatch.normalize(tmpdir, None)
    if tmpdir is not None and tmpdir not in roots:
        if tmpdir != "/" and not (mine and pathmatch.within(mine, tmpdir)):
            roots.append(tmpdir)
    return tuple(roots)


@lru_cache(maxsize=256)
def _work_tree_top(directory):
    """The nearest directory at or above `directory` holding a `.git`, or None."""
    path = directory
    while True:
        try:
            if os.path.lexists(path + "/.git" if path != "/" else "/.git"):
                return path
        except (OSError, ValueError):
            return None
        if path == "/":
            return None
        path = path.rsplit("/", 1)[0] or "/"


def project_root(cwd):
    """The project of an event: its working directory widened to the top of the git work
    tree it is in, if any; None when the event names no absolute working directory. A work
    tree at the home directory or the root is no project: the working directory is."""
    if not isinstance(cwd, str):
        return None
    return _project_root(cwd, home())


@lru_cache(maxsize=256)
def _project_root(cwd, mine):
    place = pathmatch.normalize(cwd, None)
    if place is None:
        return None
    top = _work_tree_top(place)
    if top is None or top == "/" or top == mine:
        return place
    return top


def place_of(path, cwd, temp=None):
    """The place of a clean absolute `path` for an event whose working directory is `cwd`:
    one of PLACES. A temporary directory itself, the home directory itself and every
    directory above the project are outside their place: deleting them is not cleaning. The
    project's top, its .git and the home directory keep their place inside a temporary
    directory; the rest of a project there is temporary."""
    if path is None:
        return UNKNOWN
    mine = home()
    # The home directory and the project's top, and every directory above them, are what
    # they are even when they lie in a temporary directory.
    if mine is not None and pathmatch.within(mine, path):
        return HOME if path == mine else OUTSIDE
    project = project_root(cwd)
    if project is not None:
        if path == project:
            return PROJECT_TOP
        if pathmatch.within(project, path):
            return OUTSIDE
        if pathmatch.within(path, project):
            rest = path[len(project) + 1 :] if project != "/" else path[1:]
            if rest == ".git" or rest.startswith(".git/"):
                return GIT_DIR
    # Inside, the nearest of the home directory, a temporary directory and the project
    # decides: a test's home under /tmp is a home, a project under ~ is a project.
    roots = [(root, TEMP) for root in (temp_roots() if temp is None else temp)]
    if mine is not None:
        roots.append((mine, HOME))
    if project is not None and all(root != project for root, _ in roots):
        roots.append((project, PROJECT))
    found, length = OUTSIDE, -1
    for root, kind in roots:
        if path != root and pathmatch.within(path, root) and len(root) > length:
            found, length = kind, len(root)
    return found


def below_project(path, cwd):
    """The part of `path` below the project's top ("" for the top itself), or, outside the
    project, below the home directory; None when it is in neither."""
    if path is None:
        return None
    for top in (project_root(cwd), home()):
        if top is not None and pathmatch.within(path, top):
            return path[len(top) + 1 :] if top != "/" else path[1:]
    return None
