"""The events log: every capture and end, one JSON line each, written before it is acknowledged.

A line is `{"time":"...","op":"capture","event":<the event exactly as the shim sent it>}`: the
event's text is written from where it lies, never decoded, so no nesting or size the shim
passes on can stop it from being recorded. The file is shared by every worker of the daemon
and moved aside at its cap (korvane.logfiles.RotatingFile).
"""

from korvane.logfiles import RotatingFile
from korvane.server import events_rotation_from_environment, utc_timestamp


class CaptureLog:
    def __init__(self, path, log, environ=None, rotation=None):
        """`rotation` is (cap, kept) as events_rotation_from_environment found them; without
        it they are read from the environment (and what is wrong with them logged)."""
        self.max_bytes, self.keep = rotation or events_rotation_from_environment(log, environ)
        self._log = log
        self._file = RotatingFile(
            path, max_bytes=self.max_bytes, keep=self.keep, on_error=lambda problem: log.write("error", problem)
        )

    def describe(self):
        if self.max_bytes is None:
            return "never moved aside"
        return "moved aside at %d bytes, %d kept" % (self.max_bytes, self.keep)

    def record(self, op, text):
        """Writes one event (`text`, bytes-like); True once it is in the file, False (logged)
        when it could not be written."""
        prefix = b'{"time":"%s","op":"%s","event":' % (utc_timestamp().encode(), op.encode())
        try:
            self._file.append_parts([prefix, text, b"}\n"])
        except OSError as exc:
            self._log.write("error", "cannot log a %s event: %s" % (op, exc))
            return False
        return True

    def close(self):
        self._file.close()
