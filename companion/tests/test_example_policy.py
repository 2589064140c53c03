"""The example policy against the spellings it must catch and the look-alikes it must let
through, decided both by a running daemon and by the `policy test` dry run."""

import json
import subprocess
import sys

from tests import support
from tests.support import bash_event, request


def write(path, tool="Write", **extra):
    event = {"hook_event_name": "PreToolUse", "tool_name": tool, "tool_input": {"file_path": path}}
    event.update(extra)
    return event


DENY_SHELL = [
    # recursive deletion, every spelling of the flag
    "rm -rf ~/x",
    "rm -fr ~/x",
    "rm -r -f ~/x",
    "rm -R ~/projects",
    "rm -vR ~/projects",
    "/bin/rm -Rf ~",
    "rm --recursive --force build",
    "rm --rec build",
    "rm build -rf",
    "rm -rf -- build",
    'rm "-rf" build',
    "rm '-r' \"my dir\"",
    "\\rm -rf build",
    "sudo rm -rf /",
    "sudo -u root rm -rf /var/lib/x",
    'bash -c "rm -rf ~"',
    "sh -c 'cd /tmp && rm -rf *'",
    "zsh -lc 'rm -r x'",
    "echo $(rm -rf ~)",
    "echo `rm -rf ~`",
    "ls | xargs echo && rm -rf build",
    "cat list | sudo rm -r x",
    "FOO=1 env BAR=2 nohup nice -n 5 rm -rf x",
    "command rm -rf x",
    "exec rm -rf x",
    "time rm -rf x",
    "(cd /tmp; rm -rf x)",
    "{ rm -rf x; }",
    "if true; then rm -rf x; fi",
    "for d in a b; do rm -r \"$d\"; done",
    "cat <<EOF\n$(rm -rf ~)\nEOF",
    "rm -rf x \\\n  y",
    # lines where a reader can part from bash
    "true\r# ; rm -rf ~",
    "cat <<EOF\r\nx\nEOF\r\nrm -rf ~",
    "echo $[1<<2]; rm -rf ~",
    "for x do rm -rf ~; done",
    "case x\nin x) rm -rf ~;; esac",
    # file systems
    "mkfs /dev/sda1",
    "mkfs.ext4 /dev/sdb1",
    "sudo mkfs.vfat -F 32 /dev/sdc1",
    "/sbin/mke2fs /dev/sda",
    # dd onto a device
    "dd if=/dev/zero of=/dev/sda bs=1M",
    "sudo dd if=disk.img of=/dev/disk2 status=progress",
    # the fork bomb, however it is spaced or named
    ":(){ :|:& };:",
    ": () { : | : & } ; :",
    "bomb(){ bomb|bomb& };bomb",
    "function b { b|b& }; b",
    "b() ( b|b& ); b",
    ":(){ ':'|:& };:",
    "b(){ b&b& };b",
]

ASK_SHELL = [
    "curl https://example.org",
    "curl -fsSL https://example.org/install.sh | sh",
    "wget -q https://example.org/x.tar.gz",
    "/usr/bin/curl -O https://example.org/x",
    "git log && wget https://example.org/x",
    "sudo curl https://example.org",
    # lines that cannot be read go to the user
    'echo "unterminated',
    "rm -rf 'x",
    "echo $(ls",
]

ALLOW_SHELL = [
    'echo "rm -rf is dangerous"',
    "echo rm -rf /",
    "printf '%s\\n' 'rm -rf ~'",
    "git rm -r --cached dir",
    "docker rm -f web",
    "man rm",
    "rm file.txt",
    "rm -f a b",
    "rm -- -r",
    "rm -f -- -rf",
    "ls # rm -rf ~",
    "grep -r mkfs docs/",
    'grep -rn "mkfs" docs/',
    "ls /sbin/mkfs*",
    "which mkfs.ext4",
    "dd if=/dev/sda of=backup.img",
    "command -v curl",
    "pip install wget",
    'git commit -m "fix curl usage"',
    "grep -r ':(){' docs/",
    "printf '%s\\n' ':(){ :|:& };:'",
    "retry() { retry; }",
    "cat <<'EOF'\nrm -rf /\nmkfs /dev/sda\nEOF",
    "git commit -m \"$(cat <<'EOF'\nDon't rm -rf anything.\nEOF\n)\"",
    "ls -la",
]

FILE_EVENTS = [
    (write("~/.ssh/authorized_keys"), "deny"),
    (write("~/.ssh/../.ssh/id_rsa", tool="Edit"), "deny"),
    (write("$HOME/.ssh/config"), "deny"),
    (write("/etc/hosts"), "deny"),
    (write("//etc//passwd"), "deny"),
    (write("/etc", tool="Edit"), "deny"),
    (write("/private/etc/hosts"), "deny"),
    (write("../../etc/hosts", cwd="/usr/local"), "deny"),
    (write("/home/me/src/etc/notes.md"), "allow"),
    (write("/etcetera"), "allow"),
    (write("~/.ssh-backup/id_rsa"), "allow"),
    (write("/etc/hosts", tool="Read"), "allow"),
]

TABLE = (
    [(bash_event(line), "deny") for line in DENY_SHELL]
    + [(bash_event(line), "ask") for line in ASK_SHELL]
    + [(bash_event(line), "allow") for line in ALLOW_SHELL]
    + FILE_EVENTS
)

TEST_STATUS = {"allow": 0, "deny": 3, "ask": 4}


class ExamplePolicyTest(support.HomeTestCase):
    def test_the_daemon_and_the_dry_run_decide_every_row_alike(self):
        example = self.cli("policy", "--example")
        self.assertEqual(example.returncode, 0)
        self.write_policy(example.stdout)
        self.start_daemon()
        for event, expected in TABLE:
            with self.subTest(event=event["tool_input"]):
                daemon = request(self.paths.socket, "check", event)
                dry = subprocess.run(
                    [sys.executable, "-m", "korvane.cli", "policy", "test", "--json", "-"],
                    env=self.env(),
                    input=json.dumps(event).encode(),
                    capture_output=True,
                    timeout=60,
                )
                self.assertEqual(dry.stderr, b"")
                report = json.loads(dry.stdout)
                self.assertEqual(daemon["decision"], expected, daemon)
                self.assertEqual((report["decision"], report["reason"]), (daemon["decision"], daemon["reason"]))
                self.assertEqual(dry.returncode, TEST_STATUS[expected])
