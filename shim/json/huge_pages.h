// Event-sized buffers and the kernel's huge pages. Whether huge pages make the first touch of a
// buffer of many megabytes cheaper depends on the machine and on the moment: one fault per 2 MiB
// instead of one per 4 KiB, but each of them clears 2 MiB at once, out of the cache, and a
// virtual machine may have to back fresh huge pages on its host first, which has been measured
// at twice the cost of the whole capture. So the first event-sized buffer of a process times
// both kinds on its own fresh memory, 2 MiB of each, and the rest of its buffers follow the
// cheaper one.
#pragma once

#include <cstddef>

#if defined(__linux__)
#include <sys/mman.h>
#include <time.h>

#include <cstdint>
#endif

namespace korvane {

// Buffers below this size are left as they are: the choice would cost more than it can gain.
inline constexpr std::size_t kHugePageBuffer = std::size_t{8} << 20;

#if defined(__linux__) && defined(MADV_HUGEPAGE) && !defined(KORVANE_NO_HUGE_PAGES)
// KORVANE_NO_HUGE_PAGES, for measuring what the choice buys, leaves every buffer as it is.
namespace huge_pages_detail {

inline constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
inline constexpr std::uintptr_t kSmallPage = 4096;

inline long long nanosecondsNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// Touches one byte per small page of [begin, end) and returns how long that took. The buffer's
// bytes are unset until written, so a zero written here changes nothing that is read.
inline long long touch(std::uintptr_t begin, std::uintptr_t end, std::uintptr_t step) {
  const long long start = nanosecondsNow();
  for (std::uintptr_t at = begin; at < end; at += step) *reinterpret_cast<volatile char*>(at) = 0;
  return nanosecondsNow() - start;
}

// -1: not measured yet; 0: small pages are cheaper here; 1: huge pages are.
inline int& choice() {
  static int chosen = -1;
  return chosen;
}

}  // namespace huge_pages_detail
#endif

// Called for a buffer of `size` bytes at `data` whose bytes from `fresh` on have never been
// touched. Advises huge pages for it when they are the cheaper kind here.
inline void chooseHugePages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t fresh,
                            [[maybe_unused]] std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE) && !defined(KORVANE_NO_HUGE_PAGES)
  using namespace huge_pages_detail;
  if (size < kHugePageBuffer || choice() == 0) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + kSmallPage - 1) & ~(kSmallPage - 1);
  const std::uintptr_t end = (start + size) & ~(kSmallPage - 1);
  if (choice() < 0) {
    // Two aligned 2 MiB stretches of never-touched memory: the first in small pages, the
    // second advised. Where there is no room for them the choice waits for a larger buffer.
    const std::uintptr_t probe = (start + fresh + kHugePage - 1) & ~(kHugePage - 1);
    if (probe + 2 * kHugePage > end) return;
    const long long small = touch(probe, probe + kHugePage, kSmallPage);
    madvise(reinterpret_cast<void*>(probe + kHugePage), kHugePage, MADV_HUGEPAGE);
    const long long huge = touch(probe + kHugePage, probe + 2 * kHugePage, kSmallPage);
    choice() = huge < small ? 1 : 0;
    if (choice() == 0) return;
  }
  // Only advice: a kernel without huge pages leaves the buffer as it was.
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace korvane
