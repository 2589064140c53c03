// The bytes of a JSON text as the reader takes them: one block from malloc, always followed by a
// NUL, that grows with realloc and is never filled before it is written. A fresh page is then
// touched once, by whatever writes the text into it (for standard input, the kernel's copy),
// where a std::string would first zero every byte it is resized to. A large regular file can
// instead be mapped (see mapFile), which copies and clears nothing at all.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "huge_pages.h"
#include "malloc_block.h"

namespace korvane {

class TextBuffer : private MallocBlock<char> {
 public:
  // Bytes past the NUL that may be read, whatever they hold: a writer copies a short token or
  // name with one fixed-size move instead of measuring it out.
  static constexpr std::size_t kReadSlack = 32;

  TextBuffer() = default;
  explicit TextBuffer(std::string_view bytes) {
    reserve(bytes.size());
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
    setSize(bytes.size());
  }
  TextBuffer(TextBuffer&& other) noexcept
      : MallocBlock<char>(std::move(other)), mapped_(std::exchange(other.mapped_, 0)) {}
  TextBuffer& operator=(TextBuffer&& other) noexcept {
    if (this != &other) {
      unmap();
      MallocBlock<char>::operator=(std::move(other));
      mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
  }
  ~TextBuffer() { unmap(); }

  // The `size` bytes of the regular file `fd` from its start, mapped read-only: the pages are
  // the file's own cached ones, so nothing is copied or cleared, where reading would clear a
  // fresh page for each one and copy the file into it. Fresh zero pages behind the file give
  // the NUL and the read slack. Nothing when the file cannot be mapped. A mapped buffer does not
  // grow. The file must not shrink while the buffer lives.
  static std::optional<TextBuffer> mapFile([[maybe_unused]] int fd,
                                           [[maybe_unused]] std::size_t size) {
#if __has_include(<sys/mman.h>)
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t span = (size + 1 + kReadSlack + page - 1) / page * page;
    void* area = mmap(nullptr, span, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return std::nullopt;
    int flags = MAP_PRIVATE | MAP_FIXED;
#ifdef MAP_POPULATE
    flags |= MAP_POPULATE;  // the whole file is read: its pages are mapped in one go
#endif
    if (size == 0 || mmap(area, size, PROT_READ, flags, fd, 0) != area) {
      munmap(area, span);
      return std::nullopt;
    }
    TextBuffer text;
    text.data_ = static_cast<char*>(area);
    text.size_ = size;
    text.capacity_ = size;
    text.mapped_ = span;
    return text;
#else
    return std::nullopt;
#endif
  }

  // Never null: an empty buffer still reads as "" (the NUL the reader stops at).
  const char* data() const {
    return data_ != nullptr ? data_ : "";
  }
  std::size_t size() const {
    return size_;
  }
  std::string_view view() const {
    return {data(), size_};
  }
  operator std::string_view() const {
    return view();
  }  // NOLINT: the text is its bytes

  // Room for `count` bytes in all (and the NUL), kept in place; bytes past size() are unset.
  // Not for a mapped buffer.
  void reserve(std::size_t count) {
    if (count <= capacity_ && data_ != nullptr) return;
    void* grown = std::realloc(data_, count + 1 + kReadSlack);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = count;
    data_[size_] = '\0';
    chooseHugePages(data_, size_ + 1, count);
  }
  std::size_t capacity() const {
    return capacity_;
  }
  // Where bytes are appended: capacity() - size() of them may be written there.
  char* tail() {
    return data_ + size_;
  }
  // Takes `count` bytes written at tail() as part of the text.
  void grow(std::size_t count) {
    setSize(size_ + count);
  }

 private:
  void unmap() {
#if __has_include(<sys/mman.h>)
    if (mapped_ != 0) munmap(data_, mapped_);
#endif
    if (mapped_ != 0) data_ = nullptr;  // MallocBlock frees what is left
    mapped_ = 0;
  }
  void setSize(std::size_t size) {
    size_ = size;
    if (data_ != nullptr) data_[size_] = '\0';
  }

  std::size_t mapped_ = 0;  // bytes mapped at data_, or 0 for a block from malloc
};

}  // namespace korvane
