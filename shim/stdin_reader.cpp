#include "stdin_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace korvane {

namespace {

constexpr std::size_t kFirstChunk = 16 * 1024;

// A regular file tells its size up front, so a large event is read into one exactly sized
// buffer instead of being copied through every step of a growing one.
std::size_t expectedSize(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const off_t offset = lseek(fd, 0, SEEK_CUR);
  if (offset < 0 || offset >= st.st_size) return 0;
  return static_cast<std::size_t>(st.st_size - offset);
}

}  // namespace

TextBuffer readToEnd(int fd) {
  // A file is read, not mapped: a mapping would make the event whatever the file holds at
  // each moment of the reading and writing, and a file cut short under it a crash.
  const std::size_t expected = expectedSize(fd);
  TextBuffer data;
  // One byte beyond the expected size lets the read that sees end of stream land without growing.
  std::size_t capacity = expected + 1;
  if (capacity < kFirstChunk) capacity = kFirstChunk;
  data.reserve(capacity);
  for (;;) {
    if (data.size() == data.capacity()) data.reserve(data.size() + data.size() / 2);
    // The kernel's copy is the first write to each fresh page: nothing is zeroed beforehand.
    const ssize_t got = read(fd, data.tail(), data.capacity() - data.size());
    if (got > 0) {
      data.grow(static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return data;
}

}  // namespace korvane
