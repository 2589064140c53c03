"""The companion's command line, reached through the shim as `korvane <command> ...`.

Exit status: 0 on success, 2 on a usage error, 1 on any other failure; `policy test`
exits with the decision's own status (TEST_STATUS).
"""

import argparse
import json
import os
import shlex
import signal
import sys
import time

from korvane import __version__
from korvane.installation import installed_version
from korvane.paths import Paths
from korvane.state import daemon_pid

STATUS_TIMEOUT = 2.0
# `policy test`: one status per decision, apart from 1 (failure) and 2 (usage error).
TEST_STATUS = {"allow": 0, "deny": 3, "ask": 4}


class Failure(Exception):
    """A failure the user is told about on standard error; exit status 1."""


def query_daemon(paths, timeout=STATUS_TIMEOUT):
    """The daemon's own status record over its socket, or None when it does not answer."""
    import socket

    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(timeout)
            sock.connect(paths.socket)
            sock.sendall(b'{"op":"status"}\n')
            data = b""
            while not data.endswith(b"\n"):
                chunk = sock.recv(4096)
                if not chunk:
                    break
                data += chunk
        reply = json.loads(data)
        return reply if isinstance(reply, dict) and "pid" in reply else None
    except (OSError, ValueError):
        return None


def cmd_status(args, paths):
    pid = daemon_pid(paths)
    answer = query_daemon(paths) if pid is not None else None
    from korvane.logfiles import count_lines
    from korvane.policy import BUILT_IN, PolicyFile, in_force

    events = count_lines(paths.events)

    policy, problem = PolicyFile(paths.policy).current()
    info = {
        "running": pid is not None,
        "pid": pid,
        "answering": answer is not None,
        "socket": os.path.abspath(paths.socket),
        "data_dir": os.path.abspath(paths.data_dir),
        "events_logged": events or 0,
        "policy": os.path.abspath(paths.policy),
        "policy_problem": problem,
        "policy_rules": None if policy is None else len(policy.rules),
        "policy_source": BUILT_IN if policy is not None and policy.origin is None else "file",
        "requests": None if answer is None else answer.get("requests"),
        "daemon_version": None if answer is None else answer.get("version"),
        "installed_version": installed_version(),
    }
    if args.json:
        print(json.dumps(info, indent=2, sort_keys=True))
        return 0
    if pid is None:
        print("daemon:        not running (a hook starts it)")
    else:
        print("daemon:        running, pid %d%s" % (pid, "" if answer else " (not answering)"))
        if answer:
            print("version:       daemon %s, installed %s" % (answer.get("version"), info["installed_version"]))
        if answer and info["installed_version"] not in (None, answer.get("version")):
            print("WARNING:       the daemon runs companion %s, the installed one is %s: `korvane stop`, "
                  "and the next hook starts it" % (answer.get("version"), info["installed_version"]))
    print("socket:        %s" % info["socket"])
    print("events logged: %d" % info["events_logged"])
    if problem is not None:
        print("policy:        PROBLEM, every check answers ask: %s" % problem)
    else:
        print("policy:        %s" % in_force(policy, None).partition(": ")[2])
        if policy.origin is None:
            print("               (no file at %s)" % info["policy"])
    if answer is not None:
        requests = answer.get("requests") or {}
        print(
            "served:        %s since %s"
            % (", ".join("%s %s" % kv for kv in sorted(requests.items())), answer.get("started"))
        )
    return 0


def cmd_stop(args, paths):
    pid = daemon_pid(paths)
    if pid is None:
        print("daemon not running")
        return 0
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        print("daemon not running")
        return 0
    except PermissionError:
        raise Failure("not allowed to signal the daemon (pid %d)" % pid)
    deadline = time.monotonic() + args.timeout
    while time.monotonic() < deadline:
        if daemon_pid(paths) != pid:
            print("daemon stopped (pid %d)" % pid)
            return 0
        time.sleep(0.05)
    raise Failure("daemon (pid %d) still running %g s after SIGTERM" % (pid, args.timeout))


