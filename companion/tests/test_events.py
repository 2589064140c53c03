"""The events log moved aside at its cap: every line kept exactly once and whole, a bounded
number of old files, and `korvane events` (with and without --follow) reading across them."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

from tests import support
from tests.support import request, wait_for
from korvane import logfiles
from korvane.server import (
    DEFAULT_EVENTS_KEEP,
    DEFAULT_EVENTS_MAX_BYTES,
    events_rotation_from_environment,
)


def chain_lines(path):
    """Every line of the chain, oldest file first."""
    lines = []
    for g in reversed(logfiles.open_generations(path)):
        with g.file:
            lines.extend(g.file.read().splitlines(keepends=True))
    return lines


def chain_sizes(path):
    return [os.path.getsize(path)] + [
        os.path.getsize(logfiles.generation_path(path, n)) for n in logfiles.generation_numbers(path)
    ]


class Warnings:
    def __init__(self):
        self.lines = []

    def write(self, level, message):
        self.lines.append((level, message))


class RotationSettingsTest(unittest.TestCase):
    def test_settings_from_the_environment(self):
        default = (DEFAULT_EVENTS_MAX_BYTES, DEFAULT_EVENTS_KEEP)
        cases = [
            # (environment, (cap, keep), warned)
            ({}, default, False),
            ({"KORVANE_EVENTS_MAX_BYTES": "1048576"}, (1048576, DEFAULT_EVENTS_KEEP), False),
            ({"KORVANE_EVENTS_MAX_BYTES": "64K"}, (65536, DEFAULT_EVENTS_KEEP), False),
            ({"KORVANE_EVENTS_MAX_BYTES": "10m"}, (10 << 20, DEFAULT_EVENTS_KEEP), False),
            ({"KORVANE_EVENTS_MAX_BYTES": "2G"}, (2 << 30, DEFAULT_EVENTS_KEEP), False),
            ({"KORVANE_EVENTS_MAX_BYTES": "0"}, (None, DEFAULT_EVENTS_KEEP), False),
            ({"KORVANE_EVENTS_KEEP": "0"}, (DEFAULT_EVENTS_MAX_BYTES, 0), False),
            ({"KORVANE_EVENTS_KEEP": "12"}, (DEFAULT_EVENTS_MAX_BYTES, 12), False),
            ({"KORVANE_EVENTS_MAX_BYTES": "10MB"}, default, True),
            ({"KORVANE_EVENTS_MAX_BYTES": "1.5M"}, default, True),
            ({"KORVANE_EVENTS_MAX_BYTES": "-5"}, default, True),
            ({"KORVANE_EVENTS_MAX_BYTES": "M"}, default, True),
            ({"KORVANE_EVENTS_KEEP": "-1"}, default, True),
            ({"KORVANE_EVENTS_KEEP": "two"}, default, True),
        ]
        for environ, expected, warned in cases:
            with self.subTest(environ=environ):
                log = Warnings()
                self.assertEqual(events_rotation_from_environment(log, environ), expected)
                self.assertEqual(bool(log.lines), warned, log.lines)


class RotatingFileTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kvr")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.path = os.path.join(self.dir, "events.jsonl")

    def test_a_line_cut_short_by_a_failed_write_does_not_swallow_the_next(self):
        import resource

        log = logfiles.RotatingFile(self.path)
        self.addCleanup(log.close)
        log.append(b'{"n":1}\n')
        # A file size limit makes the next write stop part-way, as a full disk would.
        soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (20, hard))
        try:
            with self.assertRaises(OSError):
                log.append(b'{"n":2,"pad":"' + b"x" * 40 + b'"}\n')
        finally:
            resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        log.append(b'{"n":3}\n')
        with open(self.path, "rb") as f:
            lines = f.read().splitlines(keepends=True)
        self.assertEqual(lines, [b'{"n":1}\n', b'{"n":2,"pad"\n', b'{"n":3}\n'])
        damaged = logfiles.Damaged()
        with open(self.path, "rb") as f:
            got, _ = logfiles.tail([logfiles.Generation(self.path, f)], 2, damaged)
        self.assertEqual(got, [b'{"n":1}\n', b'{"n":3}\n'])
        self.assertEqual(damaged.count, 1)

    def test_concurrent_appends_across_the_cap_keep_every_line_once_and_whole(self):
        cap = 4096
        log = logfiles.RotatingFile(self.path, max_bytes=cap, keep=10000)
        self.addCleanup(log.close)
        writers, per_writer = 8, 400
        start = threading.Barrier(writers)

        def append(writer):
            start.wait()
            for seq in range(per_writer):
                # now and then a line larger than the cap, which gets a file of its own
                size = 5000 if seq % 97 == 0 else (writer * 131 + seq * 17) % 900
                log.append(b'{"w":%d,"s":%d,"pad":"%s"}\n' % (writer, seq, b"x" * size))

        threads = [threading.Thread(target=append, args=(w,)) for w in range(writers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        records = [json.loads(line) for line in chain_lines(self.path)]
        self.assertEqual(len(records), writers * per_writer)
        for writer in range(writers):
            # each writer's lines once each, in the order it wrote them, across all the files
            self.assertEqual([r["s"] for r in records if r["w"] == writer], list(range(per_writer)))
        numbers = logfiles.generation_numbers(self.path)
        self.assertEqual(numbers, list(range(1, len(numbers) + 1)))
        self.assertGreater(len(numbers), 50)
        for name in [self.path] + [logfiles.generation_path(self.path, n) for n in numbers]:
            with open(name, "rb") as f:
                data = f.read()
            self.assertTrue(data.endswith(b"\n"), name)
            self.assertTrue(len(data) <= cap or data.count(b"\n") == 1, "%s: %d bytes" % (name, len(data)))

    def test_only_the_newest_generations_are_kept(self):
        for keep in (0, 1, 3):
            with self.subTest(keep=keep):
                for name in os.listdir(self.dir):
                    os.unlink(os.path.join(self.dir, name))
                log = logfiles.RotatingFile(self.path, max_bytes=100, keep=keep)
                lines = [b"%09d\n" % i for i in range(200)]  # ten lines a file
                for line in lines:
                    log.append(line)
                log.close()
                self.assertEqual(logfiles.generation_numbers(self.path), list(range(1, keep + 1)))
                kept = chain_lines(self.path)
                self.assertEqual(kept, lines[len(lines) - len(kept) :])
                self.assertEqual(len(kept), 10 * (keep + 1))

    def test_tail_spans_the_generations_and_stops_before_a_line_being_written(self):
        log = logfiles.RotatingFile(self.path, max_bytes=100, keep=5)
        lines = [b"%09d\n" % i for i in range(35)]
        for line in lines:
            log.append(line)
        log.close()
        with open(self.path, "ab") as f:
            f.write(b"partial")  # a line the daemon is still writing
        generations = logfiles.open_generations(self.path)
        self.addCleanup(lambda: [g.close() for g in generations])
        for n in (0, 1, 5, 6, 20, 35, 100):
            with self.subTest(n=n):
                got, resume = logfiles.tail(generations, n)
                self.assertEqual(got, lines[-n:] if n else [])
                self.assertEqual(resume, 50)  # five whole lines in the newest file


class Output:
    """Stands in for standard output; `on_write` runs after each write, as the log grows meanwhile."""

    def __init__(self, on_write):
        self.data = b""
        self.on_write = on_write

    def write(self, data):
        self.data += data
        self.on_write()

    def flush(self):
        pass


class FollowTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kvf")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.path = os.path.join(self.dir, "events.jsonl")

    def follow_while_writing(self, keep, bursts):
        """Follows from the start of an empty log; after each write of the follower, the next
        burst of lines is appended, many rotations at once. Returns what was followed."""
        log = logfiles.RotatingFile(self.path, max_bytes=100, keep=keep)
        self.addCleanup(log.close)
        written = []

        def append(count):
            for _ in range(count):
                written.append(b"%09d\n" % len(written))
                log.append(written[-1])

        pending = list(bursts)
        out = Output(lambda: pending and append(pending.pop(0)))
        append(1)
        generations = logfiles.open_generations(self.path)
        logfiles.follow(self.path, out, generations[0], 0, interval=0.001,
                        stop=lambda: not pending and out.data.endswith(written[-1]))
        return written, out.data

    def test_following_across_many_rotations_between_two_looks(self):
        written, followed = self.follow_while_writing(keep=1000, bursts=[3, 95, 1, 10, 250, 7])
        self.assertEqual(followed, b"".join(written))

    def test_a_followed_file_that_dropped_off_the_chain_goes_on_with_what_is_kept(self):
        # Ten lines a file. 95 lines at once while the follower still reads its first file are
        # nine rotations, more than the three files kept: it reads its own file to the end,
        # then what is kept, and nothing twice. The files in between were gone before anybody
        # could read them.
        written, followed = self.follow_while_writing(keep=3, bursts=[3, 95, 4])
        kept = chain_lines(self.path)
        self.assertEqual(kept, written[70:])
        self.assertEqual(followed, b"".join(written[:10] + kept))


class EventsAcrossRotationTest(support.HomeTestCase):
    cap = 16 * 1024

    def test_concurrent_captures_across_the_cap_are_each_logged_and_read_once(self):
        self.start_daemon(env=self.env(KORVANE_EVENTS_MAX_BYTES=str(self.cap), KORVANE_EVENTS_KEEP="1000"))
        follower = subprocess.Popen(
            [sys.executable, "-m", "korvane.cli", "events", "-f", "-n", "0"],
            env=self.env(),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self.processes.append(follower)
        followed = []

        def read_follower():
            for line in follower.stdout:
                followed.append(line)

        reader = threading.Thread(target=read_follower, daemon=True)
        reader.start()
        # The follower is past its first look once it prints an event; until then, events
        # are logged before it starts (and are no concern of `-n 0`) or after.
        markers = []

        def follower_ready():
            markers.append(request(self.paths.socket, "capture", {"marker": len(markers)}))
            return followed

        wait_for(follower_ready, support.START_TIMEOUT, "the follower to print an event")

        count = 300
        self.assertEqual(support.capture_at_once(self.paths.socket, count, 3000), [])
        self.assertEqual(markers, [{"ok": True}] * len(markers))
        total = len(markers) + count

        # in the files: each event once, whole, and no file past the cap
        support.settle(self.paths.socket)  # written once a later request is answered
        on_disk = chain_lines(self.paths.events)
        events = [json.loads(line)["event"] for line in on_disk]
        self.assertEqual([e["marker"] for e in events[: len(markers)]], list(range(len(markers))))
        self.assertEqual(sorted(e["id"] for e in events[len(markers) :]), list(range(count)))
        self.assertGreater(len(logfiles.generation_numbers(self.paths.events)), 10)
        self.assertLessEqual(max(chain_sizes(self.paths.events)), self.cap)

        # `events -n` reads across the files, oldest first, exactly as they hold the lines
        result = self.cli("events", "-n", str(total))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(keepends=True), on_disk)
        self.assertEqual(self.cli("events", "-n", "5").stdout.splitlines(keepends=True), on_disk[-5:])
        self.assertEqual(json.loads(self.cli("status", "--json").stdout)["events_logged"], total)
        self.assertIn("events.jsonl moved aside at %d bytes, 1000 kept" % self.cap, self.log_text())

        # --follow printed every event from its start on once, whole, across every rotation
        first = on_disk.index(followed[0])
        self.assertLess(first, len(markers))
        wait_for(lambda: len(followed) >= total - first, support.START_TIMEOUT, "the follower to catch up")
        follower.send_signal(signal.SIGINT)
        self.assertEqual(follower.wait(timeout=support.EXIT_TIMEOUT), 0)
        reader.join(timeout=support.EXIT_TIMEOUT)
        self.assertEqual(followed, on_disk[first:])
        with follower.stdout, follower.stderr:
            self.assertEqual(follower.stderr.read(), b"")


if __name__ == "__main__":
    unittest.main()
