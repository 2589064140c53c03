"""The supervisor: the daemon's first process, which keeps its workers and never waits on one.

It holds the lock, the listener and a copy of every connection a worker accepted
(korvane.standby), and serves no request itself. Its loop sleeps on a self-pipe (signals) and a short tick, and each turn:

- reaps dead workers (WNOHANG) and answers a check one of them died deciding, on its copy of
  the connection, with the policy's time-out decision;
- kills (SIGKILL, only to its own unreaped children) a worker still deciding ANSWER_LIMIT
  after the check arrived, or whose loop has not turned for STALL_LIMIT (stopped, traced);
- keeps the pool: one worker more while every one has been deciding a slow check, stands
  still, or is busy while a burst queues on the listener, up to MAX_WORKERS; one fewer after a
  quiet spell, or after a spell in which the pool was never occupied all at once; a worker
  that dies young is replaced after a growing pause;
- takes new connections itself in those moments, so that their 4 s start when they arrive,
  and hands them to the next worker free (korvane.standby);
- closes its copies of connections that are done, and watches for idleness and stop.

Stopping hands over without dropping: the workers go on accepting and answering while any
request is in progress; then the socket's name is removed (a new hook then starts the
successor, which waits for this daemon's lock), what is still queued on the listener is
answered, and only then are the listener and the lock let go.
"""

import os
import select
import selectors
import signal
import socket
import time

from korvane import __version__, standby, upgrade
from korvane.capturelog import CaptureLog
from korvane.policy import Verdict
from korvane.replies import reply_line
from korvane.scoreboard import BUSY_CHECK, BUSY_RECORD, Board
from korvane.server import (
    ANSWER_LIMIT,
    MAX_WORKERS,
    OWNERSHIP_CHECK_INTERVAL,
    WAITED_REASON,
    Log,
    idle_timeout_from_environment,
    log_check,
)
from korvane.worker import ACCEPT_PAUSE, CHECK_BUDGET, TIMEOUT_DECISION, TIMEOUT_REASON, Worker

# How often the loop looks at its workers while requests come in, and while none do.
ACTIVE_TICK = 0.05
IDLE_TICK = 0.5
# A worker whose loop has not turned for this long (it turns every half second) is stopped
# or traced: it is killed, and its connections, none of them being decided, are closed so
# that their shims ask again. A second worker is started long before, when it has not turned
# for STALE_AFTER.
STALL_LIMIT = 4.0
STALE_AFTER = 1.0
# Writing one event takes well under a second even at 64 MiB; a worker still at it after this
# long is stuck.
RECORD_LIMIT = 30.0
# A worker killed by the supervisor is normally reaped at once; one that is not (a traced
# process) has its check answered anyway after this long.
REAP_GRACE = 0.5
# While every worker has been deciding for this long (or stands still), the supervisor takes
# new connections itself, so that their clock starts when they arrive, not when a worker is
# free; a normal decision takes a fraction of this, so normal checks never take the detour.
LONG_DECISION = 0.1
# A worker idle this long goes when there is more than one; so does one of a pool that has not
# been occupied all at once for this long, and then one more every SHRINK_STEP.
RETIRE_AFTER = 10.0
SHRINK_STEP = 2.0
# Replacing a worker that died within YOUNG of its start waits, from BACKOFF_MIN doubling up
# to BACKOFF_MAX: a worker that cannot start must not become a fork loop.
YOUNG = 1.0
BACKOFF_MIN = 0.1
BACKOFF_MAX = 5.0
# A stopping daemon waits this long for the requests in progress before it lets go.
STOP_LIMIT = 12.0
DRAIN_LIMIT = 2.0
# Descriptors kept free of connections: the logs, the lock, the channels, the policy.
RESERVED_DESCRIPTORS = 64
# The soft descriptor limit is raised towards this (within the hard limit).
WANTED_DESCRIPTORS = 16384
SWEEP_INTERVAL = 0.25