def cmd_start(args, paths):
    pid = daemon_pid(paths)
    if pid is None:
        import subprocess

        with open(os.devnull, "r+b") as null:
            subprocess.Popen(
                [sys.executable, "-m", "korvane.daemon"],
                stdin=null,
                stdout=null,
                stderr=null,
                start_new_session=True,
            )
    deadline = time.monotonic() + args.timeout
    while True:
        answer = query_daemon(paths, timeout=1.0)
        if answer is not None:
            print("daemon running, pid %s, socket %s" % (answer["pid"], os.path.abspath(paths.socket)))
            return 0
        if time.monotonic() >= deadline:
            raise Failure("the daemon did not answer within %g s; see %s" % (args.timeout, paths.log))
        time.sleep(0.05)


def cmd_events(args, paths):
    from korvane import logfiles

    out = sys.stdout.buffer
    damaged = logfiles.Damaged()
    generations = logfiles.open_generations(paths.events)
    try:
        if not generations and not args.follow:
            print("no events logged yet (%s)" % os.path.abspath(paths.events), file=sys.stderr)
            return 0
        lines, resume = logfiles.tail(generations, args.n, damaged)
        out.writelines(lines)
        out.flush()
        report_damaged(damaged)
        if args.follow:
            # Follow on from exactly where the tail ended, so that nothing appended in
            # between is missed or printed twice.
            try:
                logfiles.follow(paths.events, out, generations[0] if generations else None, resume, damaged=damaged)
            finally:
                report_damaged(damaged)
    finally:
        for g in generations:
            g.close()
    return 0


def cmd_log(args, paths):
    from korvane import decisionlog, logfiles

    since = None
    if args.since is not None:
        try:
            since = decisionlog.parse_since(args.since)
        except ValueError as exc:
            raise Failure(str(exc))
    damaged = logfiles.Damaged()
    records = decisionlog.read(
        decisionlog.path_in(paths.data_dir), args.n, args.decision, since, args.session, damaged
    )
    for record in records:
        if args.json:
            print(json.dumps(record, sort_keys=True))
        else:
            print(decisionlog.show(record))
    report_damaged(damaged)
    return 0


def cmd_allow(args, paths):
    from korvane import allows

    allows_file = allows.AllowsFile(paths.data_dir)
    if args.revoke is not None:
        if args.command_line is not None or args.once or args.duration or args.project:
            raise Failure("--revoke ID takes nothing else")
        removed = allows_file.revoke(args.revoke)
        if not removed:
            raise Failure("no temporary allow %s (see korvane allow --list)" % args.revoke)
        print("revoked %d temporary allow%s" % (removed, "" if removed == 1 else "s"))
        return 0
    if args.list or args.command_line is None:
        if args.command_line is not None or args.once or args.duration or args.project:
            raise Failure("--list takes nothing else")
        live = allows_file.live()
        if not live:
            print("no temporary allows")
        for entry in live:
            where = " in %s" % entry.project if entry.project else ""
            print("%s  %s%s  %s" % (entry.id, entry.until(), where, entry.command))
        return 0
    # Only the person at the terminal gives an allow: the agent's shell has no terminal,
    # and its line running `korvane allow` is denied before any rule sees it.
    if not (sys.stdin.isatty() and sys.stdout.isatty()):
        raise Failure("korvane allow is given by you, in a terminal (standard input and output are not one)")
    if args.once and args.duration:
        raise Failure("--once or --for, not both")
    try:
        seconds = None if args.once else allows.parse_duration(args.duration or DEFAULT_ALLOW_FOR)
        project = allows.project_of(args.project) if args.project else None
        entry = allows_file.add(args.command_line, seconds, args.once, project, args.tool)
    except ValueError as exc:
        raise Failure(str(exc))
    where = " in %s" % project if project else ""
    print("allowed %s%s: %s (id %s; korvane allow --revoke %s)" % (entry.until(), where, entry.command, entry.id, entry.id))
    return 0


DEFAULT_ALLOW_FOR = "1h"


