// Elliptic-curve GOST keys and signatures: the published examples of RFC 5832
// and RFC 7091, key generation on every record, the three signature forms,
// the refusals of verification, and the nonce draw.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "core/err.hpp"
#include "core/rand.hpp"
#include "publickey/ecpoint_ops.hpp"
#include "tests/publickey/ecgost_test_util.hpp"

namespace vorna {
namespace {

using test::BnPtr;
using test::Bytes;
using test::KeyPtr;
using test::SigPtr;

// Works on key and curve objects directly: published vectors, generated pairs, encodings,
// refusals, the table kept on a public point, and scripted random draws. A signature with a chosen
// nonce takes two calls in order: ECGOST_sign_setup puts the nonce pair on the key, and the next
// signing call uses it up. Without the first call, signing draws its own nonce, so such tests hold
// a RandScope. Tests that look for particular errors clear the queue first, because entries
// outlive the call that made them.
struct Example {
  const char* name;
  const ECURVE_PARAMS* (*get)();
  const char *d, *x, *y, *e, *k, *r, *s;
};

// GOST R 34.10-2001 example (RFC 5832 section 7.1) and GOST R 34.10-2012
// 512-bit example (RFC 7091 section A.2).
const Example kExamples[] = {
    {"rfc5832", ECGOST_get_gost256test, "7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28",
     "7F2B49E270DB6D90D8595BEC458B50C58585BA1D4E9B788F6689DBD8E56FD80B",
     "26F1B489D6701DD185C8413A977B3CBBAF64D1C593D26627DFFB101A87FF77DA",
     "2DFBC1B372D89A1188C09C52E0EEC61FCE52032AB1022E8E67ECE6672B043EE5",
     "77105C9B20BCD3122823C8CF6FCC7B956DE33814E95B7FE64FED924594DCEAB3",
     "41AA28D2F1AB148280CD9ED56FEDA41974053554A42767B83AD043FD39DC0493",
     "01456C64BA4642A1653C235A98A60249BCD6D3F746B631DF928014F6C5BF9C40"},
    {"rfc7091", ECGOST_get_gost3410_2012_512_paramSetTest,
     "BA6048AADAE241BA40936D47756D7C93091A0E8514669700EE7508E508B102072E8123B2200A0563322DAD2827E2714A2636B7BFD18AADFC62967821FA18DD4",
     "115DC5BC96760C7B48598D8AB9E740D4C4A85A65BE33C1815B5C320C854621DD5A515856D13314AF69BC5B924C8B4DDFF75C45415C1D9DD9DD33612CD530EFE1",
     "37C7C90CD40B0F5621DC3AC1B751CFA0E2634FA0503B3D52639F5D7FB72AFD61EA199441D943FFE7F0C70A2759A3CDB84C114E1F9339FDF27F35ECA93677BEEC",
     "3754F3CFACC9E0615C4F4A7C4D8DAB531B09B6F9C170C533A71D147035B0C5917184EE536593F4414339976C647C5D5A407ADEDB1D560C4FC6777D2972075B8C",
     "359E7F4B1410FEACC570456C6801496946312120B39D019D455986E364F365886748ED7A44B3E794434006011842286212273A6D14CF70EA3AF71BB1AE679F1",
     "2F86FA60A081091A23DD795E1E3C689EE512A3C82EE0DCC2643C78EEA8FCACD35492558486B20F1C9EC197C90699850260C93BCBCD9C5C3317E19344E173AE36",
     "1081B394696FFE8E6585E7A9362D26B6325F56778AADBC081C0BFBE933D52FF5823CE288E8C4F362526080DF7F70CE406A6EEB1F56919CB92A9853BDE73E5B4A"},
};

class PublishedExample : public ::testing::TestWithParam<Example> {};

TEST_P(PublishedExample, GivenNonceGivesThePublishedSignature) {
  const Example& v = GetParam();
  KeyPtr key = test::key_from_hex(v.get(), v.d);
  ASSERT_TRUE(key);
  // Only d was given, so this checks the derivation of the public point before any signature
  // depends on it.
  EXPECT_EQ(test::affine_text(key->Q), std::string(v.x) + "," + v.y);
  const int L = ecgost_order_len(key->curve);
  // Nonce and digest are padded to the byte length of the order, 32 for the first example and 64
  // for the second.
  Bytes k = test::be_bytes(v.k, L), e = test::be_bytes(v.e, L);
  ASSERT_EQ(ECGOST_sign_setup(key.get(), k.data(), L, nullptr), 1);
  SigPtr sig(ECGOST_do_sign(e.data(), L, key.get()));
  ASSERT_TRUE(sig);
  EXPECT_EQ(test::bn_text(sig->r), v.r);
  EXPECT_EQ(test::bn_text(sig->s), v.s);
  EXPECT_EQ(key->k, nullptr);  // the pair is used once
  EXPECT_EQ(ECGOST_do_verify(e.data(), L, sig.get(), key.get()), 1);
  EXPECT_NE(key->Q->fbw, nullptr);  // verification leaves a table on Q

  // The raw form is r then s; the CryptoPro form s then r.
  Bytes raw(2 * L), cp(2 * L);
  unsigned int n = 0;
  // The signature above used up the nonce pair, so it is set again before each call. Otherwise a
  // fresh nonce would be drawn and the bytes could not match the published ones.
  ASSERT_EQ(ECGOST_sign_setup(key.get(), k.data(), L, nullptr), 1);
  ASSERT_EQ(ECGOST_sign(0, key.get(), e.data(), L, raw.data(), &n), 1);
  EXPECT_EQ(n, static_cast<unsigned>(2 * L));
  EXPECT_EQ(test::hex(raw), test::hex(test::be_bytes(v.r, L)) + test::hex(test::be_bytes(v.s, L)));
  ASSERT_EQ(ECGOST_sign_setup(key.get(), k.data(), L, nullptr), 1);
  ASSERT_EQ(ECGOST_sign(394, key.get(), e.data(), L, cp.data(), &n), 1);
  EXPECT_EQ(test::hex(cp), test::hex(test::be_bytes(v.s, L)) + test::hex(test::be_bytes(v.r, L)));
}

INSTANTIATE_TEST_SUITE_P(Rfc, PublishedExample, ::testing::ValuesIn(kExamples),
                         [](const auto& i) { return std::string(i.param.name); });



TEST(EcgostKey, NewKeyDefaults) {
  test::CurvePtr c(ECURVE_init(ECGOST_get_cp256a()));
  KeyPtr k(ECGOST_new(c.get()));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->sign_nid, 283);
  EXPECT_EQ(k->hash_nid, 275);
  EXPECT_EQ(k->cipher_nid, 0);
  EXPECT_EQ(k->references, 1);
  // The key shares the caller's curve and adds a reference to it, where a copy would have left the
  // count at 1.
  EXPECT_EQ(c->references, 2);
  EXPECT_TRUE(ECPOINT_is_infinity(k->Q));
  // With no curve given the key gets secp256r1, and the count of 1 below shows that it holds the
  // only reference.
  KeyPtr def(ECGOST_new(nullptr));
  ASSERT_TRUE(def);
  test::CurvePtr p256(ECURVE_init(ECGOST_get_secp256r1()));
  EXPECT_EQ(ECURVE_cmp(def->curve, p256.get()), 0);
  EXPECT_EQ(def->curve->references, 1);
  KeyPtr null(ECGOST_new_null());
  ASSERT_TRUE(null);
  EXPECT_EQ(null->d, nullptr);
  EXPECT_EQ(null->Q, nullptr);
  EXPECT_EQ(null->sign_nid, 0);
  // Cleaning empties the key but leaves the object itself, which its KeyPtr still frees at the end
  // of the test.
  ECGOST_clean(k.get());
  EXPECT_EQ(k->d, nullptr);
  EXPECT_EQ(k->Q, nullptr);
  // Gives an empty key the same default curve that ECGOST_new chooses for null.
  EXPECT_EQ(ECGOST_assign_parameters(null.get()), 1);
  EXPECT_EQ(ECURVE_cmp(null->curve, p256.get()), 0);
}

class EveryCurve : public ::testing::TestWithParam<test::NamedCurve> {};

TEST_P(EveryCurve, GeneratedPairSignsAndVerifies) {
  test::RandScope rand;
  test::CurvePtr c(ECURVE_init(GetParam().get()));
  KeyPtr k(ECGOST_new(c.get()));
  ASSERT_EQ(ECGOST_key_pair_generation(k.get()), 1);
  // The private key is stored masked. Its raw words are not the number d, so it has to be unmasked
  // before the range check and the multiplication below.
  ASSERT_NE(k->d->flags & BN_FLG_MASKED, 0);
  BnPtr d(BN_unmask(k->d));
  BnOsslPtr dd = test::ossl(d.get()), q = test::ossl(c->q);
  EXPECT_FALSE(::BN_is_zero(dd.get()));
  // Together with the zero check this pins the range: 0 < d < q.
  EXPECT_LT(::BN_cmp(dd.get(), q.get()), 0);
  EXPECT_EQ(k->Q->type, 0);
  // Generation leaves no table on Q; a verification attaches one later.
  EXPECT_EQ(k->Q->fbw, nullptr);
  test::PointPtr R(ECPOINT_dup(c->G));
  // Recomputes d times the generator through the public multiplication and compares the affine
  // results, since one point can have many projective forms.
  ASSERT_EQ(ECPOINT_mul_public(R.get(), d.get()), 1);
  EXPECT_EQ(test::affine_text(R.get()), test::affine_text(k->Q));

  const int L = ecgost_order_len(c.get());
  // The buffer has the size ECGOST_size reports, which leaves room for the longest form; the raw
  // forms need only 2 * L bytes.
  Bytes h(static_cast<size_t>(L), 0x5A), sig(static_cast<size_t>(ECGOST_size(k.get())));
  // One type for each of the three signature forms.
  for (int type : {0, 273, 182}) {
    unsigned int n = 0;
    ASSERT_EQ(ECGOST_sign(type, k.get(), h.data(), L, sig.data(), &n), 1) << type;
    // The CryptoPro reader takes 64 or 128 bytes only.
    const int want = ecgost_sig_form(type) == 1 && n != 64 && n != 128 ? 0 : 1;
    // The reader's length rule decides the expected result. With a 14-byte order, form 1 writes 2
    // * 14 = 28 bytes, which is neither 64 nor 128, so signing succeeds and verification must
    // return 0. With a 32-byte order n is 64 and the result must be 1.
    EXPECT_EQ(ECGOST_verify(type, k.get(), h.data(), L, sig.data(), static_cast<int>(n)), want) << type;
  }
}

INSTANTIATE_TEST_SUITE_P(Records, EveryCurve, ::testing::ValuesIn(test::all_curves()),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(EcgostSig, FormsByType) {
  struct Row {
    int type, form;
  };
  for (Row r : {Row{0, 0}, Row{273, 1}, Row{388, 1}, Row{389, 1}, Row{394, 1}, Row{395, 1}, Row{182, 2}, Row{1, 2}})
    EXPECT_EQ(ecgost_sig_form(r.type), r.form) << r.type;
}

TEST(EcgostSig, OneSignatureDecodesEqualFromAllForms) {
  test::RandScope rand;
  KeyPtr k = test::key_from_hex(ECGOST_get_cp256a(), "1234567890ABCDEF");
  ASSERT_TRUE(k);
  // The longest DER encoding. Each integer takes up to 33 bytes, a zero byte in front included,
  // plus 2 of header: 2 * 35 = 70, and 2 more for the sequence make 72.
  EXPECT_EQ(ECGOST_size(k.get()), 72);
  EXPECT_EQ(CP_ECGOST_size(k.get()), 64);
  KeyPtr k5 = test::key_from_hex(ECGOST_get_gost3410_2012_512_paramSetA(), "1234567890ABCDEF");
  // The same sum for 64-byte values: 2 * (65 + 2) = 134. That length no longer fits in one byte,
  // so the sequence header takes 3 bytes and the total is 137.
  EXPECT_EQ(ECGOST_size(k5.get()), 137);
  EXPECT_EQ(CP_ECGOST_size(k5.get()), 128);

  Bytes h(32, 0x11);
  SigPtr sig(ECGOST_do_sign(h.data(), 32, k.get()));
  ASSERT_TRUE(sig);
  Bytes raw(64), der(72);
  unsigned char* p = raw.data();
  ASSERT_EQ(i2d_ECGOST_SIG_TLS(sig.get(), &p, 32), 64);
  // The writers leave the caller's pointer at the start of the output, here and for DER below.
  // Code used to the OpenSSL habit of moving it past the end must not count on that.
  EXPECT_EQ(p, raw.data());
  p = der.data();
  int n = i2d_ECGOST_SIG(sig.get(), &p);
  ASSERT_GT(n, 0);
  // With no output the call only returns the length.
  EXPECT_EQ(i2d_ECGOST_SIG(sig.get(), nullptr), n);
  EXPECT_EQ(p, der.data());
  // Builds the CryptoPro form by hand from the raw one, second half first, so the reader is tested
  // against bytes its own writer didn't make.
  Bytes cp(raw.begin() + 32, raw.end());
  cp.insert(cp.end(), raw.begin(), raw.begin() + 32);

  const unsigned char* in = raw.data();
  SigPtr a(d2i_ECGOST_SIG_TLS(nullptr, &in, 64));
  EXPECT_EQ(in, raw.data());
  in = der.data();
  SigPtr b(d2i_ECGOST_SIG(nullptr, &in, n));
  // Only the DER reader moves the input pointer, by the n bytes it consumed; the two fixed-length
  // readers leave it alone.
  EXPECT_EQ(in, der.data() + n);
  in = cp.data();
  test::Ptr<R3410_SIG, R3410_SIG_free> c(d2i_CP_R3410_SIG(nullptr, &in, 64));
  EXPECT_EQ(in, cp.data());
  ASSERT_TRUE(a && b && c);
  for (const BIGNUM* r : {a->r, b->r, c->r}) EXPECT_EQ(test::bn_text(r), test::bn_text(sig->r));
  for (const BIGNUM* s : {a->s, b->s, c->s}) EXPECT_EQ(test::bn_text(s), test::bn_text(sig->s));

  // Bad lengths: the raw reader's reason 33, the CryptoPro reader's 12 then 33.
  ERR_clear_error();
  in = raw.data();
  EXPECT_EQ(d2i_ECGOST_SIG_TLS(nullptr, &in, 63), nullptr);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_D2I_ECGOST_SIG, ERR_R_MALLOC_FAILURE));
  // 62 is even and would split into two halves of 31, yet it is refused.
  EXPECT_EQ(d2i_CP_R3410_SIG(nullptr, &in, 62), nullptr);
  EXPECT_TRUE(ERR_check_error(78, 119, 12));
  EXPECT_TRUE(ERR_check_error(78, 119, 33));
  in = der.data();
  EXPECT_EQ(d2i_ECGOST_SIG(nullptr, &in, n - 1), nullptr);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_D2I_ECGOST_SIG, 4));
  // A failed decode leaves the input pointer where it was.
  EXPECT_EQ(in, der.data());
}

