// GOST R 34.10-94 verification in the three signature forms against the
// signatures of an independent integer-only script (tests/data/
// gen_gosts_sig.py), the range checks and their queue entries, sign setup and
// the signature codecs.
#include <gtest/gtest.h>

#include <string>

#include "core/mask_bn.hpp"
#include "publickey/gosts_sig.hpp"
#include "tests/publickey/gosts_support.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::Code;

std::map<std::string, Bytes>& vec() {
  static std::map<std::string, Bytes> m = test::fixture("gosts_sig_vectors.txt");
  return m;
}

// Adds zeros on the left, so the value as a big-endian number is unchanged: 31 bytes padded to 32
// gain one leading 00. Longer input comes back whole, not cut, and the size test keeps the
// unsigned subtraction from wrapping.
Bytes pad(const Bytes& b, size_t n) {
  Bytes out(n > b.size() ? n - b.size() : 0, 0);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The public key of the set with its y (and x, masked, when with_x).
test::GostsPtr vec_key(const std::string& set, bool with_x = false) {
  auto& v = vec();
  test::GostsPtr k(GOSTS_new());
  // The lengths of p, a and y are taken from the fixture, while q and x are read as exactly 32
  // bytes.
  const Bytes& p = v[set + ".p"];
  k->p = test::bn_bytes(p.data(), static_cast<int>(p.size()));
  k->q = test::bn_bytes(v[set + ".q"].data(), 32);
  const Bytes& a = v[set + ".a"];
  k->a = test::bn_bytes(a.data(), static_cast<int>(a.size()));
  const Bytes& y = v[set + ".y"];
  k->y = test::bn_bytes(y.data(), static_cast<int>(y.size()));
  if (with_x) {
    k->x = test::bn_bytes(v[set + ".x"].data(), 32);
    // Masks in place, so x must be loaded first. Without with_x the key stays public, which the
    // sign setup test uses as its key without x.
    BN_mask(k->x);
  }
  return k;
}

// Each half is padded on its own so that the border falls at byte 32. Called as raw(s, r) it gives
// the CryptoPro order.
Bytes raw(const Bytes& r, const Bytes& s) {
  Bytes o = pad(r, 32);
  Bytes t = pad(s, 32);
  o.insert(o.end(), t.begin(), t.end());
  return o;
}

// Minimal DER INTEGER: surplus leading zeros go, but one 00 stays or is added when the top bit is
// set, since the number would otherwise read as negative. So 00 00 7F becomes 02 01 7F, and 80
// becomes 02 02 00 80. The input must not be empty, and the single length byte limits the content
// to 127 bytes.
Bytes der_int(Bytes v) {
  while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());
  if (v[0] & 0x80) v.insert(v.begin(), 0);
  Bytes o{0x02, static_cast<unsigned char>(v.size())};
  o.insert(o.end(), v.begin(), v.end());
  return o;
}

Bytes der_sig(const Bytes& r, const Bytes& s) {
  Bytes body = der_int(r), t = der_int(s);
  body.insert(body.end(), t.begin(), t.end());
  // The short length form is enough: two 32-byte numbers take at most 2 * (2 + 33) = 70 bytes.
  Bytes o{0x30, static_cast<unsigned char>(body.size())};
  o.insert(o.end(), body.begin(), body.end());
  return o;
}

// Clears the queue first, so the codes read after a call come from that call alone.
int verify(int form, GOSTS* k, const Bytes& h, const Bytes& sig) {
  ERR_clear_error();
  return GOSTS_verify(form, k, h.data(), static_cast<int>(h.size()), sig.data(), static_cast<int>(sig.size()));
}

struct Case {
  std::string set;
  int index;
};
// googletest finds this by argument-dependent lookup and prints a failing parameter as "A/0"
// instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.set << "/" << c.index; }

class Vectors : public ::testing::TestWithParam<Case> {};

