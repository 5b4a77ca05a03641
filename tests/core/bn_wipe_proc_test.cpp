// Releasing a secret number must leave no digit or mask word in freed memory.
// The digit and mask arrays are blocks of the memory hooks; the shared test
// allocator keeps a copy of each block as it is released.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/bn.hpp"
#include "core/mask_bn.hpp"
#include "tests/support/wipe_allocator.hpp"

namespace vorna {

namespace {

BIGNUM* make(std::initializer_list<uint64_t> v) {
  BIGNUM* a = BN_new();
  a->d = bn_words_new(static_cast<int>(v.size()));
  std::copy(v.begin(), v.end(), a->d);
  a->dmax = a->top = static_cast<int>(v.size());
  return a;
}

// One entry per released block: were all its bytes zero?
std::vector<bool> zero_flags(const test::WipeAllocator& wa) {
  std::vector<bool> z;
  for (const auto& b : wa.released()) z.push_back(std::all_of(b.begin(), b.end(), [](unsigned char c) { return c == 0; }));
  return z;
}

}  // namespace

TEST(BignumWipe, ReleasingAMaskedCopyWipesBothArrays) {
  test::WipeAllocator wa;
  BIGNUM* a = make({0x1122334455667788ull, 0x99AABBCCDDEEFF00ull, 3});
  ASSERT_EQ(BN_mask(a), 1);
  BIGNUM* c = BN_dup(a);
  ASSERT_TRUE(c->flags & BN_FLG_MASKED);
  wa.forget();
  BN_clear_free(c);
  EXPECT_EQ(zero_flags(wa), (std::vector<bool>{true, true}));
  BN_clear_free(a);
}

TEST(BignumWipe, UnmaskedCopiesAndTemporariesAreWiped) {
  test::WipeAllocator wa;
  BIGNUM* a = make({0xDEADBEEFull, 0xCAFEull});
  ASSERT_EQ(BN_mask(a), 1);
  unsigned char out[16];
  wa.forget();
  EXPECT_EQ(BN_bn2bin_n(a, out, 16), 10);  // unmasks a copy and releases it
  ::BIGNUM* o = bn_to_openssl(a, true);
  ASSERT_NE(o, nullptr);
  ::BN_clear_free(o);
  const auto z = zero_flags(wa);
  ASSERT_FALSE(z.empty());
  for (bool b : z) EXPECT_TRUE(b);
  BN_clear_free(a);
}

TEST(BignumWipe, PlainFreeDoesNotWipe) {
  // BN_free is the cheap release for public values.
  test::WipeAllocator wa;
  BIGNUM* a = make({0x55});
  wa.forget();
  BN_free(a);
  EXPECT_EQ(zero_flags(wa), std::vector<bool>{false});
}

}  // namespace vorna
