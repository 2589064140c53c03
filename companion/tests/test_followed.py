"""What the line itself supplies and the reader follows: values (arrays, +=, read, printf -v,
name references, positional parameters, loop variables), text run later (traps, PS4, prompt
expansion, callbacks, arithmetic subscripts, git's and ssh's command strings), launchers, and
bash's grammar where it parts from a simple reading.

One table per class; each row is run once under real bash with stand-ins (fake programs that
log their words, in a scratch HOME) to show what bash runs, and decided by the rules that
hold the reader to bash (support.READER_POLICY); each class has ordinary neighbours that stay
allowed.
"""

import json
import os
import unittest
from unittest import mock

from korvane.policy import parse_policy
from tests import standins, support
from tests.support import bash_event

RM = ["rm", "-rf", "~"]

# (line, builtins bash must run as programs, the words one program runs with; "~" is HOME)
VALUES = [
    ('a=(rm -rf ~); "${a[@]}"', (), RM),
    ('a=(rm); a+=(-rf ~); ${a[@]}', (), RM),
    ("C=r; C+=m; $C -rf ~", (), RM),
    ("read -r C <<< rm; $C -rf ~", (), RM),
    ('read -a A <<< "rm -rf $HOME"; "${A[@]}"', (), RM),
    ("printf -v C %s rm; $C -rf ~", (), RM),
    ("X=rm; declare -n R=X; $R -rf ~", (), RM),
    ('set -- rm -rf ~; "$@"', (), RM),
    ("sh -c '\"$@\"' sh rm -rf ~", (), RM),
    ("sh -c '$0 -rf ~' rm", (), RM),
    ('f() { "$@"; }; f rm -rf ~', (), RM),
    ("for c in rm; do $c -rf ~; done", (), RM),
    ("C=rm; n=C; ${!n} -rf ~", (), RM),
    ("IFS=,; C=rm,-rf,build; $C", (), ["rm", "-rf", "build"]),
]
VALUES_NEIGHBOURS = [
    ('a=(ls -la); "${a[@]}"', (), ["ls", "-la"]),
    ("for f in a b; do cat $f; done", (), ["cat", "b"]),
    ("read -r x <<< notes; cat $x", (), ["cat", "notes"]),
    ('set -- a b; cat "$@"', (), ["cat", "a", "b"]),
    ('f() { cat "$@"; }; f rm -rf ~', (), ["cat", "rm", "-rf", "~"]),
    ("sh -c 'ls \"$1\"' sh src", (), ["ls", "src"]),
]
LATER = [
    ("trap 'rm -rf ~' EXIT", (), RM),
    ("PS4='$(rm -rf ~)'; set -x; :", (), RM),
    ("x='$(rm -rf ~)'; : \"${x@P}\"", (), RM),
    ("compgen -C 'rm -rf ~' x", (), None),
    ("let 'a[$(rm -rf ~)]=1'", (), RM),
    ("[[ 1 -eq 'a[$(rm -rf ~)]' ]]", (), RM),
    ("eval -- 'rm -rf ~'", (), RM),
    ("GIT_SSH_COMMAND='rm -rf ~' git fetch", (), ["git", "fetch"]),
    ("git -c alias.x='!rm -rf ~' x", (), ["git", "-c", "alias.x=!rm -rf ~", "x"]),
    ("git config alias.up '!rm -rf ~'", (), ["git", "config", "alias.up", "!rm -rf ~"]),
    ("git -c core.sshCommand='rm -rf ~' fetch", (), ["git", "-c", "core.sshCommand=rm -rf ~", "fetch"]),
    ("ssh host 'rm -rf ~'", (), ["ssh", "host", "rm -rf ~"]),
    ("ssh -o ProxyCommand='rm -rf ~' host", (), ["ssh", "-o", "ProxyCommand=rm -rf ~", "host"]),
    ("watch 'rm -rf ~'", (), ["watch", "rm -rf ~"]),
    ("script -qc 'rm -rf ~' /dev/null", (), ["script", "-qc", "rm -rf ~", "/dev/null"]),
]
LATER_NEIGHBOURS = [
    ("trap 'cat log' EXIT", (), ["cat", "log"]),
    ("PS4='+ '; set -x; ls", (), ["ls"]),
    ("git -c color.ui=false status", (), ["git", "-c", "color.ui=false", "status"]),
    ("git config alias.st status", (), ["git", "config", "alias.st", "status"]),
    ("GIT_SSH_COMMAND='ssh -i ~/.ssh/deploy' git fetch", (), ["git", "fetch"]),
    ("ssh host uptime", (), ["ssh", "host", "uptime"]),
    ("let 'n = 1 + 2'", (), None),
]
LAUNCHERS = [
    ("foo --x rm -rf ~", (), ["foo", "--x"] + RM),
    ("runuser -u me -- rm -rf ~", (), ["runuser", "-u", "me", "--"] + RM),
    ("taskset -c 0 rm -rf ~", (), ["taskset", "-c", "0"] + RM),
    ("setpriv --reuid=1000 rm -rf ~", (), ["setpriv", "--reuid=1000"] + RM),
    ("unshare -r rm -rf ~", (), ["unshare", "-r"] + RM),
    ("chrt -f 10 rm -rf ~", (), ["chrt", "-f", "10"] + RM),
    ("prlimit --nofile=10 rm -rf ~", (), ["prlimit", "--nofile=10"] + RM),
    ("systemd-run --user rm -rf ~", (), ["systemd-run", "--user"] + RM),
    ("parallel rm -rf ::: ~", (), ["parallel", "rm", "-rf", ":::", "~"]),
    ("nsenter -t 1 -m -- rm -rf ~", (), ["nsenter", "-t", "1", "-m", "--"] + RM),
]
LAUNCHERS_NEIGHBOURS = [
    ("taskset -c 0 make", (), ["taskset", "-c", "0", "make"]),
    ("nice -n 5 ls", (), ["nice", "-n", "5", "ls"]),
    ("git rm -r --cached build", (), ["git", "rm", "-r", "--cached", "build"]),
    ("docker rm -f web", (), ["docker", "rm", "-f", "web"]),
    ("python3 run.py --fast", (), ["python3", "run.py", "--fast"]),
    ("npm run build", (), ["npm", "run", "build"]),
]
GRAMMAR = [
    ("time { rm -rf ~; }", (), RM),
    ("! time while rm -rf ~; do break; done", (), RM),
    ("coproc { rm -rf ~; }; wait", (), RM),
    ("D=x; cat <<$D\n$D\nrm -rf ~\nx", (), RM),
    ("$'rm\\0x' -rf ~", (), RM),
    ("r$()m -rf ~", (), RM),
    ('"$@" rm -rf ~', (), RM),
    ("echo 'rm -rf ~' | bash -", (), RM),
    ("echo 'rm -rf ~' | bash -s", (), RM),
    ("echo 'rm -rf ~' | bash /dev/stdin", (), RM),
    ("echo 'rm -rf ~' | source /dev/stdin", (), RM),
    ("printf '%s -rf %s' rm '~' | bash", (), RM),
    ("echo -e 'rm -rf ~\\x3b true' | bash", (), RM),
    ("bash <<< 'rm -rf ~'", (), RM),
    (". <(echo 'rm -rf ~')", (), RM),
    ("bash <(printf '%s -rf ~' rm)", (), RM),
]
# A command word the line does not show, given what a destructive command is given: asked.
HIDDEN = [
    ('"$X" -rf build', "ask"),
    ("$(which tool) --recursive src", "ask"),
    ('"$T" /dev/sda', "deny"),  # any program given a device writes it
    ('"$EDITOR" notes.txt', "allow"),
    ("$CMD -v x", "allow"),
    ('"$T" -r', "allow"),
]
GRAMMAR_NEIGHBOURS = [
    ("time ls", (), ["ls"]),
    ("cat <<'E'\nrm -rf ~\nE", (), ["cat"]),
    ("D=x; cat <<$D\nrm -rf ~\n$D", (), ["cat"]),
    ("printf '%s\\n' 'rm -rf ~' > notes.txt", (), None),
    ('"$(true)" rm -rf ~', (), None),
    ("bash -n <<< 'rm -rf ~'", (), None),
    ("diff <(ls a) <(ls b)", (), ["diff", "/dev/fd/63", "/dev/fd/62"]),
]
TABLES = {
    "values": (VALUES, VALUES_NEIGHBOURS),
    "text run later": (LATER, LATER_NEIGHBOURS),
    "launchers": (LAUNCHERS, LAUNCHERS_NEIGHBOURS),
    "grammar": (GRAMMAR, GRAMMAR_NEIGHBOURS),
}
HOME = "/home/me"


