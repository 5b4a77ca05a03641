// Elliptic-curve Diffie-Hellman against libcrypto's ECDH_compute_key (plain
// and cofactor), the VKO point, public-point and domain validation.
#include <gtest/gtest.h>

#include <string>

#include "core/err.hpp"
#include "tests/publickey/ecgost_test_util.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::EcdhPtr;
using test::PointPtr;

// libcrypto's EC_FLAG_COFACTOR_ECDH.
constexpr int kCofactorEcdh = 0x1000;

// Lets unique_ptr free libcrypto keys. The leading :: matters in this code: ECDH_compute_key, for
// one, exists both in libcrypto and in this library.
struct EcKeyFree {
  void operator()(::EC_KEY* k) const { ::EC_KEY_free(k); }
};
using EcKeyPtr = std::unique_ptr<::EC_KEY, EcKeyFree>;

// libcrypto's key on the named curve; its public point as our point.
EcKeyPtr ossl_key(const char* name) {
  // The name must be libcrypto's short name, such as prime256v1 for secp256r1; an unknown one
  // gives a null key.
  EcKeyPtr k(::EC_KEY_new_by_curve_name(::OBJ_sn2nid(name)));
  if (k) {
    ::EC_KEY_generate_key(k.get());
  }
  return k;
}

PointPtr our_point(const ::EC_KEY* k, ECURVE* c) {
  // An uncompressed point takes one byte plus two coordinates: 1 + 2*14 = 29 bytes on secp112r2
  // and 1 + 2*32 = 65 on P-256.
  unsigned char buf[200];
  size_t n = ::EC_POINT_point2oct(::EC_KEY_get0_group(k), ::EC_KEY_get0_public_key(k), POINT_CONVERSION_UNCOMPRESSED,
                                  buf, sizeof buf, nullptr);
  return PointPtr(ECPOINT_bin2point(nullptr, buf, static_cast<long>(n), c));
}

// libcrypto's shared x with our public point, optionally in cofactor mode.
std::string ossl_secret(::EC_KEY* k, const ECPOINT* ours, bool cofactor) {
  // The caller's point is const and conversion to affine rewrites its operand, so a copy is
  // encoded.
  PointPtr a(ECPOINT_dup(ours));
  ECPOINT_to_affine(a.get());
  unsigned char* oct = nullptr;
  int n = ECPOINT_point2bin(a.get(), &oct, 0);
  const ::EC_GROUP* g = ::EC_KEY_get0_group(k);
  ::EC_POINT* p = ::EC_POINT_new(g);
  ::EC_POINT_oct2point(g, p, oct, static_cast<size_t>(n), nullptr);
  delete[] oct;
  // The flag lives on the caller's key, so it is cleared again after the derivation; otherwise a
  // later plain call with that key would still use the cofactor.
  if (cofactor) ::EC_KEY_set_flags(k, kCofactorEcdh);
  unsigned char out[100];
  // Without a derivation function libcrypto returns the raw x coordinate, which is what the tests
  // compare.
  int len = ::ECDH_compute_key(out, sizeof out, p, k, nullptr);
  ::EC_KEY_clear_flags(k, kCofactorEcdh);
  ::EC_POINT_free(p);
  // A failed derivation becomes the number zero, so the caller's comparison fails instead of
  // reading an unset buffer.
  BnOsslPtr x(::BN_bin2bn(out, len > 0 ? len : 0, nullptr));
  char* h = ::BN_bn2hex(x.get());
  std::string r = h;
  ::OPENSSL_free(h);
  return r;
}

EcdhPtr generated(ECURVE* c, int mode) {
  EcdhPtr e(ECDH_new(c, mode));
  if (e) {
    // EXPECT is needed here because a fatal ASSERT returns no value and so only compiles in void
    // functions.
    EXPECT_EQ(ECDH_generate_key(e.get()), 1);
  }
  return e;
}

TEST(Ecdh, PlainModeEqualsLibcrypto) {
  test::RandScope rand;
  struct Row {
    const ECURVE_PARAMS* (*get)();
    const char* name;
  };
  // The two curves have cofactor 1 and cofactor 4, so a stray multiplication by h in plain mode
  // would show on the second.
  for (Row r : {Row{ECGOST_get_secp256r1, "prime256v1"}, Row{ECGOST_get_secp112r2, "secp112r2"}}) {
    test::CurvePtr c(ECURVE_init(r.get()));
    EcdhPtr e = generated(c.get(), 0);
    EcKeyPtr peer = ossl_key(r.name);
    ASSERT_TRUE(e && peer);
    PointPtr pq = our_point(peer.get(), c.get());
    ASSERT_EQ(ECDH_compute_key(pq.get(), e.get()), 1);
    // The return value is only a status; the shared x is left in e->secret. Both sides reach the
    // same point, since d1*(d2*G) = d2*(d1*G).
    EXPECT_EQ(test::bn_text(e->secret), ossl_secret(peer.get(), e->Q, false)) << r.name;
    // Rounds the bit length up to bytes: (112 + 7) / 8 = 14 and (256 + 7) / 8 = 32. The CP size
    // covers two coordinates, so 28 and 64.
    EXPECT_EQ(ECDH_size(e.get()), (BN_num_bits(c->p) + 7) / 8);
    EXPECT_EQ(CP_ECDH_size(e.get()), 2 * ECDH_size(e.get()));
  }
}

