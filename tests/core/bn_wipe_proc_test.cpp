// Releasing a secret number must leave no digit or mask word in freed memory.
// This program replaces the array allocation functions to look at each block
// as it is released.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "core/bn.hpp"
#include "core/mask_bn.hpp"

namespace {

bool g_watch = false;
std::vector<bool> g_released_zero;  // one entry per watched release: all bytes zero?

constexpr size_t kHead = 16;

}  // namespace

void* operator new[](size_t n) {
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHead));
  if (p == nullptr) throw std::bad_alloc();
  *reinterpret_cast<size_t*>(p) = n;
  return p + kHead;
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHead));
  if (p == nullptr) return nullptr;
  *reinterpret_cast<size_t*>(p) = n;
  return p + kHead;
}
void operator delete[](void* q) noexcept {
  if (q == nullptr) return;
  auto* p = static_cast<unsigned char*>(q) - kHead;
  if (g_watch) {
    size_t n = *reinterpret_cast<size_t*>(p);
    bool zero = true;
    for (size_t i = 0; i < n; i++) zero = zero && p[kHead + i] == 0;
    g_released_zero.push_back(zero);
  }
  std::free(p);
}
void operator delete[](void* q, size_t) noexcept { operator delete[](q); }

namespace vorna {

BIGNUM* make(std::initializer_list<uint64_t> v) {
  BIGNUM* a = BN_new();
  a->d = bn_words_new(static_cast<int>(v.size()));
  std::copy(v.begin(), v.end(), a->d);
  a->dmax = a->top = static_cast<int>(v.size());
  return a;
}

TEST(BignumWipe, ReleasingAMaskedCopyWipesBothArrays) {
  BIGNUM* a = make({0x1122334455667788ull, 0x99AABBCCDDEEFF00ull, 3});
  ASSERT_EQ(BN_mask(a), 1);
  BIGNUM* c = BN_dup(a);
  ASSERT_TRUE(c->flags & BN_FLG_MASKED);
  g_released_zero.clear();
  g_watch = true;
  BN_clear_free(c);
  g_watch = false;
  EXPECT_EQ(g_released_zero, (std::vector<bool>{true, true}));
  BN_clear_free(a);
}

TEST(BignumWipe, UnmaskedCopiesAndTemporariesAreWiped) {
  BIGNUM* a = make({0xDEADBEEFull, 0xCAFEull});
  ASSERT_EQ(BN_mask(a), 1);
  unsigned char out[16];
  g_released_zero.clear();
  g_watch = true;
  EXPECT_EQ(BN_bn2bin_n(a, out, 16), 10);  // unmasks a copy and releases it
  ::BIGNUM* o = bn_to_openssl(a, true);
  g_watch = false;
  ASSERT_NE(o, nullptr);
  ::BN_clear_free(o);
  ASSERT_FALSE(g_released_zero.empty());
  for (bool z : g_released_zero) EXPECT_TRUE(z);
  BN_clear_free(a);
}

TEST(BignumWipe, PlainFreeDoesNotWipe) {
  // BN_free is the cheap release for public values.
  BIGNUM* a = make({0x55});
  g_released_zero.clear();
  g_watch = true;
  BN_free(a);
  g_watch = false;
  EXPECT_EQ(g_released_zero, std::vector<bool>{false});
}

}  // namespace vorna
