"""The data directory is found from HOME exactly where the shim looks for the socket."""

import unittest

from tests import support  # noqa: F401  (puts the package on sys.path)
from korvane.paths import Paths


class PathsTest(unittest.TestCase):
    def test_socket_path_follows_the_shims_cleaning_of_home(self):
        cases = [
            ({"HOME": "/Users/dev"}, "/Users/dev/.korvane/daemon.sock"),
            ({"HOME": "/Users/dev/"}, "/Users/dev/.korvane/daemon.sock"),
            ({"HOME": "/"}, "/.korvane/daemon.sock"),
            ({"HOME": "//"}, "/.korvane/daemon.sock"),
            ({"HOME": "/a//b/../c/."}, "/a/c/.korvane/daemon.sock"),
            ({"HOME": "/.."}, "/.korvane/daemon.sock"),
            ({"HOME": "../x"}, "../x/.korvane/daemon.sock"),
            ({"HOME": "."}, ".korvane/daemon.sock"),
            ({"HOME": ""}, ".korvane/daemon.sock"),
            ({}, ".korvane/daemon.sock"),
        ]
        for environ, socket_path in cases:
            with self.subTest(environ=environ):
                self.assertEqual(Paths.from_environment(environ).socket, socket_path)


if __name__ == "__main__":
    unittest.main()
