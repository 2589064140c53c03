"""The companion daemon: answers the shim's hook requests on $HOME/.korvane/daemon.sock.

The shim starts this module after every failed first exchange and retries 300 ms later,
so everything up to listening is kept as lean as possible: only built-in modules are
imported before the socket is in place, and the rest (the event loop, JSON, the policy) is
loaded, and the first worker forked, once connections can already queue in the backlog.

One request line and one reply line per connection:
    request  {"event": {...} or null, "op": "check" | "capture" | "end"}
    reply    check: {"decision": "allow" | "deny" | "ask", "reason": "..."}
             capture, end: {"ok": true}
"""

import os
import sys

from korvane.paths import Paths

# A burst of hooks may all connect at the same moment; each waits in the backlog until served.
LISTEN_BACKLOG = 1024
LOCK_ATTEMPTS = 5
LOCK_RETRY_PAUSE = 0.02
# A stopping daemon first answers the requests it has (each bounded by its 10 s time-out).
STOPPING_WAIT = 15.0
# The longest socket path the shim can connect to: sun_path less its closing zero byte.
MAX_SOCKET_PATH = 103 if sys.platform == "darwin" else 107


def _exit_quietly(status):
    sys.stdout.flush()
    os._exit(status)


def prepare_data_dir(path):
    """Creates the data directory 0700, or tightens an existing one of ours. False if unusable."""
    import stat

    if not os.path.lexists(path):
        # A hook run as root with a user's HOME would otherwise leave the user a data
        # directory they cannot use, for good.
        try:
            if os.stat(os.path.dirname(path) or ".").st_uid != os.geteuid():
                return False
        except OSError:
            return False
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    except OSError:
        return False
    try:
        st = os.stat(path)
    except OSError:
        return False
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.geteuid():
        # Never write into a directory somebody else controls (e.g. root run with a user's HOME).
        return False
    if stat.S_IMODE(st.st_mode) != 0o700:
        try:
            os.chmod(path, 0o700)
        except OSError:
            return False
    return True


def reset_signal_state():
    """A daemon answers to SIGTERM and reaps its workers whatever its starter did: the signal
    mask and the dispositions a host passed on (SIGTERM blocked, SIGCHLD ignored, ...) are
    undone. SIGPIPE stays ignored, as the interpreter set it: a peer that left must not end
    the daemon."""
    try:
        import _signal as signal  # what `signal` wraps, without its enum classes: before listening
    except ImportError:
        import signal

    try:
        signal.pthread_sigmask(signal.SIG_SETMASK, set())
    except (AttributeError, OSError, ValueError):
        pass
    for signum in signal.valid_signals():
        if signum in (signal.SIGKILL, signal.SIGSTOP, signal.SIGPIPE, signal.SIGXFSZ, signal.SIGINT):
            continue
        try:
            if signal.getsignal(signum) != signal.SIG_DFL:
                signal.signal(signum, signal.SIG_DFL)
        except (OSError, ValueError, RuntimeError):
            pass  # one the system keeps for itself


def open_lock_file(path):
    """The lock file, opened without blocking; something else than a regular file in its
    place (a FIFO would hang every start and every command) is moved aside and logged."""
    from korvane.datafiles import open_regular_or_set_aside

    problems = []
    fd = open_regular_or_set_aside(path, os.O_RDWR | os.O_CREAT, problems.append)
    return fd, problems


def take_lock(path):
    """The lock file's descriptor with an exclusive flock held, or None when another daemon has it."""
    import fcntl

    import time

    fd, problems = open_lock_file(path)
    for problem in problems:
        write_log_line(Paths(os.path.dirname(path)), "error", problem)
    attempt = 0
    stopping_until = None
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            break
        except BlockingIOError:
            pass
        now = time.monotonic()
        if b"stopping" in os.pread(fd, 64, 0):
            # The holder is on its way out and still answers; take over the moment it is gone.
            if stopping_until is None:
                stopping_until = now + STOPPING_WAIT
            if now < stopping_until:
                time.sleep(0.005)
                continue
        # `korvane status` probes the lock with a brief shared flock; a daemon starting at
        # that very moment must not mistake the probe for a running daemon and give up.
        attempt += 1
        if attempt >= LOCK_ATTEMPTS:
            os.close(fd)
            return None
        time.sleep(LOCK_RETRY_PAUSE)
    # Only the holder writes its pid, so the CLI can signal it; readers trust the pid only
    # while the lock is held.
    os.ftruncate(fd, 0)
    os.pwrite(fd, b"%d\n" % os.getpid(), 0)
    return fd


def remove_stale_temp_sockets(paths, own_temp):
    """Temporary sockets of daemons killed between bind and rename; only the lock holder binds."""
    import stat

    prefix = os.path.basename(paths.temp_socket(""))
    try:
        names = os.listdir(paths.data_dir)
    except OSError:
        return
    for name in names:
        full = os.path.join(paths.data_dir, name)
        if name.startswith(prefix) and name[len(prefix) :].isdigit() and full != own_temp:
            try:
                if stat.S_ISSOCK(os.lstat(full).st_mode):
                    os.unlink(full)
            except OSError:
                pass