TEST(EcgostVerify, RefusalsAndWrongDigest) {
  test::RandScope rand;
  KeyPtr k = test::key_from_hex(ECGOST_get_cp256a(), "C0FFEE");
  ASSERT_TRUE(k);
  Bytes h(32, 0x22);
  SigPtr sig(ECGOST_do_sign(h.data(), 32, k.get()));
  ASSERT_TRUE(sig);
  const std::string q = test::bn_text(k->curve->q);
  // A valid r or s lies between 1 and q - 1. The rows need q and q + 1, and the latter is worked
  // out with OpenSSL numbers and converted back.
  BnPtr q1 = test::bn_hex(q);
  BnOsslPtr qq = test::ossl(q1.get());
  ::BN_add_word(qq.get(), 1);
  BnPtr qplus(BN_new());
  bn_from_openssl(qplus.get(), qq.get());
  struct Row {
    const char* what;
    const BIGNUM* r;
    const BIGNUM* s;
    int reason;
  };
  BnPtr zero(BN_new());
  // Each row spoils one value and keeps the other from a good signature, so the expected reason
  // can come only from the spoiled one.
  const Row rows[] = {{"r=0", zero.get(), sig->s, ECGOST_R_ZERO_R},
                      {"r=q", q1.get(), sig->s, ECGOST_R_R_TOO_BIG},
                      {"r=q+1", qplus.get(), sig->s, ECGOST_R_R_TOO_BIG},
                      {"s=0", sig->r, zero.get(), ECGOST_R_ZERO_S},
                      {"s=q", sig->r, q1.get(), ECGOST_R_S_TOO_BIG}};
  for (const Row& r : rows) {
    ERR_clear_error();
    // A signature on the stack that borrows its numbers: it must not go to ECGOST_SIG_free, as
    // their owners release them. The casts are there because the fields are not const.
    ECGOST_SIG bad{const_cast<BIGNUM*>(r.r), const_cast<BIGNUM*>(r.s)};
    EXPECT_EQ(ECGOST_do_verify(h.data(), 32, &bad, k.get()), 0) << r.what;
    EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECGOST_DO_VERIFY, r.reason)) << r.what;
    // A refused value is an ordinary failure with result 0 and must not look like a failed
    // self-check, which leaves an internal error.
    EXPECT_FALSE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECGOST_DO_VERIFY, ERR_R_INTERNAL_ERROR)) << r.what;
  }
  ERR_clear_error();
  ERR_set_last_error(LAST_ERROR_NONE);
  // Now r and s are in range and only the digest is wrong, so the refusal comes from the final
  // comparison.
  h[0] ^= 1;
  EXPECT_EQ(ECGOST_do_verify(h.data(), 32, sig.get(), k.get()), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_NOT_VERIFIED);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECGOST_DO_VERIFY, ECGOST_R_SIGNATURE_FAILURE));
}

