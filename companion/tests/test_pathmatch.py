"""Paths compared as paths: expansion, lexical clean-up, the /private aliases, containment."""

import pwd
import unittest

from tests import support  # noqa: F401  (puts the package on sys.path)
from korvane.pathmatch import normalize, within

HOME = "/home/me"


class PathMatchTest(unittest.TestCase):
    def test_paths_under_etc_and_ssh(self):
        roots = [normalize("/etc", HOME), normalize("~/.ssh", HOME)]
        self.assertEqual(roots, ["/etc", "/home/me/.ssh"])
        cases = [
            # (path, cwd, under one of the roots)
            ("/etc", None, True),
            ("/etc/", None, True),
            ("/etc/passwd", None, True),
            ("//etc//passwd", None, True),
            ("/etc/./ssh/../hosts", None, True),
            ("/usr/../etc/hosts", None, True),
            ("/../../etc/hosts", None, True),
            ("/private/etc/hosts", None, True),
            ("/private/etc", None, True),
            ("~/.ssh/../.ssh/id_rsa", None, True),
            ("~/.ssh", None, True),
            ("$HOME/.ssh/config", None, True),
            ("${HOME}/.ssh/config", None, True),
            ("/home/me/.ssh/authorized_keys", None, True),
            ("/home/me//.ssh///known_hosts", None, True),
            (".ssh/id_rsa", "/home/me", True),
            ("../../etc/hosts", "/home/me", True),
            ("id_rsa", "/home/me/.ssh", True),
            # look-alikes that are not under them
            ("/etcetera", None, False),
            ("/etc-backup/passwd", None, False),
            ("/home/me/src/etc/notes.md", None, False),
            ("/home/me/.ssh-backup/id_rsa", None, False),
            ("/home/me/.sshx", None, False),
            ("~/.ssh/../notes.md", None, False),
            ("/private/etcetera", None, False),
            ("/private/home/me/.ssh/x", None, False),
            ("etc/passwd", "/home/me/src", False),
            # a relative path with no working directory cannot be placed
            ("etc/passwd", None, False),
            (".ssh/id_rsa", "relative/cwd", False),
            ("", None, False),
        ]
        for path, cwd, expected in cases:
            with self.subTest(path=path, cwd=cwd):
                clean = normalize(path, HOME, cwd)
                self.assertEqual(clean is not None and any(within(clean, r) for r in roots), expected, clean)

    def test_normal_forms(self):
        cases = [
            ("/", None, "/"),
            ("//", None, "/"),
            ("/private/var/folders/x", None, "/var/folders/x"),
            ("/private/tmp", None, "/tmp"),
            ("/tmp/./a/../b", None, "/tmp/b"),
            ("~", None, "/home/me"),
            ("~/", None, "/home/me"),
            ("$HOME", None, "/home/me"),
            ("$HOMER/x", "/w", "/w/$HOMER/x"),
            ("~root/x", None, pwd.getpwnam("root").pw_dir + "/x"),
            ("~no-such-user-here/x", None, None),
            ("a\0b", "/w", None),
        ]
        for path, cwd, expected in cases:
            with self.subTest(path=path):
                self.assertEqual(normalize(path, HOME, cwd), expected)
        self.assertIsNone(normalize("~/x", None))
        self.assertTrue(within("/anything", "/"))


if __name__ == "__main__":
    unittest.main()
