"""Host settings merged and taken apart again, and the service manager's files."""

import json
import os
import plistlib
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

from tests import support  # noqa: F401  (puts the package on sys.path)
from korvane import hostsettings, service

SHIM = "/opt/kv dir/bin/korvane"
PINS = [("KORVANE_PYTHON", "/usr/bin/python3")]

# Settings as users have them: other hooks, other events, other members, nothing at all.
OTHERS = {
    "empty": {},
    "other members": {"model": "x", "env": {"A": "1"}},
    "other hooks": {
        "hooks": {
            "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "audit.sh"}]}],
            "Stop": [{"hooks": [{"type": "command", "command": "echo done"}]}],
        },
        "permissions": {"allow": ["Read"]},
    },
    "empty lists": {"hooks": {"PostToolUse": []}},
}


class MergeTest(unittest.TestCase):
    def test_merge_keeps_what_is_there_and_undo_gives_it_back(self):
        groups = hostsettings.our_groups(SHIM, PINS)
        for label, settings in OTHERS.items():
            with self.subTest(label):
                merged = hostsettings.merged(settings, groups)
                for event, _, _ in hostsettings.HOOK_EVENTS:
                    self.assertEqual(merged["hooks"][event][-1], groups[event])
                    before = (settings.get("hooks") or {}).get(event) or []
                    self.assertEqual(merged["hooks"][event][:-1], before, "the user's groups first, kept")
                for key in settings:
                    if key != "hooks":
                        self.assertEqual(merged[key], settings[key])
                self.assertEqual(hostsettings.merged(merged, groups), merged, "a second setup adds nothing")
                undone = hostsettings.without_ours(merged)
                expected = json.loads(json.dumps(settings))
                if label == "empty lists":
                    expected = {}  # an event list that held none of the user's hooks goes too
                self.assertEqual(undone, expected)

    def test_a_setup_from_another_prefix_replaces_the_old_entries(self):
        old = hostsettings.merged(OTHERS["other hooks"], hostsettings.our_groups("/old/bin/korvane", []))
        new = hostsettings.merged(old, hostsettings.our_groups(SHIM, PINS))
        commands = [g["hooks"][0]["command"] for g in new["hooks"]["PreToolUse"]]
        self.assertEqual(commands, ["audit.sh", hostsettings.hook_command(SHIM, "check", PINS)])

    def test_the_commands_name_the_events_and_survive_the_shell(self):
        groups = hostsettings.our_groups(SHIM, PINS + [("PYTHONPATH", "/a b/python")])
        self.assertEqual(groups["PreToolUse"]["matcher"], "*")
        self.assertEqual(groups["PostToolUse"]["matcher"], "*")
        self.assertNotIn("matcher", groups["SessionEnd"], "no tool to match at a session's end")
        for event, word in (("PreToolUse", "check"), ("PostToolUse", "capture"), ("SessionEnd", "end")):
            hook = groups[event]["hooks"][0]
            self.assertEqual(hook["type"], "command")
            self.assertEqual(shlex.split(hook["command"]),
                             ["KORVANE_PYTHON=/usr/bin/python3", "PYTHONPATH=/a b/python", SHIM, word])

    def test_only_groups_of_korvane_alone_count_as_ours(self):
        rows = [
            ({"hooks": [{"type": "command", "command": "/x/bin/korvane check"}]}, True),
            ({"hooks": [{"type": "command", "command": "K=1 korvane end"}]}, True),
            ({"hooks": [{"type": "command", "command": "korvane check; rm x"}]}, False),
            ({"hooks": [{"type": "command", "command": "mykorvane check"}]}, False),
            ({"hooks": [{"type": "command", "command": "korvane check"},
                        {"type": "command", "command": "other"}]}, False),
            ({"hooks": "korvane check"}, False),
            ("korvane check", False),
        ]
        for group, ours in rows:
            with self.subTest(group=group):
                self.assertEqual(hostsettings.is_ours(group), ours)


class FileTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.path = os.path.join(self.dir, "settings.json")

    def test_each_write_keeps_the_previous_file_and_its_mode(self):
        original = b'{"hooks": {"Stop": []}, "x": 1}'
        with open(self.path, "wb") as f:
            f.write(original)
        os.chmod(self.path, 0o640)
        groups = hostsettings.our_groups(SHIM, PINS)
        first = hostsettings.write(self.path, hostsettings.merged(hostsettings.read(self.path), groups))
        second = hostsettings.write(self.path, hostsettings.without_ours(hostsettings.read(self.path)))
        self.assertNotEqual(first, second, "two runs in one second keep both backups")
        with open(first, "rb") as f:
            self.assertEqual(f.read(), original)
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o640)
        self.assertEqual(hostsettings.read(self.path), json.loads(original))
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(["settings.json", os.path.basename(first),
                                                               os.path.basename(second)]), "no temporary left")

    def test_a_linked_settings_file_stays_a_link(self):
        real = os.path.join(self.dir, "dotfiles", "settings.json")
        os.makedirs(os.path.dirname(real))
        with open(real, "w") as f:
            f.write("{}")
        os.symlink(real, self.path)
        hostsettings.write(self.path, hostsettings.merged({}, hostsettings.our_groups(SHIM, [])))
        self.assertTrue(os.path.islink(self.path))
        self.assertEqual(len(hostsettings.present(hostsettings.read(real))), 3)

    def test_a_missing_file_is_created_with_its_directory(self):
        path = os.path.join(self.dir, "project", ".host", "settings.json")
        self.assertIsNone(hostsettings.write(path, hostsettings.merged({}, hostsettings.our_groups(SHIM, []))))
        self.assertEqual(len(hostsettings.present(hostsettings.read(path))), 3)

    def test_settings_that_cannot_be_merged_safely_are_refused(self):
        for text in (b"{not json", b"[]", b'{"hooks": []}', b'{"hooks": {"PreToolUse": {}}}'):
            with self.subTest(text=text):
                with open(self.path, "wb") as f:
                    f.write(text)
                with self.assertRaises(hostsettings.SettingsError):
                    hostsettings.read(self.path)


class ServiceFilesTest(unittest.TestCase):
    SOCKET = "/home/me/.korvane/daemon.sock"
    ENV = service.daemon_environment("/p/lib/korvane/python")

    def test_systemd_socket_listens_on_the_daemon_socket_and_starts_the_daemon(self):
        units = service.systemd_units("/usr/bin/python3", self.SOCKET, self.ENV)
        socket_unit = units["korvane.socket"].splitlines()
        self.assertIn("ListenStream=" + self.SOCKET, socket_unit)
        self.assertIn("SocketMode=0600", socket_unit)
        self.assertIn("DirectoryMode=0700", socket_unit)
        service_unit = units["korvane.service"].splitlines()
        self.assertIn('ExecStart="/usr/bin/python3" -m korvane.daemon', service_unit)
        self.assertIn('Environment="PYTHONPATH=/p/lib/korvane/python"', service_unit)
        self.assertIn('Environment="PYTHONSAFEPATH=1"', service_unit)

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_systemd_reads_the_units_without_a_complaint(self):
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        units = service.systemd_units(sys.executable, self.SOCKET, service.daemon_environment("/p q/lib/korvane/python"))
        for name, text in units.items():
            with open(os.path.join(directory, name), "w") as f:
                f.write(text)
        done = subprocess.run(["systemd-analyze", "verify"] + [os.path.join(directory, n) for n in units],
                              capture_output=True, timeout=60)
        self.assertEqual((done.returncode, done.stderr), (0, b""))

    def test_launchd_agent_holds_the_socket(self):
        data = service.launchd_plist("/usr/bin/python3", self.SOCKET, self.ENV, "/home/me/.korvane/daemon.log")
        plist = plistlib.loads(data)
        self.assertEqual(plist["ProgramArguments"], ["/usr/bin/python3", "-m", "korvane.daemon"])
        listener = plist["Sockets"][service.LAUNCHD_SOCKET_NAME]
        self.assertEqual(listener["SockPathName"], self.SOCKET)
        self.assertEqual(listener["SockPathMode"], 0o600)
        self.assertEqual(plist["EnvironmentVariables"]["PYTHONPATH"], "/p/lib/korvane/python")
        if shutil.which("plutil"):
            with tempfile.NamedTemporaryFile(suffix=".plist") as f:
                f.write(data)
                f.flush()
                subprocess.run(["plutil", "-lint", f.name], check=True, stdout=subprocess.DEVNULL)

    def test_each_platform_gets_its_own_files(self):
        linux = service.platform_files("/h", "/py", self.SOCKET, self.ENV, "/l", platform="linux")
        self.assertEqual([p for p, _ in linux], ["/h/.config/systemd/user/korvane.socket",
                                                 "/h/.config/systemd/user/korvane.service"])
        mac = service.platform_files("/h", "/py", self.SOCKET, self.ENV, "/l", platform="darwin")
        self.assertEqual([p for p, _ in mac], ["/h/Library/LaunchAgents/korvane.daemon.plist"])


if __name__ == "__main__":
    unittest.main()
