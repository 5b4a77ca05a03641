// Every context that holds a secret: after its cleanup or final the secret
// bytes are zero, and where the context is released the shared test
// allocator shows that every block went back wiped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/bn.hpp"
#include "core/err.hpp"
#include "core/mask_bn.hpp"
#include "keystore/opaque.hpp"
#include "symmetric/gost89.hpp"
#include "symmetric/gosth.hpp"
#include "symmetric/gostr3413.hpp"
#include "symmetric/kuznyechik.hpp"
#include "symmetric/magma.hpp"
#include "symmetric/mask_key.hpp"
#include "symmetric/stribog.hpp"
#include "tests/support/wipe_allocator.hpp"

namespace vorna {

namespace {

// A secret that no table or constant of the library contains.
struct Secret {
  unsigned char b[64];
  Secret() {
    // The factor 29 is odd, so the 64 bytes all differ: b[0] is 0x3C ^ 7 = 0x3B, b[1] is 0x3C ^ 36
    // = 0x18. None is zero, as that would need i = 249, so an unwiped byte cannot pass for a wiped
    // one.
    for (int i = 0; i < 64; ++i) b[i] = static_cast<unsigned char>(0x3C ^ (i * 29 + 7));
  }
};
const Secret kSecret;

// With n = 0 the answer is true, so a caller must pass the real size or the check proves nothing.
bool all_zero(const void* p, size_t n) {
  const auto* c = static_cast<const unsigned char*>(p);
  return std::all_of(c, c + n, [](unsigned char x) { return x == 0; });
}

// Every block released while wa was alive was zero.
::testing::AssertionResult released_wiped(const test::WipeAllocator& wa) {
  // An empty list counts as a failure: otherwise a context that bypassed the hooks would pass
  // without a single byte having been looked at.
  const auto blocks = wa.released();
  if (blocks.empty()) return ::testing::AssertionFailure() << "nothing was released through the hooks";
  for (size_t i = 0; i < blocks.size(); ++i)
    if (!all_zero(blocks[i].data(), blocks[i].size()))
      return ::testing::AssertionFailure() << "block " << i << " of " << blocks[i].size() << " bytes was not wiped";
  return ::testing::AssertionSuccess();
}

// The run functions return void because the ASSERT macros leave the function they stand in with a
// plain return.
struct WipeRow {
  const char* name;
  void (*run)();
};

// GoogleTest finds this by argument lookup; without it a failing row would be printed as raw
// bytes.
void PrintTo(const WipeRow& r, std::ostream* os) { *os << r.name; }

void gost89_context() {
  test::WipeAllocator wa;
  GOSTE* c = GOSTE_new();
  ASSERT_EQ(GOSTE_gamma_init(c, kSecret.b, kSecret.b + 32, CP_GOSTE_get_sbox_A()), 1);
  unsigned char buf[40] = {};
  // 40 bytes are five 8-byte blocks of GOST 28147-89, so the context has been worked with, not
  // just keyed, when it is cleaned.
  ASSERT_EQ(GOSTE_gamma_update(c, buf, nullptr, 40), 40);
  GOSTE_clean(c);
  EXPECT_TRUE(all_zero(c, sizeof *c));
  // Keyed again because the clean above left only zeros: the free must meet a live secret for its
  // own wipe to be tested.
  ASSERT_EQ(GOSTE_gamma_init(c, kSecret.b, kSecret.b + 32, CP_GOSTE_get_sbox_A()), 1);
  // Called right before the free, so that the check looks at the blocks the free gives back and
  // not at earlier ones.
  wa.forget();
  GOSTE_free(c);
  EXPECT_TRUE(released_wiped(wa));  // the context and its mask
}

void gost89_key_object() {
  test::WipeAllocator wa;
  GOSTE_KEY* k = GOSTE_KEY_new();
  ASSERT_EQ(GOSTE_KEY_init(k, kSecret.b), 1);
  GOSTE_KEY_clean(k);
  EXPECT_TRUE(all_zero(k, sizeof *k));
  ASSERT_EQ(GOSTE_KEY_init(k, kSecret.b), 1);
  wa.forget();
  GOSTE_KEY_free(k);
  EXPECT_TRUE(released_wiped(wa));
}

// The method table hands out the key block as void*, so its size N has to come from the caller, as
// sizeof of the matching key type.
template <size_t N>
void block_cipher_key(const GOSTR3413_METHOD* m) {
  test::WipeAllocator wa;
  void* k = m->new_();
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(m->init(k, kSecret.b, 1), 1);
  m->cleanup(k);
  EXPECT_TRUE(all_zero(k, N));
  ASSERT_EQ(m->init(k, kSecret.b, 1), 1);
  wa.forget();
  m->free(k);
  EXPECT_TRUE(released_wiped(wa));
}

void gostr3413_context() {
  test::WipeAllocator wa;
  GOSTR3413* c = GOSTR3413_new(GOSTR3413_kuznyechik());
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(GOSTR3413_init(c, kSecret.b, kSecret.b + 32, 1, GOSTR3413_MODE_CFB, 128, 256), 1);
  unsigned char buf[40] = {};
  // Kuznyechik has 16-byte blocks, so 40 bytes end in the middle of the third one and leave the
  // context in use.
  ASSERT_EQ(c->update(c, buf, 40, nullptr, nullptr), 40);
  GOSTR3413_cleanup(c);
  // The cleanup wipes the key block but keeps it allocated: it is read here and keyed again below.
  // Only the free releases it.
  EXPECT_TRUE(all_zero(c->key, sizeof(KUZ_KEY)));
  EXPECT_TRUE(all_zero(c->R, sizeof c->R));
  EXPECT_TRUE(all_zero(c->work, sizeof c->work));
  ASSERT_EQ(GOSTR3413_init(c, kSecret.b, kSecret.b + 32, 1, GOSTR3413_MODE_CFB, 128, 256), 1);
  ASSERT_EQ(c->update(c, buf, 40, nullptr, nullptr), 40);
  wa.forget();
  GOSTR3413_free(c);
  EXPECT_TRUE(released_wiped(wa));  // the key block and the context
}

void stribog_final() {
  for (int bits : {256, 512}) {
    SCOPED_TRACE(bits);
    test::WipeAllocator wa;
    STRIBOG* c = STRIBOG_new();
    ASSERT_EQ(STRIBOG_Init(c, bits), 1);
    // The first 64 bytes make up one whole block and the next 30 do not, so the state, the
    // checksum and the block buffer all have secret-dependent content before the final.
    ASSERT_EQ(STRIBOG_Update(c, kSecret.b, 64), 1);
    ASSERT_EQ(STRIBOG_Update(c, kSecret.b, 30), 1);  // a tail stays in the block
    unsigned char out[64];
    unsigned int len = 0;
    ASSERT_EQ(STRIBOG_Final(c, out, &len), 1);
    EXPECT_TRUE(all_zero(c->h, sizeof c->h));
    EXPECT_TRUE(all_zero(c->block, sizeof c->block));
    EXPECT_TRUE(all_zero(c->N, sizeof c->N));
    EXPECT_TRUE(all_zero(c->checksum, sizeof c->checksum));
    // A final that fails wipes the same.
    ASSERT_EQ(STRIBOG_Init(c, bits), 1);
    ASSERT_EQ(STRIBOG_Update(c, kSecret.b, 40), 1);
    // The null length pointer is what makes this final fail, with 40 bytes of the secret still
    // pending.
    EXPECT_EQ(STRIBOG_Final(c, out, nullptr), 0);
    EXPECT_TRUE(all_zero(c->h, sizeof c->h));
    EXPECT_TRUE(all_zero(c->block, sizeof c->block));
    EXPECT_TRUE(all_zero(c->checksum, sizeof c->checksum));
    CADB_clear_error();
    ASSERT_EQ(STRIBOG_Init(c, bits), 1);
    ASSERT_EQ(STRIBOG_Update(c, kSecret.b, 40), 1);
    wa.forget();
    STRIBOG_free(c);
    EXPECT_TRUE(released_wiped(wa));
  }
}

void gosth_final() {
  test::WipeAllocator wa;
  GOSTH_CTX* c = GOSTH_new();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(GOSTH_hash_init(c, nullptr, 22), 1);
  // The hash works on 32-byte blocks, so 50 bytes are one full block and a tail of 18 that waits
  // in the block buffer.
  ASSERT_EQ(GOSTH_update(c, kSecret.b, 50), 50);
  unsigned char out[32];
  ASSERT_EQ(GOSTH_final(c, out), 32);
  EXPECT_TRUE(all_zero(c->H, sizeof c->H));
  EXPECT_TRUE(all_zero(c->checksum, sizeof c->checksum));
  EXPECT_TRUE(all_zero(c->block, sizeof c->block));
  ASSERT_EQ(GOSTH_hash_init(c, nullptr, 22), 1);
  ASSERT_EQ(GOSTH_update(c, kSecret.b, 50), 50);
  wa.forget();
  GOSTH_free(c);
  EXPECT_TRUE(released_wiped(wa));
}

void masked_number() {
  test::WipeAllocator wa;
  BIGNUM* a = BN_new();
  // The number is built by hand: 32 secret bytes fill four words of eight bytes. The top word is
  // not zero, so top = 4 is a normalized length.
  a->d = bn_words_new(4);
  std::memcpy(a->d, kSecret.b, 32);
  a->dmax = a->top = 4;
  ASSERT_EQ(BN_mask(a), 1);
  wa.forget();
  BN_clear_free(a);
  EXPECT_TRUE(released_wiped(wa));  // digits and mask words
}

void seal() {
  test::WipeAllocator wa;
  const unsigned char* sbox = CP_GOSTE_get_sbox_A();
  GOSTE_KEY* k = GOSTE_KEY_new();
  ASSERT_EQ(GOSTE_KEY_init(k, kSecret.b + 32), 1);
  // A sealed value is the 32 encrypted bytes followed by a 4-byte MAC; index 35, flipped below, is
  // the last MAC byte.
  unsigned char sealed[36], out[32];
  ASSERT_EQ(PSE_encrypt32(kSecret.b, sealed, k, sbox), 1);
  // A sealed value whose MAC does not match: nothing of the clear value is handed out.
  sealed[35] ^= 1;
  // The filler is not zero, so zeros found afterwards were written by the failing call and are not
  // just left over.
  std::memset(out, 0x77, sizeof out);
  EXPECT_EQ(PSE_decrypt32(sealed, out, k, sbox), 0);
  EXPECT_TRUE(all_zero(out, sizeof out));
  // Flipping the same bit again restores the valid MAC, since the sealed value is needed for the
  // calls below.
  sealed[35] ^= 1;
  // A key that cannot be masked again (no memory for its first mask): the
  // clear value decrypted meanwhile is wiped as well.
  GOSTE_KEY* bare = GOSTE_KEY_new();
  // The key bytes are copied in directly instead of through GOSTE_KEY_init, so this key has no
  // mask yet and the decryption has to allocate one.
  std::memcpy(bare->key, kSecret.b + 32, 32);
  ASSERT_EQ(GOSTE_KEY_crc_calc(bare), 1);
  std::memset(out, 0x77, sizeof out);
  {
    // The inner scope ends the memory shortage before the next calls, which need to allocate
    // again.
    test::NoMemory no_memory;
    EXPECT_EQ(PSE_decrypt32(sealed, out, bare, sbox), 0);
  }
  EXPECT_TRUE(all_zero(out, sizeof out));
  CADB_clear_error();
  ASSERT_EQ(PSE_decrypt32(sealed, out, k, sbox), 1);
  EXPECT_EQ(std::memcmp(out, kSecret.b, 32), 0);
  OPAQUE_PRIV_KEY* o = OPAQUE_PRIV_KEY_new();
  // Any non-zero content will do here; it makes the wipe by the free visible.
  std::memcpy(o->priv_key, sealed, 32);
  wa.forget();
  OPAQUE_PRIV_KEY_free(o);
  GOSTE_KEY_free(bare);
  GOSTE_KEY_free(k);
  EXPECT_TRUE(released_wiped(wa));
}

// A new context needs only a function and a row. The name becomes part of the test name, so it
// must be unique and made of letters, digits or underscores.
const WipeRow kRows[] = {
    {"Gost89Context", gost89_context},
    {"Gost89KeyObject", gost89_key_object},
    {"KuznyechikKeyBlock", [] { block_cipher_key<sizeof(KUZ_KEY)>(GOSTR3413_kuznyechik()); }},
    {"MagmaKeyBlock", [] { block_cipher_key<sizeof(MAGMA_KEY)>(GOSTR3413_magma()); }},
    {"Gostr3413Context", gostr3413_context},
    {"StribogAfterFinal", stribog_final},
    {"Gostr341194AfterFinal", gosth_final},
    {"MaskedNumber", masked_number},
    {"SealAndOpaqueKey", seal},
};

class SecretWipe : public ::testing::TestWithParam<WipeRow> {
 protected:
  // Runs after a failed ASSERT too, so errors queued by one row do not reach the next.
  void TearDown() override { CADB_clear_error(); }
};

TEST_P(SecretWipe, ZeroAfterCleanupAndRelease) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(Contexts, SecretWipe, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<WipeRow>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vorna
