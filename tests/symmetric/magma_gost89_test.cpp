// Magma is GOST 28147-89 with the param Z substitution in big-endian byte
// order: Magma(K, P) = rev(E(wordswap(K), rev(P))), where wordswap reverses
// the bytes of each 4-byte key word and rev reverses the 8-byte block.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "symmetric/gost89.hpp"
#include "symmetric/magma.hpp"

namespace vorna {
namespace {

TEST(MagmaGost89, AgreesWithSimpleSubstitutionUnderParamZ) {
  std::mt19937 rng(0x28147);
  for (int round = 0; round < 16; ++round) {
    unsigned char key[32], swapped[32], blocks[4][8];
    for (auto& b : key) b = static_cast<unsigned char>(rng());
    for (auto& blk : blocks)
      for (auto& b : blk) b = static_cast<unsigned char>(rng());
    for (int w = 0; w < 8; ++w)
      for (int j = 0; j < 4; ++j) swapped[4 * w + j] = key[4 * w + 3 - j];

    void* magma = MAGMA_new();
    ASSERT_EQ(MAGMA_init(magma, key, 1), 1);
    for (int direction : {1, 0}) {
      GOSTE* g = GOSTE_new();
      ASSERT_NE(g, nullptr);
      ASSERT_EQ(GOSTE_simple_subst_init(g, direction, swapped, TC26_GOSTE_get_sbox_B()), 1);
      for (auto& blk : blocks) {
        unsigned char ours[8], theirs[8];
        if (direction) {
          MAGMA_encrypt_block(magma, blk, ours);
        } else {
          MAGMA_decrypt_block(magma, blk, ours);
        }
        std::reverse_copy(blk, blk + 8, theirs);
        ASSERT_EQ(GOSTE_simple_subst_update(g, theirs, nullptr, 1), 1);
        std::reverse(theirs, theirs + 8);
        EXPECT_TRUE(std::equal(ours, ours + 8, theirs)) << "direction " << direction;
      }
      GOSTE_free(g);
    }
    MAGMA_free(magma);
  }
}

}  // namespace
}  // namespace vorna
