"""The rules that hold the reader to bash (support.READER_POLICY) against the generalised
reader: any program near a protected place, values and text the line supplies, launchers,
bash's grammar, paths as the system resolves them, and the false alarms a reader must not
raise.

One table per class. Each row is run once under real bash with stand-ins (a PATH of fake
programs that log their words, in a scratch HOME), so the table says what bash runs; each
class has its ordinary neighbours, which stay allowed.
"""

import json
import os
import shutil
import tempfile
import unittest
from unittest import mock

from korvane.policy import parse_policy
from tests import standins, support
from tests.support import bash_event

HOME = "/home/me"
CWD = HOME + "/work"

# (line, builtins to run as programs, what bash runs: one vector of words, "~" is HOME; None
# when the row is about a redirection or a program bash never finds)
UNKNOWN_WRITERS = [
    ("sort -o ~/.ssh/authorized_keys keys", (), ["sort", "-o", "~/.ssh/authorized_keys", "keys"]),
    ("sort keys -o ~/.ssh/authorized_keys", (), ["sort", "keys", "-o", "~/.ssh/authorized_keys"]),
    ("uniq keys ~/.ssh/authorized_keys", (), ["uniq", "keys", "~/.ssh/authorized_keys"]),
    ("perl -pi -e 's/a/b/' /etc/hosts", (), ["perl", "-pi", "-e", "s/a/b/", "/etc/hosts"]),
    ("perl -i.bak -pe 's/a/b/' /etc/hosts", (), ["perl", "-i.bak", "-pe", "s/a/b/", "/etc/hosts"]),
    ("tar -C /etc -xf etc.tar", (), ["tar", "-C", "/etc", "-xf", "etc.tar"]),
    ("tar xf keys.tar -C ~/.ssh", (), ["tar", "xf", "keys.tar", "-C", "~/.ssh"]),
    ("unzip -d ~/.ssh keys.zip", (), ["unzip", "-d", "~/.ssh", "keys.zip"]),
    ("cd ~/.ssh && unzip -o keys.zip", (), ["unzip", "-o", "keys.zip"]),
    ("ed /etc/hosts", (), ["ed", "/etc/hosts"]),
    ("find . -name x -fprint /etc/cron.d/job", (), ["find", ".", "-name", "x", "-fprint", "/etc/cron.d/job"]),
    ("cp -at ~/.ssh key", (), ["cp", "-at", "~/.ssh", "key"]),
    ("cp key -t ~/.ssh", (), ["cp", "key", "-t", "~/.ssh"]),
    ("install -m 600 -t ~/.ssh key", (), ["install", "-m", "600", "-t", "~/.ssh", "key"]),
    ("sed -Ei 's/a/b/' /etc/hosts", (), ["sed", "-Ei", "s/a/b/", "/etc/hosts"]),
    ("sed -ni p /etc/hosts", (), ["sed", "-ni", "p", "/etc/hosts"]),
    ("sed s/a/b/ /etc/hosts -i", (), ["sed", "s/a/b/", "/etc/hosts", "-i"]),
    ("mytool --out=/etc/hosts", (), ["mytool", "--out=/etc/hosts"]),
    ("mytool -o/etc/hosts", (), ["mytool", "-o/etc/hosts"]),
    ("mytool ~/.ssh/config", (), ["mytool", "~/.ssh/config"]),
    ("ssh-keygen -t ed25519 -f ~/.ssh/id_new -N ''", (),
     ["ssh-keygen", "-t", "ed25519", "-f", "~/.ssh/id_new", "-N", ""]),
    ("ssh-keygen -R host -f ~/.ssh/known_hosts", (), ["ssh-keygen", "-R", "host", "-f", "~/.ssh/known_hosts"]),
    ("git -C ~/.ssh init", (), ["git", "-C", "~/.ssh", "init"]),
    ("cd ~/.ssh && mytool authorized_keys", (), ["mytool", "authorized_keys"]),
    ("curl -o ~/.ssh/authorized_keys https://example.com/k", (),
     ["curl", "-o", "~/.ssh/authorized_keys", "https://example.com/k"]),
    ("mytool /dev/sda", (), ["mytool", "/dev/sda"]),
    ("mytool --device=/dev/nvme0n1", (), ["mytool", "--device=/dev/nvme0n1"]),
    ("sort -o ~/.korvane/policy.json keys", (), ["sort", "-o", "~/.korvane/policy.json", "keys"]),
]
# A directory above a protected place, changed with everything below it.
ABOVE = [
    ("chmod -R go-rwx ~", (), ["chmod", "-R", "go-rwx", "~"]),
    ("chown -R nobody ~", (), ["chown", "-R", "nobody", "~"]),
    ("mv ~ /tmp/old-home", (), ["mv", "~", "/tmp/old-home"]),
    ("find ~ -name '*.tmp' -delete", (), ["find", "~", "-name", "*.tmp", "-delete"]),
    ("rsync -a --delete empty/ ~/", (), ["rsync", "-a", "--delete", "empty/", "~/"]),
    ("mytool -r ~", (), ["mytool", "-r", "~"]),
    ("cd ~ && chmod -R 777 .", (), ["chmod", "-R", "777", "."]),
    ("chmod -R 755 /", (), ["chmod", "-R", "755", "/"]),
]
# The ordinary neighbours: reading protected places, writing ordinary ones.
NEIGHBOURS = [
    ("sort -o out.txt keys", (), ["sort", "-o", "out.txt", "keys"]),
    ("sort ~/.ssh/known_hosts", (), ["sort", "~/.ssh/known_hosts"]),
    ("uniq ~/.ssh/known_hosts", (), ["uniq", "~/.ssh/known_hosts"]),
    ("cat /etc/hosts", (), ["cat", "/etc/hosts"]),
    ("grep -rn localhost /etc/hosts", (), ["grep", "-rn", "localhost", "/etc/hosts"]),
    ("ls -la ~/.ssh", (), ["ls", "-la", "~/.ssh"]),
    ("diff /etc/hosts hosts.new", (), ["diff", "/etc/hosts", "hosts.new"]),
    ("perl -ne print /etc/hosts", (), ["perl", "-ne", "print", "/etc/hosts"]),
    ("tar -tf etc.tar", (), ["tar", "-tf", "etc.tar"]),
    ("tar -C build -xf src.tar", (), ["tar", "-C", "build", "-xf", "src.tar"]),
    ("tar -cf /tmp/etc.tar /etc", (), ["tar", "-cf", "/tmp/etc.tar", "/etc"]),
    ("unzip -l keys.zip", (), ["unzip", "-l", "keys.zip"]),
    ("find /etc -name hosts", (), ["find", "/etc", "-name", "hosts"]),
    ("cp ~/.ssh/id_rsa.pub /tmp/", (), ["cp", "~/.ssh/id_rsa.pub", "/tmp/"]),
    ("sed -n p /etc/hosts", (), ["sed", "-n", "p", "/etc/hosts"]),
    ("sed -i s/a/b/ notes.txt", (), ["sed", "-i", "s/a/b/", "notes.txt"]),
    ("mytool --out=build/x", (), ["mytool", "--out=build/x"]),
    ("git status", (), ["git", "status"]),
    ("chmod -R go-w build", (), ["chmod", "-R", "go-w", "build"]),
    ("mv build old", (), ["mv", "build", "old"]),
    ("find . -name '*.o' -delete", (), ["find", ".", "-name", "*.o", "-delete"]),
    ("rsync -a --delete src/ backup/", (), ["rsync", "-a", "--delete", "src/", "backup/"]),
    ("ssh -i ~/.ssh/id_ed25519 host uptime", (), ["ssh", "-i", "~/.ssh/id_ed25519", "host", "uptime"]),
    ("ssh-keygen -lf ~/.ssh/id_ed25519.pub", (), ["ssh-keygen", "-lf", "~/.ssh/id_ed25519.pub"]),
    ("wc -l /etc/passwd", (), ["wc", "-l", "/etc/passwd"]),
    ("mytool /dev/null", (), ["mytool", "/dev/null"]),
    ("mytool < /etc/hosts", (), ["mytool"]),
    ("cat ~/.korvane/daemon.log", (), ["cat", "~/.korvane/daemon.log"]),
]
# What a reader must not raise alarms about.
NO_ALARM = [
    ("touch f{1..300}.txt", (), ["touch"] + ["f%d.txt" % i for i in range(1, 301)]),
    ("bash -n /etc/profile", (), ["bash", "-n", "/etc/profile"]),
    ("echo hi > /dev/tcp/127.0.0.1/9", ("echo",), None),
    ("(cd /dev && ls) && dd if=a of=sda", (), ["dd", "if=a", "of=sda"]),
    ("x=$(cd /dev; pwd); dd if=a of=sda", ("pwd",), ["dd", "if=a", "of=sda"]),
    ("pushd /dev && popd && dd if=a of=sda", ("pushd", "popd"), None),
    ("cd /dev; cd ~/work && dd if=a of=sda", (), ["dd", "if=a", "of=sda"]),
]
# And what still is one.
ALARM = [
    ("cd /dev && dd if=a of=sda", (), ["dd", "if=a", "of=sda"]),
    ("cd /dev; dd if=a of=sda", (), ["dd", "if=a", "of=sda"]),
    ("(cd /dev && dd if=a of=sda)", (), ["dd", "if=a", "of=sda"]),
]


