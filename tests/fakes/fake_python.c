/* Stands in for the Python interpreter in the launch tests: records how it was started, then
 * behaves as its environment says.
 *
 * FAKE_PYTHON_RECORD      file to write the record to (written whole under another name, then
 *                         renamed, so a reader never sees half of it)
 * FAKE_PYTHON_READ_STDIN  "1": read standard input to its end first and record the bytes
 * FAKE_PYTHON_PROBE       "1": record whether stdout and stderr share one open file description
 * FAKE_PYTHON_STDOUT      text written to standard output
 * FAKE_PYTHON_STDERR      text written to standard error
 * FAKE_PYTHON_SIGNAL      signal number the fake kills itself with, after the record
 * FAKE_PYTHON_SLEEP       "1": wait until killed, after the record
 * FAKE_PYTHON_EXIT        exit status (default 0)
 *
 * Record format: one field after another, each "<key> <length>\n<length bytes>\n", so values may
 * hold any byte. Keys: arg (one per argv element), cwd, exe, env (one per entry), fd0..fd2
 * ("closed" or "<dev> <ino> <r|w|rw>"), pid, pgid, sid, stdin, shared ("yes" or "no"), inherited
 * (the descriptors above 2 open at start), blocked (the signals blocked at start), ignored (the
 * signals ignored at start); the last three as numbers each followed by a blank.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#include <stdint.h>
#endif

extern char** environ;

/* What the fake was started with, taken before it opens or changes anything itself. */
static char inherited[4096];
static char blocked[1024];
static char ignored[1024];

static void append(char* list, size_t size, int number) {
  size_t used = strlen(list);
  snprintf(list + used, size - used, "%d ", number);
}

static void noteInheritance(void) {
  sigset_t mask;
  int i;
  for (i = 3; i < 1024; ++i) {
    if (fcntl(i, F_GETFD) >= 0) append(inherited, sizeof inherited, i);
  }
  sigprocmask(SIG_BLOCK, NULL, &mask);
  for (i = 1; i < NSIG; ++i) {
    struct sigaction action;
    if (sigismember(&mask, i) == 1) append(blocked, sizeof blocked, i);
    if (sigaction(i, NULL, &action) == 0 && action.sa_handler == SIG_IGN) {
      append(ignored, sizeof ignored, i);
    }
  }
}

static void field(FILE* out, const char* key, const char* bytes, size_t length) {
  fprintf(out, "%s %zu\n", key, length);
  fwrite(bytes, 1, length, out);
  fputc('\n', out);
}

static void textField(FILE* out, const char* key, const char* text) {
  field(out, key, text, strlen(text));
}

static void numberField(FILE* out, const char* key, long long number) {
  char text[32];
  snprintf(text, sizeof text, "%lld", number);
  textField(out, key, text);
}

static void streamField(FILE* out, int fd) {
  char key[8];
  char text[96];
  struct stat info;
  int flags = fcntl(fd, F_GETFL);
  snprintf(key, sizeof key, "fd%d", fd);
  if (flags < 0 || fstat(fd, &info) != 0) {
    textField(out, key, "closed");
    return;
  }
  const char* mode = (flags & O_ACCMODE) == O_RDONLY   ? "r"
                     : (flags & O_ACCMODE) == O_WRONLY ? "w"
                                                       : "rw";
  snprintf(text, sizeof text, "%llu %llu %s", (unsigned long long)info.st_dev,
           (unsigned long long)info.st_ino, mode);
  textField(out, key, text);
}

static void executableField(FILE* out) {
  char path[PATH_MAX + 1];
#ifdef __APPLE__
  char unresolved[PATH_MAX + 1];
  uint32_t size = sizeof unresolved;
  if (_NSGetExecutablePath(unresolved, &size) != 0 || realpath(unresolved, path) == NULL) return;
#else
  ssize_t length = readlink("/proc/self/exe", path, PATH_MAX);
  if (length < 0) return;
  path[length] = '\0';
#endif
  textField(out, "exe", path);
}

