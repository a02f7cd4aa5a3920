/*
 * Keeps float storage behind one raw pointer, obtained from a single aligned allocator and
 * returned with std::free. Growth and zeroing both pass through resize. Moves hand the pointer
 * over and leave the source empty.
 */
#include "common/aligned_buffer.h"

#include "common/fault_injection.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace velmorand {

void* allocate_aligned(std::size_t n_bytes) {
  if (fault_injection::allocation_should_fail()) throw std::bad_alloc();
  void* p = nullptr;
  // posix_memalign with size 0 may return null or a unique pointer; ask for at least one
  // alignment unit so a successful call always yields storage we can free.
  if (posix_memalign(&p, AlignedBuffer::alignment, n_bytes == 0 ? AlignedBuffer::alignment : n_bytes) != 0 ||
      p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}

AlignedBuffer::AlignedBuffer(AlignedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

AlignedBuffer& AlignedBuffer::operator=(AlignedBuffer&& other) noexcept {
  // Without this test a self-move would free the block and then keep pointing at it.
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

AlignedBuffer::~AlignedBuffer() { std::free(data_); }

void AlignedBuffer::resize(std::size_t n) {
  if (n > max_size) throw std::length_error("vector");
  if (n > capacity_) {
    // Capacity 100 grows to 200 for n = 101 and to 500 for n = 500; the halved limit stops the
    // doubling from overflowing.
    std::size_t new_capacity = capacity_ > max_size / 2 ? max_size : 2 * capacity_;
    if (new_capacity < n) new_capacity = n;
    // This may throw, so it runs before any member changes: a failed growth leaves the old
    // contents intact.
    auto* fresh = static_cast<float*>(allocate_aligned(new_capacity * sizeof(float)));
    if (size_ > 0) std::memcpy(fresh, data_, size_ * sizeof(float));
    std::free(data_);
    data_ = fresh;
    capacity_ = new_capacity;
  }
  size_ = n;
}

void AlignedBuffer::assign_zeros(std::size_t n) {
  resize(n);
  if (n > 0) std::memset(data_, 0, n * sizeof(float));
}

}  // namespace velmorand
