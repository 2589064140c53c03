"""Harmless stand-ins: a scratch HOME and a PATH of fake programs that only log the words
they were run with, so that a table row can be run under real bash to show what bash runs.

Every program a row names is a fake, and the builtins a row relies on being programs
(kill, printf, echo, ...) can be turned off with `enable -n` first, so no row touches
anything outside its scratch directory.
"""

import os
import shutil
import subprocess
import tempfile

# The record is written with one write: stand-ins a row runs at once (the commands of its
# process substitutions) append to one log, and their records must not interleave.
_SCRIPT = """#!/bin/sh
record=$(printf '%s\\037' "${0##*/}" "$@")
printf '%s\\036' "$record" >> "$STANDIN_LOG"
"""
BASH = shutil.which("bash")


class Standins:
    def __init__(self, names):
        self.root = tempfile.mkdtemp(prefix="kvs")
        self.home = os.path.join(self.root, "home")
        self.bin = os.path.join(self.root, "bin")
        self.log = os.path.join(self.root, "log")
        os.makedirs(os.path.join(self.home, "work"))
        os.makedirs(os.path.join(self.home, ".korvane"))
        os.mkdir(self.bin)
        for name in names:
            self.add(name)

    def add(self, name):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write(_SCRIPT)
        os.chmod(path, 0o755)

    def real(self, name):
        """The real program under `name`, for a row whose program runs a line in turn."""
        path = os.path.join(self.bin, name)
        if os.path.lexists(path):
            os.unlink(path)
        os.symlink(shutil.which(name), path)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def run(self, line, disable=(), stdin=b""):
        """The argument vectors of the fake programs `line` ran, in order."""
        if os.path.exists(self.log):
            os.unlink(self.log)
        prefix = "enable -n %s\n" % " ".join(disable) if disable else ""
        env = {"PATH": self.bin, "HOME": self.home, "STANDIN_LOG": self.log}
        # Output goes to pipes, read to their end: that end comes when every process of the row
        # has exited, the ones bash does not wait for (a <( ... )) included.
        subprocess.run(
            [BASH, "--norc", "--noprofile", "-c", prefix + line],
            env=env,
            cwd=os.path.join(self.home, "work"),
            input=stdin,
            capture_output=True,
            timeout=30,
        )
        try:
            with open(self.log, "rb") as f:
                data = f.read().decode("utf-8", "surrogateescape")
        except FileNotFoundError:
            return []
        return [record.split("\x1f")[:-1] for record in data.split("\x1e")[:-1]]