TEST_P(Vectors, VerifyInEveryFormAndRejectChanges) {
  auto& v = vec();
  const std::string pre = GetParam().set + "." + std::to_string(GetParam().index);
  test::GostsPtr k = vec_key(GetParam().set);
  // These references stay valid while later operator[] calls add entries, because std::map does
  // not move its elements.
  const Bytes &h = v[pre + ".h"], &r = v[pre + ".r"], &s = v[pre + ".s"];
  EXPECT_EQ(verify(0, k.get(), h, raw(r, s)), 1);
  EXPECT_EQ(verify(GOSTS_FORM_CRYPTOPRO, k.get(), h, raw(s, r)), 1);
  EXPECT_EQ(verify(176, k.get(), h, der_sig(r, s)), 1);
  EXPECT_EQ(verify(178, k.get(), h, der_sig(r, s)), 1);
  // The CryptoPro halves swapped: the raw order in the CryptoPro form.
  EXPECT_EQ(verify(GOSTS_FORM_CRYPTOPRO, k.get(), h, raw(r, s)), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_NOT_VERIFIED);
  // Bytes 0 and 31 are the ends of r, 40 lies inside s and 63 is its last byte, so a change in
  // either half must be noticed.
  for (size_t at : {0ul, 31ul, 40ul, 63ul}) {
    Bytes bad = raw(r, s);
    bad[at] ^= 0x01;
    EXPECT_EQ(verify(0, k.get(), h, bad), 0) << at;
  }
  Bytes h2 = h;
  h2[5] ^= 0x80;
  EXPECT_EQ(verify(0, k.get(), h2, raw(r, s)), 0);
}

