#!/usr/bin/env python3
"""Whole-shim benchmark: `korvane` against the speed floor of what it has to do.

Runs the built binaries only; it compiles nothing. Every comparison is one interleaved run: the
commands take turns within each round (the order rotates from round to round), so a slow spell
of a shared machine falls on all of them alike, and the ratios are ratios of medians.

  1. `korvane check` against a daemon that answers at once, and the floor client doing the same
     exchange (1 KiB event).
  2. No daemon, the daemon start failing at once: `korvane check` against the floor client doing
     the same start and 300 ms pause before its second try.
  3. Peak resident memory of one check (1 KiB and 64 MiB events), read from `/usr/bin/time -v`.
  4. 1 MiB events (string-heavy and structure-heavy) through `korvane capture` and the floor
     client sending the same bytes.
  5. 64 MiB events of both shapes, in A/B pairs against the floor client sending the same
     bytes and against `jq -cS .` on the same file, the ratio taken pair by pair (as the shared
     yardstick does); CPU time is printed beside wall time.

With --before (an earlier korvane binary), that binary is timed beside korvane in parts 1, 4
and 5, and korvane must be no slower than it where the targets say "no worse than before".

Each target is printed with PASS or FAIL; the exit status is 1 when one fails.

  bench/latency.py [--build-dir build/default] [--runs 31] [--parts check,retry,memory,medium,large]
  bench/latency.py --before /tmp/baseline-main/korvane
  bench/latency.py --variant "dynamic=build/x/korvane check" ...   (extra commands in part 1)
"""

import argparse
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1024 * 1024
PARTS = ("check", "retry", "memory", "medium", "large")
# Ratios of medians within this of 1 count as "no worse than before" (run-to-run noise).
NO_WORSE = 1.05
FAIL_OPEN = (b'{"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow",'
             b'"permissionDecisionReason":"fail-open"}}\n')
DAEMON_ANSWER = (b'{"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":'
                 b'"allow","permissionDecisionReason":"bench"}}\n')


def project_root():
    return os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build-dir", default=os.path.join(project_root(), "build", "default"),
                   help="where the binaries are found (default: build/default)")
    p.add_argument("--korvane", help="the korvane binary (default: BUILD_DIR/korvane)")
    p.add_argument("--floor", help="floor client (default: BUILD_DIR/bench/floor_client)")
    p.add_argument("--daemon", help="fast daemon (default: BUILD_DIR/bench/fast_daemon)")
    p.add_argument("--gen-event", help="event generator (default: BUILD_DIR/bench/gen_event)")
    p.add_argument("--runs", type=int, default=31,
                   help="timed runs of each command (default 31; the targets need at least 21)")
    p.add_argument("--large-runs", type=int, default=21,
                   help="timed runs of korvane and the floor client with 64 MiB events")
    p.add_argument("--jq-runs", type=int, default=5,
                   help="timed runs of jq with 64 MiB events (jq takes seconds per run)")
    p.add_argument("--warmup", type=int, default=3, help="untimed runs of each command first")
    p.add_argument("--large-mib", type=int, default=64, help="size of the large events in MiB")
    p.add_argument("--start-program", default="/nonexistent/korvane-bench/python3",
                   help="the daemon start that fails at once (default: a path that does not exist)")
    p.add_argument("--before", help="an earlier korvane binary to compare with (parts 1, 4, 5)")
    p.add_argument("--medium-runs", type=int, default=31,
                   help="timed runs of each command with 1 MiB events")
    p.add_argument("--variant", action="append", default=[], metavar="NAME=COMMAND",
                   help="another command timed beside `korvane check` in part 1 (e.g. another "
                        "link mode)")
    p.add_argument("--capture-variant", action="append", default=[], metavar="NAME=COMMAND",
                   help="another command timed beside `korvane capture` in part 5")
    p.add_argument("--parts", default=",".join(PARTS),
                   help=f"comma-separated parts to run (default {','.join(PARTS)})")
    args = p.parse_args()
    args.parts = set(args.parts.split(","))
    if not args.parts <= set(PARTS):
        p.error(f"--parts takes some of {','.join(PARTS)}")
    return args


