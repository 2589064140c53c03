"""`korvane doctor`: what a hook will meet, checked the way the hook meets it.

Each finding is ok, warn or FAIL; a FAIL is anything that makes a hook fall open (or answer
ask to everything), and names its fix. Last, a real check runs through the hook command that
the host settings hold, in the bare environment a host started from a desktop launcher has,
and the answer shows whether the daemon decided it.
"""

import json
import os
import shlex
import stat
import subprocess
import sys

from korvane import hostsettings, installation, setup_record

# What a host started outside a login shell may have: no profile's variables at all.
BARE_PATH = "/usr/bin:/bin:/usr/sbin:/sbin"
PROBE_EVENT = {
    "hook_event_name": "PreToolUse",
    "session_id": "korvane-doctor",
    "tool_name": "Bash",
    "tool_input": {"command": "rm -rf ~"},
}
CHECK_TIMEOUT = 30.0


class Report:
    def __init__(self):
        self.failed = 0

    def ok(self, text):
        print("ok    %s" % text)

    def warn(self, text, fix=None):
        print("warn  %s%s" % (text, "" if fix is None else "\n      fix: %s" % fix))

    def fail(self, text, fix):
        self.failed += 1
        print("FAIL  %s\n      fix: %s" % (text, fix))


def hook_env(home, pins):
    env = {"HOME": home, "PATH": BARE_PATH}
    for name in ("USER", "LOGNAME", "LANG", "TMPDIR"):
        if name in os.environ:
            env[name] = os.environ[name]
    env.update(pins)
    return env


def check_settings(report, targets):
    """The hook command of each event found in the settings files: {event: command}."""
    commands = {}
    if not targets:
        report.fail("no host settings file is known, so no hook runs korvane",
                    "korvane setup --host-settings PATH")
        return commands
    for target in targets:
        try:
            settings = hostsettings.read(target)
        except hostsettings.SettingsError as exc:
            report.fail(str(exc), "repair the file, then korvane setup --host-settings %s" % shlex.quote(target))
            continue
        found = hostsettings.present(settings)
        missing = [event for event, _, _ in hostsettings.HOOK_EVENTS if event not in found]
        if missing:
            report.fail("%s: no korvane hook for %s" % (target, ", ".join(missing)),
                        "korvane setup --host-settings %s" % shlex.quote(target))
        for event, groups in found.items():
            command = groups[-1]["hooks"][0]["command"]
            parts = hostsettings.split_command(command)
            word = dict((e, w) for e, w, _ in hostsettings.HOOK_EVENTS)[event]
            if parts is None or parts[2] != word or not os.path.isabs(parts[1]):
                report.fail("%s: the %s hook runs %r, not `/path/to/korvane %s`" % (target, event, command, word),
                            "korvane setup --host-settings %s" % shlex.quote(target))
            elif not os.access(parts[1], os.X_OK):
                report.fail("%s: the %s hook runs %s, which is not there" % (target, event, parts[1]),
                            "reinstall korvane, then korvane setup --host-settings %s" % shlex.quote(target))
            else:
                commands[event] = command
        if not missing:
            report.ok("%s registers check, capture and end" % target)
    return commands


