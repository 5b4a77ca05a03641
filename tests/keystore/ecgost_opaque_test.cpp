// Elliptic-curve GOST private numbers wrapped under a key store's
// key-encryption key: round trips, a wrong key-encryption key, signing and
// the public point from a wrapped number.
#include <gtest/gtest.h>

#include <string>

#include "core/err.hpp"
#include "core/mask_bn.hpp"
#include "keystore/pse_kek.hpp"
#include "keystore/pse_rand31.hpp"
#include "publickey/ecgost.hpp"
#include "tests/keystore/pse_mkey_support.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna {
namespace {

using KeyPtr = test::Ptr<ECGOST, ECGOST_free>;
using CurvePtr = test::Ptr<ECURVE, ECURVE_free>;

// BN_bn2hex omits leading zero bytes, so two results compare by value, not by stored width. The
// tests pass a masked private number through BN_unmask first; a wrapped d or a check goes in as it
// is.
std::string plain_hex(const BIGNUM* a) {
  BnOsslPtr t(bn_to_openssl(a, false));
  char* s = ::BN_bn2hex(t.get());
  std::string r = s;
  ::OPENSSL_free(s);
  return r;
}

class EcgostOpaque : public test::KeyedTest {
 protected:
  void SetUp() override {
    test::KeyedTest::SetUp();
    mk_path_ = test::data_path("pse_mkey/mk.db3");
    pse_ = PSE31_open(mk_path_.c_str(), fx_.masks.data(), 32, fx_.kek_opq.data(), 32);
    ASSERT_NE(pse_, nullptr);
  }
  // Keys local to a test body are destroyed before TearDown runs, so the PSE they may be bound to
  // is still open when they are freed.
  void TearDown() override {
    PSE31_close(pse_);
    test::KeyedTest::TearDown();
  }
  // Failure is reported with EXPECT because ASSERT cannot be used in a function that returns a
  // value; the caller gets the key either way. The new key has no PSE bound and its private number
  // is masked.
  KeyPtr generated(const ECURVE_PARAMS* rec) {
    CurvePtr c(ECURVE_init(rec));
    KeyPtr k(ECGOST_new(c.get()));
    EXPECT_EQ(ECGOST_key_pair_generation(k.get()), 1);
    return k;
  }
  std::string mk_path_;
  PSE* pse_ = nullptr;
};

TEST_F(EcgostOpaque, WrapUnwrapRoundTripOnBothSizes) {
  for (auto rec : {ECGOST_get_cp256a(), ECGOST_get_gost3410_2012_512_paramSetA()}) {
    KeyPtr k = generated(rec);
    // BN_unmask returns a separate number that the caller owns. BN_clear_free wipes the clear
    // value as it frees it, and the key keeps its masked copy.
    BIGNUM* clear = BN_unmask(k->d);
    const std::string d = plain_hex(clear);
    BN_clear_free(clear);
    ASSERT_EQ(ECGOST_encrypt_opaque(k.get(), pse_), 1);
    ASSERT_NE(k->check, nullptr);
    EXPECT_EQ(ECGOST_get_pse(k.get()), pse_);
    // A wrapped key is recognised by a non-null check, and its d no longer carries the mask flag,
    // so plain_hex can read d directly.
    EXPECT_EQ(k->d->flags & BN_FLG_MASKED, 0);
    const std::string wrapped = plain_hex(k->d);
    EXPECT_NE(wrapped, d);
    // Wrapping again changes nothing.
    ASSERT_EQ(ECGOST_encrypt_opaque(k.get(), nullptr), 1);
    EXPECT_EQ(plain_hex(k->d), wrapped);

    // Signing and the public point work from the wrapped number.
    const int L = ecgost_order_len(k->curve);
    test::Bytes h(static_cast<size_t>(L), 7), sig(static_cast<size_t>(2 * L));
    unsigned int n = 0;
    ASSERT_EQ(ECGOST_sign(0, k.get(), h.data(), L, sig.data(), &n), 1);
    EXPECT_EQ(ECGOST_verify(0, k.get(), h.data(), L, sig.data(), static_cast<int>(n)), 1);
    // The point is copied first because ECGOST_generate_pubkey writes its result to k->Q, the very
    // value it is compared with.
    ECPOINT* before = ECPOINT_dup(k->Q);
    ASSERT_EQ(ECGOST_generate_pubkey(k.get()), 1);
    EXPECT_EQ(ECPOINT_cmp(before, k->Q), 0);
    ECPOINT_free(before);

    // A null PSE is enough here because wrapping bound pse_ to the key. Afterwards the check is
    // gone and d is masked again.
    ASSERT_EQ(ECGOST_decrypt_opaque(k.get(), nullptr), 1);
    EXPECT_EQ(k->check, nullptr);
    EXPECT_NE(k->d->flags & BN_FLG_MASKED, 0);
    clear = BN_unmask(k->d);
    EXPECT_EQ(plain_hex(clear), d);
    BN_clear_free(clear);
    // Unwrapping a masked number changes nothing.
    ASSERT_EQ(ECGOST_decrypt_opaque(k.get(), nullptr), 1);
  }
}

TEST_F(EcgostOpaque, WrongKekLeavesTheKeyOpaque) {
  KeyPtr k = generated(ECGOST_get_cp256a());
  ASSERT_EQ(ECGOST_encrypt_opaque(k.get(), pse_), 1);
  const std::string wrapped = plain_hex(k->d), check = plain_hex(k->check);
  unsigned char sealed[36];
  // This replaces the key-encryption key inside pse_ after the private number was wrapped under
  // the earlier one, so the next unwrap must fail.
  ASSERT_EQ(PSE_generate_kek(pse_, sealed), 1);
  ERR_clear_error();
  EXPECT_EQ(ECGOST_decrypt_opaque(k.get(), pse_), 0);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECGOST_DECRYPT_OPAQUE, ECGOST_R_PSE_LIB));
  // A failed unwrap must leave both d and the check untouched. Otherwise loading the right
  // key-encryption key again, as done below, could not recover the private number.
  ASSERT_NE(k->check, nullptr);
  EXPECT_EQ(plain_hex(k->d), wrapped);
  EXPECT_EQ(plain_hex(k->check), check);
  ASSERT_EQ(PSE_load_kek(pse_, fx_.kek_opq.data()), 1);
  EXPECT_EQ(ECGOST_decrypt_opaque(k.get(), pse_), 1);
}

