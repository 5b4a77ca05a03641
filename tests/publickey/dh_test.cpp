// Diffie-Hellman and ElGamal: shared values against python3's pow over every
// built-in group, peer validation, the uniformity of the private draw over a
// toy group, and the failure paths.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/err_str.hpp"
#include "core/mask_bn.hpp"
#include "tests/publickey/gosts_support.hpp"
#include "tests/support/peers.hpp"

namespace vorna {
namespace {

using test::Code;
using test::DhPtr;

// Formats a number as a Python literal. It is also given masked private values, and the results
// match Python's pow only because the text holds the clear value.
std::string hx(const BIGNUM* b) { return "0x" + test::hex_of(b); }

// A DH over p, q (may be empty) and g given in hex.
DhPtr group(const std::string& p, const std::string& q, const std::string& g) {
  // An empty q leaves dh->q null. Key generation then draws from 1 to p-2 instead of 1 to q-1, as
  // the two DhDraw range tests show.
  DhPtr dh(DH_new());
  if (!dh) return nullptr;
  dh->p = test::bn_hex(p);
  if (!q.empty()) dh->q = test::bn_hex(q);
  dh->g = test::bn_hex(g);
  return dh;
}

// The group of a built-in set: CryptoPro index 0..6, 7 the default set, 8 the
// DH set (no q).
DhPtr builtin(int set) {
  DhPtr dh(DH_new());
  if (set == 8) {
    dh->p = test::bn_bytes(GOSTS_get_dh_p_parameter(), 128);
    dh->g = test::bn_bytes(GOSTS_get_dh_a_parameter(), 128);
    return dh;
  }
  // Sets 0 to 6 go straight to the CryptoPro getters as their index. The primes and bases are read
  // as 128 bytes (1024 bits), the subgroup orders as 32 bytes.
  const bool def = set == 7;
  dh->p = test::bn_bytes(def ? GOSTS_get_p_parameter() : CP_R3410_get_p_parameter(set), 128);
  dh->q = test::bn_bytes(def ? GOSTS_get_q_parameter() : CP_R3410_get_q_parameter(set), 32);
  dh->g = test::bn_bytes(def ? GOSTS_get_a_parameter() : CP_R3410_get_a_parameter(set), 128);
  return dh;
}

// Copies p, q and g but neither key, so the result is a second party in the same group. The
// numbers are duplicated because each DH frees its own.
DhPtr copy_group(const DH* src) {
  DhPtr dh(DH_new());
  dh->p = BN_dup(src->p);
  if (src->q != nullptr) dh->q = BN_dup(src->q);
  dh->g = BN_dup(src->g);
  return dh;
}

// Indexed by the set number of builtin, so the order must match it. The entries become test name
// suffixes, where gtest accepts only letters, digits and underscores.
const char* const kSetNames[] = {"A", "B", "C", "D", "XchA", "XchB", "XchC", "Default", "DhSet"};

// The member keeps a random source installed for the whole test body, which the key generation in
// it needs.
class SharedValue : public ::testing::TestWithParam<int> {
 protected:
  test::RandScope rand_;
};

TEST_P(SharedValue, BothSidesAgreeWithPythonPow) {
  if (!test::have_python()) VORNA_PEER_MISSING("python3");
  DhPtr a = builtin(GetParam());
  DhPtr b = copy_group(a.get());
  ASSERT_EQ(DH_generate_key(a.get()), 1);
  ASSERT_EQ(DH_generate_key(b.get()), 1);
  // The private value is held masked from the moment it is generated; the public value is then
  // checked as g^x mod p.
  EXPECT_TRUE(a->priv_key->flags & BN_FLG_MASKED);
  EXPECT_EQ(test::hex_of(a->pub_key), test::python_hex("pow(" + hx(a->g) + ", " + hx(a->priv_key) + ", " + hx(a->p) + ")"));
  // The length first, then the bytes; the value stays in the object, masked.
  const int n = DH_compute_key(nullptr, b->pub_key, a.get());
  ASSERT_GT(n, 0);
  // The length can be below DH_size, because the value is written without leading zeros: a
  // 1024-bit group whose shared value has a zero top byte gives 127, not 128.
  ASSERT_LE(n, DH_size(a.get()));
  ASSERT_NE(a->shared_key, nullptr);
  EXPECT_TRUE(a->shared_key->flags & BN_FLG_MASKED);
  // kb starts at the full 128 bytes of these primes and is cut to n after the call, so that the
  // vectors compare at equal length.
  std::vector<unsigned char> ka(static_cast<size_t>(n)), kb(128);
  ASSERT_EQ(DH_compute_key(ka.data(), b->pub_key, a.get()), n);
  ASSERT_EQ(DH_compute_key(kb.data(), a->pub_key, b.get()), n);
  kb.resize(static_cast<size_t>(n));
  EXPECT_EQ(ka, kb);
  // Python computes the value from b's public and a's private number, so an error made alike on
  // both sides would still be found.
  std::string want = test::python_hex("pow(" + hx(b->pub_key) + ", " + hx(a->priv_key) + ", " + hx(a->p) + ")");
  EXPECT_EQ(test::hex_of(a->shared_key), want);
  EXPECT_NE(ka[0], 0);  // no leading zero
}

INSTANTIATE_TEST_SUITE_P(Groups, SharedValue, ::testing::Range(0, 9),
                         [](const ::testing::TestParamInfo<int>& i) { return std::string(kSetNames[i.param]); });

// The toy group: q = 233 (8 bits), p = 2q + 1 = 467, g = 4 of order q.
constexpr const char* kToyP = "1D3";
constexpr const char* kToyQ = "E9";
// 4 is the square of 2. As q is prime and p = 2q + 1, a square other than 0 and 1 has order
// exactly q.
constexpr const char* kToyG = "4";

TEST(DhDraw, UniformOverOneToQMinusOne) {
  test::RandScope rand;
  DhPtr dh = group(kToyP, kToyQ, kToyG);
  constexpr int kDraws = 10000, kQ = 233;
  // Index 0 has a slot as well, so that the values 1 to 232 index the vector directly.
  std::vector<int> seen(kQ, 0);
  for (int i = 0; i < kDraws; ++i) {
    ASSERT_EQ(DH_generate_key(dh.get()), 1);
    // The masked private value is turned into a plain libcrypto number, so that its real value is
    // counted and not its masked form.
    BnOsslPtr x(bn_to_openssl(dh->priv_key, false));
    ASSERT_TRUE(x);
    const unsigned long v = ::BN_get_word(x.get());
    ASSERT_GE(v, 1u);
    ASSERT_LT(v, static_cast<unsigned long>(kQ));
    ++seen[v];
  }
  EXPECT_EQ(seen[0], 0);
  // Chi-square over the 232 values (231 degrees of freedom; mean 231, standard
  // deviation 21.5): 340 lies five deviations out.
  const double expected = static_cast<double>(kDraws) / (kQ - 1);
  double chi2 = 0;
  for (int v = 1; v < kQ; ++v) chi2 += (seen[v] - expected) * (seen[v] - expected) / expected;
  EXPECT_LT(chi2, 340.0);
  // With about 43 draws expected for each value, an empty slot points to a value the draw cannot
  // reach, such as 232 after an off-by-one in the upper bound.
  for (int v = 1; v < kQ; ++v) EXPECT_GT(seen[v], 0) << v;
}

TEST(DhDraw, WithoutQBelowPMinusOne) {
  test::RandScope rand;
  DhPtr dh = group(kToyP, "", kToyG);
  unsigned long top = 0;
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(DH_generate_key(dh.get()), 1);
    BnOsslPtr x(bn_to_openssl(dh->priv_key, false));
    const unsigned long v = ::BN_get_word(x.get());
    ASSERT_GE(v, 1u);
    // 465 is p - 2, the largest value allowed when the group has no q.
    ASSERT_LE(v, 465u);
    top = std::max(top, v);
  }
  // About 161 of the 3000 draws should fall in 441 to 465, so a lower maximum means that the range
  // was cut, for example to q or to 8 bits.
  EXPECT_GT(top, 440u);
}

TEST(DhDraw, NoRandomMethodFailsWithLastError4) {
  // A null method leaves the scope without a random source, so the draw itself has to fail.
  test::RandScope none(nullptr);
  DhPtr dh = group(kToyP, kToyQ, kToyG);
  ERR_clear_error();
  ERR_set_last_error(LAST_ERROR_NONE);
  EXPECT_EQ(DH_generate_key(dh.get()), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_NO_RANDOM);
  auto got = test::codes();
  ASSERT_FALSE(got.empty());
  // Only the two ends of the queue are compared: the first entry comes from library 69 and the
  // last from library 5, to which DH_compute_key belongs.
  EXPECT_EQ(got.front(), Code(69, 101, 100));
  EXPECT_EQ(got.back(), Code(5, 103, 3));
  // A failed draw leaves no half-made key behind: neither number is set.
  EXPECT_EQ(dh->priv_key, nullptr);
  EXPECT_EQ(dh->pub_key, nullptr);
  // Parameter generation's seed draw too.
  EXPECT_EQ(R3410_generate_parameters(512, 0, 0, 1, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_NO_RANDOM);
  // codes() empties the queue as it reads, so calling it for that alone keeps these entries out of
  // the next test.
  test::codes();
}

struct PeerCase {
  const char* name;
  const char* y;  // hex, or "p-1" / "p"
  int ok;
};

// 0, 1 and p-1 (1D2) would confine the shared value to 0, 1 or plus and minus 1. 2 is no square
// modulo 467, since 467 mod 8 is 3, and so lies outside the subgroup of order 233.
const PeerCase kToyPeers[] = {
    {"Zero", "0", 0},  {"One", "1", 0}, {"PMinusOne", "1D2", 0}, {"P", "1D3", 0}, {"OutsideSubgroup", "2", 0},
    {"Valid", "10", 1},  // 16 = 4^2
};

// gtest finds this overload by argument lookup and prints the case name in place of the raw bytes
// of the struct.
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class Peer : public ::testing::TestWithParam<PeerCase> {
 protected:
  test::RandScope rand_;
};

TEST_P(Peer, ToyGroup) {
  DhPtr dh = group(kToyP, kToyQ, kToyG);
  // The own key must exist first; without it the call would fail with reason 100, as in
  // NoPrivateValue, and not with the peer's 102.
  ASSERT_EQ(DH_generate_key(dh.get()), 1);
  test::BnPtr y(test::bn_hex(GetParam().y));
  ERR_clear_error();
  ERR_set_last_error(LAST_ERROR_NONE);
  // p = 467 has 9 bits, so a shared value fits in two bytes.
  unsigned char out[2];
  const int r = DH_compute_key(out, y.get(), dh.get());
  if (GetParam().ok) {
    EXPECT_GT(r, 0);
    EXPECT_TRUE(test::codes().empty());
  } else {
    EXPECT_EQ(r, -1);
    // The peer is refused before any shared value is stored in the object.
    EXPECT_EQ(dh->shared_key, nullptr);
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_KEY_AGREEMENT);
    EXPECT_EQ(test::codes(), (std::vector<Code>{{5, 102, 102}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Values, Peer, ::testing::ValuesIn(kToyPeers),
                         [](const ::testing::TestParamInfo<PeerCase>& i) { return std::string(i.param.name); });

TEST(PeerCryptoPro, EdgesRefusedOwnGroupAccepted) {
  test::RandScope rand;
  DhPtr a = builtin(0), b = builtin(0);
  ASSERT_EQ(DH_generate_key(a.get()), 1);
  ASSERT_EQ(DH_generate_key(b.get()), 1);
  BnOsslPtr p(bn_to_openssl(a->p, false)), q(bn_to_openssl(a->q, false)), pm1(::BN_dup(p.get()));
  ::BN_sub_word(pm1.get(), 1);
  BnOsslPtr t(::BN_new());
  BnCtxPtr ctx(::BN_CTX_new());
  BnOsslPtr two(::BN_new());
  ::BN_set_word(two.get(), 2);
  // Confirms with libcrypto that 2^q mod p is not 1; otherwise the "2" in the list below would be
  // a valid peer and the case would prove nothing.
  ASSERT_TRUE(::BN_mod_exp(t.get(), two.get(), q.get(), p.get(), ctx.get()));
  ASSERT_FALSE(::BN_is_one(t.get()));  // 2 lies outside the subgroup of order q
  for (const std::string& y : {std::string("0"), std::string("1"), std::string("2"), test::hex_of(pm1.get()),
                               test::hex_of(p.get())}) {
    test::BnPtr v(test::bn_hex(y));
    EXPECT_EQ(DH_compute_key(nullptr, v.get(), a.get()), -1) << y;
    EXPECT_EQ(test::codes(), (std::vector<Code>{{5, 102, 102}})) << y;
  }
  // The null output only asks for the length, yet the peer is checked all the same, as the
  // refusals above show.
  EXPECT_GT(DH_compute_key(nullptr, b->pub_key, a.get()), 0);
  EXPECT_EQ(DH_compute_key(nullptr, nullptr, a.get()), -1);
  test::codes();
}

TEST(DhCompute, NoPrivateValue) {
  DhPtr dh = group(kToyP, kToyQ, kToyG);
  // 0x10 is 16, a valid peer in this group, so the missing private value is the only thing left to
  // complain about.
  test::BnPtr y(test::bn_hex("10"));
  ERR_clear_error();
  EXPECT_EQ(DH_compute_key(nullptr, y.get(), dh.get()), -1);
  EXPECT_EQ(test::codes(), (std::vector<Code>{{5, 102, 100}}));
}

TEST(DhObject, NewSizeFree) {
  DhPtr dh(DH_new());
  ASSERT_NE(dh, nullptr);
  EXPECT_EQ(dh->flags, DH_FLAG_CACHE_MONT_P);
  EXPECT_EQ(dh->p, nullptr);
  EXPECT_EQ(dh->method_mont_p, nullptr);
  // Without a p the size is 0; the built-in set below gives 128 bytes.
  EXPECT_EQ(DH_size(dh.get()), 0);
  dh = builtin(8);
  EXPECT_EQ(DH_size(dh.get()), 128);
  DH_free(nullptr);
  EXPECT_EQ(GOSTS_DH_test(), 0);
  EXPECT_EQ(GOSTS_EG_test(), 1);
}

TEST(ElGamal, BothSidesAgreeAndHoldTheValueMasked) {
  test::RandScope rand;
  DhPtr recv = builtin(4);
  ASSERT_EQ(DH_generate_key(recv.get()), 1);  // x, y = g^x
  DhPtr send = copy_group(recv.get());
  // Draws k, puts g^k in send->pub_key and leaves the shared value y^k, masked, in send->priv_key,
  // where a Diffie-Hellman key would hold its secret.
  ASSERT_EQ(EG_generate_key(recv->pub_key, send.get()), 1);
  ASSERT_NE(send->pub_key, nullptr);
  EXPECT_TRUE(send->priv_key->flags & BN_FLG_MASKED);
  // The receiver gets g^k in its public value and keeps its own x aside.
  test::BnPtr x(BN_dup(recv->priv_key));
  BN_clear_free(recv->pub_key);
  recv->pub_key = BN_dup(send->pub_key);
  // Raises the received g^k to x and overwrites recv->priv_key with the result, which is why x was
  // duplicated beforehand.
  ASSERT_EQ(EG_compute_key(x.get(), recv.get()), 1);
  EXPECT_TRUE(recv->priv_key->flags & BN_FLG_MASKED);
  test::BnPtr u1(BN_unmask(send->priv_key)), u2(BN_unmask(recv->priv_key));
  ASSERT_TRUE(u1 && u2);
  EXPECT_EQ(test::hex_of(u1.get()), test::hex_of(u2.get()));
}

TEST(ElGamal, InvalidValuesRefused) {
  test::RandScope rand;
  DhPtr dh = group(kToyP, kToyQ, kToyG);
  test::BnPtr one(test::bn_hex("1")), outside(test::bn_hex("2")), x(test::bn_hex("5"));
  ERR_clear_error();
  ERR_set_last_error(LAST_ERROR_NONE);
  EXPECT_EQ(EG_generate_key(outside.get(), dh.get()), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_KEY_AGREEMENT);
  // Two entries for one refusal: reason 102 for the value itself, then reason 5 from the same
  // function. Function 106 is the generating side, 107 below the computing side.
  EXPECT_EQ(test::codes(), (std::vector<Code>{{5, 106, 102}, {5, 106, 5}}));
  dh->pub_key = BN_dup(one.get());
  EXPECT_EQ(EG_compute_key(x.get(), dh.get()), 0);
  EXPECT_EQ(test::codes(), (std::vector<Code>{{5, 107, 102}, {5, 107, 5}}));
  BN_clear_free(dh->pub_key);
  // The freed pointer has to be cleared, or the DH would free it again at the end of the test. A
  // null value brings reason 5 alone, without 102.
  dh->pub_key = nullptr;
  EXPECT_EQ(EG_compute_key(x.get(), dh.get()), 0);  // nothing received
  EXPECT_EQ(test::codes(), (std::vector<Code>{{5, 107, 5}}));
}

// Reason numbers belong to their library: 100 means "no private value" in library 5 but "invalid
// length of 'p' and/or 'q'" in library 65. The other tests compare bare numbers, so their texts
// are pinned here.
TEST(ErrorTexts, LibrariesFiveSixtyFiveAndSeventyEight) {
  EXPECT_STREQ(ERR_reason_error_string(ERR_PACK(5, 102, 102)), "invalid public key");
  EXPECT_STREQ(ERR_reason_error_string(ERR_PACK(5, 102, 100)), "no private value");
  EXPECT_STREQ(ERR_func_error_string(ERR_PACK(5, 102, 100)), "DH_compute_key");
  EXPECT_STREQ(ERR_func_error_string(ERR_PACK(65, 121, 105)), "R3410_generate_pubkey");
  EXPECT_STREQ(ERR_reason_error_string(ERR_PACK(65, 121, 105)), "invalid private key");
  EXPECT_STREQ(ERR_reason_error_string(ERR_PACK(65, 100, 100)), "invalid length of 'p' and/or 'q'");
  EXPECT_STREQ(ERR_func_error_string(ERR_PACK(78, 115, 101)), "GOSTS_verify");
  EXPECT_STREQ(ERR_reason_error_string(ERR_PACK(78, 115, 108)), "invalid domain parameters");
  EXPECT_STREQ(ERR_reason_error_string(ERR_PACK(78, 115, 103)), "'s' is greater or equal to 'q'");
}

}  // namespace
}  // namespace vorna
