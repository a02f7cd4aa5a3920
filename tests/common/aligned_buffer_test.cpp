/*
 * Checks how a float buffer aligned to 64 bytes grows, shrinks, refuses oversized requests and
 * hands over its storage when moved.
 */
#include "common/aligned_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

namespace velmorand {
namespace {

TEST(AlignedBuffer, GrowthKeepsContentsAndAlignment) {
  AlignedBuffer b;
  EXPECT_TRUE(b.empty());
  for (std::size_t n : {1u, 3u, 8u, 9u, 33u, 1000u}) {
    const std::size_t old = b.size();
    b.resize(n);
    // Only the new elements are written, so the check from 0 below also covers values kept from
    // earlier sizes.
    for (std::size_t i = old; i < n; ++i) b[i] = static_cast<float>(i);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % 64, 0u);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(b[i], static_cast<float>(i));
  }
}

TEST(AlignedBuffer, CapacityDoublesOrFitsAndShrinkKeepsIt) {
  AlignedBuffer b(10);
  EXPECT_EQ(b.capacity(), 10u);
  // Doubling 10 covers 11, giving 20; doubling 20 gives only 40, so the request for 100 is fitted
  // exactly.
  b.resize(11);
  EXPECT_EQ(b.capacity(), 20u);
  b.resize(100);
  EXPECT_EQ(b.capacity(), 100u);
  b.resize(3);
  EXPECT_EQ(b.size(), 3u);
  EXPECT_EQ(b.capacity(), 100u);
}

TEST(AlignedBuffer, RefusesExcessiveSizes) {
  AlignedBuffer b;
  try {
    b.resize(AlignedBuffer::max_size + 1);
    FAIL() << "no exception";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "vector");
  }
  // The limit itself passes the length check, so here the allocation fails instead; neither throw
  // may change the size.
  EXPECT_THROW(b.resize(AlignedBuffer::max_size), std::bad_alloc);
  EXPECT_EQ(b.size(), 0u);
}

TEST(AlignedBuffer, MoveTransfersStorage) {
  AlignedBuffer a(5);
  a[4] = 2.5f;
  const float* p = a.data();
  AlignedBuffer b(std::move(a));
  // An equal pointer shows the storage changed owner without a copy.
  EXPECT_EQ(b.data(), p);
  EXPECT_EQ(b[4], 2.5f);
  EXPECT_EQ(a.size(), 0u);
}

}  // namespace
}  // namespace velmorand