/* Status flags belong to the open file description, not the descriptor: a change made through
 * stdout shows through stderr only when both lead to the same one. */
static const char* sharedDescription(void) {
  int outFlags = fcntl(STDOUT_FILENO, F_GETFL);
  int errFlags = fcntl(STDERR_FILENO, F_GETFL);
  int seen;
  if (outFlags < 0 || errFlags < 0) return "closed";
  fcntl(STDOUT_FILENO, F_SETFL, outFlags ^ O_APPEND);
  seen = fcntl(STDERR_FILENO, F_GETFL);
  fcntl(STDOUT_FILENO, F_SETFL, outFlags);
  return (seen & O_APPEND) != (errFlags & O_APPEND) ? "yes" : "no";
}

static char* readAll(int fd, size_t* length) {
  size_t capacity = 4096;
  char* bytes = malloc(capacity);
  *length = 0;
  for (;;) {
    ssize_t got;
    if (*length == capacity) {
      capacity *= 2;
      bytes = realloc(bytes, capacity);
    }
    got = read(fd, bytes + *length, capacity - *length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return bytes;
    *length += (size_t)got;
  }
}

static int enabled(const char* name) {
  const char* value = getenv(name);
  return value != NULL && strcmp(value, "1") == 0;
}

static void writeText(int fd, const char* text) {
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t wrote = write(fd, text, left);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    text += wrote;
    left -= (size_t)wrote;
  }
}

static void writeRecord(const char* path, int argc, char** argv, const char* input,
                        size_t inputLength) {
  char temporary[PATH_MAX + 16];
  char cwd[PATH_MAX + 1];
  FILE* out;
  int i;
  snprintf(temporary, sizeof temporary, "%s.partial", path);
  out = fopen(temporary, "w");
  if (out == NULL) return;
  for (i = 0; i < argc; ++i) textField(out, "arg", argv[i]);
  if (getcwd(cwd, sizeof cwd) != NULL) textField(out, "cwd", cwd);
  executableField(out);
  for (i = 0; environ[i] != NULL; ++i) textField(out, "env", environ[i]);
  for (i = 0; i < 3; ++i) streamField(out, i);
  numberField(out, "pid", (long long)getpid());
  numberField(out, "pgid", (long long)getpgrp());
  numberField(out, "sid", (long long)getsid(0));
  if (input != NULL) field(out, "stdin", input, inputLength);
  if (enabled("FAKE_PYTHON_PROBE")) textField(out, "shared", sharedDescription());
  textField(out, "inherited", inherited);
  textField(out, "blocked", blocked);
  textField(out, "ignored", ignored);
  if (fclose(out) == 0) rename(temporary, path);
}

int main(int argc, char** argv) {
  const char* record = getenv("FAKE_PYTHON_RECORD");
  const char* text;
  char* input = NULL;
  size_t inputLength = 0;

  noteInheritance();
  if (enabled("FAKE_PYTHON_READ_STDIN")) input = readAll(STDIN_FILENO, &inputLength);
  if ((text = getenv("FAKE_PYTHON_STDOUT")) != NULL) writeText(STDOUT_FILENO, text);
  if ((text = getenv("FAKE_PYTHON_STDERR")) != NULL) writeText(STDERR_FILENO, text);
  if (record != NULL) writeRecord(record, argc, argv, input, inputLength);
  free(input);

  if ((text = getenv("FAKE_PYTHON_SIGNAL")) != NULL) {
    int signalNumber = atoi(text);
    signal(signalNumber, SIG_DFL);
    kill(getpid(), signalNumber);
  }
  if (enabled("FAKE_PYTHON_SLEEP")) {
    for (;;) pause();
  }
  text = getenv("FAKE_PYTHON_EXIT");
  return text != NULL ? atoi(text) : 0;
}