TEST(EcgostSign, DigestZeroOrQSignsAsOne) {
  test::RandScope rand;
  KeyPtr k = test::key_from_hex(ECGOST_get_cp256a(), "ABCDEF0123");
  ASSERT_TRUE(k);
  // The digest is reduced modulo q and a result of 0 is replaced by 1. So 0 becomes 1, q reduces
  // to 0 and then becomes 1, and all three inputs sign as e = 1.
  Bytes one = test::be_bytes("1", 32), zero(32, 0), q = test::be_bytes(test::bn_text(k->curve->q), 32);
  Bytes nonce(32, 0x33);
  std::vector<std::string> got;
  for (const Bytes* h : {&one, &zero, &q}) {
    // The same nonce each time. As s = r * d + k * e modulo q, with r, d and k fixed an equal s
    // means an equal e.
    ASSERT_EQ(ECGOST_sign_setup(k.get(), nonce.data(), 32, nullptr), 1);
    SigPtr sig(ECGOST_do_sign(h->data(), 32, k.get()));
    ASSERT_TRUE(sig);
    EXPECT_EQ(ECGOST_do_verify(h->data(), 32, sig.get(), k.get()), 1);
    got.push_back(test::bn_text(sig->s));
  }
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[0], got[2]);
  // Fresh nonces give different signatures.
  SigPtr a(ECGOST_do_sign(one.data(), 32, k.get())), b(ECGOST_do_sign(one.data(), 32, k.get()));
  ASSERT_TRUE(a && b);
  // r depends on the nonce and not on the digest or the key, so different values show that a new
  // nonce was drawn.
  EXPECT_NE(test::bn_text(a->r), test::bn_text(b->r));
}

