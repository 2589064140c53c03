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
import time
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


def variable_temp_roots():
    """The temporary directories a policy's `$TMPDIR` names: those of temp_roots() that do
    not hold the home directory, which holds far more than temporary files (a home under
    /tmp, as a test or a throwaway account has, leaves /tmp out)."""
    mine = home()
    return tuple(root for root in temp_roots() if not (mine and pathmatch.within(mine, root)))


def temp_directory():
    """The temporary directory programs use: $TMPDIR, else /tmp."""
    return (os.environ.get("TMPDIR") or "/tmp").rstrip("/")


def fresh_temp_path():
    """Where mktemp puts what it makes by default, with a name standing for its new one."""
    return temp_directory() + "/tmp.XXXXXXXXXX"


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


# How long a project's top, once looked up, is taken as it was: a work tree made a moment
# ago counts from the next second on, and a long-running daemon never keeps a stale answer.
PROJECT_CACHE_SECONDS = 1.0
_project_cache = {}


def _work_tree_top(directory, stop):
    """The nearest directory at or above `directory` holding a `.git`, searching no higher
    than the directories in `stop`; None when there is none."""
    path = directory
    while path not in stop:
        try:
            if os.path.lexists(path + "/.git" if path != "/" else "/.git"):
                return path
        except (OSError, ValueError):
            return None
        if path == "/":
            return None
        path = path.rsplit("/", 1)[0] or "/"
    return None


def project_root(cwd):
    """The project of an event: its working directory widened to the top of the git work
    tree it is in, if any; None when the event names no absolute working directory, and for
    the home directory or one above it, which hold far more than a project.

    The search stops below the home directory and the root: a home directory kept in git
    (dotfiles) would otherwise make every directory under it one project, the whole home."""
    if not isinstance(cwd, str):
        return None
    place = _clean(cwd)
    if place is None:
        return None
    mine = home()
    key = (place, mine)
    now = time.monotonic()
    found = _project_cache.get(key)
    if found is not None and now - found[0] < PROJECT_CACHE_SECONDS:
        return found[1]
    if len(_project_cache) >= 256:
        _project_cache.clear()
    if mine is not None and pathmatch.within(mine, place):
        root = None  # the home directory, or a directory above it, is no project
    else:
        root = _work_tree_top(place, {"/", mine}) or place
    _project_cache[key] = (now, root)
    return root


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
