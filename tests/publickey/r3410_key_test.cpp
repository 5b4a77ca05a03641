// GOST R 34.10-94 public values against python3's pow, the private-value
// range, the opaque form through a fixture PSE and the conversion into DH.
#include <gtest/gtest.h>

#include "core/mask_bn.hpp"
#include "tests/keystore/pse_fixture.hpp"
#include "tests/publickey/gosts_support.hpp"
#include "tests/support/peers.hpp"

namespace vorna {
namespace {

using test::Code;

// The 0x prefix makes the value a literal that python3 can evaluate inside the pow expression.
std::string hx(const BIGNUM* b) { return "0x" + test::hex_of(b); }

// A key with CryptoPro set nid and private value x (hex), masked.
test::GostsPtr key_with(int nid, const std::string& x) {
  // An early return frees the partly built key through its smart pointer, so callers see either a
  // complete key or null. No range check is made here: zero and q are accepted too, which the
  // range test relies on.
  test::GostsPtr k(GOSTS_new());
  if (!k || !CP_R3410_nid2params(k.get(), nid)) return nullptr;
  k->x = test::bn_hex(x);
  if (k->x == nullptr || !BN_mask(k->x)) return nullptr;
  return k;
}

// BN_rand_range draws from 0 to q - 1. Drawing again on zero leaves 1 to q - 1, the range
// R3410_generate_pubkey accepts.
std::string random_below(const BIGNUM* q) {
  BnOsslPtr oq(bn_to_openssl(q, false)), r(::BN_new());
  do {
    ::BN_rand_range(r.get(), oq.get());
  } while (::BN_is_zero(r.get()));
  return test::hex_of(r.get());
}

class PublicValue : public ::testing::TestWithParam<int> {};

TEST_P(PublicValue, MatchesPythonPow) {
  if (!test::have_python()) VORNA_PEER_MISSING("python3");
  test::GostsPtr k(GOSTS_new());
  ASSERT_TRUE(CP_R3410_nid2params(k.get(), GetParam()));
  const std::string x = random_below(k->q);
  // The first object only supplied q as the bound for x. The assignment frees it and installs a
  // key that has the same parameters and a masked x.
  k = key_with(GetParam(), x);
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(R3410_generate_pubkey(k.get()), 1);
  EXPECT_EQ(test::hex_of(k->y), test::python_hex("pow(" + hx(k->a) + ", 0x" + x + ", " + hx(k->p) + ")"));
  EXPECT_TRUE(k->x->flags & BN_FLG_MASKED);  // x stays masked
}

// Range excludes its upper end, so the nids are 276 to 282 and the cases are named Nid276 to
// Nid282.
INSTANTIATE_TEST_SUITE_P(CryptoPro, PublicValue, ::testing::Range(276, 283),
                         [](const ::testing::TestParamInfo<int>& i) { return "Nid" + std::to_string(i.param); });

TEST(PublicValueDefault, MatchesPythonPow) {
  if (!test::have_python()) VORNA_PEER_MISSING("python3");
  test::GostsPtr k(GOSTS_new());
  ASSERT_TRUE(R3410_assign_parameters(k.get()));
  const std::string x = random_below(k->q);
  // Here x is set without BN_mask, unlike in key_with, so this also covers a public value computed
  // from an unmasked x.
  k->x = test::bn_hex(x);
  ASSERT_EQ(R3410_generate_pubkey(k.get()), 1);
  EXPECT_EQ(test::hex_of(k->y), test::python_hex("pow(" + hx(k->a) + ", 0x" + x + ", " + hx(k->p) + ")"));
}

TEST(PublicValueRange, ZeroAndQRefusedQMinusOneAccepted) {
  test::GostsPtr k(GOSTS_new());
  ASSERT_TRUE(CP_R3410_nid2params(k.get(), 276));
  const std::string q = test::hex_of(k->q);
  BnOsslPtr qm1(bn_to_openssl(k->q, false));
  ::BN_sub_word(qm1.get(), 1);
  // Both ends of the range are tested from each side: 0 and q must fail, 1 and q - 1 must pass.
  struct {
    std::string x;
    int ok;
  } cases[] = {{"0", 0}, {q, 0}, {test::hex_of(qm1.get()), 1}, {"1", 1}};
  for (const auto& c : cases) {
    test::GostsPtr key = key_with(276, c.x);
    ASSERT_NE(key, nullptr);
    ERR_clear_error();
    EXPECT_EQ(R3410_generate_pubkey(key.get()), c.ok) << c.x;
    if (c.ok) {
      EXPECT_NE(key->y, nullptr);
      EXPECT_TRUE(test::codes().empty());
    } else {
      EXPECT_EQ(key->y, nullptr);
      EXPECT_EQ(test::codes(), (std::vector<Code>{{65, 121, 105}, {65, 121, 12}})) << c.x;
    }
  }
  // A key with no private value at all must give the same two queue entries as one out of range.
  test::GostsPtr nox(GOSTS_new());
  ASSERT_TRUE(R3410_assign_parameters(nox.get()));
  EXPECT_EQ(R3410_generate_pubkey(nox.get()), 0);
  EXPECT_EQ(test::codes(), (std::vector<Code>{{65, 121, 105}, {65, 121, 12}}));
}

class Opaque : public test::PseTest {};

TEST_F(Opaque, RoundTripThroughThePse) {
  // Bignums print in upper case and byte strings in lower case, so the same value is spelled both
  // ways in this test.
  test::GostsPtr k = key_with(276, "1123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF");
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(R3410_encrypt_opaque(k.get(), pse_), 1);
  ASSERT_NE(k->check, nullptr);
  // The count of 2 is the fixture's own reference plus the key's.
  EXPECT_EQ(R3410_get_pse(k.get()), pse_);  // bound, one reference taken
  EXPECT_EQ(pse_->references, 2);
  EXPECT_NE(test::hex_of(k->x), "1123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF");
  // The wrapped value and its check are the PSE's 36-byte seal.
  unsigned char blob[36];
  // In the seal the wrapped value takes bytes 0 to 31 and the check bytes 32 to 35.
  ASSERT_EQ(BN_bn2bin_n(k->x, blob, 32) > 0, true);
  ASSERT_EQ(BN_bn2bin_n(k->check, blob + 32, 4) > 0, true);
  EXPECT_EQ(test::hex(open(test::Bytes(blob, blob + 36))),
            "1123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  // Again: already opaque, nothing changes.
  BIGNUM* wrapped = k->x;
  EXPECT_EQ(R3410_encrypt_opaque(k.get(), nullptr), 1);
  // Comparing the pointer, not just the value, shows that x was not replaced by a second wrapping.
  EXPECT_EQ(k->x, wrapped);
  // Back with the bound PSE.
  ASSERT_EQ(R3410_decrypt_opaque(k.get(), nullptr), 1);
  // A non-null check marks the key as opaque, so opening must clear it as well as restore x.
  EXPECT_EQ(k->check, nullptr);
  EXPECT_TRUE(k->x->flags & BN_FLG_MASKED);
  EXPECT_EQ(test::hex_of(k->x), "1123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF");
  // Freeing the key must give back its reference. The fixture still holds one, so pse_ can be read
  // afterwards.
  k.reset();
  EXPECT_EQ(pse_->references, 1);
}

TEST_F(Opaque, AlteredCheckFailsAndTheKeyStaysOpaque) {
  test::GostsPtr k = key_with(276, "11");
  ASSERT_EQ(R3410_encrypt_opaque(k.get(), pse_), 1);
  const std::string x = test::hex_of(k->x);
  BnOsslPtr c(bn_to_openssl(k->check, false));
  ::BN_add_word(c.get(), 1);
  // The key owns its check, so the old one is freed before the altered copy takes its place.
  BN_clear_free(k->check);
  k->check = BN_new();
  bn_from_openssl(k->check, c.get());
  ERR_clear_error();
  // The last error is reset so that the bad-MAC code below can only come from this decryption.
  ERR_set_last_error(LAST_ERROR_NONE);
  EXPECT_EQ(R3410_decrypt_opaque(k.get(), nullptr), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_MAC);
  auto got = test::codes();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), Code(65, 119, 74));
  ASSERT_NE(k->check, nullptr);
  // A failed opening must leave both check and x in place. If only one changed, the key would no
  // longer match its own state.
  EXPECT_EQ(test::hex_of(k->x), x);
}

TEST_F(Opaque, DecryptingAPlainKeyOnlyMasksIt) {
  test::GostsPtr k(GOSTS_new());
  k->x = test::bn_hex("1234");
  // With no check set there is nothing to unwrap, so a null PSE and missing parameters do no harm.
  ASSERT_EQ(R3410_decrypt_opaque(k.get(), nullptr), 1);
  EXPECT_TRUE(k->x->flags & BN_FLG_MASKED);
  EXPECT_EQ(test::hex_of(k->x), "1234");
}

TEST_F(Opaque, FailuresWithoutValueOrPse) {
  test::GostsPtr k(GOSTS_new());
  EXPECT_EQ(R3410_encrypt_opaque(k.get(), pse_), 0);
  EXPECT_EQ(test::codes(), (std::vector<Code>{{65, 120, 74}}));
  EXPECT_EQ(R3410_decrypt_opaque(k.get(), pse_), 0);
  // Each exact list holds only the newest failure because test::codes() empties the queue as it
  // reads it.
  EXPECT_EQ(test::codes(), (std::vector<Code>{{65, 119, 74}}));
  k->x = test::bn_hex("1234");
  // The key must have no PSE bound at this point, so the failed calls above may not have kept
  // pse_.
  EXPECT_EQ(R3410_encrypt_opaque(k.get(), nullptr), 0);  // no PSE at all
  EXPECT_EQ(test::codes(), (std::vector<Code>{{65, 120, 74}}));
  EXPECT_EQ(R3410_encrypt_opaque(nullptr, pse_), 0);
  // This discards the entries of the null-key call without comparing them.
  test::codes();
}

TEST_F(Opaque, SetPseTwiceKeepsOneReference) {
  test::GostsPtr k(GOSTS_new());
  ASSERT_EQ(R3410_set_pse(k.get(), pse_), 1);
  EXPECT_EQ(pse_->references, 2);
  // Binding the same PSE again must not count it twice, or one release would leave a reference
  // behind. The count runs 1, 2, 2, then 1 once null detaches it.
  ASSERT_EQ(R3410_set_pse(k.get(), pse_), 1);
  EXPECT_EQ(pse_->references, 2);
  ASSERT_EQ(R3410_set_pse(k.get(), nullptr), 1);
  EXPECT_EQ(pse_->references, 1);
  EXPECT_EQ(R3410_set_pse(nullptr, pse_), 0);
}

TEST(DupDh, CopiesTheKey) {
  test::GostsPtr k = key_with(280, "ABCDEF");
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(R3410_generate_pubkey(k.get()), 1);
  test::DhPtr dh(R3410_dup_DH(k.get()));
  ASSERT_NE(dh, nullptr);
  EXPECT_EQ(test::hex_of(dh->p), test::hex_of(k->p));
  EXPECT_EQ(test::hex_of(dh->q), test::hex_of(k->q));
  EXPECT_EQ(test::hex_of(dh->g), test::hex_of(k->a));
  EXPECT_EQ(test::hex_of(dh->pub_key), test::hex_of(k->y));
  EXPECT_TRUE(dh->priv_key->flags & BN_FLG_MASKED);
  EXPECT_EQ(test::hex_of(dh->priv_key), "ABCDEF");
  // The private value ABCDEF has only 24 bits, so this length cannot be its own bit count.
  EXPECT_EQ(dh->length, 256);
  EXPECT_EQ(R3410_dup_DH(nullptr), nullptr);
}

TEST_F(Opaque, DupDhOfAnOpaqueKeyHasNoPrivateValue) {
  test::GostsPtr k = key_with(276, "ABCDEF");
  ASSERT_EQ(R3410_encrypt_opaque(k.get(), pse_), 1);
  test::DhPtr dh(R3410_dup_DH(k.get()));
  ASSERT_NE(dh, nullptr);
  // A wrapped x is not a usable exponent, so the DH object gets none instead of a wrong one.
  EXPECT_EQ(dh->priv_key, nullptr);
  // Nor is the wrapped value taken as the exponent of the public value.
  ERR_clear_error();
  EXPECT_EQ(R3410_generate_pubkey(k.get()), 0);
  EXPECT_EQ(test::codes(), (std::vector<Code>{{65, 121, 105}, {65, 121, 12}}));
  ASSERT_EQ(R3410_decrypt_opaque(k.get(), nullptr), 1);
  // The same call succeeds once the key is opened, so the refusal above came from the opaque state
  // and not from the value.
  EXPECT_EQ(R3410_generate_pubkey(k.get()), 1);
}

}  // namespace
}  // namespace vorna