TEST(EcgostSign, NonceReducingToZeroFails) {
  KeyPtr k = test::key_from_hex(ECGOST_get_cp256a(), "ABCDEF0123");
  // A nonce equal to q is 0 modulo q and can't be used. A given nonce is not replaced by a drawn
  // one; the set-up fails.
  Bytes q = test::be_bytes(test::bn_text(k->curve->q), 32);
  ERR_clear_error();
  ERR_set_last_error(LAST_ERROR_NONE);
  EXPECT_EQ(ECGOST_sign_setup(k.get(), q.data(), 32, nullptr), 0);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECGOST_SIGN_SETUP, ECGOST_R_INVALID_NONCE));
  EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECGOST_SIGN_SETUP, ECGOST_R_ECGOST_LIB));
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_SIGNING);
}

TEST(EcgostSign, KeyWithoutCurveLeavesTheLength) {
  KeyPtr k(ECGOST_new_null());
  unsigned char buf[8];
  // A marker: the call fails before it writes the length, so 77 must still be there.
  unsigned int n = 77;
  EXPECT_EQ(ECGOST_sign(0, k.get(), buf, 8, buf, &n), 0);
  EXPECT_EQ(n, 77u);
}

TEST(EcgostVerify, OnePublicKeyOnEightThreads) {
  test::RandScope rand;
  KeyPtr signer = test::key_from_hex(ECGOST_get_gost3410_2012_256_paramSetA(), "5EC2E7");
  ASSERT_TRUE(signer);
  // A public key alone, shared by every thread; the first verifications
  // race to attach its table.
  test::CurvePtr c(ECURVE_init(ECGOST_get_gost3410_2012_256_paramSetA()));
  KeyPtr pub(ECGOST_new(c.get()));
  // Copies only the point, so pub has no private key and its Q is an object apart from the
  // signer's.
  ASSERT_EQ(ECPOINT_copy(pub->Q, signer->Q), 1);
  Bytes h(32, 0x44), sig(64);
  unsigned int n = 0;
  ASSERT_EQ(ECGOST_sign(394, signer.get(), h.data(), 32, sig.data(), &n), 1);
  // Counts are atomic because all threads add to them. Assertions wait until after the join: 8
  // threads with 20 rounds each give 160 for both counters.
  std::atomic<int> good{0}, bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; i++) {
        if (ECGOST_verify(394, pub.get(), h.data(), 32, sig.data(), 64) == 1) good++;
        // h is shared by the threads and must stay unchanged, so each round alters a copy of its
        // own.
        Bytes other = h;
        other[5] ^= 1;
        if (ECGOST_verify(394, pub.get(), other.data(), 32, sig.data(), 64) == 0) bad++;
      }
      // The refused digests leave errors, which are cleared on the thread that caused them.
      ERR_clear_error();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 160);
  EXPECT_EQ(bad.load(), 160);
  EXPECT_NE(pub->Q->fbw, nullptr);
}

