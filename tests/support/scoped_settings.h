// Scoped settings for the C++ tests: VELMORAND_THREADS and the forced SIMD path, each set for
// one scope and put back as it was. Not to be used while another thread may read the
// environment or run a transform.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "common/cpu_dispatch.h"

namespace velmorand::test_support {

// Sets VELMORAND_THREADS to value (nullptr unsets it) and restores the old value at the end.
class ScopedThreads {
 public:
  explicit ScopedThreads(const char* value) {
    if (const char* old = std::getenv("VELMORAND_THREADS")) saved_ = old;
    set(value);
  }
  ~ScopedThreads() { set(saved_ ? saved_->c_str() : nullptr); }
  ScopedThreads(const ScopedThreads&) = delete;
  ScopedThreads& operator=(const ScopedThreads&) = delete;

 private:
  static void set(const char* value) {
    if (value) {
      setenv("VELMORAND_THREADS", value, 1);
    } else {
      unsetenv("VELMORAND_THREADS");
    }
  }
  std::optional<std::string> saved_;
};

// Forces one SIMD path and returns to the automatic choice at the end.
class ForcedSimdPath {
 public:
  explicit ForcedSimdPath(SimdPath path) { detail::force_simd_path(path); }
  ~ForcedSimdPath() { detail::force_simd_path(std::nullopt); }
  ForcedSimdPath(const ForcedSimdPath&) = delete;
  ForcedSimdPath& operator=(const ForcedSimdPath&) = delete;
};

}  // namespace velmorand::test_support
