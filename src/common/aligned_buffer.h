// AlignedBuffer: a growable array of floats whose storage is 64-byte aligned, for the
// scratch and the per-octave planes that SIMD loops read and write.
//
// - resize() keeps the contents; new elements are left uninitialised.
// - Growth beyond the capacity reallocates to max(2 * capacity, requested) and copies.
// - Shrinking only shortens; the capacity is kept.
// - A request beyond 2^62 - 1 elements throws std::length_error("vector");
//   a failed allocation throws std::bad_alloc.
// Not thread-safe; a buffer belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmorand {

class AlignedBuffer {
 public:
  static constexpr std::size_t alignment = 64;
  static constexpr std::size_t max_size = (std::size_t{1} << 62) - 1;

  AlignedBuffer() = default;
  explicit AlignedBuffer(std::size_t n) { resize(n); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  AlignedBuffer(AlignedBuffer&& other) noexcept;
  AlignedBuffer& operator=(AlignedBuffer&& other) noexcept;
  ~AlignedBuffer();

  void resize(std::size_t n);
  // resize(n) followed by setting every element to zero.
  void assign_zeros(std::size_t n);

  float* data() noexcept { return data_; }
  const float* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  float& operator[](std::size_t i) noexcept { return data_[i]; }
  const float& operator[](std::size_t i) const noexcept { return data_[i]; }

 private:
  float* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The one place aligned storage is obtained: posix_memalign with 64-byte alignment.
// Throws std::bad_alloc on failure. Release with std::free.
void* allocate_aligned(std::size_t n_bytes);

}  // namespace velmorand