// A verification attaches Q's table at once and builds its entries on the
// next use: each use verifies, and the entries equal a directly built table's.
TEST(EcgostVerify, TableAttachedByVerificationGetsItsEntriesOnTheNextUse) {
  test::RandScope rand;
  for (auto get : {ECGOST_get_cp256a, ECGOST_get_gost3410_2012_256_paramSetA, ECGOST_get_gost3410_2012_512_paramSetA}) {
    test::CurvePtr c(ECURVE_init(get()));
    KeyPtr k(ECGOST_new(c.get()));
    ASSERT_EQ(ECGOST_key_pair_generation(k.get()), 1);
    const int L = ecgost_order_len(c.get());
    Bytes h(static_cast<size_t>(L), 0x33), other = h;
    other[1] ^= 1;
    SigPtr sig(ECGOST_do_sign(h.data(), L, k.get()));
    ASSERT_TRUE(sig);
    // Two keys with separate copies of Q, so that both the refusal and the acceptance are tested
    // as a first verification, with no table there yet.
    KeyPtr pub(ECGOST_new(c.get())), wrong(ECGOST_new(c.get()));
    ASSERT_EQ(ECPOINT_copy(pub->Q, k->Q), 1);
    ASSERT_EQ(ECPOINT_copy(wrong->Q, k->Q), 1);
    EXPECT_EQ(ECGOST_do_verify(other.data(), L, sig.get(), wrong.get()), 0);
    EXPECT_EQ(ECGOST_do_verify(h.data(), L, sig.get(), pub.get()), 1);
    ASSERT_NE(pub->Q->fbw, nullptr);
    // After the first verification the table is attached but has no entries; the next one builds
    // them.
    EXPECT_EQ(ec_fbw_built(pub->Q->fbw), nullptr);
    EXPECT_EQ(ECGOST_do_verify(h.data(), L, sig.get(), pub.get()), 1);
    const uint64_t* built = ec_fbw_built(pub->Q->fbw);
    ASSERT_NE(built, nullptr);
    test::PointPtr direct(ECPOINT_dup(k->Q));
    ASSERT_EQ(ECPOINT_FBW_init(direct.get()), 1);
    // The number of bytes compared below is taken from this count, so it has to match first.
    ASSERT_EQ(direct->fbw->count, pub->Q->fbw->count);
    // Each entry is 16 words of 8 bytes, 128 bytes in all.
    EXPECT_EQ(std::memcmp(built, direct->fbw->aff, static_cast<size_t>(direct->fbw->count) * 16 * 8), 0);
    // The first verification that finds the entries already built. The refusal after it shows that
    // the table does not make a wrong digest pass.
    EXPECT_EQ(ECGOST_do_verify(h.data(), L, sig.get(), pub.get()), 1);
    EXPECT_EQ(ECGOST_do_verify(other.data(), L, sig.get(), pub.get()), 0);
  }
}