def report_damaged(damaged):
    if damaged.count:
        print(
            "korvane: skipped %d damaged line%s (cut short by a crash or a full disk)"
            % (damaged.count, "" if damaged.count == 1 else "s"),
            file=sys.stderr,
        )
        damaged.count = 0


def cmd_policy(args, paths):
    from korvane.policy import BUILT_IN, EXAMPLE_POLICY, PolicyFile

    if args.example:
        print(json.dumps(EXAMPLE_POLICY, indent=2))
        return 0
    path = args.file or paths.policy
    policy_file = PolicyFile(path, draft=bool(args.file))
    policy, problem = policy_file.current()
    if problem is not None:
        raise Failure("policy problem (every check answers ask): %s" % problem)
    if policy.origin is None:
        if args.file:
            raise Failure("%s: no such file" % path)
        print("# no policy file at %s: the %s policy is in force" % (os.path.abspath(path), BUILT_IN))
    else:
        print("# effective policy from %s" % os.path.abspath(path))
    print(json.dumps(policy.describe(), indent=2))
    if args.file:
        return 0
    # What else is in force in one directory: the project files for it and the temporary allows.
    cwd = os.path.abspath(os.path.expanduser(args.cwd)) if args.cwd else os.getcwd()
    scope = policy_file.scope()
    problem = scope.problem()
    if problem is not None:
        raise Failure("project file problem (every check answers ask): %s" % problem)
    for project in scope.projects.for_directory(cwd):
        print("# project rules for %s from %s, tried after the policy's (they loosen only %s)" % (
            cwd, project.origin,
            ", ".join(sorted(policy.may_loosen)) if policy.may_loosen else "nothing: the policy names no may_loosen"))
        print(json.dumps(project.describe(), indent=2))
    for entry in scope.allows.live():
        if entry.project is None or entry.fits(entry.tool, entry.key, cwd):
            where = " in %s" % entry.project if entry.project else ""
            print("# temporary allow %s, %s%s: %s" % (entry.id, entry.until(), where, entry.command))
    return 0


def cmd_policy_check(args, paths):
    from korvane.policy import PolicyFile

    path = args.policy or paths.policy
    policy_file = PolicyFile(path, draft=bool(args.policy))
    policy, problem = policy_file.current()
    if problem is not None:
        count = len(policy_file.problems)
        print("%s: not valid, %d problem%s (the daemon answers ask to every check):"
              % (path, count, "" if count == 1 else "s"))
        for item in policy_file.problems:
            print("  " + item)
        return 1
    if policy.origin is None:
        without = " (without one the built-in example policy decides)"
        raise Failure("%s: no such file%s" % (path, "" if args.policy else without))
    warnings = [w for rule in policy.own_rules for w in getattr(rule, "warnings", ())]
    warnings += getattr(policy, "warnings", [])
    own = len(policy.own_rules)
    line = "%s: valid, %d rule%s" % (path, own, "" if own == 1 else "s")
    if policy.packs:
        line += " and the packs %s (%d rules)" % (", ".join(policy.packs), len(policy.rules) - own)
    if warnings:
        line += ", %d warning%s:" % (len(warnings), "" if len(warnings) == 1 else "s")
    print(line)
    for warning in warnings:
        print("  warning: " + warning)
    status = 1 if warnings and args.strict else 0
    if args.policy is None:
        status = max(status, check_projects(policy_file, args.strict))
    return status


def check_projects(policy_file, strict):
    """Checks the project files beside the installed policy; the exit status it asks for."""
    scope = policy_file.scope()
    found, problems = scope.projects.current()
    for problem in problems:
        print("%s (every check answers ask)" % problem)
    warned = False
    for project in found:
        warnings = [w for rule in project.rules for w in getattr(rule, "warnings", ())]
        warned = warned or bool(warnings)
        print("%s: valid, %d rule%s for %s" % (
            project.origin, len(project.rules), "" if len(project.rules) == 1 else "s", project.directory))
        for warning in warnings:
            print("  warning: " + warning)
    return 1 if problems or (warned and strict) else 0