def check_interpreter(report, home, pins, shim):
    """Whether the interpreter and companion that the hook will find run; the companion's version."""
    python = pins.get("KORVANE_PYTHON") or "python3"
    where = python if "/" in python else "python3 on PATH %s" % BARE_PATH
    env = hook_env(home, pins)
    probe = "import sys; import korvane.daemon, korvane.cli; print('%d.%d' % sys.version_info[:2], korvane.__version__)"
    try:
        done = subprocess.run([shim, "--version"], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=CHECK_TIMEOUT)
    except (OSError, subprocess.SubprocessError) as exc:
        report.fail("the shim %s does not run: %s" % (shim, exc), "reinstall korvane")
        return None
    if done.returncode != 0:
        # Find out which half is missing: the interpreter, or the companion under it.
        resolved = python if "/" in python else None
        if resolved is None:
            import shutil

            resolved = shutil.which(python, path=BARE_PATH)
        if resolved is None or not os.access(resolved, os.X_OK):
            report.fail("the hooks' interpreter (%s) is not there: every check falls open" % where,
                        "korvane setup (pins this interpreter in the hook commands)")
            return None
        try:
            env2 = dict(env, PYTHONSAFEPATH="1")
            bundled = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(shim))), "lib", "korvane", "python")
            if os.path.isdir(bundled):
                env2["PYTHONPATH"] = bundled + (":" + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
            imp = subprocess.run([resolved, "-c", probe], env=env2, cwd="/", stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, timeout=CHECK_TIMEOUT)
        except (OSError, subprocess.SubprocessError) as exc:
            report.fail("the hooks' interpreter %s does not run: %s" % (resolved, exc),
                        "korvane setup with a working python3 (3.9 or later)")
            return None
        if imp.returncode != 0:
            report.fail("the hooks' interpreter %s cannot import the companion: every check falls open "
                        "(%s)" % (resolved, imp.stderr.decode(errors="replace").strip().splitlines()[-1:]),
                        "reinstall korvane (./install.sh) so that PREFIX/lib/korvane/python is complete, "
                        "then korvane setup")
            return None
        report.fail("`%s --version` failed: %s" % (shim, done.stderr.decode(errors="replace").strip()),
                    "reinstall korvane")
        return None
    line = done.stdout.decode(errors="replace").strip()
    report.ok("hooks run %s with %s: %s" % (shim, where, line))
    return line


def check_data_dir(report, paths):
    from korvane.daemon import socket_path_problem

    problem = socket_path_problem(paths)
    if problem is not None:
        report.fail("the daemon socket %s cannot be used (%s): every check falls open" % (paths.socket, problem),
                    "a shorter HOME for the host")
    try:
        st = os.lstat(paths.data_dir)
    except FileNotFoundError:
        report.warn("%s does not exist yet (the first hook makes it)" % paths.data_dir)
        return
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.geteuid():
        report.fail("%s is not a directory owned by you: the daemon refuses it and every check falls open"
                    % paths.data_dir, "remove it (or give it back to you) and run korvane doctor again")
        return
    if stat.S_IMODE(st.st_mode) != 0o700:
        report.warn("%s has mode %o; the daemon tightens it to 700" % (paths.data_dir, stat.S_IMODE(st.st_mode)),
                    "chmod 700 %s" % shlex.quote(paths.data_dir))
    else:
        report.ok("%s is yours, mode 700" % paths.data_dir)


def check_policy(report, paths):
    from korvane.policy import PolicyFile, in_force

    policy, problem = PolicyFile(paths.policy).current()
    if problem is not None:
        report.fail("the policy has a problem, so every check answers ask: %s" % problem,
                    "korvane policy check (lists what to fix in %s)" % paths.policy)
    else:
        report.ok(in_force(policy, None))


def check_daemon(report, paths):
    from korvane.cli import query_daemon
    from korvane.state import daemon_pid

    pid = daemon_pid(paths)
    installed = installation.installed_version()
    if pid is None:
        report.ok("no daemon runs now (the next hook or the service manager starts one)")
        return
    answer = query_daemon(paths)
    if answer is None:
        report.fail("the daemon (pid %d) does not answer: checks fall open" % pid,
                    "korvane stop (the next hook starts a new one); see %s" % paths.log)
    elif installed is not None and answer.get("version") != installed:
        report.fail("the running daemon is companion %s, the installed one is %s" % (answer.get("version"), installed),
                    "korvane stop (the next hook starts the installed one)")
    else:
        report.ok("daemon pid %d runs companion %s" % (pid, answer.get("version")))


def run_check(home, command):
    """The permission answer the check hook prints, as (decision, reason); None with the fault."""
    env = hook_env(home, {})
    try:
        done = subprocess.run(["/bin/sh", "-c", command], input=json.dumps(PROBE_EVENT).encode(), env=env,
                              cwd=home, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=CHECK_TIMEOUT)
    except (OSError, subprocess.SubprocessError) as exc:
        return None, "the check hook did not run: %s" % exc
    try:
        output = json.loads(done.stdout)["hookSpecificOutput"]
        return (output["permissionDecision"], output["permissionDecisionReason"]), None
    except (ValueError, KeyError, TypeError):
        return None, "the check hook printed %r, not a permission answer" % done.stdout[:200]


def check_through_hook(report, paths, home, command):
    from korvane.cli import query_daemon
    import time

    answer, fault = run_check(home, command)
    cold = False
    if answer is not None and answer[1] == "fail-open":
        # The hook started a daemon that was not listening within the shim's one retry: a
        # cold start on a busy machine. Once it answers, the same hook must be decided.
        deadline = time.monotonic() + CHECK_TIMEOUT
        while query_daemon(paths, timeout=1.0) is None and time.monotonic() < deadline:
            time.sleep(0.1)
        cold = True
        answer, fault = run_check(home, command)
    if answer is None:
        report.fail(fault, "korvane setup")
        return
    decision, reason = answer
    if cold and reason != "fail-open":
        report.warn("the first check fell open while the daemon started; later ones are decided",
                    "korvane setup on a machine with a per-user systemd or launchd (the socket then "
                    "waits for the daemon)")
    if reason == "fail-open":
        report.fail("a check of `rm -rf ~` through the hook fell open (allow, fail-open): nothing protects",
                    "fix what is listed above; see %s" % os.path.join(home, ".korvane", "daemon.log"))
    elif decision == "deny":
        report.ok("a check of `rm -rf ~` through the hook: deny (%s), decided by the daemon" % reason)
    else:
        report.warn("a check of `rm -rf ~` through the hook: %s (%s), decided by the daemon" % (decision, reason),
                    "your policy lets it through; korvane policy test explains why")


def check_service(report, record):
    """Whether the service manager holds the socket; without it a cold start may fall open."""
    from korvane import service

    files = [path for path in record["service_files"] if os.path.exists(path)]
    if not files:
        report.warn("no service manager holds the daemon's socket: the first hook after the daemon "
                    "stopped may fall open while it starts", "korvane setup (without --no-service)")
    elif not service.manager_available():
        report.warn("%s written, but no per-user service manager runs here" % ", ".join(files))
    elif not service.socket_held():
        report.warn("the service manager does not listen on the daemon's socket (%s)" % ", ".join(files),
                    "korvane setup")
    else:
        report.ok("the service manager holds the daemon's socket (%s)" % ", ".join(files))


def cmd_doctor(args, paths):
    report = Report()
    home = os.path.dirname(os.path.abspath(paths.data_dir))
    record = setup_record.load(paths)
    targets = [os.path.abspath(args.host_settings)] if args.host_settings else record["host_settings"]
    commands = check_settings(report, targets)
    check_data_dir(report, paths)
    check_policy(report, paths)
    check_daemon(report, paths)
    check_service(report, record)
    command = commands.get("PreToolUse")
    if command is not None:
        pins, shim, _ = hostsettings.split_command(command)
        if check_interpreter(report, home, pins, shim) is not None:
            check_through_hook(report, paths, home, command)
    if report.failed:
        print("%d problem%s: hooks are not protected" % (report.failed, "" if report.failed == 1 else "s"))
        return 1
    print("protected: the daemon decides the host's checks")
    return 0


def add_parser(sub):
    p = sub.add_parser(
        "doctor",
        help="check what a hook will meet, then run a real check through it",
        description=(
            "Checks the host settings' hook entries, the interpreter and companion they find, the "
            "data directory, the policy and the daemon's version, then runs a check through the "
            "registered hook command. Exit status 1 on anything that would make a hook fall open."
        ),
    )
    p.add_argument("--host-settings", metavar="PATH", help="the host's settings file (default: those of setup)")
    p.set_defaults(func=cmd_doctor)