TEST(Ecdh, CofactorModesOnSecp112r2) {
  test::RandScope rand;
  test::CurvePtr c(ECURVE_init(ECGOST_get_secp112r2()));
  EcKeyPtr peer = ossl_key("secp112r2");
  PointPtr pq = our_point(peer.get(), c.get());
  EcdhPtr e1 = generated(c.get(), 1);
  ASSERT_EQ(ECDH_compute_key(pq.get(), e1.get()), 1);
  EXPECT_EQ(test::bn_text(e1->secret), ossl_secret(peer.get(), e1->Q, true));
  // Mode 2 equals mode 0 for points of order q.
  EcdhPtr e2(ECDH_new(c.get(), 2)), e0(ECDH_new(c.get(), 0));
  ASSERT_EQ(e2->mode, 2);
  // Both objects get their own masked copy of the same scalar, so only the mode can make the
  // results differ.
  e2->d = BN_dup_masked(e1->d);
  e0->d = BN_dup_masked(e1->d);
  ASSERT_EQ(ECDH_compute_key(pq.get(), e2.get()), 1);
  ASSERT_EQ(ECDH_compute_key(pq.get(), e0.get()), 1);
  EXPECT_EQ(test::bn_text(e2->secret), test::bn_text(e0->secret));
  // Two own objects agree in every mode.
  for (int mode : {0, 1, 2}) {
    EcdhPtr a = generated(c.get(), mode), b = generated(c.get(), mode);
    ASSERT_EQ(ECDH_compute_key(b->Q, a.get()), 1);
    ASSERT_EQ(ECDH_compute_key(a->Q, b.get()), 1);
    EXPECT_EQ(test::bn_text(a->secret), test::bn_text(b->secret)) << mode;
  }
}

TEST(Ecdh, NoCofactorForcesModeZeroAndMissingCofactorFails) {
  test::RandScope rand;
  test::CurvePtr c(ECURVE_init(ECGOST_get_cp256a()));
  // Mode 1 is asked for, but this curve has no h, so the constructor falls back to 0.
  EcdhPtr e(ECDH_new(c.get(), 1));
  EXPECT_EQ(e->mode, 0);
  EXPECT_EQ(ECDH_new(nullptr, 0), nullptr);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECDH_NEW, ECGOST_R_ECGOST_LIB));
  ASSERT_EQ(ECDH_generate_key(e.get()), 1);
  e->mode = 1;  // forced past the constructor: h is absent
  // Emptied so that the checks below can match only errors raised from here on.
  ERR_clear_error();
  EcdhPtr peer = generated(c.get(), 0);
  EXPECT_EQ(ECDH_compute_key(peer->Q, e.get()), 0);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECDH_COMPUTE_KEY, ERR_R_INTERNAL_ERROR));
  EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECDH_COMPUTE_KEY, ECGOST_R_ECGOST_LIB));
  ERR_clear_error();
}

TEST(Vko, PointIsSymmetricAndZeroUkmFails) {
  test::RandScope rand;
  test::CurvePtr c(ECURVE_init(ECGOST_get_gost3410_2012_512_paramSetA()));
  EcdhPtr a = generated(c.get(), 0), b = generated(c.get(), 0);
  test::BnPtr ukm = test::bn_hex("1D80603C8544C727");
  // Each side combines its own private key with the other's public point, and both should arrive
  // at ukm*da*db*G.
  PointPtr ab(CP_ECDH_compute_key(b->Q, ukm.get(), a.get())), ba(CP_ECDH_compute_key(a->Q, ukm.get(), b.get()));
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(test::affine_text(ab.get()), test::affine_text(ba.get()));
  // (ukm * d mod q) * Q by the public engine.
  test::BnPtr d(BN_unmask(a->d));
  // The product is reduced in libcrypto's arithmetic, independently of the code under test. With
  // small numbers, ukm = 5, d = 7 and q = 11 give 35 mod 11 = 2, and 2*Q equals 35*Q because Q has
  // order q.
  BnOsslPtr dd = test::ossl(d.get()), u = test::ossl(ukm.get()), q = test::ossl(c->q);
  test::CtxPtr ctx(::BN_CTX_new());
  ::BN_mod_mul(dd.get(), dd.get(), u.get(), q.get(), ctx.get());
  test::BnPtr t(BN_new());
  bn_from_openssl(t.get(), dd.get());
  // The multiplication replaces its operand, so it runs on a copy of the peer's point.
  PointPtr want(ECPOINT_dup(b->Q));
  ASSERT_EQ(ECPOINT_mul_public(want.get(), t.get()), 1);
  EXPECT_EQ(test::affine_text(ab.get()), test::affine_text(want.get()));
  // A null ukm means no extra factor, so the x of this point must equal the plain shared secret.
  PointPtr plain(CP_ECDH_compute_key(b->Q, nullptr, a.get()));
  ASSERT_TRUE(plain);
  ASSERT_EQ(ECDH_compute_key(b->Q, a.get()), 1);
  PointPtr pa(ECPOINT_dup(plain.get()));
  ECPOINT_to_affine(pa.get());
  EXPECT_EQ(test::bn_text(pa->X), test::bn_text(a->secret));
  // A fresh BIGNUM is zero. Unlike a null ukm, it would send every point to infinity, so no point
  // may come back.
  test::BnPtr zero(BN_new());
  EXPECT_EQ(CP_ECDH_compute_key(b->Q, zero.get(), a.get()), nullptr);
  ERR_clear_error();
}

