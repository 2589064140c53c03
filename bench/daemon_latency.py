#!/usr/bin/env python3
"""What the reference daemon adds to a check: `korvane check` against the reference daemon
(with the example policy, each check decided in a worker process) and against the minimal C
daemon that answers at once, in one interleaved run.

  bench/daemon_latency.py [--build-dir build/default] [--python /usr/bin/python3] [--runs 201]

Prints the medians and their ratio; exits 1 when the ratio is above 1.5.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
COMPANION = os.path.join(ROOT, "companion")
sys.path.insert(0, BENCH)
sys.path.insert(0, COMPANION)

from latency import Runner, small_event, spread, start_daemon  # noqa: E402
from korvane.paths import Paths  # noqa: E402
from korvane.policy import EXAMPLE_POLICY  # noqa: E402
from korvane.state import daemon_pid  # noqa: E402

TARGET = 1.5


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build", "default"))
    parser.add_argument("--python", default="/usr/bin/python3")
    parser.add_argument("--runs", type=int, default=201)
    parser.add_argument("--warmup", type=int, default=10)
    args = parser.parse_args()
    korvane = os.path.join(args.build_dir, "korvane")
    fast = os.path.join(args.build_dir, "bench", "fast_daemon")
    work = tempfile.mkdtemp(prefix="kvbench", dir="/tmp")
    procs = []
    fast_home = os.path.join(work, "f")
    real_home = os.path.join(work, "r")
    try:
        for home in (fast_home, real_home):
            os.makedirs(os.path.join(home, ".korvane"), mode=0o700)
        with open(os.path.join(real_home, ".korvane", "policy.json"), "w") as f:
            json.dump(EXAMPLE_POLICY, f)
        os.chmod(os.path.join(real_home, ".korvane", "policy.json"), 0o400)
        base = {k: v for k, v in os.environ.items() if not k.startswith("KORVANE_")}
        fast_env = dict(base, HOME=fast_home)
        real_env = dict(base, HOME=real_home, KORVANE_PYTHON=args.python, PYTHONPATH=COMPANION,
                        KORVANE_IDLE_TIMEOUT="600")
        procs.append(start_daemon(fast, os.path.join(fast_home, ".korvane", "daemon.sock")))
        procs.append(subprocess.Popen([args.python, "-m", "korvane.daemon"], env=real_env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        event = os.path.join(work, "event.json")
        small_event(event)
        deadline = time.monotonic() + 30
        while True:
            with open(event, "rb") as stdin:
                out = subprocess.run([korvane, "check"], env=real_env, stdin=stdin,
                                     capture_output=True).stdout
            if b'"no rule objected"' in out:
                break
            if time.monotonic() > deadline:
                sys.exit("daemon_latency.py: the reference daemon did not answer: %r" % out)
            time.sleep(0.1)
        runner = Runner()
        cases = [("reference daemon", [korvane, "check"], real_env, event, None),
                 ("fast C daemon", [korvane, "check"], fast_env, event, None)]
        times = runner.interleave(cases, args.runs, args.warmup)
        print("korvane check, 1 KiB Bash event, example policy; %d runs each, interleaved; "
              "%d CPUs, load %.2f" % (args.runs, os.cpu_count(), os.getloadavg()[0]))
        for name, *_ in cases:
            print("  %-17s %s" % (name, spread(times[name], runner.cpu_of[name])))
        ratio = statistics.median(times["reference daemon"]) / statistics.median(times["fast C daemon"])
        print("  ratio %.3f (target at most %.1f): %s" % (ratio, TARGET, "PASS" if ratio <= TARGET else "FAIL"))
        return 0 if ratio <= TARGET else 1
    finally:
        # The first check may have started a daemon of its own that won the race for the lock.
        started = daemon_pid(Paths(os.path.join(real_home, ".korvane")))
        if started is not None:
            os.kill(started, signal.SIGTERM)
        for proc in procs:
            proc.send_signal(signal.SIGTERM)
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
