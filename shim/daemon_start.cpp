#include "daemon_start.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#if defined(__linux__)
#include <dirent.h>
#include <sys/syscall.h>

#include <cstdlib>
#endif

namespace korvane {

namespace {

#if defined(__APPLE__)
// The system closes every descriptor that no file action names.
constexpr short kInheritNothing = POSIX_SPAWN_CLOEXEC_DEFAULT;

bool closeStrays(posix_spawn_file_actions_t&) {
  return true;
}
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
constexpr short kInheritNothing = 0;

bool closeStrays(posix_spawn_file_actions_t& actions) {
  return posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0;
}
#else
// No file action here closes a range (musl), so the shim marks its own stray descriptors
// close-on-exec instead. That is sound because nothing it starts later in a hook run needs them.
constexpr short kInheritNothing = 0;

void markCloseOnExec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The descriptors the system lists as open; false where it lists none.
bool markListed() {
#if defined(__linux__)
  DIR* open = opendir("/proc/self/fd");
  if (open == nullptr) return false;
  const int own = dirfd(open);
  while (const dirent* entry = readdir(open)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && fd > STDERR_FILENO && fd != own) {
      markCloseOnExec(static_cast<int>(fd));
    }
  }
  closedir(open);
  return true;
#else
  return false;
#endif
}

bool closeStrays(posix_spawn_file_actions_t&) {
#if defined(SYS_close_range)
  constexpr unsigned kCloseRangeCloexec = 1U << 2;  // CLOSE_RANGE_CLOEXEC, Linux 5.11
  if (syscall(SYS_close_range, STDERR_FILENO + 1U, ~0U, kCloseRangeCloexec) == 0) return true;
#endif
  // Older kernels and emulators that do not pass the call on: what the process lists as open,
  // else every descriptor number up to the limit.
  if (markListed()) return true;
  const long limit = sysconf(_SC_OPEN_MAX);
  for (long fd = STDERR_FILENO + 1; fd < limit; ++fd) markCloseOnExec(static_cast<int>(fd));
  return true;
}
#endif

}  // namespace

bool startClean(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attributes) {
  sigset_t none;
  sigset_t every;
  sigemptyset(&none);
  sigfillset(&every);
  // Their action cannot be changed, and some systems refuse to be asked.
  sigdelset(&every, SIGKILL);
  sigdelset(&every, SIGSTOP);
  const short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | kInheritNothing;
  return posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
         posix_spawnattr_setsigdefault(&attributes, &every) == 0 &&
         posix_spawnattr_setflags(&attributes, flags) == 0 && closeStrays(actions);
}

bool startIn(posix_spawn_file_actions_t& actions, const char* directory) {
  return posix_spawn_file_actions_addchdir_np(&actions, directory) == 0;
}

}  // namespace korvane