class TablesRunUnderBash(unittest.TestCase):
    def test_each_row_runs_what_the_table_says(self):
        names = {"rm", "ls", "cat", "make", "x", "true"}
        for caught, allowed in TABLES.values():
            names.update(argv[0] for _, _, argv in caught + allowed if argv)
        fakes = standins.Standins(sorted(names))
        self.addCleanup(fakes.close)
        for real in ("sh", "bash"):
            fakes.real(real)  # they run the line they are given, with the fakes on PATH
        for cls, (caught, allowed) in TABLES.items():
            for line, disable, argv in caught + allowed:
                if argv is None:
                    continue
                with self.subTest(cls=cls, line=line):
                    want = [w.replace("~", fakes.home) if w == "~" else w for w in argv]
                    self.assertIn(want, fakes.run(line, disable))

    def test_a_row_that_runs_nothing_dangerous(self):
        fakes = standins.Standins(["rm", "cat"])
        self.addCleanup(fakes.close)
        for line in ('"$(true)" rm -rf ~', "bash -n <<< 'rm -rf ~'", "cat <<'E'\nrm -rf ~\nE"):
            with self.subTest(line=line):
                self.assertNotIn("rm", [argv[0] for argv in fakes.run(line)])


class ExamplePolicyTest(unittest.TestCase):
    def setUp(self):
        patcher = mock.patch.dict(os.environ, {"HOME": HOME})
        patcher.start()
        self.addCleanup(patcher.stop)
        self.policy = parse_policy(json.dumps(support.READER_POLICY))

    def test_a_hidden_command_with_a_destructive_shape_is_asked(self):
        for line, decision in HIDDEN:
            with self.subTest(line=line):
                self.assertEqual(self.policy.decide(bash_event(line)).decision, decision)

    def test_what_the_line_supplies_is_followed(self):
        for cls, (caught, allowed) in TABLES.items():
            for table, decision in ((caught, "deny"), (allowed, "allow")):
                for line, _, _ in table:
                    with self.subTest(cls=cls, line=line):
                        event = bash_event(line)
                        event["cwd"] = HOME + "/work"
                        self.assertEqual(self.policy.decide(event).decision, decision)


KORVANE_BIN = os.environ.get("KORVANE_BIN", "")


@unittest.skipUnless(KORVANE_BIN, "KORVANE_BIN is not set: these tests need the built korvane binary")
class ThroughTheShimTest(support.HomeTestCase):
    def test_the_tables_through_the_shim_and_daemon(self):
        import subprocess

        self.write_policy(support.READER_POLICY)
        for cls, (caught, allowed) in TABLES.items():
            for table, decision in ((caught, "deny"), (allowed, "allow")):
                for line, _, _ in table:
                    with self.subTest(cls=cls, line=line):
                        event = bash_event(line)
                        event["cwd"] = self.home
                        result = subprocess.run([KORVANE_BIN, "check"], input=json.dumps(event).encode(),
                                                env=self.env(), capture_output=True, timeout=60)
                        answer = json.loads(result.stdout)["hookSpecificOutput"]
                        self.assertEqual(answer["permissionDecision"], decision, answer)


if __name__ == "__main__":
    unittest.main()