def find(explicit, build_dir, relative, required=True):
    path = explicit or os.path.join(build_dir, relative)
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        if required:
            sys.exit(f"latency.py: {path} is missing; build it first "
                     "(cmake --build --preset default)")
        return None
    return os.path.abspath(path)


class Runner:
    """Starts a command with stdin from a file and stdout/stderr on /dev/null, and times it.

    Wall time is what the user feels and what the targets are about. The CPU time of the child
    (user + system) is kept beside it: on a busy shared machine it is the steadier of the two."""

    @staticmethod
    def run(argv, env, stdin_path):
        """(wall seconds, CPU seconds) of one run."""
        actions = [
            (os.POSIX_SPAWN_OPEN, 0, stdin_path, os.O_RDONLY, 0),
            (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
            (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0),
        ]
        start = time.perf_counter_ns()
        pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
        _, status, usage = os.wait4(pid, 0)
        wall = (time.perf_counter_ns() - start) / 1e9
        if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
            sys.exit(f"latency.py: {shlex.join(argv)} failed (status {status})")
        return wall, usage.ru_utime + usage.ru_stime

    def interleave(self, cases, runs, warmup):
        """cases: (name, argv, env, stdin, own runs or None) tuples. Fills self.cpu_of and returns
        name -> wall seconds of each run."""
        for _ in range(warmup):
            for _, argv, env, stdin, _ in cases:
                self.run(argv, env, stdin)
        times = {name: [] for name, *_ in cases}
        self.cpu_of = {name: [] for name, *_ in cases}
        rounds = max(own or runs for *_, own in cases)
        for r in range(rounds):
            shift = r % len(cases)
            for name, argv, env, stdin, own in cases[shift:] + cases[:shift]:
                if r < (own or runs):
                    wall, cpu = self.run(argv, env, stdin)
                    times[name].append(wall)
                    self.cpu_of[name].append(cpu)
        return times


    def pairs(self, a, b, runs, warmup):
        """A and B run in turn, A B A B ..., each pair timed back to back. Returns (wall ratios,
        CPU ratios, A's walls, B's walls, A's CPU, B's CPU), the ratios taken pair by pair: a slow
        spell of a shared machine then weighs on one pair, not on one side of the comparison."""
        for _ in range(warmup):
            self.run(*a)
            self.run(*b)
        walls_a, walls_b, cpus_a, cpus_b = [], [], [], []
        for _ in range(runs):
            wall, cpu = self.run(*a)
            walls_a.append(wall)
            cpus_a.append(cpu)
            wall, cpu = self.run(*b)
            walls_b.append(wall)
            cpus_b.append(cpu)
        wall_ratios = [x / y for x, y in zip(walls_a, walls_b)]
        cpu_ratios = [x / y for x, y in zip(cpus_a, cpus_b) if y > 0]
        return wall_ratios, cpu_ratios, walls_a, walls_b, cpus_a, cpus_b


def output_of(argv, env, stdin_path):
    with open(stdin_path, "rb") as stdin:
        return subprocess.run(argv, env=env, stdin=stdin, capture_output=True, check=False).stdout


def peak_rss_kib(argv, env, stdin_path):
    with open(stdin_path, "rb") as stdin:
        done = subprocess.run(["/usr/bin/time", "-v"] + argv, env=env, stdin=stdin,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
    match = re.search(rb"Maximum resident set size \(kbytes\): (\d+)", done.stderr)
    if not match:
        sys.exit(f"latency.py: no peak RSS from /usr/bin/time for {shlex.join(argv)}")
    return int(match.group(1))


def ms(seconds):
    return f"{seconds * 1e3:9.3f} ms"


def spread(samples, cpu):
    q = statistics.quantiles(samples, n=4) if len(samples) > 1 else samples * 3
    return (f"median {ms(statistics.median(samples))}  (q1 {q[0] * 1e3:.3f}, q3 {q[2] * 1e3:.3f}, "
            f"min {min(samples) * 1e3:.3f}; cpu median {statistics.median(cpu) * 1e3:.3f}; "
            f"n={len(samples)})")


class Targets:
    def __init__(self):
        self.rows = []

    def check(self, label, value, limit, at_most=True, unit="x"):
        ok = value <= limit if at_most else value >= limit
        self.rows.append((label, value, limit, at_most, unit, ok))
        sign = "<=" if at_most else ">="
        print(f"  target {label}: {value:.3f}{unit} {sign} {limit}{unit}  "
              f"{'PASS' if ok else 'FAIL'}")

    def summary(self):
        print("\nSummary")
        for label, value, limit, at_most, unit, ok in self.rows:
            sign = "<=" if at_most else ">="
            print(f"  {'PASS' if ok else 'FAIL'}  {label}: {value:.3f}{unit} {sign} {limit}{unit}")
        return all(row[-1] for row in self.rows)


def small_event(path, size=1024):
    """A plausible hook event of exactly `size` bytes."""
    head = ('{"session_id":"5f1c2e9a-7b3d-4c8e-9a21-0d6b3f8e4c17","transcript_path":'
            '"/Users/dev/.sessions/5f1c2e9a.jsonl","cwd":"/Users/dev/src/project",'
            '"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"')
    tail = '","description":"Run the test suite","timeout":120000}}'
    filler = size - len(head) - len(tail)
    command = ("cd /Users/dev/src/project && make test 2>&1 | tail -n 50; " * 40)[:filler]
    text = head + command + tail
    assert len(text) == size
    with open(path, "w") as f:
        f.write(text)


def start_daemon(daemon, socket_path):
    proc = subprocess.Popen([daemon, socket_path], stdout=subprocess.PIPE)
    if proc.stdout.readline().strip() != b"ready":
        proc.kill()
        sys.exit("latency.py: the fast daemon did not start")
    return proc


def variants(specs):
    """NAME=COMMAND options as (name, argv), the program looked up on PATH."""
    for spec in specs:
        name, _, command = spec.partition("=")
        argv = shlex.split(command)
        program = shutil.which(argv[0]) if argv else None
        if not name or not program:
            sys.exit(f"latency.py: cannot run the variant {spec!r}")
        yield name, [program] + argv[1:]


def describe(path):
    out = subprocess.run(["file", "-b", "-L", path], capture_output=True, text=True).stdout
    kind = "statically linked" if "statically linked" in out else \
        "dynamically linked" if "dynamically linked" in out else "?"
    return f"{path} ({kind}, {os.path.getsize(path)} bytes)"


class Bench:
    """The four parts of the benchmark over one set of binaries, daemon and temporary homes."""

    def __init__(self, args, work):
        self.args = args
        self.korvane = find(args.korvane, args.build_dir, "korvane")
        self.floor = find(args.floor, args.build_dir, "bench/floor_client")
        self.daemon = find(args.daemon, args.build_dir, "bench/fast_daemon")
        self.gen_event = find(args.gen_event, args.build_dir, "bench/gen_event",
                              required=bool({"medium", "large"} & args.parts))
        self.before = os.path.abspath(args.before) if args.before else None
        self.jq = shutil.which("jq")
        if "large" in args.parts and not self.jq:
            sys.exit("latency.py: jq is not on PATH")
        self.work = work
        self.runner = Runner()
        self.targets = Targets()

        home = os.path.join(work, "home")
        empty_home = os.path.join(work, "empty-home")
        os.makedirs(os.path.join(home, ".korvane"))
        os.makedirs(empty_home)
        self.socket = os.path.join(home, ".korvane", "daemon.sock")
        base_env = {k: v for k, v in os.environ.items() if k != "KORVANE_PYTHON"}
        self.env = dict(base_env, HOME=home)
        # With no daemon the start must fail at once, so that only the retry itself is measured.
        self.no_daemon_env = dict(base_env, HOME=empty_home, KORVANE_PYTHON=args.start_program)
        self.event_1k = os.path.join(work, "event-1k.json")
        small_event(self.event_1k)
        self.large_events = {}

    def print_header(self):
        print("Whole-shim benchmark: " + shlex.join([sys.argv[0]] + sys.argv[1:]))
        print(f"  korvane      {describe(self.korvane)}")
        print(f"  floor client {describe(self.floor)}")
        if self.before:
            print(f"  before       {describe(self.before)}")
        print(f"  fast daemon  {self.daemon}")
        print(f"  machine      {os.uname().sysname} {os.uname().release} {os.uname().machine}, "
              f"{os.cpu_count()} CPUs, load {os.getloadavg()[0]:.2f}")

    def check_answers(self):
        # A benchmark of a binary that gives the wrong answer means nothing.
        got = output_of([self.korvane, "check"], self.env, self.event_1k)
        if got != DAEMON_ANSWER:
            sys.exit(f"latency.py: korvane check printed {got!r}, expected {DAEMON_ANSWER!r}")
        got = output_of([self.korvane, "check"], self.no_daemon_env, self.event_1k)
        if got != FAIL_OPEN:
            sys.exit(f"latency.py: korvane check without a daemon printed {got!r}")

    def print_times(self, cases, times, reference=None):
        base = statistics.median(times[reference]) if reference else None
        for name, *_ in cases:
            line = f"  {name:<25} {spread(times[name], self.runner.cpu_of[name])}"
            if base:
                median = statistics.median(times[name])
                line += f"  ratio {median / base:.3f}  delta {(median - base) * 1e3:+.3f} ms"
            print(line)

    def part_check(self):
        runs = self.args.runs
        print(f"\n1. check against a daemon that answers at once (1 KiB event, {runs} runs each, "
              "interleaved)")
        cases = [("korvane check", [self.korvane, "check"], self.env, self.event_1k, None),
                 ("floor client", [self.floor], self.env, self.event_1k, None)]
        if self.before:
            cases.append(("before", [self.before, "check"], self.env, self.event_1k, None))
        for name, argv in variants(self.args.variant):
            cases.append((name, argv, self.env, self.event_1k, None))
        times = self.runner.interleave(cases, runs, self.args.warmup)
        self.print_times(cases, times, reference="floor client")
        ratio = statistics.median(times["korvane check"]) / statistics.median(times["floor client"])
        self.targets.check("check / floor", ratio, 1.15)
        self.check_before("check, 1 KiB event", times, "korvane check")

    def check_before(self, label, times, korvane):
        if self.before:
            ratio = statistics.median(times[korvane]) / statistics.median(times["before"])
            self.targets.check(f"{label} / before", ratio, NO_WORSE)

    def part_retry(self):
        # One failed exchange, a start that fails at once, 300 ms, a second failed exchange.
        runs = self.args.runs
        print(f"\n2. no daemon, the start fails at once ({self.args.start_program}); {runs} runs "
              "each, interleaved")
        cases = [("korvane check", [self.korvane, "check"], self.no_daemon_env, self.event_1k,
                  None),
                 ("floor client --retry", [self.floor, "--retry", self.args.start_program],
                  self.no_daemon_env, self.event_1k, None)]
        times = self.runner.interleave(cases, runs, 1)
        self.print_times(cases, times, reference="floor client --retry")
        ratio = statistics.median(times["korvane check"]) / statistics.median(
            times["floor client --retry"])
        self.targets.check("no daemon / floor retry", ratio, 1.05)

    def large_event(self, shape, mib=None):
        mib = mib or self.args.large_mib
        if (shape, mib) not in self.large_events:
            path = os.path.join(self.work, f"event-{shape}-{mib}.json")
            with open(path, "wb") as out:
                subprocess.run([self.gen_event, shape, str(mib * MIB)], stdout=out, check=True)
            self.large_events[(shape, mib)] = path
        return self.large_events[(shape, mib)]

    def part_medium(self):
        runs = self.args.medium_runs
        for shape in ("string", "structure"):
            path = self.large_event(shape, 1)
            size = os.path.getsize(path)
            print(f"\n4. capture, 1 MiB {shape}-heavy event ({size} bytes); {runs} runs each, "
                  "interleaved")
            cases = [("korvane capture", [self.korvane, "capture"], self.env, path, None),
                     ("floor client", [self.floor], self.env, path, None)]
            if self.before:
                cases.append(("before", [self.before, "capture"], self.env, path, None))
            times = self.runner.interleave(cases, runs, self.args.warmup)
            self.print_times(cases, times, reference="floor client")
            self.check_before(f"{shape}-heavy 1 MiB capture", times, "korvane capture")

    def part_memory(self):
        print("\n3. peak resident memory of one check (/usr/bin/time -v)")
        rss = peak_rss_kib([self.korvane, "check"], self.env, self.event_1k)
        floor_rss = peak_rss_kib([self.floor], self.env, self.event_1k)
        print(f"  1 KiB event: korvane check {rss} KiB, floor client {floor_rss} KiB")
        for name, argv in variants(self.args.variant):
            print(f"  1 KiB event: {name} {peak_rss_kib(argv, self.env, self.event_1k)} KiB")
        self.targets.check("check peak RSS, 1 KiB event", rss / 1024, 1.5, unit=" MiB")
        if "large" not in self.args.parts:
            return
        for shape in ("string", "structure"):
            path = self.large_event(shape)
            size_mib = os.path.getsize(path) / MIB
            rss = peak_rss_kib([self.korvane, "check"], self.env, path)
            print(f"  {size_mib:.0f} MiB {shape}-heavy event: korvane check {rss} KiB "
                  f"({rss / 1024 / size_mib:.2f}x the event), floor client "
                  f"{peak_rss_kib([self.floor], self.env, path)} KiB")

    def part_large(self):
        # (capture / floor at most, jq / capture at least, peak RSS / event size at most)
        limits = {"string": (1.5, 4.0, 1.25), "structure": (2.5, 8.0, 2.0)}
        large_runs, jq_runs = self.args.large_runs, self.args.jq_runs
        for shape, (floor_limit, jq_limit, rss_limit) in limits.items():
            path = self.large_event(shape)
            size = os.path.getsize(path)
            print(f"\n5. capture, {size / MIB:.0f} MiB {shape}-heavy event ({size} bytes); "
                  f"{large_runs} pairs of korvane and the floor client, {jq_runs} of korvane and "
                  "jq; ratios pair by pair")
            korvane = ([self.korvane, "capture"], self.env, path)
            against = [("floor client", ([self.floor], self.env, path), large_runs),
                       ("jq -cS .", ([self.jq, "-cS", "."], self.env, path), jq_runs)]
            if self.before:
                against.append(("before", ([self.before, "capture"], self.env, path), large_runs))
            for name, argv in variants(self.args.capture_variant):
                against.append((name, (argv, self.env, path), large_runs))
            ratio_to = {}
            for name, other, runs in against:
                wall_ratios, cpu_ratios, walls_k, walls_o, cpus_k, cpus_o = self.runner.pairs(
                    korvane, other, runs, 1)
                ratio_to[name] = statistics.median(wall_ratios)
                print(f"  korvane capture           {spread(walls_k, cpus_k)}")
                print(f"  {name:<25} {spread(walls_o, cpus_o)}")
                print(f"  korvane / {name}: wall {ratio_to[name]:.3f} (pairs {min(wall_ratios):.3f}"
                      f"-{max(wall_ratios):.3f}), cpu {statistics.median(cpu_ratios):.3f}")
            if self.before:
                self.targets.check(f"{shape}-heavy capture / before", ratio_to["before"], NO_WORSE)
            self.targets.check(f"{shape}-heavy capture / floor", ratio_to["floor client"],
                               floor_limit)
            self.targets.check(f"{shape}-heavy jq / capture", 1 / ratio_to["jq -cS ."], jq_limit,
                               at_most=False)
            rss = peak_rss_kib([self.korvane, "capture"], self.env, path)
            print(f"  peak RSS: korvane capture {rss} KiB, floor client "
                  f"{peak_rss_kib([self.floor], self.env, path)} KiB, jq "
                  f"{peak_rss_kib([self.jq, '-cS', '.'], self.env, path)} KiB")
            self.targets.check(f"{shape}-heavy capture peak RSS / event size",
                               rss * 1024 / size, rss_limit)


def main():
    args = parse_args()
    work = tempfile.mkdtemp(prefix="korvane-bench-")
    daemon_proc = None
    try:
        bench = Bench(args, work)
        daemon_proc = start_daemon(bench.daemon, bench.socket)
        bench.print_header()
        bench.check_answers()
        parts = {"check": bench.part_check, "retry": bench.part_retry,
                 "memory": bench.part_memory, "medium": bench.part_medium,
                 "large": bench.part_large}
        for name in PARTS:
            if name in args.parts:
                parts[name]()
        print(f"\n  load at the end {os.getloadavg()[0]:.2f}")
        ok = bench.targets.summary()
    finally:
        if daemon_proc:
            daemon_proc.kill()
            daemon_proc.wait()
        shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
