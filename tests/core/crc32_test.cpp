/*
 * Checks a CRC-32 whose result is the bitwise complement of zlib's, then the system random source
 * and memory wiping. The checksum is tested in one call and through its init, update and final
 * steps.
 */
#include "core/crc32.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "core/osrand.hpp"

namespace vorna {

TEST(Crc32, CheckValues) {
  // zlib gives CBF43926 for this text, and its complement is 340BC6D9.
  EXPECT_EQ(CRC32("123456789", 9), 0x340BC6D9u);
  EXPECT_EQ(CRC32("", 0), 0xFFFFFFFFu);
  EXPECT_EQ(CRC32(nullptr, 5), 0xFFFFFFFFu);
  uint32_t r = 0;
  EXPECT_EQ(CRC32_final(&r), 0xFFFFFFFFu);
  EXPECT_EQ(r, 0xFFFFFFFFu);
  EXPECT_EQ(CRC32_init(nullptr), 0);
  EXPECT_EQ(CRC32_update(&r, nullptr, 3), 0);
  EXPECT_EQ(CRC32_final(nullptr), 0u);
}

TEST(Crc32, RegisterIsZlibInverted) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(3);
  for (int n : {1, 2, 7, 64, 1000, 4099}) {
    std::vector<unsigned char> d(n);
    for (auto& b : d) b = static_cast<unsigned char>(rng());
    uint32_t z = static_cast<uint32_t>(::crc32(0L, d.data(), static_cast<uInt>(n)));
    uint32_t r;
    CRC32_init(&r);
    // in two pieces, to check the register carries over
    CRC32_update(&r, d.data(), n / 2);
    // A length of 7 is split into 3 and 4, and a length of 1 into 0 and 1.
    if (n - n / 2 > 0) CRC32_update(&r, d.data() + n / 2, n - n / 2);
    EXPECT_EQ(CRC32_final(&r), ~z) << n;
  }
}

TEST(OsRandom, Fills) {
  unsigned char a[64] = {0}, b[64] = {0};
  ASSERT_EQ(os_random_bytes(a, sizeof a), 1);
  ASSERT_EQ(os_random_bytes(b, sizeof b), 1);
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
  secure_zero(a, sizeof a);
  for (unsigned char c : a) EXPECT_EQ(c, 0);
}

}  // namespace vorna