TEST_F(EcgostOpaque, LeadingZeroBytesSurvive) {
  // Private numbers whose wrapped form or check starts with zero bytes.
  int seen_d = 0, seen_c = 0;
  // If wrapped bytes are evenly spread, about one key in 256 has a leading zero byte in each
  // value, so missing one of the two in 5000 tries is very unlikely. The loop stops once both have
  // been seen.
  for (int i = 0; i < 5000 && (seen_d == 0 || seen_c == 0); i++) {
    KeyPtr k = generated(ECGOST_get_cp256a());
    BIGNUM* clear = BN_unmask(k->d);
    const std::string d = plain_hex(clear);
    BN_clear_free(clear);
    ASSERT_EQ(ECGOST_encrypt_opaque(k.get(), pse_), 1);
    // BN_num_bits counts from the highest set bit. A 32-byte wrapped number with a zero first byte
    // has at most 248 bits, and a 4-byte check with one has at most 24. Such values must be padded
    // back to full width before unwrapping.
    bool short_d = BN_num_bits(k->d) <= 248, short_c = BN_num_bits(k->check) <= 24;
    if (!short_d && !short_c) continue;
    seen_d += short_d;
    seen_c += short_c;
    ASSERT_EQ(ECGOST_decrypt_opaque(k.get(), nullptr), 1);
    clear = BN_unmask(k->d);
    EXPECT_EQ(plain_hex(clear), d);
    BN_clear_free(clear);
  }
  // Without these two checks the test would pass even if no short value had ever turned up.
  EXPECT_GT(seen_d, 0);
  EXPECT_GT(seen_c, 0);
}

TEST_F(EcgostOpaque, WithoutAnyPseWrappingFails) {
  KeyPtr k = generated(ECGOST_get_cp256a());
  ERR_clear_error();
  EXPECT_EQ(ECGOST_encrypt_opaque(k.get(), nullptr), 0);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECGOST_ENCRYPT_OPAQUE, ECGOST_R_PSE_LIB));
  EXPECT_EQ(k->check, nullptr);
  // Binding a null PSE is refused at this level. Once a real one is bound, the same call with a
  // null PSE that failed above succeeds.
  EXPECT_EQ(ECGOST_set_pse(k.get(), nullptr), 0);
  EXPECT_EQ(ECGOST_set_pse(k.get(), pse_), 1);
  EXPECT_EQ(ECGOST_encrypt_opaque(k.get(), nullptr), 1);
}

}  // namespace
}  // namespace vorna
