"""The per-user service manager holds the daemon's socket: systemd user units on Linux, a
launchd agent on macOS.

The manager listens on daemon.sock from login on and starts the daemon on the first
connection; a hook that connects while the daemon is stopped, killed or still starting waits in
the listener's queue instead of falling open.
"""

import os
import plistlib
import shlex
import shutil
import subprocess
import sys

SYSTEMD_SOCKET = "korvane.socket"
SYSTEMD_SERVICE = "korvane.service"
LAUNCHD_LABEL = "korvane.daemon"
# The name of the socket in the agent's Sockets dictionary, which the daemon checks in with.
LAUNCHD_SOCKET_NAME = "Listeners"


def daemon_environment(companion_dir):
    """What the daemon needs in its environment to import this companion, and nothing from the
    working directory; the manager starts it without the shim that would otherwise add these."""
    return [("PYTHONPATH", companion_dir), ("PYTHONSAFEPATH", "1")]


def _systemd_quote(value):
    # Unit files take C-like escapes inside double quotes; "%" starts a specifier.
    return '"%s"' % value.replace("\\", "\\\\").replace('"', '\\"').replace("%", "%%")


def systemd_units(python, socket_path, environment):
    """The text of korvane.socket and korvane.service, by file name."""
    socket_unit = "\n".join([
        "[Unit]",
        "Description=korvane policy daemon socket",
        "",
        "[Socket]",
        "ListenStream=%s" % socket_path.replace("%", "%%"),
        "SocketMode=0600",
        "DirectoryMode=0700",
        "Backlog=1024",
        "",
        "[Install]",
        "WantedBy=sockets.target",
        "",
    ])
    env_lines = ["Environment=%s" % _systemd_quote("%s=%s" % pair) for pair in environment]
    service_unit = "\n".join([
        "[Unit]",
        "Description=korvane policy daemon",
        "Requires=%s" % SYSTEMD_SOCKET,
        "",
        "[Service]",
        "ExecStart=%s -m korvane.daemon" % _systemd_quote(python),
    ] + env_lines + [
        "WorkingDirectory=/",
        # The daemon exits when idle or when its package was replaced; the socket starts it again.
        "Restart=no",
        "",
    ])
    return {SYSTEMD_SOCKET: socket_unit, SYSTEMD_SERVICE: service_unit}


def launchd_plist(python, socket_path, environment, log_path):
    """The launchd agent's property list, as bytes."""
    return plistlib.dumps({
        "Label": LAUNCHD_LABEL,
        "ProgramArguments": [python, "-m", "korvane.daemon"],
        # The daemon checks in with launchd only when told that launchd started it.
        "EnvironmentVariables": dict(environment, KORVANE_ACTIVATION="launchd"),
        "WorkingDirectory": "/",
        "Sockets": {
            LAUNCHD_SOCKET_NAME: {
                "SockPathName": socket_path,
                "SockPathMode": 0o600,
                "SockType": "stream",
            },
        },
        "StandardErrorPath": log_path,
    }, fmt=plistlib.FMT_XML)


def systemd_dir(home):
    return os.path.join(home, ".config", "systemd", "user")


def launchd_path(home):
    return os.path.join(home, "Library", "LaunchAgents", LAUNCHD_LABEL + ".plist")


def platform_files(home, python, socket_path, environment, log_path, platform=None):
    """The files to write for this platform: [(path, bytes)]; empty where no manager is known."""
    platform = sys.platform if platform is None else platform
    if platform == "darwin":
        return [(launchd_path(home), launchd_plist(python, socket_path, environment, log_path))]
    if platform.startswith("linux"):
        units = systemd_units(python, socket_path, environment)
        return [(os.path.join(systemd_dir(home), name), text.encode()) for name, text in units.items()]
    return []


def user_systemd_runs():
    """Whether a systemd user manager answers for this user."""
    if shutil.which("systemctl") is None:
        return False
    try:
        done = subprocess.run(["systemctl", "--user", "is-system-running"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return False
    return done.stdout.strip() in (b"running", b"degraded", b"starting")


def enable_commands(platform=None, home=None):
    """The commands that start the manager listening, in order."""
    platform = sys.platform if platform is None else platform
    if platform == "darwin":
        target = "gui/%d" % os.getuid()
        return [["launchctl", "bootout", target + "/" + LAUNCHD_LABEL],
                ["launchctl", "bootstrap", target, launchd_path(home)]]
    return [["systemctl", "--user", "daemon-reload"],
            ["systemctl", "--user", "enable", "--now", SYSTEMD_SOCKET]]


def disable_commands(platform=None, home=None):
    platform = sys.platform if platform is None else platform
    if platform == "darwin":
        return [["launchctl", "bootout", "gui/%d/%s" % (os.getuid(), LAUNCHD_LABEL)]]
    return [["systemctl", "--user", "disable", "--now", SYSTEMD_SOCKET, SYSTEMD_SERVICE],
            ["systemctl", "--user", "daemon-reload"]]


def manager_available(platform=None):
    platform = sys.platform if platform is None else platform
    if platform == "darwin":
        return shutil.which("launchctl") is not None
    return user_systemd_runs()


def socket_held(platform=None):
    """Whether the manager is listening on the daemon's socket now."""
    platform = sys.platform if platform is None else platform
    if platform == "darwin":
        argv = ["launchctl", "print", "gui/%d/%s" % (os.getuid(), LAUNCHD_LABEL)]
    else:
        argv = ["systemctl", "--user", "is-active", "--quiet", SYSTEMD_SOCKET]
    try:
        return subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


def run_quietly(commands):
    """Runs each command; the first failure's text, or None."""
    for argv in commands:
        try:
            done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)
        except (OSError, subprocess.SubprocessError) as exc:
            return "%s: %s" % (shlex.join(argv), exc)
        # Taking out an agent that is not loaded is not an error worth stopping for.
        if done.returncode != 0 and "bootout" not in argv:
            return "%s: %s" % (shlex.join(argv), done.stderr.decode(errors="replace").strip())
    return None