def raise_descriptor_limit():
    """The soft limit raised as far as the hard one and WANTED_DESCRIPTORS allow; the limit."""
    try:
        import resource

        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = WANTED_DESCRIPTORS if hard == resource.RLIM_INFINITY else min(hard, WANTED_DESCRIPTORS)
        if soft != resource.RLIM_INFINITY and soft < wanted:
            for limit in (wanted, min(wanted, 10240)):  # macOS caps it below its hard limit
                try:
                    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
                    return limit
                except (ValueError, OSError):
                    pass
        return soft if soft != resource.RLIM_INFINITY else WANTED_DESCRIPTORS
    except (ImportError, ValueError, OSError):
        return 256


def _prctl(option, value):
    try:
        import ctypes

        ctypes.CDLL(None, use_errno=True).prctl(option, value, 0, 0, 0)
    except (ImportError, OSError, AttributeError):
        pass  # not Linux


def forbid_inspection():
    """No core dumps and no attaching by other processes of the user (Linux): a worker's
    memory holds the events it decides."""
    PR_SET_DUMPABLE = 4
    _prctl(PR_SET_DUMPABLE, 0)


def die_with_parent():
    """A worker whose supervisor is killed goes at once (Linux), not at its next turn: it
    holds the listener, which would otherwise take connections nobody is left to guard."""
    PR_SET_PDEATHSIG = 1
    _prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class WorkerHandle:
    __slots__ = ("pid", "index", "channel", "copies", "started", "killed", "why", "retiring", "answered")

    def __init__(self, pid, index, channel, started):
        self.pid = pid
        self.index = index
        self.channel = channel
        self.copies = {}  # connection id -> the supervisor's copy of the connection
        self.started = started
        self.killed = None  # when the supervisor killed it
        self.why = None
        self.retiring = False
        self.answered = False  # its cut-off check has had the supervisor's answer


