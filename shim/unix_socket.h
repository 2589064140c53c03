// Unix-domain stream connections with bounded waits, as the daemon exchange needs them.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "fd.h"

namespace korvane {

using Deadline = std::chrono::steady_clock::time_point;

// The longest path a Unix-domain socket address holds on this system (one byte goes to the
// closing zero): 107 on Linux, 103 on macOS.
std::size_t longestSocketPath();

// Connects a stream socket to `path` within `timeout`. An accept queue that is full for the
// moment is waited for; a refusal fails at once. A path that is empty, too long or holds a zero
// byte fails before any socket is made. Empty on failure.
UniqueFd connectUnixStream(std::string_view path, std::chrono::milliseconds timeout);

// Whether the process at the other end runs as our effective user or as root. Unreadable
// credentials (not a socket, not connected) count as a stranger.
bool peerRunsAsUsOrRoot(int fd);

// Writes `line` and then one line feed, continuing partial and interrupted writes, until every
// byte is out or `deadline` passes. A peer that has gone away is a failure, never SIGPIPE.
bool sendLine(int fd, std::string_view line, Deadline deadline);

// Writes `bytes` like sendLine, without the line feed: the start of a line sent in pieces.
bool sendBytes(int fd, std::string_view bytes, Deadline deadline);

// Reads up to and including the first line feed. Stopping early (end of stream, deadline, read
// failure, more than `longest` bytes without a line feed) keeps what arrived; nothing at all is
// empty. Bytes after the line feed are dropped.
std::optional<std::string> receiveLine(int fd, Deadline deadline, std::size_t longest);

}  // namespace korvane
