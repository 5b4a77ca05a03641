// A test allocator installed through the library's memory hooks
// (CRYPTO_set_mem_functions). While one is alive, every block allocated
// through the hooks is remembered with its size, and at release a copy of its
// bytes is kept, so that a test can ask whether a secret was still in a block
// when the block went back to the system:
//
//   test::WipeAllocator wa;
//   GOSTE_free(ctx);
//   EXPECT_EQ(wa.released_containing(key, 32), 0u);
//
// Blocks allocated before it was installed are released untouched. It
// restores the previous hooks when it goes out of scope. Header-only, so that
// programs of their own (_proc_test) can use it too.
#pragma once

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/mem.hpp"

namespace vorna::test {

class WipeAllocator {
 public:
  WipeAllocator() {
    CRYPTO_get_mem_functions(&saved_m_, &saved_r_, &saved_f_);
    CRYPTO_get_locked_mem_functions(&saved_lm_, &saved_lf_);
    {
      std::lock_guard<std::mutex> g(state().mu);
      state().live.clear();
      state().released.clear();
    }
    CRYPTO_set_mem_functions(alloc, realloc_block, release);
  }
  ~WipeAllocator() {
    CRYPTO_set_mem_functions(saved_m_, saved_r_, saved_f_);
    CRYPTO_set_locked_mem_functions(saved_lm_, saved_lf_);
    std::lock_guard<std::mutex> g(state().mu);
    state().live.clear();
    state().released.clear();
  }
  WipeAllocator(const WipeAllocator&) = delete;
  WipeAllocator& operator=(const WipeAllocator&) = delete;

  // Copies of the blocks released so far, in release order.
  std::vector<std::vector<unsigned char>> released() const {
    std::lock_guard<std::mutex> g(state().mu);
    return state().released;
  }
  // How many released blocks held the n bytes of needle somewhere.
  size_t released_containing(const void* needle, size_t n) const {
    size_t count = 0;
    for (const auto& b : released())
      if (contains(b, needle, n)) ++count;
    return count;
  }
  void forget() {
    std::lock_guard<std::mutex> g(state().mu);
    state().released.clear();
  }

  static bool contains(const std::vector<unsigned char>& b, const void* needle, size_t n) {
    const auto* p = static_cast<const unsigned char*>(needle);
    if (n == 0 || b.size() < n) return false;
    for (size_t i = 0; i + n <= b.size(); ++i)
      if (std::memcmp(b.data() + i, p, n) == 0) return true;
    return false;
  }

 private:
  struct State {
    std::mutex mu;
    std::unordered_map<void*, size_t> live;
    std::vector<std::vector<unsigned char>> released;
  };
  static State& state() {
    static State s;
    return s;
  }
  static void* alloc(size_t n) {
    void* p = std::malloc(n);
    if (p != nullptr) {
      std::lock_guard<std::mutex> g(state().mu);
      state().live[p] = n;
    }
    return p;
  }
  static void keep(void* p) {  // under the mutex
    auto it = state().live.find(p);
    if (it == state().live.end()) return;
    const auto* b = static_cast<const unsigned char*>(p);
    state().released.emplace_back(b, b + it->second);
    state().live.erase(it);
  }
  static void* realloc_block(void* p, size_t n) {
    std::lock_guard<std::mutex> g(state().mu);
    if (p != nullptr) keep(p);  // the old block's bytes, as they were at the move
    void* q = std::realloc(p, n);
    if (q != nullptr) state().live[q] = n;
    return q;
  }
  static void release(void* p) {
    if (p == nullptr) return;
    {
      std::lock_guard<std::mutex> g(state().mu);
      keep(p);
    }
    std::free(p);
  }

  CRYPTO_malloc_fn saved_m_ = nullptr;
  CRYPTO_realloc_fn saved_r_ = nullptr;
  CRYPTO_free_fn saved_f_ = nullptr;
  CRYPTO_malloc_fn saved_lm_ = nullptr;
  CRYPTO_free_fn saved_lf_ = nullptr;
};

// While one is alive, every allocation through the memory hooks fails (for
// the failure paths of a release or a re-masking). Releases still work.
class NoMemory {
 public:
  NoMemory() {
    CRYPTO_get_mem_functions(&m_, &r_, &f_);
    CRYPTO_set_mem_functions([](size_t) -> void* { return nullptr; }, [](void*, size_t) -> void* { return nullptr; },
                             f_);
  }
  ~NoMemory() { CRYPTO_set_mem_functions(m_, r_, f_); }
  NoMemory(const NoMemory&) = delete;
  NoMemory& operator=(const NoMemory&) = delete;

 private:
  CRYPTO_malloc_fn m_ = nullptr;
  CRYPTO_realloc_fn r_ = nullptr;
  CRYPTO_free_fn f_ = nullptr;
};

}  // namespace vorna::test