// A point no table can be built for fails its first verification as the
// table build does: off the curve, or of order 4 (secp112r2's cofactor).
TEST(EcgostVerify, PointWithoutUsableTableFailsTheFirstVerification) {
  test::CurvePtr c(ECURVE_init(ECGOST_get_secp112r2()));
  test::PointPtr off(ECPOINT_dup(c->G));
  // In affine form Y is the y coordinate itself, so adding 1 below gives (x, y + 1), which is not
  // on the curve.
  ASSERT_EQ(ECPOINT_to_affine(off.get()), 1);
  BnOsslPtr y = test::ossl(off->Y);
  ASSERT_EQ(::BN_add_word(y.get(), 1), 1);
  ASSERT_EQ(bn_from_openssl(off->Y, y.get()), 1);
  test::PointPtr small;
  // Looks for a point of order 4 by trying small x values. Multiplying a curve point by q removes
  // its part of prime order and leaves a point whose order divides the cofactor 4. Infinity is
  // skipped, and a point that doubles to infinity has order 2, so whatever remains has order 4.
  for (int x = 1; x < 200 && !small; x++) {
    char text[64];
    // Form byte 02 and x as 28 hex digits, 14 bytes for a 112-bit field: x = 1 gives 02, 27 zeros
    // and a 1.
    std::snprintf(text, sizeof text, "02%028X", x);
    test::PointPtr R(ECPOINT_hex2point(nullptr, text, c.get()));
    // Many x values have no point on the curve. Those failures are expected, and their errors must
    // not stay in the queue.
    ERR_clear_error();
    if (!R || !ECPOINT_mul_public(R.get(), c->q) || ECPOINT_is_infinity(R.get())) continue;
    test::PointPtr twice(ECPOINT_dup(R.get()));
    ASSERT_EQ(ECPOINT_add(twice.get(), R.get()), 1);
    if (!ECPOINT_is_infinity(twice.get())) small = std::move(R);
  }
  ASSERT_TRUE(small);
  // r = s = 1 passes the range checks for r and s, so the verification gets as far as the table.
  BnPtr one = test::bn_hex("1");
  ECGOST_SIG sig{one.get(), one.get()};
  Bytes h(14, 0x44);
  const struct {
    const char* what;
    const ECPOINT* Q;
    int func;
  } rows[] = {{"off the curve", off.get(), ECGOST_F_ECPOINT_LIES}, {"order 4", small.get(), ECGOST_F_ECPOINT_MUL}};
  for (const auto& r : rows) {
    KeyPtr pub(ECGOST_new(c.get()));
    ASSERT_EQ(ECPOINT_copy(pub->Q, r.Q), 1) << r.what;
    ERR_clear_error();
    // The result is -1 and not 0: the check could not be carried out, which differs from a
    // signature that doesn't match.
    EXPECT_EQ(ECGOST_do_verify(h.data(), 14, &sig, pub.get()), -1) << r.what;
    EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, r.func, ECGOST_R_ECGOST_LIB)) << r.what;
    EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECPOINT_NEW, ECGOST_R_ECGOST_LIB)) << r.what;
    // A table that could not be built must not stay attached, or a later verification would find
    // it.
    EXPECT_EQ(pub->Q->fbw, nullptr) << r.what;
    ERR_clear_error();
  }
}