def cmd_policy_packs(args, paths):
    from korvane import packs

    found = packs.available()
    names = args.names or sorted(found, key=lambda n: (not found[n].default, packs.DEFAULT_ORDER.index(n)
                                                        if n in packs.DEFAULT_ORDER else 0, n))
    unknown = [n for n in names if n not in found]
    if unknown:
        raise Failure("no pack named %s (packs: %s)" % (", ".join(unknown), ", ".join(sorted(found))))
    if args.json:
        print(json.dumps([{"name": n, "version": found[n].version, "default": found[n].default,
                           "summary": found[n].summary, "comment": found[n].comment, "rules": found[n].rules}
                          for n in names], indent=2))
        return 0
    for i, name in enumerate(names):
        pack = found[name]
        if i:
            print()
        print("%s (version %d, %s): %s" % (name, pack.version, "built in" if pack.default else "opt-in",
                                            pack.summary))
        if pack.comment:
            print("  # %s" % pack.comment)
        for rule in pack.rules:
            print("  %-5s %s: %s" % (rule["decision"], rule["id"], rule.get("reason", "")))
            if args.verbose:
                shown = {k: v for k, v in rule.items() if k not in ("id", "decision", "reason")}
                print("        %s" % json.dumps(shown, ensure_ascii=False))
    return 0


def install_policy(paths, data):
    """Checks `data` as a policy and puts it in place of the installed one, read-only, in one
    rename: a check sees the old policy or the new one, never half of it."""
    from korvane.policy import PolicyError, parse_policy

    try:
        policy = parse_policy(data)
    except PolicyError as exc:
        raise Failure("not installed, %d problem%s:\n  %s" % (
            len(exc.problems), "" if len(exc.problems) == 1 else "s", "\n  ".join(exc.problems)))
    import tempfile

    os.makedirs(paths.data_dir, mode=0o700, exist_ok=True)
    fd, temp = tempfile.mkstemp(prefix="policy.", suffix=".new", dir=paths.data_dir)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fchmod(f.fileno(), 0o400)
            os.fsync(f.fileno())
        os.replace(temp, paths.policy)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise
    return policy


def _read_limited(source):
    from korvane.policy import MAX_POLICY_BYTES

    try:
        if source == "-":
            data = sys.stdin.buffer.read(MAX_POLICY_BYTES + 1)
        else:
            with open(source, "rb") as f:
                data = f.read(MAX_POLICY_BYTES + 1)
    except OSError as exc:
        raise Failure("cannot read %s: %s" % (source, exc.strerror or exc))
    if len(data) > MAX_POLICY_BYTES:
        raise Failure("%s: larger than %d bytes" % (source, MAX_POLICY_BYTES))
    return data


def cmd_policy_install(args, paths):
    policy = install_policy(paths, _read_limited(args.source))
    rules = len(policy.rules)
    print("installed %s (read-only), %d rule%s" % (paths.policy, rules, "" if rules == 1 else "s"))
    return 0


def cmd_policy_edit(args, paths):
    """Edits a copy of the policy (or of the example while there is none), checks it, and
    installs it read-only; a copy with problems is offered for editing again."""
    import subprocess
    import tempfile

    from korvane.policy import EXAMPLE_POLICY, PolicyError, parse_policy

    editor = os.environ.get("VISUAL") or os.environ.get("EDITOR") or "vi"
    try:
        with open(paths.policy, "rb") as f:
            original = f.read()
    except FileNotFoundError:
        original = (json.dumps(EXAMPLE_POLICY, indent=2) + "\n").encode()
    os.makedirs(paths.data_dir, mode=0o700, exist_ok=True)
    fd, draft = tempfile.mkstemp(prefix="policy.edit.", suffix=".json", dir=paths.data_dir)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(original)
        while True:
            status = subprocess.call(shlex.split(editor) + [draft])
            if status != 0:
                raise Failure("%s exited with status %d; the policy is unchanged" % (editor, status))
            data = _read_limited(draft)
            try:
                parse_policy(data)
            except PolicyError as exc:
                print("%s: %d problem%s:" % (draft, len(exc.problems), "" if len(exc.problems) == 1 else "s"))
                for item in exc.problems:
                    print("  " + item)
                if sys.stdin is not None and sys.stdin.isatty():
                    answer = input("edit again? [Y/n] ").strip().lower()
                    if answer in ("", "y", "yes"):
                        continue
                raise Failure("the policy is unchanged")
            if data == original and os.path.exists(paths.policy):
                print("no change")
                return 0
            install_policy(paths, data)
            print("installed %s (read-only)" % paths.policy)
            return 0
    finally:
        try:
            os.unlink(draft)
        except OSError:
            pass