TEST(Ecdh, KeyCopyAndPeerTable) {
  test::RandScope rand;
  test::CurvePtr c(ECURVE_init(ECGOST_get_secp112r2()));
  test::KeyPtr k(ECGOST_new(c.get()));
  ASSERT_EQ(ECGOST_key_pair_generation(k.get()), 1);
  EcdhPtr e(ECGOST_dup_ECDH(k.get()));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->mode, 2);
  EXPECT_EQ(e->d->flags & BN_FLG_MASKED, BN_FLG_MASKED);
  EcdhPtr dup(ECDH_dup(e.get()));
  EXPECT_EQ(dup->mode, 2);
  // ECDH_dup carries the mode over but leaves the private key out, unlike ECGOST_dup_ECDH above.
  EXPECT_EQ(dup->d, nullptr);
  EcdhPtr peer = generated(c.get(), 0);
  ASSERT_EQ(ECDH_compute_key(peer->Q, e.get()), 1);
  // The derivation works on the peer's own point, which must hold a table afterwards.
  EXPECT_NE(peer->Q->fbw, nullptr);
}

// A point of order 4 on secp112r2: q times a point of the full group.
PointPtr small_order_point(ECURVE* c) {
  for (int x = 1; x < 200; x++) {
    char text[64];
    // Prefix 02 marks a compressed point with even y, and 28 hex digits fill the 14-byte field.
    // For x = 5 the text is 02, then 27 zeros, then 5.
    std::snprintf(text, sizeof text, "02%028X", x);
    ECPOINT* r = ECPOINT_hex2point(nullptr, text, c);
    // Many x values have no point on the curve, so failed decoding is expected and its errors are
    // dropped.
    ERR_clear_error();
    if (r == nullptr) continue;
    PointPtr R(r);
    // Multiplying by q removes the part of order q and leaves a point whose order divides the
    // cofactor 4. Infinity means nothing was left, so the next x is tried.
    if (!ECPOINT_mul_public(R.get(), c->q) || ECPOINT_is_infinity(R.get())) continue;
    PointPtr twice(ECPOINT_dup(R.get()));
    ECPOINT_add(twice.get(), R.get());
    // Orders 1 and 2 are ruled out once the doubled point is not infinity, which leaves order 4.
    if (!ECPOINT_is_infinity(twice.get())) return R;
  }
  return nullptr;
}