// A generator that replays scripted bytes (then 0x01 bytes).
std::vector<Bytes> g_script;
// Each call uses up one scripted entry, cut or filled with zero bytes at the end to the length
// asked for. After the last entry it delivers 0x01 bytes, a number that is neither zero nor above
// a 256-bit q, so a loop that draws again comes to an end.
int scripted_bytes(unsigned char* buf, int num) {
  if (!g_script.empty()) {
    Bytes b = g_script.front();
    g_script.erase(g_script.begin());
    b.resize(static_cast<size_t>(num), 0);
    std::memcpy(buf, b.data(), static_cast<size_t>(num));
  } else {
    std::memset(buf, 1, static_cast<size_t>(num));
  }
  return num;
}

// Reports 0 bytes delivered and leaves the buffer untouched, which is how a method signals
// failure.
int short_bytes(unsigned char*, int) { return 0; }

TEST(EcgostRandom, FailingGeneratorFailsDrawsWithTheirEntries) {
  RAND_METHOD m{};
  m.bytes = short_bytes;
  const RAND_METHOD* saved = RAND_get_rand_method();
  ASSERT_EQ(RAND_set_rand_method(&m), 1);
  ERR_clear_error();
  BnPtr b(BN_new());
  EXPECT_EQ(BN_rand_bytes(b.get(), 32), 0);
  EXPECT_TRUE(ERR_check_error(3, ECGOST_BN_F_RAND_BYTES, ECGOST_BN_R_RAND_LIB));
  ERR_clear_error();
  ERR_set_last_error(LAST_ERROR_NONE);
  test::CurvePtr c(ECURVE_init(ECGOST_get_cp256a()));
  KeyPtr k(ECGOST_new(c.get()));
  EXPECT_EQ(ECGOST_key_pair_generation(k.get()), 0);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECGOST_KEY_PAIR_GENERATION, ECGOST_R_ECGOST_LIB));
  ERR_clear_error();
  ERR_set_last_error(LAST_ERROR_NONE);
  test::Ptr<ECDH, ECDH_free> e(ECDH_new(c.get(), 0));
  EXPECT_EQ(ECDH_generate_key(e.get()), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_RANDOM_SHORT);  // the service's own code stays
  EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECDH_GENERATE_KEY, ECGOST_R_ECGOST_LIB));
  // m lives on the stack of this test, so the saved method must be back in place before the test
  // returns.
  RAND_set_rand_method(saved);
  ERR_clear_error();
}

