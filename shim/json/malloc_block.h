// The storage of a growable buffer: one block of plain elements from malloc, grown with realloc
// and never filled before it is written. Large blocks are then remapped rather than copied, and a
// fresh page is touched once, by whatever writes into it.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <utility>

namespace korvane {

template <typename T>
class MallocBlock {
 public:
  MallocBlock() = default;
  MallocBlock(MallocBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  MallocBlock& operator=(MallocBlock&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  MallocBlock(const MallocBlock&) = delete;
  MallocBlock& operator=(const MallocBlock&) = delete;
  ~MallocBlock() { std::free(data_); }

 protected:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace korvane
