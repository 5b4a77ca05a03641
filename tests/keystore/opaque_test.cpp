// The 36-byte seal of a secret under a masked key.
#include "keystore/opaque.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "core/err.hpp"
#include "symmetric/gost89.hpp"

namespace vorna {

namespace {
// The tests seal data under this fixed key and open it again, directly, in place and after damage.
// A seal is the ciphertext followed by a 4-byte MAC, so 32 bytes become 36 and 40 become 44.
// Failures are read from both the last-error value and the error queue, which therefore have to be
// reset before each check that reads them.
const unsigned char kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
}

TEST(OpaqueSeal, RoundTripAndTamper) {
  GOSTE_KEY* k = GOSTE_KEY_new();
  ASSERT_EQ(GOSTE_KEY_init(k, kKey), 1);
  unsigned char zero[32] = {0}, sealed[36], back[32];
  ASSERT_EQ(PSE_encrypt32(zero, sealed, k, CP_GOSTE_get_sbox_A()), 1);
  // Sealing leaves the key masked, and the same key object then opens the seal.
  EXPECT_TRUE(k->flags & GOSTE_KEY_FLAG_MASKED);
  ASSERT_EQ(PSE_decrypt32(sealed, back, k, CP_GOSTE_get_sbox_A()), 1);
  EXPECT_EQ(std::memcmp(back, zero, 32), 0);
  // Any flipped byte, in the ciphertext or in the MAC, fails to open.
  for (int i = 0; i < 36; i++) {
    // Indexes 0 to 31 hit the ciphertext and 32 to 35 the MAC. The flip is undone at the end of
    // each round, so exactly one byte is wrong at a time.
    sealed[i] ^= 0x01;
    // The fill makes sure that the zeros found afterwards were written by the failing call.
    std::memset(back, 0xEE, sizeof(back));
    ERR_clear_error();
    ERR_set_last_error(LAST_ERROR_NONE);
    EXPECT_EQ(PSE_decrypt32(sealed, back, k, CP_GOSTE_get_sbox_A()), 0) << i;
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_MAC);
    // One failed open queues two entries, read oldest first: reason 100, then 74, and then the
    // queue is empty.
    EXPECT_EQ(ERR_get_error(), ERR_PACK(74, 104, 100));
    EXPECT_EQ(ERR_get_error(), ERR_PACK(74, 104, 74));
    EXPECT_EQ(ERR_get_error(), 0u);
    // no unchecked plaintext is handed out, and the key is masked again
    EXPECT_EQ(std::memcmp(back, zero, 32), 0);
    EXPECT_TRUE(k->flags & GOSTE_KEY_FLAG_MASKED);
    sealed[i] ^= 0x01;
  }
  // Another S-box does not open it either.
  EXPECT_EQ(PSE_decrypt32(sealed, back, k, CP_GOSTE_get_sbox_B()), 0);
  ERR_clear_error();
  GOSTE_KEY_free(k);
}

TEST(OpaqueSeal, InPlaceAndLengths) {
  GOSTE_KEY* k = GOSTE_KEY_new();
  ASSERT_EQ(GOSTE_KEY_init(k, kKey), 1);
  // Room for 40 bytes of data and the 4 bytes of MAC that sealing appends, also when input and
  // output are one buffer.
  unsigned char buf[44], ref[44];
  for (int i = 0; i < 40; i++) buf[i] = static_cast<unsigned char>(i);
  ASSERT_EQ(PSE_encrypt(buf, ref, 40, k, nullptr), 1);
  ASSERT_EQ(PSE_encrypt(buf, buf, 40, k, nullptr), 1);  // one buffer
  EXPECT_EQ(std::memcmp(buf, ref, 44), 0);
  ASSERT_EQ(PSE_decrypt(buf, buf, 40, k, nullptr), 1);
  for (int i = 0; i < 40; i++) EXPECT_EQ(buf[i], i);
  // Lengths must be positive multiples of 8: 12 is one block and a half, and -8 is a multiple but
  // negative.
  for (int bad : {0, 7, 12, -8}) {
    ERR_clear_error();
    EXPECT_EQ(PSE_encrypt(buf, ref, bad, k, nullptr), 0);
    EXPECT_EQ(ERR_get_error(), ERR_PACK(74, 105, 74));
    EXPECT_EQ(PSE_decrypt(ref, buf, bad, k, nullptr), 0);
    EXPECT_EQ(ERR_get_error(), ERR_PACK(74, 104, 74));
  }
  EXPECT_EQ(PSE_encrypt32(buf, ref, nullptr, nullptr), 0);
  EXPECT_EQ(PSE_decrypt32(nullptr, ref, k, nullptr), 0);
  ERR_clear_error();
  GOSTE_KEY_free(k);
}

TEST(OpaqueSeal, Record) {
  OPAQUE_PRIV_KEY* o = OPAQUE_PRIV_KEY_new();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(OPAQUE_PRIV_KEY_get_priv_key(o), o->priv_key);
  // The MAC lies directly behind the 32 key bytes, so the record has the layout of a 36-byte seal.
  EXPECT_EQ(OPAQUE_PRIV_KEY_get_mac(o), o->priv_key + 32);
  for (int i = 0; i < 36; i++) EXPECT_EQ(reinterpret_cast<unsigned char*>(o)[i], 0);
  OPAQUE_PRIV_KEY_free(o);
  // Reset before each call, so that an earlier bad-argument code cannot satisfy the next check.
  ERR_set_last_error(LAST_ERROR_NONE);
  EXPECT_EQ(OPAQUE_PRIV_KEY_get_priv_key(nullptr), nullptr);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  ERR_set_last_error(LAST_ERROR_NONE);
  EXPECT_EQ(OPAQUE_PRIV_KEY_get_mac(nullptr), nullptr);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  ERR_set_last_error(LAST_ERROR_NONE);
  // Freeing null is not silent here: it records a bad argument just as the getters do.
  OPAQUE_PRIV_KEY_free(nullptr);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
}

}  // namespace vorna