class Supervisor:
    def __init__(self, paths, lock_fd):
        self.paths = paths
        self._lock_fd = lock_fd
        self.log = Log(paths.log)
        self.captures = CaptureLog(paths.events, self.log)
        self.idle_timeout = idle_timeout_from_environment(self.log)
        self.started = time.time()
        self.board = Board(MAX_WORKERS + 1)
        self.slot = self.board.slots[0]
        self.supervisor_pid = os.getpid()
        self.slot.reset(self.supervisor_pid)
        self.workers = {}  # pid -> WorkerHandle
        # Connections the supervisor took from the listener while every worker was occupied:
        # (copy, arrival, id); handed to the next worker free, or answered at their deadline.
        self.waiting = standby.Waiting()
        self.watching_listener = False
        self.accept_paused_until = 0.0
        self.timeout_rule = [TIMEOUT_DECISION, None]
        self.backoff = 0.0
        self.next_spawn = 0.0
        self.pool_used = 0.0  # when every worker of a pool of several was last occupied at once
        self.next_shrink = 0.0
        self.stop_reason = None
        self.phase = "serving"  # then "stopping", "draining"
        self.phase_since = None
        self.descriptors = raise_descriptor_limit()
        # Every worker may fill its table; the supervisor holds a copy of each connection.
        self.table_size = max(8, (self.descriptors - RESERVED_DESCRIPTORS) // MAX_WORKERS)
        # Who else holds daemon.sock (a service manager), or None: then the file is not removed
        # at exit, and the manager, not this daemon, starts the next daemon.
        self.socket_manager = None
        self._package = upgrade.PackageWatch()

    def release_lock(self):
        if self._lock_fd is not None:
            try:
                os.ftruncate(self._lock_fd, 0)
            except OSError:
                pass
            os.close(self._lock_fd)
            self._lock_fd = None

    # --- lifetime ---------------------------------------------------------------------

    def run(self, listener, socket_identity, listen_ms):
        self.listener = listener
        self.socket_identity = socket_identity
        listener.setblocking(False)  # shared by the workers: none of them may block in accept
        self.listen_time = time.monotonic()
        forbid_inspection()
        self._wake_read, wake_write = os.pipe()
        os.set_blocking(self._wake_read, False)
        os.set_blocking(wake_write, False)
        signal.set_wakeup_fd(wake_write)
        for signum in (signal.SIGTERM, signal.SIGINT):
            signal.signal(signum, self._on_stop_signal)
        signal.signal(signal.SIGCHLD, lambda signum, frame: None)  # wakes the loop
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
        self.selector = selectors.DefaultSelector()
        self.selector.register(self._wake_read, selectors.EVENT_READ)
        self.log.write(
            "info",
            "korvane daemon %s listening on %s%s; idle time-out %s; events.jsonl %s; up to %d connections a worker"
            % (
                __version__,
                self.paths.socket,
                "" if listen_ms is None else " %.0f ms after process start" % listen_ms,
                "off" if self.idle_timeout is None else "%g s" % self.idle_timeout,
                self.captures.describe(),
                self.table_size,
            ),
        )
        self._spawn(time.monotonic())
        reason = self._serve_until_stopped()
        self._finish(reason)
        return 0

    def _on_stop_signal(self, signum, frame):
        if self.stop_reason is None:
            self.stop_reason = signal.Signals(signum).name

    def _serve_until_stopped(self):
        next_ownership_check = time.monotonic() + OWNERSHIP_CHECK_INTERVAL
        next_sweep = 0.0
        while True:
            self.selector.select(self._tick())
            try:
                while os.read(self._wake_read, 512):
                    pass
            except BlockingIOError:
                pass
            now = time.monotonic()
            self._reap(now)
            self._collect()
            self._enforce(now)
            self._take_waiting(now)
            self._hand_over(now)
            if now >= next_sweep:
                next_sweep = now + SWEEP_INTERVAL
                self._sweep_copies()
            if self.phase == "serving":
                self._keep_pool(now)
                if self.stop_reason is None and self._idle_for(now) is not None:
                    self.stop_reason = "idle for %g s" % self.idle_timeout
                if self.stop_reason is None and now >= next_ownership_check:
                    next_ownership_check = now + OWNERSHIP_CHECK_INTERVAL
                    if not self._socket_is_ours():
                        self.socket_identity = None
                        self.stop_reason = "daemon.sock was removed or replaced"
                if self.stop_reason is None and self._package.changed(now):
                    self.stop_reason = "its installed package changed"
                    if self.socket_manager is None:
                        upgrade.start_successor()
                if self.stop_reason is not None:
                    self._begin_stopping(now)
            if self.phase == "stopping":
                if not self.workers:
                    self._keep_pool(now)  # somebody must answer what is in progress
                in_progress = self.waiting or self.board.total("connections") or any(
                    self.board.slots[h.index].get("busy") for h in self.workers.values()
                )
                if not in_progress or now - self.phase_since > STOP_LIMIT:
                    self._begin_draining(now)
            if self.phase == "draining":
                if not self.workers:
                    return self.stop_reason
                if now - self.phase_since > DRAIN_LIMIT:
                    for handle in list(self.workers.values()):
                        self._kill(handle, now, "still serving %g s after the daemon began to go" % DRAIN_LIMIT)

    def _tick(self):
        now = time.monotonic()
        busy = self.board.total("connections") or any(self.board.slots[h.index].get("busy") for h in self.workers.values())
        active = (
            busy
            or self.waiting
            or self.phase != "serving"
            or now - self.board.last_request() < 2.0
            or self._killed_pending()
        )
        tick = ACTIVE_TICK if active else IDLE_TICK
        if self.phase == "serving" and len(self.workers) == 0:
            tick = min(tick, max(0.0, self.next_spawn - now))
        return tick

    def _killed_pending(self):
        return any(h.killed is not None for h in self.workers.values())

    def _idle_for(self, now):
        if self.idle_timeout is None or self.board.total("connections"):
            return None
        since = max(self.board.last_request(), self.listen_time)
        return now - since if now - since >= self.idle_timeout else None

    def _begin_stopping(self, now):
        """The workers go on answering until the requests in progress are done; a new daemon
        that finds the lock marked waits for it instead of giving up."""
        self.phase, self.phase_since = "stopping", now
        if self._lock_fd is not None:
            try:
                os.pwrite(self._lock_fd, b"%d stopping\n" % os.getpid(), 0)
            except OSError:
                pass
        self._signal_workers(signal.SIGTERM)

    def _begin_draining(self, now):
        """Nothing in progress: the socket's name goes, so that new hooks start the successor,
        and the workers answer whatever is still queued and leave."""
        self.phase, self.phase_since = "draining", now
        if self._socket_is_ours() and self.socket_manager is None:
            try:
                os.unlink(self.paths.socket)
            except OSError:
                pass
            self.socket_identity = None
        self._signal_workers(signal.SIGUSR1)

    def _signal_workers(self, signum):
        for handle in self.workers.values():
            if handle.killed is None:
                self._signal(handle, signum)

    def _signal(self, handle, signum):
        # Only ever a child that has not been reaped: its pid cannot have been reused.
        try:
            os.kill(handle.pid, signum)
        except OSError:
            pass

    def _socket_is_ours(self):
        if self.socket_identity is None:
            return False
        try:
            st = os.lstat(self.paths.socket)
        except OSError:
            return False
        return (st.st_dev, st.st_ino) == self.socket_identity

    def _finish(self, reason):
        for handle in list(self.workers.values()):
            self._kill(handle, time.monotonic(), "the daemon is exiting")
        deadline = time.monotonic() + REAP_GRACE
        while self.workers and time.monotonic() < deadline:
            self._reap(time.monotonic())
            if self.workers:
                time.sleep(0.01)
        for handle in list(self.workers.values()):
            self._after_death(handle, None)
        self.waiting.close()
        self.log.write("info", "exiting: %s; served %s" % (reason, self._counts_text()))
        self.captures.close()
        # The socket and the lock go together: until here the socket was served, and from
        # here a new daemon can take over at once. A service manager's socket stays: the
        # manager goes on holding it and starts the next daemon.
        if self._socket_is_ours() and self.socket_manager is None:
            try:
                os.unlink(self.paths.socket)
            except OSError:
                pass
        self.listener.close()
        self.release_lock()

    def _counts_text(self):
        return ", ".join("%s %d" % item for item in self.board.counts().items())

    # --- the pool -------------------------------------------------------------------

    def _keep_pool(self, now):
        live = [h for h in self.workers.values() if h.killed is None and not h.retiring]
        if len(live) > 1 and all(self._occupied(h, now) for h in live):
            self.pool_used = now
        if len(self.workers) < MAX_WORKERS and now >= self.next_spawn:
            # A normal decision is over long before LONG_DECISION: one more worker only for
            # slow ones, so that an idle pool stays small and a connection wakes one process.
            if not live or self._all_occupied(live, now):
                self._spawn(now)
                self.pool_used = now
                return
        if len(live) > 1 and self.phase == "serving":
            spare = []
            for handle in live:
                slot = self.board.slots[handle.index]
                if slot.get("connections") or slot.get("busy"):
                    continue
                quiet_since = max(slot.get("last_request"), handle.started)
                if now - quiet_since > RETIRE_AFTER:
                    self._retire(handle)
                    return
                spare.append(handle)
            # Every worker waits on the listener, so each connection wakes all of them and
            # their turns take each other's processor time: under steady traffic that has not
            # occupied the whole pool at once for RETIRE_AFTER (a burst grew it), the youngest
            # worker goes, and another every SHRINK_STEP while that lasts.
            if spare and now - self.pool_used > RETIRE_AFTER and now >= self.next_shrink:
                self._retire(max(spare, key=lambda h: h.started))
                self.next_shrink = now + SHRINK_STEP

    def _retire(self, handle):
        handle.retiring = True
        self._signal(handle, signal.SIGUSR2)

    def _all_occupied(self, live, now):
        """Whether no worker can take a connection soon: every one has been deciding a slow
        check (or stands still), or every one is busy while connections queue on the listener
        (a burst)."""
        if all(self._occupied(h, now, LONG_DECISION) for h in live):
            return True
        return all(self._occupied(h, now) for h in live) and self._connections_queued()

    def _connections_queued(self):
        try:
            readable, _, _ = select.select([self.listener], [], [], 0)
        except (OSError, ValueError):
            return False
        return bool(readable)

    def _occupied(self, handle, now, for_at_least=0.0):
        """Whether the worker cannot take a new connection now: deciding (for at least
        `for_at_least` seconds), or not turning."""
        slot = self.board.slots[handle.index]
        if slot.get("busy") and now - slot.get("busy_since") >= for_at_least:
            return True
        return now - slot.get("heartbeat") > STALE_AFTER

    def _spawn(self, now):
        used = {h.index for h in self.workers.values()}
        index = next((i for i in range(1, self.board.size) if i not in used), None)
        if index is None:
            return
        slot = self.board.slots[index]
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
        slot.reset(0)
        try:
            pid = os.fork()
        except OSError as exc:
            ours.close()
            theirs.close()
            self._back_off(now)
            self.log.write("error", "cannot start a worker: %s" % exc)
            return
        if pid == 0:
            self._become_worker(slot, theirs)  # never returns
        theirs.close()
        ours.setblocking(False)
        slot.set("pid", pid)
        self.workers[pid] = WorkerHandle(pid, index, ours, now)

    def _become_worker(self, slot, channel):
        status = 1
        try:
            signal.set_wakeup_fd(-1)
            for signum in (signal.SIGTERM, signal.SIGCHLD, signal.SIGPROF):
                signal.signal(signum, signal.SIG_DFL)
            signal.signal(signal.SIGINT, signal.SIG_IGN)  # the supervisor's to act on
            die_with_parent()
            if os.getppid() != self.supervisor_pid:
                os._exit(0)  # it died before that took effect
            keep = {self.listener.fileno(), channel.fileno()}
            _close_all_but(keep, self.descriptors)
            slot.reset(os.getpid())
            log = Log(self.paths.log)
            settings = {"idle_timeout": self.idle_timeout, "started": self.started, "policy_path": self.paths.policy}
            worker = Worker(
                slot,
                self.listener,
                channel,
                self.board,
                self.supervisor_pid,
                log,
                CaptureLog(self.paths.events, log, rotation=(self.captures.max_bytes, self.captures.keep)),
                self.table_size,
                settings,
            )
            worker.run()
            status = 0
        except BaseException:
            try:
                import traceback

                Log(self.paths.log).write("error", "worker failed: %s" % traceback.format_exc())
            except BaseException:
                pass
        os._exit(status)

    def _back_off(self, now):
        self.backoff = min(BACKOFF_MAX, max(BACKOFF_MIN, self.backoff * 2))
        self.next_spawn = now + self.backoff

    def _reap(self, now):
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            except InterruptedError:
                continue
            if pid == 0:
                return
            handle = self.workers.get(pid)
            if handle is not None:
                self._after_death(handle, status)
                cut_off = os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGPROF
                if handle.killed is None and not handle.retiring and self.phase != "draining" and not cut_off:
                    if now - handle.started < YOUNG:
                        self._back_off(now)
                    else:
                        self.backoff = 0.0
                    self.log.write("warning", "worker %d ended (%s)" % (pid, _how(status)))

    def _after_death(self, handle, status):
        self._collect_from(handle)
        slot = self.board.slots[handle.index]
        if slot.get("busy") == BUSY_CHECK and not handle.answered:
            if handle.why is not None:
                why = handle.why
            elif status is not None and os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGPROF:
                why = "cut off after %g s of processor time" % CHECK_BUDGET
            else:
                why = "its decision failed"
            self._answer_cut_off(handle, why)
        now = time.monotonic()
        for copy in handle.copies.values():
            if self.phase != "draining" and standby.untouched(copy):
                self.waiting.add(copy, now)  # taken but never read: another worker serves it
            else:
                copy.close()  # part read by the dead worker: the shim sees the end and asks again
        handle.copies.clear()
        handle.channel.close()
        slot.idle()
        slot.set("connections", 0)
        slot.set("buffered", 0)
        slot.set("unlogged", 0)
        slot.set("pid", 0)
        del self.workers[handle.pid]

    def _kill(self, handle, now, why):
        if handle.killed is None:
            handle.killed, handle.why = now, why
            self._signal(handle, signal.SIGKILL)

    def _enforce(self, now):
        for handle in list(self.workers.values()):
            slot = self.board.slots[handle.index]
            busy = slot.get("busy")
            if handle.killed is not None:
                if busy == BUSY_CHECK and not handle.answered and now - handle.killed > REAP_GRACE:
                    self._answer_cut_off(handle, handle.why)
                continue
            if busy == BUSY_CHECK and now >= slot.get("busy_since") + ANSWER_LIMIT:
                self._kill(handle, now, "no decision %g s after its arrival" % ANSWER_LIMIT)
            elif busy == BUSY_RECORD and now >= slot.get("busy_since") + RECORD_LIMIT:
                self._kill(handle, now, "writing an event for %g s" % RECORD_LIMIT)
            elif not busy and now - slot.get("heartbeat") > STALL_LIMIT:
                self._kill(handle, now, "its loop stood still for %g s" % STALL_LIMIT)

    def _answer_cut_off(self, handle, why):
        """The time-out decision for the check the worker was deciding, on the supervisor's copy."""
        handle.answered = True
        self._collect_from(handle)
        copy = handle.copies.pop(self.board.slots[handle.index].get("busy_id"), None)
        decision, reason = self.timeout_rule
        if reason is None:
            reason = WAITED_REASON if why.startswith("no decision") else TIMEOUT_REASON % CHECK_BUDGET
        self.slot.add("timeout")
        log_check(self.log, None, Verdict(decision, reason, "timeout (%s)" % why, None))
        if copy is not None:  # without one, its shim asks again when the connection ends
            standby.answer(copy, reply_line({"decision": decision, "reason": reason}))

    # --- what the workers hand over ---------------------------------------------------

    def _collect(self):
        for handle in list(self.workers.values()):
            self._collect_from(handle)

    def _collect_from(self, handle):
        rule = standby.collect(handle.channel, handle.copies)
        if rule is not None:
            self.timeout_rule = rule

    def _sweep_copies(self):
        for handle in self.workers.values():
            standby.sweep(handle.copies)

    # --- connections no worker could take ---------------------------------------------

    def _take_waiting(self, now):
        """While every worker has long been occupied, the supervisor takes new
        connections from the listener itself, so that each has an arrival time and gets an
        answer within ANSWER_LIMIT of it however long the workers stay busy."""
        live = [h for h in self.workers.values() if h.killed is None and not h.retiring]
        saturated = self.phase != "draining" and (
            not live or self._all_occupied(live, now)
        )
        watch = saturated and len(self.waiting) < self.table_size and now >= self.accept_paused_until
        if watch != self.watching_listener:
            if watch:
                self.selector.register(self.listener, selectors.EVENT_READ)
            else:
                self.selector.unregister(self.listener)
            self.watching_listener = watch
        if watch:
            problem = self.waiting.take(self.listener, now, self.table_size)
            if problem is not None:
                # Out of descriptors: what is queued waits in the backlog a while longer.
                self.accept_paused_until = now + ACCEPT_PAUSE
                self.log.write("error", "the supervisor cannot take waiting connections for now: %s" % problem)

    def _hand_over(self, now):
        while self.waiting:
            free = [h for h in self.workers.values() if h.killed is None and not h.retiring and not self._occupied(h, now)]
            if not free:
                break
            handle = min(free, key=lambda h: self.board.slots[h.index].get("connections"))
            if not self.waiting.hand_first(handle.channel, handle.copies):
                break
            # Counted busy until the worker shows it: the next one goes elsewhere.
            self.board.slots[handle.index].set("heartbeat", now - STALE_AFTER - 1)
        if not self.waiting:
            return
        decision, reason = self.timeout_rule
        reason = reason or WAITED_REASON
        for waited in self.waiting.expire(now, ANSWER_LIMIT, reply_line({"decision": decision, "reason": reason})):
            self.slot.add("timeout")
            log_check(self.log, None, Verdict(decision, reason, "timeout (waited %g s for a worker)" % waited, None))


def _how(status):
    if os.WIFSIGNALED(status):
        return "signal %d" % os.WTERMSIG(status)
    return "status %d" % os.WEXITSTATUS(status)


def _close_all_but(keep, limit):
    """Descriptors of the supervisor (the lock, its copies of connections, other workers'
    channels) must not live on in a worker: the lock would outlast the daemon and a connection
    would never see its end."""
    low = 3
    for fd in sorted(keep):
        if fd >= low:
            os.closerange(low, fd)
            low = fd + 1
    os.closerange(low, max(low, limit))
