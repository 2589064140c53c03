"""Reading a shell line into the commands it runs: separators, quoting, substitutions,
here-documents, compound commands, wrappers and `sh -c`, and the lines that cannot be read."""

import json
import random
import time
import unittest

from tests import support  # noqa: F401  (puts the package on sys.path)
from korvane.policy import EXAMPLE_POLICY, parse_policy
from korvane.shell import FORK_BOMB, HIDDEN_COMMAND, MAX_LINE, SUBSTITUTION, commands, read, split

S = SUBSTITUTION


class SplitTest(unittest.TestCase):
    def test_simple_commands_and_their_words(self):
        cases = [
            # separators
            ("rm -rf x; ls", [["rm", "-rf", "x"], ["ls"]]),
            ("a && b || c | d |& e & f", [["a"], ["b"], ["c"], ["d"], ["e"], ["f"]]),
            ("a\nb\n\n c", [["a"], ["b"], ["c"]]),
            ("(cd /; rm -rf tmp)", [["cd", "/"], ["rm", "-rf", "tmp"]]),
            ("{ rm -rf x; }", [["rm", "-rf", "x"]]),
            ("a;;b", [["a"], ["b"]]),
            # quoting: the words as the program receives them
            ("echo \"rm -rf is dangerous\"", [["echo", "rm -rf is dangerous"]]),
            ("echo 'a \"b\"' \"c 'd'\" e\\ f", [["echo", 'a "b"', "c 'd'", "e f"]]),
            ('echo "a\\"b\\\\c\\d\\$e\\`f"', [["echo", 'a"b\\c\\d$e`f']]),
            ('r"m" -r x', [["rm", "-r", "x"]]),
            ("\\rm -rf x", [["rm", "-rf", "x"]]),
            ("echo \"\" ''", [["echo", "", ""]]),
            ("echo $'it\\'s' $'\\x72m\\n'", [["echo", "it's", "rm\n"]]),
            ('echo $"hello world"', [["echo", "hello world"]]),
            ("rm -rf x \\\n  y", [["rm", "-rf", "x", "y"]]),
            ("echo a#b # rm -rf x", [["echo", "a#b"]]),
            ("echo '#' \"#\"", [["echo", "#", "#"]]),
            ("echo }", [["echo", "}"]]),
            ("echo $HOME ${HOME} ${x:-y}", [["echo", "$HOME", "${HOME}", S]]),
            # substitutions are commands of their own
            ("echo $(rm -rf ~)", [["rm", "-rf", "~"], ["echo", S]]),
            ('echo "x$(rm -rf ~)y"', [["rm", "-rf", "~"], ["echo", "x%sy" % S]]),
            ("echo `rm -rf \\`ls\\``", [["ls"], ["rm", "-rf", S], ["echo", S]]),
            ("diff <(ls a) >(wc)", [["ls", "a"], ["wc"], ["diff", S, S]]),
            ("echo ${x:-$(rm -rf y)}", [["rm", "-rf", "y"], ["echo", S]]),
            ("echo $(echo $(rm -r z))", [["rm", "-r", "z"], ["echo", S], ["echo", S]]),
            # ... and one that only echoes or prints words of the line stands for what it prints
            ("$(echo rm) -rf x", [["echo", "rm"], ["rm", "-rf", "x"]]),
            ('eval "$(printf \'rm -%s x\' rf)"', [["printf", "rm -%s x", "rf"], ["eval", "rm -rf x"]]),
            ("$(echo rm x; ls) y", [["echo", "rm", "x"], ["ls"], [S, "y"]]),
            ("$(if true; then echo rm; fi) x", [["true"], ["echo", "rm"], [S, "x"]]),
            ("echo $(echo a b | tr a b)", [["echo", "a", "b"], ["tr", "a", "b"], ["echo", S]]),
            ("echo $((1 << 2)) $((1+(2*3)))", [["echo", S, S]]),
            ("echo $((echo a); echo b)", [["echo", "a"], ["echo", "b"], ["echo", S]]),
            ("a=(1 2 \"x)\" $(rm -r q)); echo", [["rm", "-r", "q"], ["a=" + S], ["echo"]]),
            # redirections are not words
            ("ls > /dev/null 2>&1 && rm -rf x", [["ls"], ["rm", "-rf", "x"]]),
            ("2>x rm -r y <in >>out", [["rm", "-r", "y"]]),
            ("ls &>/dev/null; ls &>>log; cat <<< $(rm -rf w)", [["ls"], ["ls"], ["rm", "-rf", "w"], ["cat"]]),
            ("echo a>b", [["echo", "a"]]),
            # here-documents: the body is data, its substitutions run unless the delimiter is quoted
            ("cat <<EOF\nrm -rf /\n$(mkfs /dev/sda)\nEOF\nls", [["cat"], ["mkfs", "/dev/sda"], ["ls"]]),
            ("cat <<'EOF'\nrm -rf /\n$(mkfs /dev/sda)\nEOF\nls", [["cat"], ["ls"]]),
            ('cat <<"E"OF\n$(rm)\nEOF', [["cat"]]),
            ("cat <<-EOF\n\tbody $(rm -rf q)\n\tEOF\nrm -R w", [["cat"], ["rm", "-rf", "q"], ["rm", "-R", "w"]]),
            ("cat <<A <<B\nA\nrm -rf a\nA\nB\nls", [["cat"], ["ls"]]),
            ("cat <<EOF\nno end", [["cat"]]),
            (
                "git commit -m \"$(cat <<'EOF'\nDon't do it\n\"quoted\" (paren\nEOF\n)\"",
                [["cat"], ["git", "commit", "-m", S]],
            ),
            # compound commands: reserved words, loop headers and case patterns are no commands
            ("if true; then rm -rf x; elif false; then :; else ls; fi", [["true"], ["rm", "-rf", "x"], ["false"], [":"], ["ls"]]),
            ("for f in *.txt; do rm -r \"$f\"; done", [["rm", "-r", "$f"]]),
            ("for f in $(ls); do echo; done", [["ls"], ["echo"]]),
            ("while read l; do echo; done < f", [["read", "l"], ["echo"]]),
            ("! grep -q x f", [["grep", "-q", "x", "f"]]),
            ("case $x in a|b) rm -r x;; (c) ls;; *) :;; esac; echo", [["rm", "-r", "x"], ["ls"], [":"], ["echo"]]),
            ("case $x in\n  rm) echo rm ;;\nesac", [["echo", "rm"]]),
            ("((i++)); for ((i=0;i<3;i++)); do echo; done", [["echo"]]),
            ("f() { rm -rf x; }; f", [["rm", "-rf", "x"], ["f"]]),
            ("function g { rm -rf x; }", [["rm", "-rf", "x"]]),
            ("function h() ( rm -rf x )", [["rm", "-rf", "x"]]),
            (":(){ :|:& };:", [[":"], [":"], [":"]]),
            ('"if" x', [["if", "x"]]),
            ("", []),
            ("  # only a comment", []),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(split(line), (expected, None))

    def test_lines_that_cannot_be_read_say_why(self):
        cases = [
            ("echo 'unterminated", "single quote"),
            ('echo "unterminated', "double quote"),
            ("echo `ls", "backquote"),
            ("echo $(ls", "$("),
            ("echo $((1+2)", "$("),
            ("echo ${x", "${"),
            ("echo $'x", "$'"),
            ("echo \\", "backslash"),
            ("ls )", "unmatched )"),
            ("(ls", "unclosed ("),
            ("ls >", "redirection"),
            ("ls > ;", "redirection"),
            ("$(" * 40 + ")" * 40, "nested too deeply"),
        ]
        for line, problem in cases:
            with self.subTest(line=line):
                found, why = split(line)
                self.assertIsNone(found)
                self.assertIn(problem, why)

    def test_large_lines_are_read_whole(self):
        body = "line with 'quotes', \"more\" and (parens) $HOME\n" * 20000
        found, problem = split("cat > f <<'EOF'\n" + body + "EOF\nrm -rf x")
        self.assertEqual(found, [["cat"], ["rm", "-rf", "x"]])
        big = "x" * 500000
        self.assertEqual(split('python3 -c "%s" && echo \'%s\'' % (big, big)), ([["python3", "-c", big], ["echo", big]], None))


def names(line):
    found, problem = commands(line)
    if problem is not None:
        return problem
    return [(c.name, c.words[1:]) for c in found]


class CommandsTest(unittest.TestCase):
    def test_wrappers_and_shells_are_seen_through(self):
        rm = ("rm", ["-rf", "x"])
        cases = [
            ("/bin/rm -rf x", [rm]),
            ("./rm -rf x", [rm]),
            ("FOO=1 BAR='a b' rm -rf x", [rm]),
            ("a[1]=2 rm -rf x", [rm]),
            ("FOO=1", []),
            ("sudo rm -rf x", [("sudo", ["rm", "-rf", "x"]), rm]),
            ("sudo -u root -E rm -rf x", [("sudo", ["-u", "root", "-E", "rm", "-rf", "x"]), rm]),
            ("sudo --user=root -- rm -rf x", [("sudo", ["--user=root", "--", "rm", "-rf", "x"]), rm]),
            ("sudo -e /etc/hosts", [("sudo", ["-e", "/etc/hosts"])]),
            ("env -i -- A=1 rm -rf x", [("env", ["-i", "--", "A=1", "rm", "-rf", "x"]), rm]),
            ("env - A=1 rm -rf x", [("env", ["-", "A=1", "rm", "-rf", "x"]), rm]),
            ("env -u HOME -C /tmp rm -rf x", [("env", ["-u", "HOME", "-C", "/tmp", "rm", "-rf", "x"]), rm]),
            ("env -S 'rm -rf x'", [("env", ["-S", "rm -rf x"]), rm]),
            ("command rm -rf x", [("command", ["rm", "-rf", "x"]), rm]),
            ("command -v rm", [("command", ["-v", "rm"])]),
            ("exec -a name rm -rf x", [("exec", ["-a", "name", "rm", "-rf", "x"]), rm]),
            ("nohup rm -rf x", [("nohup", ["rm", "-rf", "x"]), rm]),
            ("time -p rm -rf x", [("time", ["-p", "rm", "-rf", "x"]), rm]),
            ("nice -n 5 rm -rf x", [("nice", ["-n", "5", "rm", "-rf", "x"]), rm]),
            ("nice -10 rm -rf x", [("nice", ["-10", "rm", "-rf", "x"]), rm]),
            ("sh -c 'rm -rf x'", [("sh", ["-c", "rm -rf x"]), rm]),
            ('bash -lc "rm -rf x" arg0', [("bash", ["-lc", "rm -rf x", "arg0"]), rm]),
            ("zsh -o errexit -c 'rm -rf x'", [("zsh", ["-o", "errexit", "-c", "rm -rf x"]), rm]),
            ("bash +o history -c 'ls; rm -rf x'", [("bash", ["+o", "history", "-c", "ls; rm -rf x"]), ("ls", []), rm]),
            ("bash script.sh", [("bash", ["script.sh"])]),
            ("bash -c", [("bash", ["-c"])]),
            (
                "sudo env A=1 bash -c \"sh -c 'nohup /bin/rm -rf x'\"",
                [
                    ("sudo", ["env", "A=1", "bash", "-c", "sh -c 'nohup /bin/rm -rf x'"]),
                    ("env", ["A=1", "bash", "-c", "sh -c 'nohup /bin/rm -rf x'"]),
                    ("bash", ["-c", "sh -c 'nohup /bin/rm -rf x'"]),
                    ("sh", ["-c", "nohup /bin/rm -rf x"]),
                    ("nohup", ["/bin/rm", "-rf", "x"]),
                    rm,
                ],
            ),
            ("$'\\x72m' -rf x", [rm]),
            # literal text run as a line
            ('eval "rm -rf x"', [("eval", ["rm -rf x"]), rm]),
            ("echo rm -rf x | sh", [("echo", ["rm", "-rf", "x"]), ("sh", []), rm]),
            # not seen through: the word is not known until the line runs
            ("bash -c \"$CMD\"", [("bash", ["-c", "$CMD"]), ("$CMD", [])]),
            # a script that cannot be read makes the whole line unreadable
            ("bash -c \"echo 'x\"", "unterminated single quote"),
            ("env -S \"echo 'x\"", "env -S string: unterminated quote"),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(names(line), expected)

    def test_a_line_past_the_limit_is_not_read(self):
        found, problem = commands("echo " + "x" * MAX_LINE)
        self.assertIsNone(found)
        self.assertIn("longer than", problem)


MIB = 1 << 20
# Lines shaped to make a reader slow: nesting that a naive reader retries at every level,
# openers that it rescans to the end, and long runs of the smallest pieces.
SLOW_SHAPES = [
    ("nested $(( after a command", lambda n: "rm -rf ~; exit\n" + "$((" * (n // 3)),
    ("$(( nested to the limit", lambda n: "$((" * 31 + "x" * n),
    ("( after a command", lambda n: "ls " + "(" * n),
    ("(( nested", lambda n: "((" * (n // 2)),
    ("$( nested", lambda n: "$(" * (n // 2)),
    ("backquotes nested", lambda n: "echo " + "`\\" * (n // 2)),
    ("function definitions", lambda n: "x(){ " * (n // 5)),
    ("tiny commands", lambda n: "a;" * (n // 2)),
    ("a pipeline", lambda n: "a|" * (n // 2)),
    ("wrappers", lambda n: "sudo " * (n // 5) + "rm"),
    ("empty lines", lambda n: "\n" * n),
    ("here-document openers", lambda n: "cat " + "<<E " * (n // 4)),
    ("a here-document", lambda n: "cat <<E\n" + "$a $(b)\n" * (n // 8) + "E"),
    ("a long quoted word", lambda n: "echo '" + "a" * n + "'"),
    ("a long double-quoted word", lambda n: 'echo "' + "a$b" * (n // 3) + '"'),
    ("escapes", lambda n: "echo " + "\\a" * (n // 2)),
    ("env -S", lambda n: "env -S '" + "a " * (n // 2) + "'"),
    ("sh -c in sh -c", lambda n: "sh -c " * (n // 6) + "rm"),
    ("brace expansions", lambda n: "echo " + "{a,b}{c,d} " * (n // 12)),
    ("braces in one word", lambda n: "echo " + "{" * (n // 2) + "}" * (n // 2)),
    ("commas in one brace", lambda n: "echo {" + "a," * (n // 2) + "}"),
    ("a long word before braces", lambda n: "echo " + "a" * n + "{a,b}{c,d}"),
    ("redirections", lambda n: "echo " + "> a " * (n // 4)),
    ("redirections to distinct paths", lambda n: "echo " + "".join("> /x/y/a%d " % i for i in range(n // 12))),
    ("one long path written", lambda n: "echo > " + "/x" * (n // 2)),
    ("cd, then writes", lambda n: "cd a; cd b; cd c; cd d; cd e; cd f; cd g; cd h; " + "> x/y/z " * (n // 8)),
    ("an unknown program's words", lambda n: "foo " + "a " * (n // 2)),
    ("an unknown program's paths", lambda n: "foo " + "".join("/x/y%d " % i for i in range(n // 10))),
    ("an array", lambda n: "a=(" + "x " * (n // 2) + '); "${a[@]}"'),
    ("traps", lambda n: "trap 'x' EXIT; " * (n // 15)),
    ("printf piped to sh", lambda n: "printf '%s ' " + "a " * (n // 2) + "| sh"),
    ("printf format repeated", lambda n: "printf '" + "%s" * (n // 4) + "' " + "a " * (n // 4) + "| sh"),
    ("a script written, run again and again", lambda n: "echo ls > x.sh;" + "sh x.sh;" * (n // 8)),
    ("xargs replacing into a long word", lambda n: "xargs -I@ echo " + "@" * (n // 2) + " <<< '" + "A" * (n // 2) + "'"),
    ("links, then writes through them",
     lambda n: "".join("ln -s a l%d;" % i for i in range(n // 24)) + "".join("> l%d/x;" % i for i in range(n // 24))),
    ("a long script written, run again and again",
     lambda n: "cat > x.sh <<'E'\n" + "echo a b c\n" * (n // 22) + "E\n" + "sh x.sh;" * (n // 16)),
    ("positional parameters", lambda n: "set -- " + "a " * (n // 2) + '; "$@"'),
    ("git settings", lambda n: "git " + "-c alias.x=!ls " * (n // 15)),
    ("process patterns", lambda n: "pkill x; " * (n // 9)),
    ("cd in subshells", lambda n: "(cd a); " * (n // 8) + "> x"),
    ("here-string reads", lambda n: "read x <<< y; " * (n // 14)),
]


class BudgetTest(unittest.TestCase):
    """No line takes the reader long: what would take longer than its budget is unreadable,
    which the policy puts to the user, rather than slow, which the shim lets through."""

    # A tenth of a second or so. Measured as the processor time this process used, so that a
    # machine loaded by other work does not count against the reader.
    BOUND = 1.5

    def test_slow_shapes_are_answered_in_time(self):
        # Decided by the example policy, whose path conditions look the written paths up.
        policy = parse_policy(json.dumps(EXAMPLE_POLICY))
        for name, shape in SLOW_SHAPES:
            for size in (64 * 1024, MIB, 4 * MIB - 64):
                event = {"tool_name": "Bash", "tool_input": {"command": shape(size)}, "cwd": "/tmp"}
                with self.subTest(shape=name, size=size):
                    start = time.process_time()
                    verdict = policy.decide(event)
                    elapsed = time.process_time() - start
                    self.assertLess(elapsed, self.BOUND)
                    self.assertIn(verdict.decision, ("allow", "ask", "deny"))

    def test_what_is_read_within_the_budget_is_read_right(self):
        # The retried $(( ... still finds what it holds, once.
        found, problem = commands("echo $(( $(( $(( $(rm -rf ~) )) )) ))")
        self.assertIsNone(problem)
        self.assertEqual([c.name for c in found], ["rm", "echo"])
        found, problem = commands("echo $(($(($(rm -rf ~))); ls) )")
        self.assertIsNone(problem)
        self.assertEqual([c.name for c in found], ["rm", S, "ls", "echo"])
        # The attack line: the first command must not be taken as the whole of it.
        self.assertIsNotNone(read("rm -rf ~; exit\n" + "$((" * 22).problem)
        self.assertIn("too many pieces", read("a;" * 100000).problem)
        self.assertEqual(len(commands("a;" * 10000)[0]), 10000)

    def test_random_lines_never_raise_nor_overrun(self):
        pieces = [
            "rm", "-rf", "~", " ", " ", "\n", ";", "&", "&&", "||", "|", "(", ")", "{ ", " }", "$(", "$((",
            "))", "`", "'", '"', "\\", "$'", "${", "}", "<<", "<<E\n", "\nE\n", ">", "2>&1", "<(", "#",
            "if ", "then ", "fi", "case ", " in ", "esac", ";;", "for ", "do ", "done", "f()", "function ",
            "sudo ", "env -S ", "bash -c ", "x=1 ", "a=(", "\r", "\t", "$x", "*", "[",
            "{a,b}", "{1..9}", "r[m]", "xargs ", "find . -exec ", " \\; ", " + ", "eval ", "CMD=rm; ", "$CMD ",
            "${CMD}", "tee ", "dd of=", "cd /dev; ", "timeout 1 ", "su -c ", "watch ", "| sh", "<<<", "coproc ",
            "{fd}>", "$[", "]", "script -qc ", "flock -c ", "echo ", "printf ", "cat ", "export ",
        ]
        rng = random.Random(20260417)
        for _ in range(3000):
            line = "".join(rng.choice(pieces) for _ in range(rng.randint(1, 60)))
            with self.subTest(line=line):
                start = time.process_time()
                reading = read(line)
                self.assertLess(time.process_time() - start, self.BOUND)
                self.assertTrue(reading.commands is not None or reading.problem)


class FollowsBashTest(unittest.TestCase):
    """Lines where a reader can part from bash; each expectation is what bash 5.2 runs."""

    def test_lines_read_as_bash_reads_them(self):
        cases = [
            # a carriage return is no blank, so the # after it starts no comment
            ("true\r# ; rm -rf ~", [["true\r#"], ["rm", "-rf", "~"]]),
            # nor does it end a here-document's delimiter line, unless the delimiter has it
            ("cat <<EOF\r\nx\nEOF\r\nrm -rf ~", [["cat"], ["rm", "-rf", "~"]]),
            ("cat <<EOF\nEOF\r\nrm -rf ~\nEOF", [["cat"]]),
            # << in arithmetic is a shift, not a here-document
            ("echo $[1<<2]; rm -rf ~", [["echo", S], ["rm", "-rf", "~"]]),
            ("(( x = 1 << 2 )); rm -rf ~", [["rm", "-rf", "~"]]),
            # a quoted reserved word is a command name
            ('"for" x; rm -rf ~', [["for", "x"], ["rm", "-rf", "~"]]),
            ("\\case x", [["case", "x"]]),
            # the POSIX loop over "$@", and newlines before `in`
            ("for x do rm -rf ~; done", [["rm", "-rf", "~"]]),
            ("for x\ndo rm -rf ~; done", [["rm", "-rf", "~"]]),
            ("case x\nin x) rm -rf ~;; esac", [["rm", "-rf", "~"]]),
            ("for x\nin a; do rm -rf ~; done", [["rm", "-rf", "~"]]),
            # look-alikes: `do` as a loop value, `in` as an argument
            ("for x in do; do echo $x; done", [["echo", "do"]]),
            ("echo case x in", [["echo", "case", "x", "in"]]),
            # a case inside $( ) or ( ): the ")" after esac closes it, not a pattern
            ("x=$(case a in a) echo;; esac)", [["echo"], ["x=" + S]]),
            ("(case a in a) echo;; esac); rm -rf ~", [["echo"], ["rm", "-rf", "~"]]),
            ("case esac in 'esac') rm -rf ~;; esac", [["rm", "-rf", "~"]]),
            # a value splits into words after the line is parsed: the word it was written in
            # is still the case subject (never split), a redirection's target, or a # inside a word
            ("x=; case $x in '') rm -rf ~;; esac", [["x="], ["rm", "-rf", "~"]]),
            ("x='a b'; case $x in 'a b') rm -rf ~;; esac", [["x=a b"], ["rm", "-rf", "~"]]),
            ("R=; cat < $R; rm -rf ~", [["R="], ["cat"], ["rm", "-rf", "~"]]),
            ("x=; echo $x# ; rm -rf ~", [["x="], ["echo", "#"], ["rm", "-rf", "~"]]),
            ("x=' '; echo a${x}b", [["x= "], ["echo", "a", "b"]]),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(split(line), (expected, None))


class ViewTest(unittest.TestCase):
    """What a line runs beyond its words: expansions of literal text, and what it writes."""

    def test_literal_expansions(self):
        cases = [
            # brace expansion, as bash does it before anything else
            ("{rm,-rf,~}", [("rm", ["-rf", "~"])]),
            ("rm {-rf,~}", [("rm", ["-rf", "~"])]),
            ("echo x{a,{b,c}}y {1..3} '{a,b}' {a}", [("echo", ["xay", "xby", "xcy", "1", "2", "3", "{a,b}", "{a}"])]),
            # a word it leaves empty is gone, unless it holds a quoted ''
            ("{,} rm -rf ~", [("rm", ["-rf", "~"])]),
            ("echo {,} a{,} {,a} ''{,} {,}{,}", [("echo", ["a", "a", "a", "", ""])]),
            # variables the line gave literal text, split at blanks when unquoted
            ("CMD=rm; $CMD -rf ~", [("rm", ["-rf", "~"])]),
            ("F='-r -f'; rm $F \"$F\"", [("rm", ["-r", "-f", "-r -f"])]),
            ("X=1 rm $X", [("rm", ["$X"])]),  # the value is the command's, not the line's
            ("C=rm; C=$(x); $C -rf ~", [("x", []), ("$C", ["-rf", "~"]), ("-rf", ["~"])]),
            # an unquoted expansion before the command word may come to nothing
            ("$(ls) rm -rf ~", [("ls", []), (S, ["rm", "-rf", "~"]), ("rm", ["-rf", "~"])]),
            # a hidden command word may be a launcher: what follows it may run
            ('"$(ls)" rm', [("ls", []), (S, ["rm"]), ("rm", [])]),
            # a substitution known to be empty is: nothing unquoted, an empty word quoted
            ("$(true) rm -rf ~", [("true", []), ("rm", ["-rf", "~"])]),
            ('"$(true)" rm', [("true", []), ("", ["rm"])]),
            ("r$()m -rf ~", [("rm", ["-rf", "~"])]),
            # "$@" with no parameters is no word, quoted or not
            ('"$@" rm -rf ~', [("$@", ["rm", "-rf", "~"]), ("rm", ["-rf", "~"])]),
            # programs that run their operands or a script
            ("timeout -s KILL 5 rm x", [("timeout", ["-s", "KILL", "5", "rm", "x"]), ("rm", ["x"])]),
            ("script -qc 'rm x' log", [("script", ["-qc", "rm x", "log"]), ("rm", ["x"])]),
            (
                "find . -exec ls {} \\; -ok rm {} +",
                [("find", [".", "-exec", "ls", "{}", ";", "-ok", "rm", "{}", "+"]), ("ls", ["{}"]), ("rm", ["{}"])],
            ),
            ("xargs -I{} -P 4 rm {}", [("xargs", ["-I{}", "-P", "4", "rm", "{}"]), ("rm", ["$(...)"])]),
            ("echo 'ls; rm x' | sh", [("echo", ["ls; rm x"]), ("sh", []), ("ls", []), ("rm", ["x"])]),
            ("sh script.sh <<< 'rm x'", [("sh", ["script.sh"])]),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(names(line), expected)

    def test_pathname_patterns_in_the_command_word(self):
        cases = [("/bin/r[m] x", True), ("/bin/rm* x", True), ("r? x", True), ("'r?' x", False), ("ls r*", False)]
        for line, could_be_rm in cases:
            with self.subTest(line=line):
                first = commands(line)[0][0]
                self.assertEqual(first.pattern is not None and first.pattern.fullmatch("rm") is not None, could_be_rm)

    def test_hidden_command_words_are_noted(self):
        for line, hidden in [
            ("$CMD -rf ~", True), ("\"$CMD\" x", True), ("$(which rm) x", True), ("eval \"$X\"", True),
            ("bash -c \"$S\"", True), ("CMD=ls; $CMD", False), ("$HOME/bin/tool x", False), ("echo $CMD", False),
        ]:
            with self.subTest(line=line):
                self.assertEqual(HIDDEN_COMMAND in read(line).notes, hidden)

    def test_the_paths_a_line_writes(self):
        cases = [
            ("echo x > a 2>&1 >> b &> c 2> d <in", ["a", "b", "c", "d"]),
            ("ls >| a <> b 3>&-", ["a", "b"]),
            ("cat x | sudo tee -a /etc/hosts f", ["/etc/hosts", "f"]),
            ("dd if=a of=/dev/sda bs=1M", ["/dev/sda"]),
            ("rm -f a b; mv c d; cp -r e f g; cp -t h i; chmod 600 j; truncate -s 0 k; touch l", list("abcdghjkl")),
            ("sed -i s/x/y/ m; sed -e s/x/y/ -i n; sed s/x/y/ o", ["m", "n"]),
            ("cat /etc/hosts; cp ~/.ssh/key.pub /tmp/x", ["/tmp/x"]),
            ("echo $(echo x > inner)", ["inner"]),
            ("R=; echo x > $R", ["$R"]),  # fails as it runs, unless R is something else by then
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual([w.path for w in read(line).writes if not w.reach], expected)

    def test_cd_moves_where_later_relative_paths_point(self):
        cases = [
            ("dd of=x", [(None,)]),
            ("cd /dev && dd of=sda", [("/dev",)]),  # runs only if the cd succeeded
            ("cd /dev; dd of=sda", [("/dev", None)]),  # runs either way
            ("cd /dev || dd of=sda", [("/dev", None)]),
            ("cd /a; cd b; > x", [("/a/b", "b", "/a", None)]),
            ("cd /a && cd b && > x", [("/a/b",)]),
            ("cd /dev && cd ~/p; > x", [("~/p", "/dev", None)]),
            ("cd /dev; cd ~/p && > x", [("~/p",)]),
            ("cd \"$D\" && > x", [(None,)]),  # not known: the places known so far
            ("cd; > x", [("~", None)]),
            # a subshell's or a substitution's cd ends with it
            ("(cd /dev; > a) && > b", [("/dev", None), (None,)]),
            ("(cd /dev) && > x", [(None,)]),
            ("echo $(cd /dev) `cd /dev`; > x", [(None,)]),
            ("cd /a && (cd /b) && > x", [("/a",)]),
            ("pushd /dev; popd && > x", [(None,)]),
            ("pushd /dev; popd; > x", [(None, "/dev")]),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual([w.bases for w in read(line).writes], expected)


class ForkBombTest(unittest.TestCase):
    def test_a_function_running_copies_of_itself_at_once(self):
        cases = [
            (":(){ :|:& };:", True),
            (": () { : | : & } ; :", True),
            ("function b { b|b& }; b", True),
            ("function b() { b & b; }", True),
            ("b() ( b|b& ); b", True),
            (":(){ ':'|:& };:", True),
            ("b(){ b&b& };b", True),
            ("b(){ b | cat & b; }", True),
            # one copy at a time, or none
            ("b(){ b; b; }", False),
            ("b(){ b& }; b", False),
            ("retry() { sleep 1; retry; }", False),
            ("f() { g | g & }; g() { :; }", False),
            ("printf '%s\\n' ':(){ :|:& };:'", False),
            ("echo ':(){ :|:& };:' | cat", False),
        ]
        for line, bomb in cases:
            with self.subTest(line=line):
                self.assertEqual(FORK_BOMB in read(line).notes, bomb)


if __name__ == "__main__":
    unittest.main()