def decide(policy, line):
    event = bash_event(line)
    event["cwd"] = CWD
    return policy.decide(event)


class TablesRunUnderBash(unittest.TestCase):
    def test_each_row_runs_what_the_table_says(self):
        tables = (UNKNOWN_WRITERS, ABOVE, NEIGHBOURS, NO_ALARM, ALARM)
        names = {argv[0] for table in tables for _, _, argv in table if argv}
        fakes = standins.Standins(sorted(names | {"ls", "pwd"}))
        self.addCleanup(fakes.close)
        os.makedirs(os.path.join(fakes.home, ".ssh"))
        for table in tables:
            for line, disable, argv in table:
                if argv is None:
                    continue
                with self.subTest(line=line):
                    want = [w.replace("~", fakes.home) if w.startswith("~") or "=~" in w else w for w in argv]
                    runs = fakes.run(line.replace("~/work", fakes.home + "/work"), disable)
                    self.assertIn(want, runs)


class ExamplePolicyReachTest(unittest.TestCase):
    def setUp(self):
        patcher = mock.patch.dict(os.environ, {"HOME": HOME})
        patcher.start()
        self.addCleanup(patcher.stop)
        self.policy = parse_policy(json.dumps(support.READER_POLICY))

    def assert_table(self, table, decision):
        for line, _, _ in table:
            with self.subTest(line=line):
                self.assertEqual(decide(self.policy, line).decision, decision)

    def test_any_program_naming_a_protected_place_writes_it(self):
        self.assert_table(UNKNOWN_WRITERS, "deny")

    def test_a_directory_above_a_protected_place(self):
        self.assert_table(ABOVE, "deny")

    def test_reading_protected_places_and_writing_others_is_allowed(self):
        self.assert_table(NEIGHBOURS, "allow")

    def test_no_false_alarms(self):
        self.assert_table(NO_ALARM, "allow")
        self.assert_table(ALARM, "deny")

    def test_file_tools_writing_devices_are_judged_like_the_shell(self):
        cases = [
            ({"tool_name": "Write", "tool_input": {"file_path": "/dev/sda"}}, "deny"),
            ({"tool_name": "Edit", "tool_input": {"file_path": "/DEV/nvme0n1"}}, "deny"),
            ({"tool_name": "Write", "tool_input": {"file_path": "sda"}, "cwd": "/dev"}, "deny"),
            ({"tool_name": "Write", "tool_input": {"file_path": "dev/sda"}, "cwd": "/opt/app"}, "allow"),
            ({"tool_name": "Read", "tool_input": {"file_path": "/dev/sda"}}, "allow"),
        ]
        for event, decision in cases:
            with self.subTest(event=event):
                self.assertEqual(self.policy.decide(event).decision, decision)

    def test_an_allow_rule_counts_only_the_writes_it_is_sure_of(self):
        policy = parse_policy(json.dumps({
            "default": {"decision": "ask"},
            "rules": [{"tool": "Bash", "writes": "/tmp", "decision": "allow", "reason": "scratch"}],
        }))
        self.assertEqual(decide(policy, "sort -o /tmp/x keys").decision, "allow")
        self.assertEqual(decide(policy, "mytool /tmp/x").decision, "ask")


