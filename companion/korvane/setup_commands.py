"""`korvane setup`, `setup --undo` and `uninstall`: from an installed shim to protected hooks,
and back.

setup merges korvane's hook entries into the host's settings file (keeping everything else,
with a backup beside it), pins the interpreter (and PYTHONPATH when the shim cannot find this
companion by itself) in each hook's command, and has the per-user service manager hold the
daemon's socket where one runs.
"""

import functools
import os
import shutil
import sys

from korvane import hostsettings, installation, service, setup_record

HOST_SETTINGS_ENV = "KORVANE_HOST_SETTINGS"


class SetupFailure(Exception):
    """Reported to the user; exit status 1."""


def settings_paths(args, record, required):
    if args.host_settings:
        return [os.path.abspath(os.path.expanduser(args.host_settings))]
    from_env = os.environ.get(HOST_SETTINGS_ENV)
    if from_env:
        return [os.path.abspath(os.path.expanduser(from_env))]
    if record["host_settings"] or not required:
        return list(record["host_settings"])
    raise SetupFailure(
        "which settings file does the agent host read? Give it with --host-settings PATH "
        "(its user-level settings file, or a project's), or set %s" % HOST_SETTINGS_ENV
    )


def hook_environment(shim):
    """The variables each hook command pins: the interpreter always, the companion's directory
    when the shim would not put it on PYTHONPATH by itself."""
    pins = [("KORVANE_PYTHON", installation.interpreter())]
    if not installation.shim_finds_companion(shim):
        pins.append(("PYTHONPATH", installation.companion_dir()))
    return pins


def reported(command):
    """A command whose failures are told on standard error, with exit status 1."""

    @functools.wraps(command)
    def run(args, paths):
        try:
            return command(args, paths)
        except (SetupFailure, hostsettings.SettingsError) as exc:
            print("korvane: %s" % exc, file=sys.stderr)
            return 1

    return run


@reported
def cmd_setup(args, paths):
    record = setup_record.load(paths)
    if args.undo:
        return undo(args, paths, record)
    targets = settings_paths(args, record, required=True)
    shim = os.path.abspath(args.shim) if args.shim else installation.find_shim()
    if shim is None or not os.access(shim, os.X_OK):
        raise SetupFailure("no korvane shim found%s: give it with --shim PATH"
                           % ("" if shim is None else " at %s" % shim))
    pins = hook_environment(shim)
    groups = hostsettings.our_groups(shim, pins)
    home = os.path.dirname(os.path.abspath(paths.data_dir))
    files = []
    if not args.no_service:
        files = service.platform_files(
            home, installation.interpreter(), os.path.abspath(paths.socket),
            service.daemon_environment(installation.companion_dir()), os.path.abspath(paths.log))

    for target in targets:
        new = hostsettings.merged(hostsettings.read(target), groups)
        if args.dry_run:
            print("# %s would hold:" % target)
            print(hostsettings.render(new), end="")
            continue
        backup = hostsettings.write(target, new)
        print("hooks registered in %s%s" % (target, "" if backup is None else " (old file kept as %s)" % backup))
    for path, data in files:
        if args.dry_run:
            print("# %s would hold:" % path)
            print(data.decode(), end="")
    if args.dry_run:
        return 0

    from korvane.daemon import prepare_data_dir

    if not prepare_data_dir(paths.data_dir):
        raise SetupFailure("the data directory %s is not usable by this user" % paths.data_dir)
    record["host_settings"] = sorted(set(record["host_settings"]) | set(targets))
    for path, data in files:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        print("wrote %s" % path)
    record["service_files"] = [path for path, _ in files]
    setup_record.save(paths, record)

    if files:
        if service.manager_available():
            # The manager binds daemon.sock itself: a daemon the shim started must give it up first.
            stop_daemon(paths)
            problem = service.run_quietly(service.enable_commands(home=home))
            if problem is not None:
                print("korvane: the service manager did not take the socket (%s); hooks start the "
                      "daemon themselves" % problem, file=sys.stderr)
            else:
                print("the service manager now holds %s" % os.path.abspath(paths.socket))
        else:
            print("no per-user service manager runs here: hooks start the daemon themselves")
    stale = running_version_differs(paths)
    if stale:
        stop_daemon(paths)
        print("stopped the daemon of companion %s; the next hook starts %s" % stale)
    print("next: korvane doctor")
    return 0