def read_event(source):
    """The event from a file or, for "-", standard input: any JSON value, as the daemon
    decides whatever a check carries."""
    try:
        if source == "-":
            data = sys.stdin.buffer.read()
        else:
            with open(source, "rb") as f:
                data = f.read()
        event = json.loads(data)
    except OSError as exc:
        raise Failure("cannot read the event: %s" % exc)
    except RecursionError:
        raise Failure("the event is nested too deeply to read here") from None
    except ValueError as exc:
        raise Failure("the event is not valid JSON: %s" % exc) from None
    return event


# The shim passes on events nested this deep, and the daemon reads them; so does the dry run,
# in a thread whose stack has room for that recursion.
EVENT_DEPTH = 10000
DEEP_STACK = 64 * 1024 * 1024


def cmd_policy_test(args, paths):
    import threading

    outcome = []

    def run():
        try:
            outcome.append((policy_test(args, paths), None))
        except BaseException as exc:  # handed to the main thread, which reports it
            outcome.append((None, exc))

    sys.setrecursionlimit(max(sys.getrecursionlimit(), EVENT_DEPTH * 2 + 1000))
    previous = threading.stack_size(DEEP_STACK)
    try:
        worker = threading.Thread(target=run)
        worker.start()
    finally:
        threading.stack_size(previous)
    worker.join()
    status, error = outcome[0]
    if error is not None:
        raise error
    return status


def policy_test(args, paths):
    from korvane import dryrun
    from korvane.policy import verdict_for
    from korvane.rules import ToolUse

    scope = dryrun.scope_of(paths.data_dir)
    try:
        policy, problem = dryrun.load_policy(args.policy, paths.policy)
        if getattr(args, "batch", None):
            return policy_batch(args, policy, problem, scope)
        event = test_event(args)
        if args.action == "explain":
            verdict = dryrun.explain(policy, problem, event, sys.stdout, scope)
            return TEST_STATUS[verdict.decision]
    except dryrun.Failure as exc:
        raise Failure(str(exc))
    # The very function the daemon answers a check with, on the policy file it would read.
    verdict = verdict_for(policy, problem, event, scope)
    rule = None
    if policy is not None and verdict.rule is not None and verdict.rule < len(policy.rules):
        rule = policy.rules[verdict.rule].describe()
    source = None if policy is None else policy.source()
    seen = ToolUse(event).commands(None)  # what the command conditions make of the line
    if getattr(args, "json", False):
        report = {
            "by": verdict.by,
            "decision": verdict.decision,
            "policy": source,
            "reason": verdict.reason,
            "rule": rule,
            "rule_id": dryrun.label(policy, verdict) if verdict.rule is not None else None,
        }
        if seen is not None:
            report["commands"] = None if seen[0] is None else [c.words for c in seen[0]]
        # ASCII escapes keep the output valid JSON for text no encoding can carry (a lone
        # surrogate from a "\ud800" escape in the event).
        print(json.dumps(report, sort_keys=True))
    else:
        print("decision: %s" % verdict.decision)
        print("reason:   %s" % verdict.reason)
        print("by:       %s" % verdict.by)
        if source is not None:
            print("policy:   %s" % source)
        if rule is not None:
            print("rule:     %s" % json.dumps(rule, ensure_ascii=False))
        if seen is not None:
            commands, problem = seen
            if problem is not None:
                print("commands: none read (%s)" % problem)
            for command in commands or ():
                print("command:  %s" % shlex.join(command.words))
    return TEST_STATUS[verdict.decision]