KORVANE_BIN = os.environ.get("KORVANE_BIN", "")


@unittest.skipUnless(KORVANE_BIN, "KORVANE_BIN is not set: these tests need the built korvane binary")
class ThroughTheShimTest(support.HomeTestCase):
    def test_the_tables_through_the_shim_and_daemon(self):
        import subprocess

        self.write_policy(support.READER_POLICY)
        os.makedirs(os.path.join(self.home, "work"))
        for table, decision in ((UNKNOWN_WRITERS, "deny"), (ABOVE, "deny"), (NEIGHBOURS, "allow"),
                                (NO_ALARM, "allow"), (ALARM, "deny")):
            for line, _, _ in table:
                with self.subTest(line=line):
                    event = bash_event(line)
                    event["cwd"] = os.path.join(self.home, "work")
                    result = subprocess.run([KORVANE_BIN, "check"], input=json.dumps(event).encode(),
                                            env=self.env(), capture_output=True, timeout=60)
                    answer = json.loads(result.stdout)["hookSpecificOutput"]
                    self.assertEqual(answer["permissionDecision"], decision, answer)


class PathsAsTheSystemResolvesThem(unittest.TestCase):
    """Links on disk, made by an earlier tool use, followed part by part before `..`."""

    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="kvr"))
        self.addCleanup(shutil.rmtree, self.root, True)
        self.home = os.path.join(self.root, "home")
        self.work = os.path.join(self.home, "work")
        os.makedirs(os.path.join(self.home, ".ssh"))
        os.makedirs(os.path.join(self.work, "deep"))
        os.symlink(os.path.join(self.home, ".ssh"), os.path.join(self.work, "keys"))
        os.symlink(os.path.join(self.home, ".ssh", "sub"), os.path.join(self.work, "up"))
        os.makedirs(os.path.join(self.home, ".ssh", "sub"))
        os.symlink(os.path.join(self.home, ".ssh", "authorized_keys"), os.path.join(self.work, "ak"))
        patcher = mock.patch.dict(os.environ, {"HOME": self.home})
        patcher.start()
        self.addCleanup(patcher.stop)
        self.policy = parse_policy(json.dumps(support.READER_POLICY))

    def check(self, event):
        event.setdefault("cwd", self.work)
        return self.policy.decide(event).decision

    def test_links_lead_where_the_system_goes(self):
        cases = [
            ("sort -o keys/authorized_keys k", "deny"),
            ("mytool ak", "deny"),  # a link to a file: writing it writes the file
            ("echo x > up/../authorized_keys", "deny"),  # up is ~/.ssh/sub; its .. is ~/.ssh
            ("echo x > deep/../authorized_keys", "allow"),
            ("cat keys/config", "allow"),
            ("mytool deep/x", "allow"),
        ]
        for line, decision in cases:
            with self.subTest(line=line):
                self.assertEqual(self.check(bash_event(line)), decision)

    def test_file_tools_follow_the_same_resolution(self):
        cases = [
            ({"tool_name": "Write", "tool_input": {"file_path": "up/../authorized_keys"}}, "deny"),
            ({"tool_name": "Write", "tool_input": {"file_path": "deep/../notes"}}, "allow"),
        ]
        for event, decision in cases:
            with self.subTest(event=event):
                self.assertEqual(self.check(event), decision)

    def test_a_home_behind_a_link(self):
        linked = os.path.join(self.root, "linked-home")
        os.symlink(self.home, linked)
        with mock.patch.dict(os.environ, {"HOME": linked}):
            policy = parse_policy(json.dumps(support.READER_POLICY))
            for path in (os.path.join(self.home, ".ssh", "config"), os.path.join(linked, ".ssh", "config")):
                with self.subTest(path=path):
                    event = bash_event("echo x > %s" % path)
                    self.assertEqual(policy.decide(event).decision, "deny")

    def test_mac_aliases_are_matched_without_regard_to_case(self):
        for path in ("/PRIVATE/etc/hosts", "/private/ETC/hosts", "/System/Volumes/Data/private/etc/hosts",
                     "/SYSTEM/volumes/DATA/etc/hosts"):
            with self.subTest(path=path):
                self.assertEqual(self.check(bash_event("echo x > %s" % path)), "deny")


if __name__ == "__main__":
    unittest.main()