TEST_P(Vectors, SignSetupGivesTheScriptsR) {
  auto& v = vec();
  const std::string pre = GetParam().set + "." + std::to_string(GetParam().index);
  test::GostsPtr k = vec_key(GetParam().set, true);
  Bytes kb = pad(v[pre + ".k"], 32);
  // Only the first 32 of 40 bytes count.
  kb.insert(kb.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_EQ(GOSTS_sign_setup(k.get(), kb.data(), static_cast<int>(kb.size())), 1);
  // Compared as numbers through hex_of, which drops leading zeros, so the stored width of r does
  // not matter.
  EXPECT_EQ(test::hex_of(k->r), test::hex_of(test::BnPtr(test::bn_bytes(v[pre + ".r"].data(), 32)).get()));
  // k and x*r rest masked, and unmask to k and the full product x*r.
  EXPECT_TRUE(k->k->flags & BN_FLG_MASKED);
  EXPECT_TRUE(k->xr->flags & BN_FLG_MASKED);
  EXPECT_FALSE(k->r->flags & BN_FLG_MASKED);
  EXPECT_EQ(test::hex_of(k->k), test::hex_of(test::BnPtr(test::bn_bytes(kb.data(), 32)).get()));
  // xr is the product before reduction mod q, up to 512 bits, so python3 computes the expected
  // value. Without python3 this one check is skipped and the rest of the test still counts.
  if (test::have_python()) {
    EXPECT_EQ(test::hex_of(k->xr),
              test::python_hex("0x" + test::hex(v[GetParam().set + ".x"]) + " * 0x" + test::hex(v[pre + ".r"])));
  }
}

class HashAsOne : public ::testing::TestWithParam<std::string> {};

TEST_P(HashAsOne, DigestZeroOrQVerifiesAsOne) {
  auto& v = vec();
  const std::string set = GetParam();
  test::GostsPtr k = vec_key(set);
  // The signature was made for the digest 1. The digests 0 and q are both 0 mod q, and the
  // standard replaces that residue by 1, so one signature must fit all three digests.
  const Bytes sig = raw(v[set + ".one.r"], v[set + ".one.s"]);
  EXPECT_EQ(verify(0, k.get(), Bytes(32, 0), sig), 1);
  EXPECT_EQ(verify(0, k.get(), v[set + ".q"], sig), 1);
  Bytes one(32, 0);
  one[31] = 1;
  EXPECT_EQ(verify(0, k.get(), one, sig), 1);
  // The digest 2 has to fail, which shows that only the zero residue is replaced and not small
  // digests in general.
  one[31] = 2;
  EXPECT_EQ(verify(0, k.get(), one, sig), 0);
}

INSTANTIATE_TEST_SUITE_P(Sets, HashAsOne, ::testing::Values("A", "XchA", "default", "test"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

INSTANTIATE_TEST_SUITE_P(Sets, Vectors,
                         ::testing::Values(Case{"A", 0}, Case{"A", 1}, Case{"XchA", 0}, Case{"XchA", 1},
                                           Case{"default", 0}, Case{"default", 1}, Case{"test", 0},
                                           Case{"test", 1}),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           // Joined with an underscore because googletest allows only letters,
                           // digits and underscores in these names, so the slash of PrintTo cannot
                           // be used.
                           return i.param.set + "_" + std::to_string(i.param.index);
                         });

// r and s out of range, each with its reason and then reason 3.
TEST(GostsVerify, RangeChecksQueueTheirReasons) {
  auto& v = vec();
  test::GostsPtr k = vec_key("A");
  // Valid r and s lie in 1..q-1, so 0 and q are the nearest values outside on either side. Each
  // row spoils one half and keeps the other genuine, which ties the queued reason to a single
  // check.
  const Bytes &h = v["A.0.h"], &r = v["A.0.r"], &s = v["A.0.s"], &q = v["A.q"];
  const Bytes zero(32, 0);
  struct Row {
    const char* what;
    Bytes r, s;
    int reason;
  } rows[] = {
      {"r zero", zero, s, GOSTS_R_R_IS_ZERO},
      {"r is q", q, s, GOSTS_R_R_TOO_LARGE},
      {"s zero", r, zero, GOSTS_R_S_IS_ZERO},
      {"s is q", r, q, GOSTS_R_S_TOO_LARGE},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(verify(0, k.get(), h, raw(row.r, row.s)), 0) << row.what;
    // The vectors are compared whole, so the order counts too: the specific reason comes first and
    // the general entry closes the queue.
    EXPECT_EQ(test::codes(), (std::vector<Code>{{ERR_LIB_GOSTS, GOSTS_F_GOSTS_VERIFY, row.reason},
                                                {ERR_LIB_GOSTS, GOSTS_F_GOSTS_VERIFY, GOSTS_R_BN_LIB}}))
        << row.what;
  }
}

TEST(GostsVerify, MalformedSignaturesAndIncompleteKeys) {
  auto& v = vec();
  test::GostsPtr k = vec_key("A");
  const Bytes& h = v["A.0.h"];
  const Bytes sig = raw(v["A.0.r"], v["A.0.s"]);
  // Raw form: even lengths only.
  EXPECT_EQ(verify(0, k.get(), h, Bytes(sig.begin(), sig.begin() + 63)), 0);
  EXPECT_EQ(test::codes(), (std::vector<Code>{{ERR_LIB_GOSTS, GOSTS_F_D2I_CP_R3410_SIG, ERR_R_MALLOC_FAILURE}}));
  // CryptoPro form: 64 or 128 bytes only.
  Bytes cp96 = sig;
  // 96 bytes is an even length, so the raw form's rule would let it through; only the CryptoPro
  // length rule can reject it.
  cp96.insert(cp96.end(), 32, 0);
  EXPECT_EQ(verify(GOSTS_FORM_CRYPTOPRO, k.get(), h, cp96), 0);
  EXPECT_EQ(test::codes(), (std::vector<Code>{{ERR_LIB_GOSTS, GOSTS_F_D2I_CP_R3410_SIG, ERR_R_INTERNAL_ERROR},
                                              {ERR_LIB_GOSTS, GOSTS_F_D2I_CP_R3410_SIG, ERR_R_MALLOC_FAILURE}}));
  // DER: trailing garbage inside the SEQUENCE, a wrong tag.
  Bytes der = der_sig(v["A.0.r"], v["A.0.s"]);
  Bytes bad = der;
  // 0x31 is the tag of a SET, where a signature must start with the SEQUENCE tag 0x30. The entry
  // then comes from the R3410 library code, not from GOSTS.
  bad[0] = 0x31;
  EXPECT_EQ(verify(176, k.get(), h, bad), 0);
  EXPECT_EQ(test::codes(), (std::vector<Code>{{ERR_LIB_R3410, R3410_F_D2I_SIG, R3410_R_BAD_ENCODING}}));
  // A key without y: reason 12, whatever the signature.
  BN_clear_free(k->y);
  // The key still owns this field, so it must not keep pointing at the freed number when the key
  // is used and later released.
  k->y = nullptr;
  // With r = 0 the range check would queue GOSTS_R_R_IS_ZERO. The single internal error therefore
  // proves that the key is checked before the signature values.
  EXPECT_EQ(verify(0, k.get(), h, raw(Bytes(32, 0), Bytes(32, 0))), 0);
  EXPECT_EQ(test::codes(), (std::vector<Code>{{ERR_LIB_GOSTS, GOSTS_F_GOSTS_VERIFY, ERR_R_INTERNAL_ERROR}}));
  // A 2-byte raw signature gives one-byte r and s.
  test::GostsPtr k2 = vec_key("A");
  // r = s = 1 is inside 1..q-1, so the signature passes the range checks and fails only in the
  // final comparison. A new key is needed because k has lost its y.
  EXPECT_EQ(verify(0, k2.get(), h, Bytes{1, 1}), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_NOT_VERIFIED);
}

TEST(GostsSign, AlwaysRefuses) {
  test::GostsPtr k = vec_key("A", true);
  unsigned char sig[128];
  unsigned int n = 0;
  ERR_clear_error();
  EXPECT_EQ(GOSTS_sign(0, k.get(), sig, 32, sig, &n), 0);
  // Null arguments and another form give the same refusal, so the answer does not depend on the
  // input.
  EXPECT_EQ(GOSTS_sign(274, nullptr, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(GOSTS_key_pair_generation(), 0);
  EXPECT_EQ(test::codes(), (std::vector<Code>{{ERR_LIB_GOSTS, GOSTS_F_GOSTS_SIGN, ERR_R_UNKNOWN_ALGORITHM},
                                              {ERR_LIB_GOSTS, GOSTS_F_GOSTS_SIGN, ERR_R_UNKNOWN_ALGORITHM},
                                              {ERR_LIB_GOSTS, GOSTS_F_GOSTS_KEY_PAIR_GENERATION,
                                               ERR_R_UNKNOWN_ALGORITHM}}));
  EXPECT_EQ(GOSTS_test(), 1);
}

TEST(GostsSignSetup, RefusesBadKAndKeysWithoutX) {
  auto& v = vec();
  test::GostsPtr k = vec_key("A", true);
  ERR_clear_error();
  ERR_set_last_error(LAST_ERROR_NONE);
  const Bytes& q = v["A.q"];
  // k = q is the smallest nonce above the allowed range 1..q-1.
  EXPECT_EQ(GOSTS_sign_setup(k.get(), q.data(), 32), 0);
  EXPECT_EQ(test::codes(), (std::vector<Code>{{ERR_LIB_GOSTS, GOSTS_F_GOSTS_SIGN_SETUP, GOSTS_R_INVALID_K},
                                              {ERR_LIB_GOSTS, GOSTS_F_GOSTS_SIGN_SETUP, GOSTS_R_BN_LIB}}));
  // The soft code meets an entry already queued (reason 106): 12.
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_INTERNAL);
  // A key without parameters queues nothing first: 16.
  test::GostsPtr bare(GOSTS_new());
  // Needed because the soft code for the bare key would otherwise leave the 12 from the previous
  // call in place.
  ERR_set_last_error(LAST_ERROR_NONE);
  EXPECT_EQ(GOSTS_sign_setup(bare.get(), v["A.0.k"].data(), 32), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_SIGNING);
  ERR_clear_error();
  // Soft: an earlier code stays.
  ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
  // k = 0 is the other end of the bad range. It fails like k = q, but the preset last error has to
  // survive.
  EXPECT_EQ(GOSTS_sign_setup(k.get(), Bytes(32, 0).data(), 32), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  test::GostsPtr pub = vec_key("A");
  ERR_clear_error();
  // The nonce is a good one, so the missing x is the only cause of the failure.
  EXPECT_EQ(GOSTS_sign_setup(pub.get(), v["A.0.k"].data(), 32), 0);
  EXPECT_EQ(test::codes(), (std::vector<Code>{{ERR_LIB_GOSTS, GOSTS_F_GOSTS_SIGN_SETUP, ERR_R_INTERNAL_ERROR},
                                              {ERR_LIB_GOSTS, GOSTS_F_GOSTS_SIGN_SETUP, GOSTS_R_BN_LIB}}));
}

// Drawn nonces lie in 1..q-1, and r matches a^k mod p mod q.
TEST(GostsSignSetup, RandomNonceInRange) {
  test::RandScope rs;
  test::GostsPtr k = vec_key("test", true);
  // Converted to OpenSSL numbers so that r can be recomputed outside the toolkit's own arithmetic.
  BnOsslPtr q(bn_to_openssl(k->q, false)), p(bn_to_openssl(k->p, false)), a(bn_to_openssl(k->a, false));
  BnCtxPtr ctx(::BN_CTX_new());
  for (int i = 0; i < 8; ++i) {
    // A null k makes the function draw the nonce itself. Repeating it on one key also checks that
    // k and r are replaced together each time.
    ASSERT_EQ(GOSTS_sign_setup(k.get(), nullptr, 0), 1);
    BnOsslPtr kk(bn_to_openssl(k->k, false)), r(::BN_new());
    ASSERT_TRUE(kk);
    EXPECT_FALSE(::BN_is_zero(kk.get()));
    EXPECT_LT(::BN_cmp(kk.get(), q.get()), 0);
    ::BN_mod_exp(r.get(), a.get(), kk.get(), p.get(), ctx.get());
    ::BN_nnmod(r.get(), r.get(), q.get(), ctx.get());
    EXPECT_EQ(test::hex_of(r.get()), test::hex_of(k->r));
  }
}

TEST(GostsSigCodecs, PointerRules) {
  auto& v = vec();
  R3410_SIG sig{test::bn_bytes(v["A.0.r"].data(), 32), test::bn_bytes(v["A.0.s"].data(), 32)};
  const Bytes want = der_sig(v["A.0.r"], v["A.0.s"]);
  // With a null output pointer only the length is returned, which sizes the buffer for the real
  // call.
  const int n = i2d_R3410_SIG(&sig, nullptr);
  EXPECT_EQ(n, static_cast<int>(want.size()));
  Bytes out(static_cast<size_t>(n));
  unsigned char* o = out.data();
  EXPECT_EQ(i2d_R3410_SIG(&sig, &o), n);
  EXPECT_EQ(o, out.data());  // not advanced
  EXPECT_EQ(out, want);
  Bytes in = want;
  // The extra byte shows that the decoder stops at the end of the SEQUENCE: p must move by n, not
  // by the full input length.
  in.push_back(0xAA);
  const unsigned char* p = in.data();
  R3410_SIG* back = d2i_R3410_SIG(nullptr, &p, static_cast<long>(in.size()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(p, in.data() + n);  // advanced past the SEQUENCE
  EXPECT_EQ(test::hex_of(back->r), test::hex_of(sig.r));
  R3410_SIG_free(back);
  Bytes tls(64);
  o = tls.data();
  // The last argument is the width of one half, so the result is 2 * 32 = 64 bytes, r before s.
  EXPECT_EQ(i2d_GOSTS_SIG_TLS(&sig, &o, 32), 64);
  EXPECT_EQ(o, tls.data());
  EXPECT_EQ(tls, raw(v["A.0.r"], v["A.0.s"]));
  p = tls.data();
  back = d2i_GOSTS_SIG_TLS(nullptr, &p, 64);
  ASSERT_NE(back, nullptr);
  // Unlike the DER decoder, this one leaves the caller's pointer where it was.
  EXPECT_EQ(p, tls.data());
  EXPECT_EQ(test::hex_of(back->s), test::hex_of(sig.s));
  R3410_SIG_free(back);
  // sig is a local struct filled by hand, so its two numbers are freed one by one; the decoded
  // signatures go through R3410_SIG_free.
  BN_clear_free(sig.r);
  BN_clear_free(sig.s);
}

}  // namespace
}  // namespace vorna

#include "publickey/evp.hpp"
#include "publickey/evp_pkey.hpp"

namespace vorna {
namespace {

// Through the digest layer: the CryptoPro GOST R 34.11-94 table hands its
// digest (most significant byte first) to the CryptoPro form, so a signature
// s || r of that digest made with the integers of the vector key verifies,
// a changed message does not, and signing refuses.
TEST(GostsDigestLayer, CryptoProTableVerifies) {
  auto& v = vec();
  const std::string msg = "GOST R 34.10-94 through the digest layer";
  GOSTH_CTX* hc = GOSTH_new();
  ASSERT_EQ(CP_GOSTH_hash_init(hc, nullptr, GOSTH_ID_CRYPTOPRO), 1);
  GOSTH_update(hc, msg.data(), static_cast<int>(msg.size()));
  Bytes h(32);
  GOSTH_final(hc, h.data());
  GOSTH_free(hc);
  BnCtxPtr ctx(::BN_CTX_new());
  BnOsslPtr q(::BN_bin2bn(v["A.q"].data(), 32, nullptr)), x(::BN_bin2bn(v["A.x"].data(), 32, nullptr));
  BnOsslPtr k(::BN_bin2bn(v["A.0.k"].data(), 32, nullptr)), r(::BN_bin2bn(v["A.0.r"].data(), 32, nullptr));
  BnOsslPtr hh(::BN_bin2bn(h.data(), 32, nullptr)), s(::BN_new()), t(::BN_new());
  ::BN_nnmod(hh.get(), hh.get(), q.get(), ctx.get());
  ::BN_mod_mul(s.get(), x.get(), r.get(), q.get(), ctx.get());
  ::BN_mod_mul(t.get(), k.get(), hh.get(), q.get(), ctx.get());
  ::BN_mod_add(s.get(), s.get(), t.get(), q.get(), ctx.get());
  // s goes to offset 0 and r to offset 32, each padded to full width, as the CryptoPro form
  // expects.
  Bytes sig(64);
  ::BN_bn2binpad(s.get(), sig.data(), 32);
  ::BN_bn2binpad(r.get(), sig.data() + 32, 32);

  EVP_PKEY* pk = EVP_PKEY_new();
  // release() hands the key over to pk, and EVP_PKEY_free later frees it. A smart pointer still
  // holding it would free it a second time.
  ASSERT_EQ(EVP_PKEY_assign(pk, 272, vec_key("A").release()), 1);
  for (const std::string& m : {msg, msg + "!"}) {
    EVP_MD_CTX c;
    ASSERT_EQ(EVP_DigestInit(&c, EVP_cp_r3410_94()), 1);
    EVP_DigestUpdate(&c, m.data(), m.size());
    EXPECT_EQ(EVP_VerifyFinal(&c, sig.data(), 64, pk), m == msg ? 1 : 0) << m;
    unsigned char out[128];
    unsigned int n = 0;
    EXPECT_EQ(EVP_SignFinal(&c, out, &n, pk), 0);
    EVP_MD_CTX_cleanup(&c);
  }
  EVP_PKEY_free(pk);
  // The rejected message and the refused signing leave entries behind, which must not reach the
  // next test.
  ERR_clear_error();
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

// Drawn nonces are uniform over the allowed values: with p = 11, q = 5,
// a = 3, k = 3 gives r = 0 and is drawn again, so 1, 2 and 4 each come a
// third of the time (reduction by subtraction would favour the low values).
TEST(GostsSignSetup, RandomNonceIsUniform) {
  test::RandScope rs;
  test::GostsPtr k(GOSTS_new());
  // 3 has order 5 mod 11 (3^5 = 243 = 22 * 11 + 1). The powers for k = 1..4 are 3, 9, 5 and 4, so
  // r mod 5 is 3, 4, 0 and 4, and only k = 3 is drawn again.
  k->p = test::bn_hex("B");
  k->q = test::bn_hex("5");
  k->a = test::bn_hex("3");
  k->x = test::bn_hex("2");
  BN_mask(k->x);
  int count[5] = {};
  constexpr int kDraws = 3000;
  for (int i = 0; i < kDraws; ++i) {
    ASSERT_EQ(GOSTS_sign_setup(k.get(), nullptr, 0), 1);
    const std::string v = test::hex_of(k->k);
    // One digit keeps the index below in reach of count, since a nonce under q = 5 is a single
    // digit from 0 to 4.
    ASSERT_EQ(v.size(), 1u);
    count[v[0] - '0']++;
  }
  EXPECT_EQ(count[0], 0);
  EXPECT_EQ(count[3], 0);
  for (int v : {1, 2, 4}) {
    // About 1000 hits are expected with a standard deviation near 26, so the margin of 150 almost
    // never fails by chance. Subtracting q from 3-bit draws would map 6 to 1 and 7 to 2, giving
    // about 1200, 1200 and 600, well outside it.
    EXPECT_GT(count[v], kDraws / 3 - 150) << v;
    EXPECT_LT(count[v], kDraws / 3 + 150) << v;
  }
}

}  // namespace
}  // namespace vorna