TEST(PubkeyValid, Refusals) {
  test::CurvePtr c(ECURVE_init(ECGOST_get_secp112r2()));
  for (const auto& nc : test::all_curves()) {
    test::CurvePtr cc(ECURVE_init(nc.get()));
    // CryptoPro-C's base point has x = 0, which the check refuses for any point.
    PointPtr g(ECPOINT_dup(cc->G));
    ECPOINT_to_affine(g.get());
    const int want = BN_num_bits(g->X) == 0 ? 0 : 1;
    EXPECT_EQ(ECURVE_is_pubkey_valid(cc->G, 1), want) << nc.name;
  }
  const std::string p = test::bn_text(c->p);
  PointPtr G(ECPOINT_dup(c->G));
  ECPOINT_to_affine(G.get());
  const std::string gx = test::bn_text(G->X), gy = test::bn_text(G->Y);
  // Writes the coordinates straight into the point, so that values a decoder could reject still
  // reach the validator.
  auto point = [&](const std::string& x, const std::string& y) {
    PointPtr r(ECPOINT_new(c.get()));
    test::BnPtr bx = test::bn_hex(x), by = test::bn_hex(y);
    // The new point owns its coordinates, so they are freed before being replaced.
    BN_clear_free(r->X);
    BN_clear_free(r->Y);
    r->X = bx.release();
    r->Y = by.release();
    r->type = 0;
    BN_clear_free(r->Z);
    r->Z = test::bn_hex("1").release();
    // Z = 1 and this flag must agree, as together they say that X and Y are already affine.
    r->z_is_one = 1;
    return r;
  };
  // x + p stands for x with a coordinate equal to p plus x mod p.
  BnOsslPtr px = test::ossl(test::bn_hex(p).get());
  // A coordinate equal to p is congruent to 0 but not reduced, and must be refused rather than
  // quietly taken as 0.
  const struct {
    const char* what;
    PointPtr pt;
  } rows[] = {
      {"x=0", point("0", gy)},
      {"x=p", point(p, gy)},
      {"y=p", point(gx, p)},
      {"off curve", point(gx, gx)},
      {"infinity", PointPtr(ECPOINT_new(c.get()))},
  };
  // The index is tied to the position of the infinity row, so adding or moving rows means changing
  // it.
  ECPOINT_set_infinity(rows[4].pt.get());
  for (const auto& r : rows) {
    for (int full : {0, 1}) {
      ERR_clear_error();
      EXPECT_EQ(ECURVE_is_pubkey_valid(r.pt.get(), full), 0) << r.what << full;
      EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECGOST_IS_PUBKEY_VALID, ERR_R_INTERNAL_ERROR)) << r.what;
      EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECGOST_IS_PUBKEY_VALID, ECGOST_R_ECGOST_LIB)) << r.what;
    }
  }
  PointPtr small = small_order_point(c.get());
  ASSERT_TRUE(small);
  // Mode 0 has no cofactor to remove a small-order part and refuses the point; modes 1 and 2 let
  // it through validation.
  EXPECT_EQ(ECDH_is_pubkey_valid(small.get(), 0), 0);
  EXPECT_EQ(ECDH_is_pubkey_valid(small.get(), 1), 1);
  EXPECT_EQ(ECDH_is_pubkey_valid(small.get(), 2), 1);
  EXPECT_EQ(ECDH_is_pubkey_valid(nullptr, 0), 0);
  ERR_clear_error();
}

TEST(PubkeyValid, SmallOrderPeerRefusedInModeZeroClearedInCofactorModes) {
  test::RandScope rand;
  test::CurvePtr c(ECURVE_init(ECGOST_get_secp112r2()));
  PointPtr small = small_order_point(c.get());
  ASSERT_TRUE(small);
  EcdhPtr e0 = generated(c.get(), 0), e1 = generated(c.get(), 1);
  // Refused by the mode 0 validation, whereas the mode 1 call below gets past it and fails on its
  // result: 4*P is already infinity, whatever d is.
  EXPECT_EQ(ECDH_compute_key(small.get(), e0.get()), 0);
  EXPECT_EQ(ECDH_compute_key(small.get(), e1.get()), 0);  // h*d*P is infinity
  ERR_clear_error();
}

TEST(DomainValid, GostConditions) {
  test::CurvePtr a(ECURVE_init(ECGOST_get_cp256a())), t(ECURVE_init(ECGOST_get_gost3410_2012_512_paramSetA())),
      s(ECURVE_init(ECGOST_get_secp112r2())), p256(ECURVE_init(ECGOST_get_secp256r1()));
  EXPECT_EQ(ECURVE_gost_is_valid(a.get()), 1);
  EXPECT_EQ(ECURVE_gost_is_valid(t.get()), 1);
  ERR_clear_error();
  EXPECT_EQ(ECURVE_gost_is_valid(s.get()), 0);
  // The detailed check and its public wrapper each leave their own error entry.
  EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_GOST_IS_VALID_DETAIL, ERR_R_INTERNAL_ERROR));
  EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECURVE_GOST_IS_VALID, ECGOST_R_ECGOST_LIB));
  // A curve with zero m and a J field gets m := q*h and J stored.
  ASSERT_EQ(p256->m, nullptr);
  // Fresh zero values serve as slots for the check to fill. The cofactor is 1 here, so m comes out
  // equal to q.
  p256->m = BN_new();
  p256->J = BN_new();
  ASSERT_EQ(ECURVE_gost_is_valid(p256.get()), 1);
  EXPECT_EQ(test::bn_text(p256->m), test::bn_text(p256->q));
  EXPECT_GT(BN_num_bits(p256->J), 0);
  // A broken base point fails.
  BN_clear_free(a->b);
  // G satisfies y^2 = x^3 + a*x + b for one b only, so changing b alone takes the base point off
  // the curve.
  a->b = test::bn_hex("A7").release();
  EXPECT_EQ(ECURVE_gost_is_valid(a.get()), 0);
  ERR_clear_error();
}

}  // namespace
}  // namespace vorna
