// Event-sized buffers: on Linux, transparent huge pages make the first touch of a buffer of many
// megabytes several times cheaper, since each page is faulted in once instead of per 4 KiB.
#pragma once

#include <cstddef>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#endif

namespace korvane {

inline void adviseHugePages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE) && !defined(KORVANE_NO_HUGE_PAGES)
  // KORVANE_NO_HUGE_PAGES, for measuring what the advice buys, leaves every buffer as it is.
  // Small buffers never span a huge page; the advice would only cost a system call.
  constexpr std::size_t kWorthAdvising = std::size_t{4} << 20;
  if (size < kWorthAdvising) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + size) & ~(page - 1);
  // Only advice: a kernel without huge pages leaves the buffer as it was.
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace korvane
