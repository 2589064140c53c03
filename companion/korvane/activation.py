"""The daemon's listening socket when a service manager holds it (socket activation).

systemd passes it as descriptor 3 with LISTEN_FDS and LISTEN_PID in the environment; launchd
hands it over when the daemon checks in with launch_activate_socket, reached through ctypes.
Either way the manager keeps listening while no daemon runs, so a hook that connects meanwhile
waits in the queue until the daemon the manager starts accepts it.

Only built-in modules are imported here: the daemon reads this before it listens.
"""

import os
import sys

SYSTEMD_FIRST_FD = 3
# Set in the launchd agent's environment by `korvane setup`: only then is a check-in tried (the
# ctypes import it needs costs a start by the shim time it cannot spare).
LAUNCHD_MARKER = ("KORVANE_ACTIVATION", "launchd")
LAUNCHD_SOCKET_NAME = "Listeners"


def held_descriptor(environ=None):
    """The listening descriptor the service manager passed this process, or None.

    Call this before descriptors are closed; the variables are removed so that nothing this
    process starts takes them for its own."""
    environ = os.environ if environ is None else environ
    fd = _from_systemd(environ)
    if fd is None and sys.platform == "darwin" and environ.get(LAUNCHD_MARKER[0]) == LAUNCHD_MARKER[1]:
        fd = _from_launchd()
    if fd is not None:
        os.set_inheritable(fd, False)
    return fd


def _from_systemd(environ):
    pid, count = environ.get("LISTEN_PID", ""), environ.get("LISTEN_FDS", "")
    for name in ("LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"):
        environ.pop(name, None)
    if not pid.isdigit() or int(pid) != os.getpid() or not count.isdigit() or int(count) < 1:
        return None
    # korvane.socket has one ListenStream; anything more was not set up by korvane.
    return SYSTEMD_FIRST_FD


def _from_launchd():
    import ctypes

    try:
        system = ctypes.CDLL("/usr/lib/libSystem.B.dylib")
        check_in = system.launch_activate_socket
    except (OSError, AttributeError):
        return None
    check_in.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.POINTER(ctypes.c_int)),
                         ctypes.POINTER(ctypes.c_size_t)]
    check_in.restype = ctypes.c_int
    fds = ctypes.POINTER(ctypes.c_int)()
    count = ctypes.c_size_t(0)
    if check_in(LAUNCHD_SOCKET_NAME.encode(), ctypes.byref(fds), ctypes.byref(count)) != 0 or count.value < 1:
        return None
    found = [fds[i] for i in range(count.value)]
    system.free(fds)
    for extra in found[1:]:
        os.close(extra)
    return found[0]


def listener_from(fd, paths):
    """(listening socket, (st_dev, st_ino) of daemon.sock) for the descriptor `fd`, or a text
    saying why it is not the daemon's socket (it is closed then)."""
    import _socket

    try:
        listener = _socket.socket(fileno=fd)
    except OSError as exc:
        return None, "descriptor %d is not a socket: %s" % (fd, exc)
    try:
        name = listener.getsockname()
        if isinstance(name, bytes):
            name = os.fsdecode(name)
        listening = listener.getsockopt(_socket.SOL_SOCKET, getattr(_socket, "SO_ACCEPTCONN", 30))
        if listener.family != _socket.AF_UNIX or listener.type != _socket.SOCK_STREAM or not listening:
            raise OSError("not a listening Unix stream socket")
        if os.path.realpath(name) != os.path.realpath(paths.socket):
            raise OSError("it listens on %s, not %s" % (name, paths.socket))
        st = os.stat(paths.socket)
    except OSError as exc:
        listener.close()
        return None, "the service manager's socket is not usable: %s" % exc
    return (listener, (st.st_dev, st.st_ino)), None


def manager_listens(paths):
    """Whether somebody accepts connections on daemon.sock although this process holds the
    daemon lock: a service manager then holds the socket, and a daemon the shim started
    must not take the path from it (the manager starts its own daemon for the waiting hook)."""
    import _socket

    probe = _socket.socket(_socket.AF_UNIX, _socket.SOCK_STREAM)
    try:
        probe.settimeout(0.2)
        probe.connect(paths.socket)
        return True
    except OSError:
        return False
    finally:
        probe.close()