TEST(EcgostRandom, DrawNotBelowQIsRejected) {
  test::CurvePtr c(ECURVE_init(ECGOST_get_cp256c()));
  // q of cp256c sits well below 2^256: a draw between q and 2^bits(q) comes.
  const std::string qh = test::bn_text(c->q);
  BnPtr q = test::bn_hex(qh);
  BnOsslPtr qo = test::ossl(q.get());
  ::BN_add_word(qo.get(), 5);
  Bytes above(32);
  ::BN_bn2binpad(qo.get(), above.data(), 32);
  Bytes small = test::be_bytes("1234", 32);
  RAND_METHOD m{};
  m.bytes = scripted_bytes;
  // The results are kept in ok, ok2 and ok3 and checked only after the saved method is back. A
  // failing ASSERT returns at once and would leave the library pointing at m, which is gone by
  // then.
  const RAND_METHOD* saved = RAND_get_rand_method();
  ASSERT_EQ(RAND_set_rand_method(&m), 1);
  // The first draw is q + 5 and has to be thrown away whole. Reducing it would give 5 and make
  // small values more likely than others.
  g_script = {above, small};
  BnPtr out(BN_new());
  int ok = ecgost_rand_range(out.get(), c->q);
  // Zero is below q but is no usable nonce or private key, so it is drawn again as well.
  g_script = {Bytes(32, 0), small};
  BnPtr out2(BN_new());
  int ok2 = ecgost_rand_range(out2.get(), c->q);
  // q itself is refused, q - 1 taken.
  Bytes qb(32), qm1(32);
  ::BN_sub_word(qo.get(), 5);
  ::BN_bn2binpad(qo.get(), qb.data(), 32);
  ::BN_sub_word(qo.get(), 1);
  ::BN_bn2binpad(qo.get(), qm1.data(), 32);
  // Tests the exact limit. At this point qo has gone from q + 5 to q and on to q - 1, the largest
  // value allowed, and it is used again for the comparison below.
  g_script = {qb, qm1};
  BnPtr out3(BN_new());
  int ok3 = ecgost_rand_range(out3.get(), c->q);
  RAND_set_rand_method(saved);
  ASSERT_EQ(ok, 1);
  EXPECT_EQ(test::bn_text(out.get()), "1234");  // not (q + 5) - q
  ASSERT_EQ(ok2, 1);
  EXPECT_EQ(test::bn_text(out2.get()), "1234");  // zero drawn again
  ASSERT_EQ(ok3, 1);
  // OpenSSL allocates this string, so it is released with OPENSSL_free and not with the library's
  // own CRYPTO_free.
  char* qm1h = ::BN_bn2hex(qo.get());
  EXPECT_EQ(test::bn_text(out3.get()), std::string(qm1h));
  ::OPENSSL_free(qm1h);
}

}  // namespace
}  // namespace vorna
