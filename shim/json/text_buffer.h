// The bytes of a JSON text as the reader takes them: one block from malloc, always followed by a
// NUL, that grows with realloc and is never filled before it is written. A fresh page is then
// touched once, by whatever writes the text into it (for standard input, the kernel's copy),
// where a std::string would first zero every byte it is resized to.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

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

  // Never null: an empty buffer still reads as "" (the NUL the reader stops at).
  const char* data() const { return data_ != nullptr ? data_ : ""; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data(), size_}; }
  operator std::string_view() const { return view(); }  // NOLINT: the text is its bytes

  // Room for `count` bytes in all (and the NUL), kept in place; bytes past size() are unset.
  void reserve(std::size_t count) {
    if (count <= capacity_ && data_ != nullptr) return;
    void* grown = std::realloc(data_, count + 1 + kReadSlack);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = count;
    data_[size_] = '\0';
    chooseHugePages(data_, size_ + 1, count);
  }
  std::size_t capacity() const { return capacity_; }
  // Where bytes are appended: capacity() - size() of them may be written there.
  char* tail() { return data_ + size_; }
  // Takes `count` bytes written at tail() as part of the text.
  void grow(std::size_t count) { setSize(size_ + count); }

 private:
  void setSize(std::size_t size) {
    size_ = size;
    if (data_ != nullptr) data_[size_] = '\0';
  }
};

}  // namespace korvane