def undo(args, paths, record):
    targets = settings_paths(args, record, required=True)
    for target in targets:
        settings = hostsettings.read(target)
        if not hostsettings.present(settings):
            print("no korvane hooks in %s" % target)
            continue
        new = hostsettings.without_ours(settings)
        if args.dry_run:
            print("# %s would hold:" % target)
            print(hostsettings.render(new), end="")
            continue
        backup = hostsettings.write(target, new)
        print("hooks removed from %s (old file kept as %s)" % (target, backup))
    if args.dry_run:
        return 0
    remove_service(paths, record)
    record["host_settings"] = [p for p in record["host_settings"] if p not in targets]
    if record["host_settings"] or record["service_files"]:
        setup_record.save(paths, record)
    else:
        setup_record.remove(paths)
    return 0


def remove_service(paths, record):
    files = [p for p in record["service_files"] if os.path.exists(p)]
    if not files:
        return
    home = os.path.dirname(os.path.abspath(paths.data_dir))
    if service.manager_available():
        service.run_quietly(service.disable_commands(home=home))
    for path in files:
        os.unlink(path)
        print("removed %s" % path)
    record["service_files"] = []


def running_version_differs(paths):
    """(running, installed) when a daemon runs another companion version than the installed one."""
    from korvane.cli import query_daemon

    answer = query_daemon(paths)
    installed = installation.installed_version()
    if answer is None or installed is None or answer.get("version") == installed:
        return None
    return answer.get("version"), installed


def stop_daemon(paths):
    from korvane.state import daemon_pid
    import signal
    import time

    pid = daemon_pid(paths)
    if pid is None:
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except OSError:
        return
    deadline = time.monotonic() + 15.0
    while daemon_pid(paths) == pid and time.monotonic() < deadline:
        time.sleep(0.05)


@reported
def cmd_uninstall(args, paths):
    record = setup_record.load(paths)
    record["host_settings"] = settings_paths(args, record, required=False) or record["host_settings"]
    args.undo, args.dry_run = True, False
    if record["host_settings"]:
        undo(args, paths, record)
    else:
        remove_service(paths, record)
    stop_daemon(paths)
    prefix = installation.bundled_prefix()
    if prefix is not None:
        remove_installed(prefix)
    else:
        print("the companion at %s was not installed beside a shim: remove it the way it was "
              "installed" % installation.companion_dir())
    if args.purge:
        shutil.rmtree(paths.data_dir, ignore_errors=True)
        print("removed %s" % paths.data_dir)
    else:
        setup_record.remove(paths)
        print("kept %s (policy and logs); `korvane uninstall --purge` removes it too" % paths.data_dir)
    return 0


def remove_installed(prefix):
    if os.path.exists("/var/lib/dpkg/info/korvane.list") and prefix == "/usr":
        print("installed by the system's package manager: remove it with `apt remove korvane`")
        return
    for path in (os.path.join(prefix, "bin", "korvane"), os.path.join(prefix, "share", "man", "man1", "korvane.1")):
        try:
            os.unlink(path)
            print("removed %s" % path)
        except FileNotFoundError:
            pass
    lib = os.path.join(prefix, "lib", "korvane")
    if os.path.isdir(lib):
        shutil.rmtree(lib)
        print("removed %s" % lib)


def add_parsers(sub):
    p = sub.add_parser(
        "setup",
        help="register the hooks in the agent host's settings file; the service manager holds the socket",
        description=(
            "Merges korvane's PreToolUse, PostToolUse and SessionEnd hook entries into the host's "
            "settings file, keeping its other entries and a backup, with the interpreter pinned "
            "in each command; then has the per-user service manager (systemd, launchd) hold the "
            "daemon's socket where one runs."
        ),
    )
    p.add_argument("--host-settings", metavar="PATH",
                   help="the host's settings file (user or project level; default: $%s, else the "
                        "files of the last setup)" % HOST_SETTINGS_ENV)
    p.add_argument("--dry-run", action="store_true", help="print what would be written, write nothing")
    p.add_argument("--undo", action="store_true", help="remove exactly the entries and files setup added")
    p.add_argument("--shim", metavar="PATH", help="the korvane binary the hooks run (default: the one "
                                                  "installed beside this companion, else korvane on PATH)")
    p.add_argument("--no-service", action="store_true", help="leave the service manager alone")
    p.set_defaults(func=cmd_setup)

    p = sub.add_parser("uninstall", help="undo setup, stop the daemon, remove the installed files")
    p.add_argument("--host-settings", metavar="PATH", help="the host's settings file (default: those of setup)")
    p.add_argument("--purge", action="store_true", help="remove the data directory (policy, logs) too")
    p.set_defaults(func=cmd_uninstall)
