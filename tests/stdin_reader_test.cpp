// Reading standard input to its end: from a pipe, and from a regular file, whose size is known
// up front.
#include "stdin_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <thread>

#include "support/scratch_dir.h"

namespace korvane {
namespace {

// Bytes that differ from page to page and within one, so that a page out of place shows.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return bytes;
}

void expectText(const TextBuffer& text, const std::string& expected) {
  ASSERT_EQ(text.size(), expected.size());
  EXPECT_TRUE(text.view() == expected);
  EXPECT_EQ(text.data()[text.size()], '\0');
  // The slack past the NUL may be read.
  char sum = 0;
  for (std::size_t i = 1; i <= TextBuffer::kReadSlack; ++i) sum ^= text.data()[text.size() + i];
  (void)sum;
}

TEST(ReadToEnd, RegularFilesOfEverySizeAndOffset) {
  struct FileCase {
    std::size_t size;
    std::size_t offset;  // already read before
  };
  constexpr std::size_t kLarge = std::size_t{8} << 20;  // many pages, read in one
  const FileCase cases[] = {
      {0, 0},
      {1000, 0},
      {kLarge, 0},  // a whole number of pages
      {kLarge + 1, 0},
      {kLarge + 4090, 0},  // the NUL and slack past a page
      {kLarge + 100, 3},
      {kLarge + 100, kLarge + 100},  // partly and wholly read already
  };
  test::ScratchDir dir;
  for (const FileCase& c : cases) {
    const std::string bytes = pattern(c.size);
    const std::string path = dir.at("event.json");
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    ASSERT_EQ(write(out, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(out);
    int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_EQ(lseek(in, static_cast<off_t>(c.offset), SEEK_SET), static_cast<off_t>(c.offset));
    {
      TextBuffer text = readToEnd(in);
      expectText(text, bytes.substr(c.offset));
      // Read to its end, whichever way it was read.
      EXPECT_EQ(lseek(in, 0, SEEK_CUR), static_cast<off_t>(c.size)) << c.size;
      TextBuffer moved = std::move(text);
      expectText(moved, bytes.substr(c.offset));
    }
    close(in);
  }
}

TEST(ReadToEnd, APipeIsReadWhateverItsLength) {
  for (std::size_t size : {std::size_t{0}, std::size_t{70000}, std::size_t{9} << 20}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string bytes = pattern(size);
    std::thread writer([&] {
      for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fds[1], bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      close(fds[1]);
    });
    TextBuffer text = readToEnd(fds[0]);
    writer.join();
    close(fds[0]);
    expectText(text, bytes);
  }
}

}  // namespace
}  // namespace korvane
