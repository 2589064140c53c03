/* The speed floor for one hook check: only the work no implementation can avoid.
 *
 *   floor_client                 read stdin to its end, connect to $HOME/.korvane/daemon.sock,
 *                                send the bytes and one line feed, read one reply line, print a
 *                                fixed answer line.
 *   floor_client --retry PROGRAM the same, and when the first exchange fails: start PROGRAM the
 *                                way the daemon is started (posix_spawn, streams on /dev/null,
 *                                never waited for), sleep 300 ms, try once more.
 *
 * No JSON is read or written, no time limits are armed, nothing is cleaned up: the figures of
 * this program are what the shim is measured against. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0 /* macOS: the daemon closing early is not expected in a benchmark */
#endif

extern char** environ;

/* The same number of bytes as the shim's fail-open answer, so both print alike. */
static const char kAnswer[] =
    "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"allow\","
    "\"permissionDecisionReason\":\"fail-open\"}}\n";

struct Buffer {
  char* data;
  size_t size;
  size_t capacity;
};

/* Reads all of `fd`, leaving one spare byte for the line feed. A regular file is read into one
 * buffer of its exact size (plus the line feed and room for the read that sees the end), so a
 * large event is touched once. */
static struct Buffer readAll(int fd) {
  struct Buffer in = {NULL, 0, 64 * 1024};
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (size_t)st.st_size + 2 > in.capacity) {
    in.capacity = (size_t)st.st_size + 2;
  }
  in.data = malloc(in.capacity);
  if (!in.data) exit(1);
  for (;;) {
    if (in.capacity - in.size < 2) {
      in.capacity *= 2;
      in.data = realloc(in.data, in.capacity);
      if (!in.data) exit(1);
    }
    ssize_t got = read(fd, in.data + in.size, in.capacity - in.size - 1);
    if (got > 0) {
      in.size += (size_t)got;
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return in;
}

/* One exchange; 0 when a reply byte came back. */
static int exchange(const char* path, const char* request, size_t size) {
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof address.sun_path) return -1;
  strcpy(address.sun_path, path);

  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    close(fd);
    return -1;
  }
  while (size > 0) {
    ssize_t put = send(fd, request, size, MSG_NOSIGNAL);
    if (put > 0) {
      request += put;
      size -= (size_t)put;
    } else if (!(put < 0 && errno == EINTR)) {
      close(fd);
      return -1;
    }
  }
  char reply[4096];
  size_t received = 0;
  for (;;) {
    ssize_t got = read(fd, reply, sizeof reply);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    received += (size_t)got;
    if (memchr(reply, '\n', (size_t)got)) break;
  }
  close(fd);
  return received > 0 ? 0 : -1;
}

/* Started exactly like the daemon: three opens of /dev/null, the caller's environment. */
static void startProgram(const char* program) {
  posix_spawn_file_actions_t streams;
  if (posix_spawn_file_actions_init(&streams) != 0) return;
  posix_spawn_file_actions_addopen(&streams, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&streams, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&streams, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char* const argv[] = {(char*)program, (char*)"-m", (char*)"korvane.daemon", NULL};
  pid_t pid;
  posix_spawn(&pid, program, &streams, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&streams);
}

int main(int argc, char** argv) {
  const char* retryProgram = NULL;
  if (argc == 3 && strcmp(argv[1], "--retry") == 0) {
    retryProgram = argv[2];
  } else if (argc != 1) {
    fprintf(stderr, "usage: floor_client [--retry PROGRAM] < event\n");
    return 2;
  }

  struct Buffer in = readAll(STDIN_FILENO);
  in.data[in.size++] = '\n';

  const char* home = getenv("HOME");
  char path[4096];
  snprintf(path, sizeof path, "%s/.korvane/daemon.sock", home ? home : "");

  if (exchange(path, in.data, in.size) != 0 && retryProgram) {
    startProgram(retryProgram);
    struct timespec pause = {0, 300 * 1000 * 1000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    exchange(path, in.data, in.size);
  }
  ssize_t ignored = write(STDOUT_FILENO, kAnswer, sizeof kAnswer - 1);
  (void)ignored;
  return 0;
}