def bind_listener(paths):
    """Listens on a temporary name, then renames it over daemon.sock.

    A shim that finds daemon.sock therefore always finds somebody accepting on it, and a
    stale socket left by a crashed daemon is replaced in one step. Only the lock holder
    gets here, so nobody else can be replacing the socket at the same time.
    Returns (listening socket, (st_dev, st_ino) of the socket file).
    """
    import _socket

    temp = paths.temp_socket(os.getpid())
    remove_stale_temp_sockets(paths, temp)
    try:
        os.unlink(temp)
    except FileNotFoundError:
        pass
    listener = _socket.socket(_socket.AF_UNIX, _socket.SOCK_STREAM)
    try:
        listener.bind(temp)
        listener.listen(LISTEN_BACKLOG)
        st = os.stat(temp)
        os.rename(temp, paths.socket)
    except BaseException:
        listener.close()
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise
    return listener, (st.st_dev, st.st_ino)


def process_age_ms():
    """Milliseconds since this process started (Linux only; None elsewhere)."""
    try:
        import time

        with open("/proc/self/stat", "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
        start_ticks = int(fields[19])
        ticks = os.sysconf("SC_CLK_TCK")
        return (time.clock_gettime(time.CLOCK_BOOTTIME) - start_ticks / ticks) * 1000.0
    except (OSError, ValueError, IndexError, AttributeError):
        return None


def detach_std_streams():
    """The shim already hands over /dev/null; a daemon run by hand must not hold a terminal or pipe."""
    try:
        null = os.open(os.devnull, os.O_RDWR)
    except OSError:
        return
    for fd in (0, 1, 2):
        try:
            os.dup2(null, fd)
        except OSError:
            pass
    if null > 2:
        os.close(null)


def close_inherited_descriptors(keep=None):
    """Whatever the hook's host handed the shim (a pipe it waits on for end of file, say)
    must not stay open for the daemon's whole life; `keep` is the service manager's socket."""
    try:
        limit = os.sysconf("SC_OPEN_MAX")  # where a lowered limit left one above, it stays
    except (ValueError, OSError):
        limit = -1
    top = limit if limit > 3 else 1 << 16
    if keep is None:
        os.closerange(3, top)
    else:
        os.closerange(3, keep)
        os.closerange(keep + 1, top)


def socket_path_problem(paths):
    """Why the shim could never connect to the socket path; None when it can."""
    length = len(os.fsencode(paths.socket))
    if length > MAX_SOCKET_PATH:
        return "the path is %d bytes, longer than the %d a client can connect to" % (length, MAX_SOCKET_PATH)
    return None


def obtain_listener(paths, held):
    """The one place the daemon gets its listening socket: the service manager's when it passed
    one (`held`), else bound here. Returns (listening socket, (st_dev, st_ino) of daemon.sock)."""
    if held is not None:
        from korvane import activation

        acquired, problem = activation.listener_from(held, paths)
        if acquired is not None:
            return acquired
        write_log_line(paths, "error", "%s; listening without it" % problem)
    return bind_listener(paths)


def main():
    reset_signal_state()
    from korvane import activation

    held = activation.held_descriptor()  # before the inherited descriptors are closed
    close_inherited_descriptors(keep=held)
    os.umask(0o077)
    paths = Paths.from_environment()
    if not prepare_data_dir(paths.data_dir):
        _exit_quietly(1)
    if os.path.isabs(paths.data_dir):
        try:
            os.chdir("/")  # every path is absolute; hold on to no directory of the caller's
        except OSError:
            pass
    problem = socket_path_problem(paths)
    if problem is not None:
        write_log_line(paths, "error", "cannot listen on %s: %s" % (paths.socket, problem))
        _exit_quietly(1)
    try:
        lock_fd = take_lock(paths.lock)
    except OSError:
        _exit_quietly(1)
    if lock_fd is None:
        # Another daemon serves this data directory: the normal outcome of a burst of hooks.
        _exit_quietly(0)
    if held is None and activation.manager_listens(paths):
        # A service manager holds daemon.sock and starts its own daemon for the waiting hook.
        _exit_quietly(0)
    try:
        listener, socket_identity = obtain_listener(paths, held)
        bind_error = None
    except OSError as exc:
        listener, socket_identity, bind_error = None, None, exc
    listen_ms = process_age_ms()

    # From here on the shim's connections queue in the backlog while the rest loads.
    try:
        # Its own session: closing the agent's terminal or Ctrl-C in it must not take the
        # daemon along with the foreground process group it was started in.
        os.setsid()
    except OSError:
        pass
    detach_std_streams()
    try:
        from korvane import server
        from korvane.supervisor import Supervisor

        daemon = Supervisor(paths, lock_fd)
        daemon.socket_manager = None if held is None else "service manager"
        if bind_error is not None:
            daemon.log.write("error", "cannot listen on %s: %s" % (paths.socket, bind_error))
            daemon.release_lock()
            _exit_quietly(1)
        status = daemon.run(server.wrap_listener(listener), socket_identity, listen_ms)
    except Exception:
        last_words(paths, socket_identity)
        _exit_quietly(1)
    _exit_quietly(status)


def write_log_line(paths, level, message):
    """One line in the daemon's log, before (or after) the log object exists."""
    import time

    from korvane.datafiles import open_regular

    stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime())
    try:
        fd = open_regular(paths.log, os.O_WRONLY | os.O_APPEND | os.O_CREAT)
        try:
            os.write(fd, ("%sZ %d %s %s\n" % (stamp, os.getpid(), level, message)).encode("utf-8", "replace"))
        finally:
            os.close(fd)
    except OSError:
        pass


def last_words(paths, socket_identity):
    """A failure past listening: log it where a person will look, and leave no dead socket."""
    import traceback

    write_log_line(paths, "fatal", traceback.format_exc())
    try:
        st = os.lstat(paths.socket)
        if socket_identity == (st.st_dev, st.st_ino):
            os.unlink(paths.socket)
    except OSError:
        pass


if __name__ == "__main__":
    main()
