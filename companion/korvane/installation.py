"""Where this installation's pieces are: the shim, the companion, the interpreter, versions.

An installed shim is PREFIX/bin/korvane with the companion in PREFIX/lib/korvane/python,
which the shim puts first on the companion's PYTHONPATH; a source checkout run through
PYTHONPATH works too, and then the hooks must carry that PYTHONPATH themselves.
"""

import os
import shutil
import sys

import korvane

BUNDLED_SUFFIX = os.path.join("lib", "korvane", "python")


def companion_dir():
    """The directory that holds the korvane package now running (what goes on PYTHONPATH)."""
    return os.path.dirname(os.path.dirname(os.path.abspath(korvane.__file__)))


def bundled_prefix(directory=None):
    """PREFIX when the companion is installed beside a shim (PREFIX/lib/korvane/python)."""
    directory = companion_dir() if directory is None else directory
    if directory.endswith(os.sep + BUNDLED_SUFFIX):
        return directory[: -len(BUNDLED_SUFFIX) - 1] or "/"
    return None


def find_shim(environ=None):
    """The shim the hooks should run: the one installed beside this companion, else korvane
    on PATH; None when there is neither. A link on PATH to the one beside the companion is
    preferred to it: a package manager's link outlives the versioned directory it points into."""
    environ = os.environ if environ is None else environ
    found = shutil.which("korvane", path=environ.get("PATH", os.defpath))
    found = os.path.abspath(found) if found else None
    prefix = bundled_prefix()
    if prefix is not None:
        candidate = os.path.join(prefix, "bin", "korvane")
        if os.access(candidate, os.X_OK):
            if found is not None and os.path.realpath(found) == os.path.realpath(candidate):
                return found
            return candidate
    return found


def shim_finds_companion(shim):
    """Whether `shim` puts this very companion on PYTHONPATH by itself."""
    prefix = bundled_prefix()
    if prefix is None or shim is None:
        return False
    return os.path.realpath(os.path.dirname(os.path.dirname(shim))) == os.path.realpath(prefix)


def interpreter():
    """The interpreter running now, as it was started (a virtual environment's bin/python is
    kept as it is: its link target would not see the environment's packages)."""
    return sys.executable


def shim_version(environ=None):
    """The version of the shim that started this process, or None when none did."""
    environ = os.environ if environ is None else environ
    return environ.get("KORVANE_SHIM_VERSION") or None


def installed_version(directory=None):
    """The version of the companion installed in `directory` now, read from its files (a
    running daemon's own __version__ may be older), or None when it cannot be read."""
    directory = companion_dir() if directory is None else directory
    path = os.path.join(directory, "korvane", "__init__.py")
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                if line.startswith("__version__"):
                    return line.split("=", 1)[1].strip().strip("\"'")
    except OSError:
        return None
    return None