def test_event(args):
    """The event a dry run decides: from -c or --path, else the JSON in FILE or on stdin."""
    from korvane import dryrun

    if args.command_line is not None or args.path is not None:
        if args.event != "-":
            raise Failure("give the event file or -c/--path, not both")
        return dryrun.make_event(command=args.command_line, path=args.path, tool=args.tool, cwd=args.cwd)
    if args.tool or args.cwd:
        raise Failure("--tool and --cwd go with -c or --path")
    return read_event(args.event)


def policy_batch(args, policy, problem, scope):
    from korvane import dryrun

    if args.event != "-" or args.command_line is not None or args.path is not None:
        raise Failure("--batch reads its lines from FILE; give no event, -c or --path")
    lines = dryrun.read_lines(args.batch)
    out = sys.stdout
    decided, seconds, counts = dryrun.batch(policy, problem, lines, out, args.json, args.cwd, args.tool, scope)
    out.flush()
    print(
        "korvane: %d line%s decided in %.2f s (%s)"
        % (decided, "" if decided == 1 else "s", seconds, ", ".join("%s %d" % kv for kv in counts.items())),
        file=sys.stderr,
    )
    return 0


def cmd_policy_verify(args, paths):
    from korvane import dryrun

    try:
        policy, problem = dryrun.load_policy(args.policy, paths.policy)
        if problem is not None:
            raise Failure("policy problem: %s" % problem)
        lines = dryrun.read_lines(args.expectations)
        held, failed = dryrun.verify(
            policy, problem, lines, sys.stdout, args.cwd, args.expectations, dryrun.scope_of(paths.data_dir)
        )
    except dryrun.Failure as exc:
        raise Failure(str(exc))
    total = held + failed
    if failed:
        print("%d of %d expectation%s do not hold (%s)" % (failed, total, "" if total == 1 else "s", policy.source()))
        return 1
    print("all %d expectation%s hold (%s)" % (total, "" if total == 1 else "s", policy.source()))
    return 0


def count(text):
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError("must not be negative")
    return value


def version_line():
    """Both halves: the shim that started this command (it says so in KORVANE_SHIM_VERSION)
    and this companion."""
    shim = os.environ.get("KORVANE_SHIM_VERSION")
    if shim is None:
        return "korvane companion %s (not run through the shim)" % __version__
    return "korvane companion %s, shim %s" % (__version__, shim)


