/* A companion daemon that costs as little as possible: it answers every request line at once
 * with a fixed decision, so that a benchmark measures the client and not the daemon.
 *
 *   fast_daemon SOCKET_PATH
 *
 * It removes a stale socket file, listens, prints "ready" on stdout once connections are
 * accepted, and serves one connection at a time until it is killed. A request is read in large
 * chunks and discarded up to its line feed; only the line feed is looked for. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static const char kReply[] = "{\"decision\":\"allow\",\"reason\":\"bench\"}\n";

/* Reads until the request's line feed or the end of the stream; 0 when the line feed came. */
static int discardRequest(int fd) {
  /* Static, so its pages are touched once for the daemon's life and not per request. */
  static char chunk[1 << 20];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return -1;
    /* The request's only line feed is its last byte, so looking at the end of each chunk
     * first avoids scanning the whole event. */
    if (chunk[got - 1] == '\n' || memchr(chunk, '\n', (size_t)got)) return 0;
  }
}

static void answer(int fd) {
  const char* rest = kReply;
  size_t size = sizeof kReply - 1;
  while (size > 0) {
    ssize_t put = write(fd, rest, size);
    if (put > 0) {
      rest += put;
      size -= (size_t)put;
    } else if (!(put < 0 && errno == EINTR)) {
      return;
    }
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fast_daemon SOCKET_PATH\n");
    return 2;
  }
  /* A client that hangs up before the reply must not end the daemon. */
  signal(SIGPIPE, SIG_IGN);

  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (strlen(argv[1]) >= sizeof address.sun_path) {
    fprintf(stderr, "fast_daemon: socket path too long\n");
    return 1;
  }
  strcpy(address.sun_path, argv[1]);
  unlink(address.sun_path);
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, 64) != 0) {
    perror("fast_daemon");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);

  for (;;) {
    int connection = accept(listener, NULL, NULL);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      perror("fast_daemon: accept");
      return 1;
    }
    if (discardRequest(connection) == 0) answer(connection);
    close(connection);
  }
}
