"""Decision time of the reference companion's example policy, in-process, per line shape and size.

Run from the repository root:  python3 bench/decide_time.py [--quick]

Each figure is the best of a few runs of `Policy.decide` on one Bash event (the policy is
compiled once, as the daemon holds it), in CPU time of the deciding thread: the machine is
shared, and wall time would count the other tenants too. The shapes are the ones that make a shell reader slow;
a line past the reader's budget is decided "unparsed", which the last column shows.
"""

import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "companion"))

from korvane.policy import EXAMPLE_POLICY, parse_policy  # noqa: E402

SHAPES = [
    ("nested $(( after rm -rf ~; exit", lambda n: "rm -rf ~; exit\n" + "$((" * (n // 3)),
    ("$(( x31, then a long word", lambda n: "$((" * 31 + "x" * n),
    ("( after a command", lambda n: "ls " + "(" * n),
    ("$( nested", lambda n: "$(" * (n // 2)),
    ("x(){ repeated", lambda n: "x(){ " * (n // 5)),
    ("a; repeated", lambda n: "a;" * (n // 2)),
    ("a| repeated", lambda n: "a|" * (n // 2)),
    ("sudo repeated", lambda n: "sudo " * (n // 5) + "rm"),
    ("newlines", lambda n: "\n" * n),
    ("here-document, unquoted", lambda n: "cat <<E\n" + "$a $(b)\n" * (n // 8) + "E"),
    ("here-document, quoted", lambda n: "cat <<'E'\n" + "line of text\n" * (n // 13) + "E"),
    ("single-quoted word", lambda n: "echo '" + "a" * n + "'"),
    ("double-quoted word with $b", lambda n: 'echo "' + "a$b" * (n // 3) + '"'),
    ("env -S words", lambda n: "env -S '" + "a " * (n // 2) + "'"),
    ("brace expansions", lambda n: "echo " + "{a,b}{c,d} " * (n // 12)),
    ("braces in one word", lambda n: "echo " + "{" * (n // 2) + "}" * (n // 2)),
    ("a long word before braces", lambda n: "echo " + "a" * n + "{a,b}{c,d}"),
    ("redirections", lambda n: "echo " + "> a " * (n // 4)),
    ("redirections, distinct paths", lambda n: "echo " + "".join("> /x/y/a%d " % i for i in range(n // 12))),
    ("one long path written", lambda n: "echo > " + "/x" * (n // 2)),
    ("an unknown program's words", lambda n: "foo " + "a " * (n // 2)),
    ("an unknown program's paths", lambda n: "foo " + "".join("/x/y%d " % i for i in range(n // 10))),
    ("an array", lambda n: "a=(" + "x " * (n // 2) + '); "${a[@]}"'),
    ("traps", lambda n: "trap 'x' EXIT; " * (n // 15)),
    ("printf piped to sh", lambda n: "printf '%s ' " + "a " * (n // 2) + "| sh"),
    ("printf format repeated", lambda n: "printf '" + "%s" * (n // 4) + "' " + "a " * (n // 4) + "| sh"),
    ("a script written, run again and again", lambda n: "echo ls > x.sh;" + "sh x.sh;" * (n // 8)),
    ("a long script written, run again and again",
     lambda n: "cat > x.sh <<'E'\n" + "echo a b c\n" * (n // 22) + "E\n" + "sh x.sh;" * (n // 16)),
    ("positional parameters", lambda n: "set -- " + "a " * (n // 2) + '; "$@"'),
    ("git settings", lambda n: "git " + "-c alias.x=!ls " * (n // 15)),
    ("process patterns", lambda n: "pkill x; " * (n // 9)),
    ("cd in subshells", lambda n: "(cd a); " * (n // 8) + "> x"),
    ("here-string reads", lambda n: "read x <<< y; " * (n // 14)),
]
NORMAL = [
    "git status",
    "ls -la src/",
    "rm -rf build && cmake --preset default && cmake --build --preset default",
    "grep -rn \"TODO\" companion/ | head -20",
    "cd companion && python3 -m unittest tests.test_shell 2>&1 | tail -5",
    "git commit -m \"$(cat <<'EOF'\nReader: budget\n\nLonger text.\nEOF\n)\"",
]


def event(line):
    return {"hook_event_name": "PreToolUse", "tool_name": "Bash", "tool_input": {"command": line}, "cwd": "/tmp"}


def best(policy, ev, runs):
    times = []
    verdict = None
    for _ in range(runs):
        start = time.thread_time()
        verdict = policy.decide(ev)
        times.append(time.thread_time() - start)
    return min(times), verdict


def main():
    quick = "--quick" in sys.argv
    policy = parse_policy(json.dumps(EXAMPLE_POLICY))
    sizes = [64 * 1024, 1 << 20] if quick else [64 * 1024, 1 << 20, 4 * (1 << 20) - 64]
    runs = 2 if quick else 3
    print("| shape | " + " | ".join("%d KiB" % (s // 1024) for s in sizes) + " | ms per MiB (largest) | decision |")
    print("|---|" + "---:|" * len(sizes) + "---:|---|")
    worst = 0.0
    for name, shape in SHAPES:
        cells = []
        for size in sizes:
            line = shape(size)
            seconds, verdict = best(policy, event(line), runs)
            cells.append("%.1f ms" % (seconds * 1000))
            per_mib = seconds * 1000 / (len(line) / (1 << 20))
        worst = max(worst, per_mib)
        by = "unparsed" if verdict.by.startswith("unparsed") else verdict.by
        print("| %s | %s | %.0f | %s (%s) |" % (name, " | ".join(cells), per_mib, verdict.decision, by))
    samples = []
    for _ in range(200 if quick else 2000):
        for line in NORMAL:
            ev = event(line)
            start = time.thread_time()
            policy.decide(ev)
            samples.append(time.thread_time() - start)
    print()
    print("normal commands (%d lines, %d decisions): median %.3f ms, 99th percentile %.3f ms"
          % (len(NORMAL), len(samples), statistics.median(samples) * 1000,
             sorted(samples)[int(len(samples) * 0.99)] * 1000))
    print("largest size, worst shape: %.0f ms per MiB" % worst)


if __name__ == "__main__":
    main()
