#!/usr/bin/env python3
"""Where the time of one large `korvane capture` goes, from the profiler.

Runs `korvane capture` on a large event against the fast daemon under `perf record` (CPU-clock
samples with kernel call chains) several times and sorts every sample into a phase by the shim's
function that was running, or that entered the kernel (a page fault, a read or a send): process
start and exit, read, zero-fill of fresh buffers, parse, sort, write, send, memory management.

  bench/breakdown.py [--korvane build/default/korvane] [--runs 5] [--mib 64]
  bench/breakdown.py --korvane /tmp/baseline-main/korvane     # the same for an earlier binary

Needs `perf` (Debian: linux-perf) and permission to profile one's own processes.
"""

import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile

MIB = 1024 * 1024

# (phase, pattern on the shim's function); the first match wins.
PHASES = [
    ("read", r"^(__libc_read|read|__read\w*|korvane::readToEnd)\b"),
    ("zero-fill", r"^__memset"),
    ("sort", r"openObject|introsort|insertion_sort|adjust_heap|is_sorted"),
    ("parse", r"Parser|JsonReader|scanString|readName|readNumber|skipPlain|readJsonObject|"
              r"json_number::parse|fast_float|NodeBuffer|decodeString"),
    ("write", r"JsonWriter|json_text::|json_number::|floating_to_chars|to_chars|__memmove|"
              r"__memcpy|EnvelopeLine|PieceSpill"),
    ("send", r"sendmsg|sendAll|sendBytes|sendLine|RequestOut|poll|recv|connect|socket"),
    ("memory management", r"malloc|free|realloc|operator new|operator delete|mremap|munmap|"
                          r"mmap|madvise|brk|sbrk"),
]


def parse_args():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.path.join(here, "build", "default")
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--korvane", default=os.path.join(build, "korvane"))
    p.add_argument("--daemon", default=os.path.join(build, "bench", "fast_daemon"))
    p.add_argument("--gen-event", default=os.path.join(build, "bench", "gen_event"))
    p.add_argument("--runs", type=int, default=5, help="profiled runs per shape (default 5)")
    p.add_argument("--mib", type=int, default=64, help="event size in MiB (default 64)")
    p.add_argument("--frequency", type=int, default=10000, help="samples per second")
    return p.parse_args()


def classify(user_symbol):
    if user_symbol is None:
        return "start and exit"
    for phase, pattern in PHASES:
        if re.search(pattern, user_symbol):
            return phase
    return "other"


def samples(script_text):
    """(phase, in_kernel) of each sample in `perf script -F ip,sym,dso` output: one block of
    frames per sample, "ADDRESS SYMBOL (DSO)", innermost first, blocks apart by blank lines."""
    for block in re.split(r"\n\s*\n", script_text):
        frames = [line.strip() for line in block.splitlines() if line.strip()]
        if not frames:
            continue
        in_kernel = frames[0].endswith("([kernel.kallsyms])")
        user = None
        for frame in frames:
            match = re.match(r"[0-9a-f]+ (.*) \((.*)\)$", frame)
            if match and match.group(2) != "[kernel.kallsyms]" and match.group(1) != "[unknown]":
                user = match.group(1)
                break
        yield classify(user), in_kernel


def profile(args, event, env, work):
    counts = collections.Counter()
    kernel = collections.Counter()
    period_ms = 1000.0 / args.frequency
    for run in range(args.runs):
        data = os.path.join(work, f"perf-{run}.data")
        with open(event, "rb") as stdin:
            subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", str(args.frequency),
                            "-g", "-o", data, "--", args.korvane, "capture"], stdin=stdin,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                           check=True)
        text = subprocess.run(["perf", "script", "-i", data, "-F", "ip,sym,dso"],
                              capture_output=True, text=True, check=True).stdout
        for phase, in_kernel in samples(text):
            counts[phase] += 1
            if in_kernel:
                kernel[phase] += 1
    return {phase: (counts[phase] * period_ms / args.runs, kernel[phase] * period_ms / args.runs)
            for phase in counts}


def main():
    args = parse_args()
    if not shutil.which("perf"):
        sys.exit("breakdown.py: perf is not installed (Debian: apt-get install linux-perf)")
    work = tempfile.mkdtemp(prefix="korvane-breakdown-")
    home = os.path.join(work, "home")
    os.makedirs(os.path.join(home, ".korvane"))
    socket = os.path.join(home, ".korvane", "daemon.sock")
    env = {k: v for k, v in os.environ.items() if k != "KORVANE_PYTHON"}
    env["HOME"] = home
    daemon = subprocess.Popen([args.daemon, socket], stdout=subprocess.PIPE)
    try:
        if daemon.stdout.readline().strip() != b"ready":
            sys.exit("breakdown.py: the fast daemon did not start")
        print(f"korvane {args.korvane}; {args.runs} runs per shape, {args.frequency} samples/s; "
              f"load {os.getloadavg()[0]:.2f}")
        order = ["start and exit", "read", "zero-fill", "parse", "sort", "write", "send",
                 "memory management", "other"]
        for shape in ("string", "structure"):
            event = os.path.join(work, f"{shape}.json")
            with open(event, "wb") as out:
                subprocess.run([args.gen_event, shape, str(args.mib * MIB)], stdout=out,
                               check=True)
            result = profile(args, event, env, work)
            total = sum(ms for ms, _ in result.values())
            print(f"\n{args.mib} MiB {shape}-heavy: {total:.1f} ms of CPU per run (mean)")
            print(f"  {'phase':<18} {'ms':>8} {'share':>7} {'in kernel':>10}")
            for phase in order:
                ms, kernel_ms = result.get(phase, (0.0, 0.0))
                print(f"  {phase:<18} {ms:8.1f} {ms / total:7.1%} {kernel_ms:10.1f}")
    finally:
        daemon.kill()
        daemon.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
