"""The places a policy names by what they are rather than by where they are: the project a
tool use works in, the temporary directories and the home directory."""

import os
import tempfile
import time

from korvane import pathmatch


def home():
    """The home directory, clean and absolute; None when it is not known."""
    found = pathmatch.home_directory()
    return pathmatch.normalize(found, None) if found else None


_temp_cache = {}
_project_cache = {}
# How long a project's top, once looked up, is taken as it was: a work tree made a moment
# ago counts from the next second on.
PROJECT_CACHE_SECONDS = 1.0


def temp_roots():
    """The temporary directories: the system's and the one TMPDIR names, clean and absolute.
    One that holds the home directory is left out: it holds more than temporary files."""
    key = (os.environ.get("HOME"), os.environ.get("TMPDIR"))
    found = _temp_cache.get(key)
    if found is None:
        found = _temp_cache[key] = _temp_roots()
    return found


def _temp_roots():
    roots = []
    own_home = home()
    for candidate in ("/tmp", "/var/tmp", os.environ.get("TMPDIR"), tempfile.gettempdir()):
        clean = pathmatch.normalize(candidate, None) if candidate else None
        if not clean or clean == "/" or clean in roots:
            continue
        if own_home is not None and pathmatch.within(own_home, clean):
            continue
        roots.append(clean)
    return tuple(roots)


def _work_tree_top(cwd, stop):
    here = cwd
    while here not in stop:
        if os.path.lexists(os.path.join(here, ".git")):
            return here
        parent = os.path.dirname(here)
        if parent == here:
            return None
        here = parent
    return None


def project_root(cwd):
    """The project a working directory belongs to: the top of its git work tree, or the
    directory itself outside one; None without an absolute working directory, and for the
    home directory or one above it, which hold far more than a project.

    The search stops below the home directory and the root: a home directory kept in git
    (dotfiles) would otherwise make every directory under it one project, the whole home."""
    clean = pathmatch.normalize(cwd, None) if isinstance(cwd, str) else None
    if clean is None:
        return None
    now = time.monotonic()
    key = (clean, os.environ.get("HOME"))
    found = _project_cache.get(key)
    if found is not None and now - found[0] < PROJECT_CACHE_SECONDS:
        return found[1]
    if len(_project_cache) >= 256:
        _project_cache.clear()
    root = _project_root(clean)
    _project_cache[key] = (now, root)
    return root


def _project_root(clean):
    own_home = home()
    if own_home is not None and pathmatch.within(own_home, clean):
        return None  # the home directory, or a directory above it, is no project
    top = _work_tree_top(clean, {"/", own_home})
    return top or clean
