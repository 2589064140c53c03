/* Stands in for the interpreter when the shim starts the daemon module.
 *
 * Every start appends "start <monotonic ns> <pid> <argv...>" to $FAKE_DAEMON_LOG. With
 * $FAKE_DAEMON_REPLY set it then listens on $HOME/.korvane/daemon.sock, answers one connection
 * with that reply (a line feed is added), logs "request <monotonic ns> <line>" and exits.
 * Without it, it exits at once, like a daemon that fails to come up. */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static long long nowNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void logLine(const char* text) {
  const char* path = getenv("FAKE_DAEMON_LOG");
  if (!path) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  /* One write per record keeps records whole when several fakes log at once. */
  ssize_t ignored = write(fd, text, strlen(text));
  (void)ignored;
  close(fd);
}

int main(int argc, char** argv) {
  /* A fake left behind by a failed test must not linger. */
  alarm(30);
  char record[4096];
  int used = snprintf(record, sizeof record, "start %lld %d", nowNs(), (int)getpid());
  for (int i = 0; i < argc && used < (int)sizeof record - 2; ++i) {
    used += snprintf(record + used, sizeof record - (size_t)used, " %s", argv[i]);
  }
  if (used > (int)sizeof record - 2) used = (int)sizeof record - 2;
  record[used++] = '\n';
  record[used] = '\0';

  const char* reply = getenv("FAKE_DAEMON_REPLY");
  const char* home = getenv("HOME");
  if (!reply || !home) {
    logLine(record);
    return 0;
  }
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  char dir[4096];
  if ((size_t)snprintf(dir, sizeof dir, "%s/.korvane", home) >= sizeof address.sun_path - 12)
    return 1;
  mkdir(dir, 0700);
  memcpy(address.sun_path, dir, strlen(dir));
  memcpy(address.sun_path + strlen(dir), "/daemon.sock", 13);
  unlink(address.sun_path);
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, 8) != 0) {
    return 1;
  }
  /* Logged once listening, so a test that sees the record can connect at once. */
  logLine(record);
  int connection = accept(listener, NULL, NULL);
  if (connection < 0) return 1;
  static char line[1 << 20];
  size_t size = 0;
  while (size < sizeof line - 2) {
    ssize_t got = read(connection, line + size, 1);
    if (got <= 0) break;
    size += (size_t)got;
    if (line[size - 1] == '\n') break;
  }
  line[size] = '\0';
  char* logged = malloc(size + 64);
  snprintf(logged, size + 64, "request %lld %s", nowNs(), line);
  logLine(logged);
  size_t replySize = strlen(reply);
  char* out = malloc(replySize + 1);
  memcpy(out, reply, replySize);
  out[replySize] = '\n';
  ssize_t ignored = write(connection, out, replySize + 1);
  (void)ignored;
  close(connection);
  unlink(address.sun_path);
  return 0;
}