def build_parser():
    parser = argparse.ArgumentParser(
        prog="korvane",
        description=(
            "Companion of the korvane hook shim. The shim itself handles the hook commands "
            "check, capture and end; these commands inspect and control the daemon that "
            "answers them."
        ),
    )
    parser.add_argument("--version", action="version", version=version_line())
    sub = parser.add_subparsers(dest="command", metavar="<command>")
    sub.required = True

    p = sub.add_parser("status", help="whether the daemon runs, its socket, events logged, the policy")
    p.add_argument("--json", action="store_true", help="print the status as a JSON object")
    p.set_defaults(func=cmd_status)

    p = sub.add_parser("stop", help="stop the running daemon (SIGTERM) and wait for it to go")
    p.add_argument("--timeout", type=float, default=5.0, metavar="SECONDS", help="how long to wait (default 5)")
    p.set_defaults(func=cmd_stop)

    p = sub.add_parser("start", help="start the daemon if it is not running and wait until it answers")
    p.add_argument("--timeout", type=float, default=5.0, metavar="SECONDS", help="how long to wait (default 5)")
    p.set_defaults(func=cmd_start)

    p = sub.add_parser("events", help="print the last events logged by capture and end")
    p.add_argument("-n", type=count, default=10, metavar="N", help="how many (default 10)")
    p.add_argument("-f", "--follow", action="store_true", help="keep printing new events until interrupted")
    p.set_defaults(func=cmd_events)

    p = sub.add_parser(
        "allow",
        help="let one command through for a while (default 1h) or once, whatever the policy says",
        description=(
            "Lets the agent run CMD, read as a shell line (the same commands with the same words and "
            "writes; quoting may differ), for a while or once, in any directory or in one project. "
            "Given by you in a terminal; the agent's line running korvane allow is denied. Each use "
            "is logged as decided by 'allow ID'."
        ),
    )
    p.add_argument("command_line", nargs="?", metavar="CMD", help="the command line to allow")
    group = p.add_mutually_exclusive_group()
    group.add_argument("--once", action="store_true", help="for the next use only")
    group.add_argument("--for", dest="duration", metavar="TIME", help="for this long: 30m, 1h (default), 2d")
    p.add_argument("--project", metavar="DIR", help="only in the project DIR is in (its git work tree's top)")
    p.add_argument("--tool", default="Bash", help=argparse.SUPPRESS)
    p.add_argument("--list", action="store_true", help="list the temporary allows in force")
    p.add_argument("--revoke", metavar="ID", help="take back one (or all)")
    p.set_defaults(func=cmd_allow)

    p = sub.add_parser(
        "log",
        help="print the decisions the daemon made: when, where, what, by which rule and why",
        description=(
            "Prints the decision log (decisions.jsonl and its moved-aside generations), oldest first. "
            "What was denied today, where and why: korvane log --decision deny --since today"
        ),
    )
    p.add_argument("-n", type=count, default=None, metavar="N", help="only the last N that match (default: all)")
    p.add_argument("--decision", choices=("allow", "deny", "ask"), help="only this decision")
    p.add_argument("--since", metavar="WHEN", help="only since then: 30m, 1h, 2d, today or 2026-01-31T12:00:00Z")
    p.add_argument("--session", metavar="ID", help="only this session")
    p.add_argument("--json", action="store_true", help="print each record as the JSON line it is")
    p.set_defaults(func=cmd_log)

    p = sub.add_parser(
        "policy",
        help="print the effective policy, or its problem; test an event against it; check a file",
        description="Without an action: print the effective policy, or the problem with the policy file.",
    )
    group = p.add_mutually_exclusive_group()
    group.add_argument("--file", metavar="PATH", help="read this file instead of the installed one")
    group.add_argument("--example", action="store_true", help="print an example policy")
    p.add_argument("--cwd", metavar="DIR",
                   help="also show the project rules and temporary allows in force in DIR (default: here)")
    p.set_defaults(func=cmd_policy)
    actions = p.add_subparsers(dest="action", metavar="<action>")
    shim_note = (
        " Through the shim (korvane ...) every status but 0 becomes 1; run "
        "`python3 -m korvane.cli` for the statuses themselves."
    )
    for action, help_text, description in (
        (
            "test",
            "dry run: the decision for one event, one command or a batch of lines, without the daemon",
            "Decides hook events as the daemon would, with the same code, and prints the decision, "
            "its reason and what decided it. Exit status: 0 allow, 3 deny, 4 ask, 1 failure, 2 usage "
            "error; with --batch 0 once every line is decided." + shim_note,
        ),
        (
            "explain",
            "how one event or command was read, and why each rule matched or not",
            "Shows the commands, writes and reads a line was read as, each rule's conditions and "
            "whether they held, and the decision. Exit status as for test." + shim_note,
        ),
    ):
        t = actions.add_parser(action, help=help_text, description=description)
        t.add_argument("event", nargs="?", default="-", metavar="FILE|-",
                       help="the event JSON (default: standard input)")
        t.add_argument("-c", dest="command_line", metavar="CMD", help="decide this shell command line")
        t.add_argument("--path", metavar="PATH", help="decide a file tool's use of PATH (tool Write unless --tool)")
        t.add_argument("--cwd", metavar="DIR", help="the working directory of -c/--path (default: this one)")
        t.add_argument("--tool", metavar="TOOL", help="the tool of -c/--path (default Bash, or Write with --path)")
        t.add_argument("--policy", metavar="PATH",
                       help="decide by this policy file (a pipe or <(...) too) instead of the installed one")
        if action == "test":
            t.add_argument("--batch", metavar="FILE|-",
                           help="decide every line of FILE: JSON events, verify-style objects or plain command lines")
            t.add_argument("--json", action="store_true", help="print the outcome as JSON (one object a line)")
        t.set_defaults(func=cmd_policy_test)
    v = actions.add_parser(
        "verify",
        help="check a file of expected decisions against the policy",
        description=(
            'Decides every line of FILE, a JSON object such as {"command": "rm -rf ~", "expect": "deny"} '
            '(or "path" with an optional "tool", or a whole "event"; optional "cwd", "rule", "comment"; '
            "blank lines and lines starting with # are skipped), and prints those whose decision differs. "
            "Exit status 0 only when every expectation holds." + shim_note
        ),
    )
    v.add_argument("expectations", metavar="FILE|-")
    v.add_argument("--policy", metavar="PATH", help="verify this policy file (a pipe or <(...) too)")
    v.add_argument("--cwd", metavar="DIR", help="working directory of lines that give none (default: this one)")
    v.set_defaults(func=cmd_policy_verify)
    k = actions.add_parser(
        "packs",
        help="list the built-in packs and their rules",
        description=(
            "Lists the packs a policy can name in its \"packs\" member: the built-in ones (the policy in force "
            "without a policy file) first, then the opt-in ones, each rule with its id, decision and reason."
        ),
    )
    k.add_argument("names", nargs="*", metavar="PACK", help="only these packs")
    k.add_argument("-v", "--verbose", action="store_true", help="show each rule's conditions too")
    k.add_argument("--json", action="store_true", help="print the packs as JSON, as they are written")
    k.set_defaults(func=cmd_policy_packs)
    c = actions.add_parser(
        "check",
        help="validate a policy file and list its problems",
        description=(
            "Validates a policy file (default: the one the daemon reads) and warns about rules that "
            "may not mean what they seem (an allow rule a line can slip past, a tool name no tool has, "
            "a flag the program does not take). Exit status 1 when it is not valid (or, with --strict, "
            "has warnings)."
        ),
    )
    c.add_argument("policy", nargs="?", metavar="FILE", help="the policy file (default: the installed one)")
    c.add_argument("--strict", action="store_true", help="exit 1 when there are warnings")
    c.set_defaults(func=cmd_policy_check)
    i = actions.add_parser(
        "install",
        help="check a policy file and install it, read-only, as the policy the daemon reads",
        description=(
            "Checks FILE (or standard input for -) and, when it is valid, puts it in place of the installed "
            "policy in one rename, with no write bits: the daemon trusts no policy file that carries them."
        ),
    )
    i.add_argument("source", metavar="FILE|-", help="the new policy")
    i.set_defaults(func=cmd_policy_install)
    e = actions.add_parser(
        "edit",
        help="edit a copy of the policy in $VISUAL or $EDITOR, check it, and install it read-only",
        description=(
            "Opens a copy of the installed policy (or of the example while there is none) in $VISUAL, "
            "$EDITOR or vi; when the editor exits, checks the copy and installs it read-only."
        ),
    )
    e.set_defaults(func=cmd_policy_edit)
    p.set_defaults(policy_parser=p)

    from korvane import doctor, setup_commands

    setup_commands.add_parsers(sub)
    doctor.add_parser(sub)
    return parser


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)  # exits 2 on a usage error, 0 after --help/--version
    if getattr(args, "action", None) and (args.example or args.file):
        args.policy_parser.error("--file and --example do not go with an action")
    paths = Paths.from_environment()
    # An event's text may hold what the terminal's encoding cannot (a lone surrogate):
    # it is shown escaped instead of ending the command half-way through its output.
    if sys.stdout is not None:
        sys.stdout.reconfigure(errors="backslashreplace")
    try:
        return args.func(args, paths)
    except Failure as exc:
        print("korvane: %s" % exc, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 0  # the way to end `events --follow`
    except BrokenPipeError:
        # The reader went away (e.g. `korvane events | head`); not the user's error.
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, sys.stdout.fileno())  # so the final flush at exit has somewhere to go
        return 0
    except OSError as exc:
        print("korvane: %s" % exc, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
