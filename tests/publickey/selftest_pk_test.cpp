#include "publickey/selftest_pk.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/mem.hpp"
#include "core/openssl.hpp"
#include "core/startup.hpp"
#include "publickey/ecgost_proc.hpp"
#include "publickey/evp_sig.hpp"
#include "publickey/gosts_proc.hpp"
#include "publickey/gosts_sig.hpp"
#include "tests/publickey/gosts_support.hpp"
#include "tests/publickey/selftest_pk_util.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/lock_recorder.hpp"
#include "tests/support/rand_scope.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna {
namespace {

#include "publickey/selftest_pk_vectors.inc"

using test::g_fake_now;
using EcdhPtr = test::Ptr<ECDH, ECDH_free>;
using KeyPtr = test::Ptr<ECGOST, ECGOST_free>;
using CurvePtr = test::Ptr<ECURVE, ECURVE_free>;

void clear_all() {
  for (int k = 0; k < selftest::kNumKats; ++k) selftest::corrupt_expected(static_cast<selftest::Kat>(k), false);
}

// Every test here runs on a clock of its own and leaves the real one behind.
class SelfTestPk : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake_now = 2000000;
    selftest::set_clock(test::fake_clock);
    selftest::reset();
    ERR_clear_error();
    ERR_set_last_error(LAST_ERROR_NONE);
  }
  void TearDown() override {
    clear_all();
    selftest::set_clock(nullptr);
    selftest::reset();
    ERR_clear_error();
    ERR_set_last_error(LAST_ERROR_NONE);
  }
  void next_second() {
    ++g_fake_now;
    ERR_clear_error();
    ERR_set_last_error(LAST_ERROR_NONE);
  }
};

// ---- The frozen vectors against libcrypto, independent of the toolkit ----

struct OsslFree {
  void operator()(::BIGNUM* b) const { ::BN_free(b); }
};
using Num = std::unique_ptr<::BIGNUM, OsslFree>;
Num num(const unsigned char* p, size_t n) { return Num(::BN_bin2bn(p, static_cast<int>(n), nullptr)); }

std::string upper_hex(const unsigned char* p, size_t n) {
  std::string s = test::hex(p, n);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(SelfTestPkVectors, ToyR3410SignatureSatisfiesTheEquation) {
  Num p = num(kToyP, 16), q = num(kToyQ, 8), a = num(kToyA, 16), y = num(kToyY, 16), h = num(kToyH, 8);
  Num r = num(kToySig, 8), s = num(kToySig + 8, 8);
  std::unique_ptr<::BN_CTX, void (*)(::BN_CTX*)> ctx(::BN_CTX_new(), ::BN_CTX_free);
  EXPECT_EQ(::BN_num_bits(p.get()), 128);
  EXPECT_EQ(::BN_num_bits(q.get()), 64);
  EXPECT_EQ(::BN_check_prime(p.get(), ctx.get(), nullptr), 1);
  EXPECT_EQ(::BN_check_prime(q.get(), ctx.get(), nullptr), 1);
  Num t(::BN_new()), u(::BN_new()), v(::BN_new()), z1(::BN_new()), z2(::BN_new());
  // q | p - 1 and a has order q
  ASSERT_TRUE(::BN_sub(t.get(), p.get(), ::BN_value_one()));
  ASSERT_TRUE(::BN_nnmod(u.get(), t.get(), q.get(), ctx.get()));
  EXPECT_TRUE(::BN_is_zero(u.get()));
  ASSERT_TRUE(::BN_mod_exp(u.get(), a.get(), q.get(), p.get(), ctx.get()));
  EXPECT_TRUE(::BN_is_one(u.get()));
  EXPECT_FALSE(::BN_is_one(a.get()));
  // v = h^-1, z1 = s v, z2 = (q - r) v, u = (a^z1 y^z2 mod p) mod q = r
  ASSERT_NE(::BN_mod_inverse(v.get(), h.get(), q.get(), ctx.get()), nullptr);
  ASSERT_TRUE(::BN_mod_mul(z1.get(), s.get(), v.get(), q.get(), ctx.get()));
  ASSERT_TRUE(::BN_sub(t.get(), q.get(), r.get()));
  ASSERT_TRUE(::BN_mod_mul(z2.get(), t.get(), v.get(), q.get(), ctx.get()));
  ASSERT_TRUE(::BN_mod_exp(t.get(), a.get(), z1.get(), p.get(), ctx.get()));
  ASSERT_TRUE(::BN_mod_exp(u.get(), y.get(), z2.get(), p.get(), ctx.get()));
  ASSERT_TRUE(::BN_mod_mul(t.get(), t.get(), u.get(), p.get(), ctx.get()));
  ASSERT_TRUE(::BN_nnmod(t.get(), t.get(), q.get(), ctx.get()));
  EXPECT_EQ(::BN_cmp(t.get(), r.get()), 0);
}

// libcrypto's own secp112r2: the public points, the shared value and the
// signature equation of the elliptic-curve vectors.
TEST(SelfTestPkVectors, Secp112r2ValuesAgreeWithLibcrypto) {
  std::unique_ptr<::EC_GROUP, void (*)(::EC_GROUP*)> g(::EC_GROUP_new_by_curve_name(::OBJ_sn2nid("secp112r2")),
                                                      ::EC_GROUP_free);
  ASSERT_NE(g, nullptr);
  std::unique_ptr<::BN_CTX, void (*)(::BN_CTX*)> ctx(::BN_CTX_new(), ::BN_CTX_free);
  auto point_hex = [&](const ::EC_POINT* pt) {
    char* h = ::EC_POINT_point2hex(g.get(), pt, POINT_CONVERSION_UNCOMPRESSED, ctx.get());
    std::string s = h != nullptr ? h : "";
    ::OPENSSL_free(h);
    return s;
  };
  auto times_g = [&](const ::BIGNUM* k) {
    ::EC_POINT* pt = ::EC_POINT_new(g.get());
    ::EC_POINT_mul(g.get(), pt, k, nullptr, nullptr, ctx.get());
    return pt;
  };
  Num d = num(kEcD, 14), da = num(kDhDa, 32), db = num(kDhDb, 32);
  ::EC_POINT* Q = times_g(d.get());
  EXPECT_EQ(point_hex(Q), kEcQ);
  ::EC_POINT* Qa = times_g(da.get());
  ::EC_POINT* Qb = times_g(db.get());
  EXPECT_EQ(point_hex(Qa), upper_hex(kDhQa, sizeof kDhQa));
  EXPECT_EQ(point_hex(Qb), upper_hex(kDhQb, sizeof kDhQb));
  // x(da * Qb), 14 bytes big-endian
  ::EC_POINT* S = ::EC_POINT_new(g.get());
  ASSERT_TRUE(::EC_POINT_mul(g.get(), S, nullptr, Qb, da.get(), ctx.get()));
  Num x(::BN_new()), q(::BN_new());
  ASSERT_TRUE(::EC_POINT_get_affine_coordinates(g.get(), S, x.get(), nullptr, ctx.get()));
  unsigned char shared[14];
  ASSERT_EQ(::BN_bn2binpad(x.get(), shared, sizeof shared), 14);
  EXPECT_EQ(test::hex(shared, 14), test::hex(kDhShared, 14));
  // GOST R 34.10: R = (s/e) G + ((q - r)/e) Q; x(R) mod q = r
  ASSERT_TRUE(::EC_GROUP_get_order(g.get(), q.get(), ctx.get()));
  Num e = num(kEcH, 14), r = num(kEcSig, 14), s = num(kEcSig + 14, 14);
  Num v(::BN_new()), z1(::BN_new()), z2(::BN_new()), t(::BN_new());
  ASSERT_TRUE(::BN_nnmod(e.get(), e.get(), q.get(), ctx.get()));
  ASSERT_NE(::BN_mod_inverse(v.get(), e.get(), q.get(), ctx.get()), nullptr);
  ASSERT_TRUE(::BN_mod_mul(z1.get(), s.get(), v.get(), q.get(), ctx.get()));
  ASSERT_TRUE(::BN_sub(t.get(), q.get(), r.get()));
  ASSERT_TRUE(::BN_mod_mul(z2.get(), t.get(), v.get(), q.get(), ctx.get()));
  ::EC_POINT* R = ::EC_POINT_new(g.get());
  ASSERT_TRUE(::EC_POINT_mul(g.get(), R, z1.get(), Q, z2.get(), ctx.get()));
  ASSERT_TRUE(::EC_POINT_get_affine_coordinates(g.get(), R, x.get(), nullptr, ctx.get()));
  ASSERT_TRUE(::BN_nnmod(x.get(), x.get(), q.get(), ctx.get()));
  EXPECT_EQ(::BN_cmp(x.get(), r.get()), 0);
  for (::EC_POINT* pt : {Q, Qa, Qb, S, R}) ::EC_POINT_free(pt);
}

// ---- The tests and runs ----

TEST_F(SelfTestPk, TestsAndRunsPass) {
  test::RandScope rand;
  EXPECT_EQ(GOSTS_check_data_integrity(), 1);
  EXPECT_EQ(GOSTS_check_data_integrity(), 1);
  EXPECT_EQ(HVXLIB_check_data_integrity(), 1);
  EXPECT_EQ(ECGOST_check(nullptr), 1);
  EXPECT_EQ(ECGOST_check_verify(nullptr), 1);
  EXPECT_EQ(ECGOST_DH_check(nullptr), 1);
  EXPECT_EQ(GOSTS_sign_check(), 1);
  EXPECT_EQ(GOSTS_DH_check(), 1);
  EXPECT_EQ(GOSTS_EG_check(), 1);
  EXPECT_EQ(HVXLIB_test_all(), 1);
  next_second();
  EXPECT_EQ(HVXLIB_check_environment(), 1);
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_NONE);
}

// An entry point gated by a test: 1 when it works.
int ec_sign_entry() {
  CurvePtr c(ECURVE_init(ECGOST_get_cp256a()));
  KeyPtr k(ECGOST_new(c.get()));
  unsigned char h[32] = {7}, sig[64];
  unsigned int n = 0;
  return ECGOST_key_pair_generation(k.get()) == 1 && ECGOST_sign(0, k.get(), h, 32, sig, &n) == 1 ? 1 : 0;
}

// A valid signature made with the test gates passing, then verified.
int ec_verify_entry() {
  static unsigned char sig[64];
  static unsigned char pub[65];
  static bool made = false;
  unsigned char h[32] = {9};
  if (!made) {
    CurvePtr c(ECURVE_init(ECGOST_get_cp256a()));
    KeyPtr k(ECGOST_new(c.get()));
    unsigned int n = 0;
    unsigned char* p = nullptr;
    if (ECGOST_key_pair_generation(k.get()) != 1 || ECGOST_sign(0, k.get(), h, 32, sig, &n) != 1) return -1;
    const int len = ECPOINT_point2bin(k->Q, &p, 0);
    if (len != 65) return -1;
    std::memcpy(pub, p, 65);
    vorna::CRYPTO_free(p);
    made = true;
  }
  return ECGOST_verify_digest(12, pub, h, sig, 64) == 1 ? 1 : 0;
}

int ec_agree_entry() {
  EcdhPtr a(ECGOST_DH_new(12)), b(ECGOST_DH_new(12));
  unsigned char pa[65], pb[65], s[32];
  int la = 65, lb = 65, ls = 32;
  if (a == nullptr || b == nullptr) return 0;
  return ECGOST_DH_generate_key(a.get(), nullptr, nullptr, nullptr, pa, &la, 0) == 1 &&
                 ECGOST_DH_generate_key(b.get(), nullptr, nullptr, nullptr, pb, &lb, 0) == 1 &&
                 ECGOST_DH_compute_key(a.get(), pb, s, &ls) == 1
             ? 1
             : 0;
}

int r3410_check_entry() { return GOSTS_verify_check(); }

// GOST R 34.10-94 verification of the toy signature.
int r3410_verify_entry() {
  test::GostsPtr k(GOSTS_new());
  k->p = test::bn_bytes(kToyP, 16);
  k->q = test::bn_bytes(kToyQ, 8);
  k->a = test::bn_bytes(kToyA, 16);
  k->y = test::bn_bytes(kToyY, 16);
  return GOSTS_verify(0, k.get(), kToyH, 8, kToySig, 16);
}

// The procedural digest verification on CryptoPro A with a signature of the
// independent script of tests/data/gen_gosts_sig.py.
int r3410_verify_digest_entry() {
  static std::map<std::string, test::Bytes> v = test::fixture("gosts_sig_vectors.txt");
  auto pad = [](const test::Bytes& b, size_t n) {
    test::Bytes out(n > b.size() ? n - b.size() : 0, 0);
    out.insert(out.end(), b.begin(), b.end());
    return out;
  };
  const test::Bytes y = pad(v["A.y"], 128), h = pad(v["A.0.h"], 32);
  test::Bytes sig = pad(v["A.0.r"], 32);
  const test::Bytes s = pad(v["A.0.s"], 32);
  sig.insert(sig.end(), s.begin(), s.end());
  return GOSTS_verify_digest(3, y.data(), h.data(), sig.data(), 64);
}

struct GateCase {
  const char* name;
  selftest::Kat kat;
  int (*entry)();
  int func;          // GOSTS function of the test's entry
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class Gates : public SelfTestPk, public ::testing::WithParamInterface<GateCase> {};

// A corrupted expected value fails the test and its entry points; the failure
// holds for the rest of the second; after the clock moves on a good run passes.
TEST_P(Gates, FailureHoldsForItsSecond) {
  test::RandScope rand;
  const GateCase& c = GetParam();
  // The agreement entry points also sign-check through key generation, and the
  // verification fixture signs once: all run before the fault is set.
  ASSERT_EQ(c.entry(), 1);
  selftest::corrupt_expected(c.kat, true);
  EXPECT_EQ(c.entry(), 1);  // passed within this second: not run again
  next_second();
  EXPECT_EQ(c.entry(), 0);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_GOSTS, c.func, ERR_R_SELF_TEST));
  // (The agreement test sets none itself; the queue's entries read as 12.)
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_INTERNAL);
  selftest::corrupt_expected(c.kat, false);
  ERR_clear_error();
  const unsigned runs = selftest::runs(c.kat);
  EXPECT_EQ(c.entry(), 0);  // the failure is remembered within the second
  EXPECT_EQ(selftest::runs(c.kat), runs);
  next_second();
  EXPECT_EQ(c.entry(), 1);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

INSTANTIATE_TEST_SUITE_P(SelfTestPk, Gates,
                         ::testing::Values(GateCase{"R3410Check", selftest::kR3410Verify, r3410_check_entry,
                                                    GOSTS_F_VERIFY_CHECK},
                                           GateCase{"R3410Verify", selftest::kR3410Verify, r3410_verify_entry,
                                                    GOSTS_F_VERIFY_CHECK},
                                           GateCase{"R3410VerifyDigest", selftest::kR3410Verify,
                                                    r3410_verify_digest_entry, GOSTS_F_VERIFY_CHECK},
                                           GateCase{"EcSign", selftest::kEcSign, ec_sign_entry, GOSTS_F_EC_CHECK},
                                           GateCase{"EcVerify", selftest::kEcVerify, ec_verify_entry,
                                                    GOSTS_F_EC_CHECK},
                                           GateCase{"EcAgree", selftest::kEcDh, ec_agree_entry, GOSTS_F_EC_CHECK}),
                         [](const ::testing::TestParamInfo<GateCase>& i) { return std::string(i.param.name); });

// The entries that the entry points add beside the test's own.
TEST_F(SelfTestPk, FailedTestsLeaveTheEntryPointsEntries) {
  test::RandScope rand;
  for (int k = selftest::kR3410Verify; k < selftest::kNumKats; ++k)
    selftest::corrupt_expected(static_cast<selftest::Kat>(k), true);
  CurvePtr c(ECURVE_init(ECGOST_get_cp256a()));
  KeyPtr key(ECGOST_new(c.get()));
  EXPECT_EQ(ECGOST_sign_setup(key.get(), nullptr, 0, nullptr), 0);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_GOSTS, GOSTS_F_EC_CHECK, ERR_R_SELF_TEST));
  EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECGOST_SIGN_SETUP, ERR_R_INTERNAL_ERROR));
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_INTERNAL);
  ERR_clear_error();
  EcdhPtr e(ECDH_new(c.get(), 0));
  EXPECT_EQ(ECDH_generate_key(e.get()), 0);  // gated by the signing test
  EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECDH_GENERATE_KEY, ECGOST_R_ECGOST_LIB));
  // The agreement test alone fails.
  next_second();
  selftest::corrupt_expected(selftest::kEcSign, false);
  EXPECT_EQ(ECGOST_DH_check(nullptr), 0);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_GOSTS, GOSTS_F_EC_CHECK, ERR_R_SELF_TEST));
  // The test's own objects pass the gate without running it.
  EcdhPtr t(ecdh_new());
  ASSERT_NE(t, nullptr);
  t->test_tag = ECGOST_DH_CHECK_TAG;
  EXPECT_EQ(ECGOST_DH_check(t.get()), 1);
  ERR_clear_error();
  EXPECT_EQ(GOSTS_verify_check(), 0);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_GOSTS, GOSTS_F_VERIFY_CHECK, ERR_R_SELF_TEST));
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_INTERNAL);
}

// A byte changed in a GOST R 34.10-94 table or in a curve record after the
// first digest was stored fails the checks and then the tests that use them.
TEST_F(SelfTestPk, ChangedTablesFailChecksAndTests) {
  test::RandScope rand;
  ASSERT_EQ(HVXLIB_check_data_integrity(), 1);
  struct Case {
    const char* name;
    const void* at;
  } cases[] = {
      {"default p", GOSTS_get_p_parameter() + 17},
      {"DH a", GOSTS_get_dh_a_parameter() + 127},
      {"XchC q", CP_R3410_get_q_parameter(6) + 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      test::ChangedByte changed(c.at);
      ASSERT_TRUE(changed.ok());
      next_second();
      EXPECT_EQ(GOSTS_check_data_integrity(), 0);
      EXPECT_TRUE(ERR_check_error(ERR_LIB_GOSTE, GOSTE_F_DATA_INTEGRITY, ERR_R_INTERNAL_ERROR));
      ERR_clear_error();
      EXPECT_EQ(r3410_verify_entry(), 0);
      EXPECT_TRUE(ERR_check_error(ERR_LIB_GOSTS, GOSTS_F_VERIFY_CHECK, ERR_R_SELF_TEST));
      EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_INTERNAL);
      ERR_clear_error();
      EXPECT_EQ(HVXLIB_check_data_integrity(), 0);
      EXPECT_TRUE(ERR_check_error(ERR_LIB_GOSTE, GOSTE_F_GAMMA_FB_CHECK, ERR_R_INTERNAL_ERROR));
    }
    next_second();
    EXPECT_EQ(GOSTS_check_data_integrity(), 1);
    EXPECT_EQ(r3410_verify_entry(), 1);
  }
  // secp112r2's b coefficient: every elliptic-curve test fails.
  {
    test::ChangedByte changed(ECGOST_get_secp112r2()->b + 3);
    ASSERT_TRUE(changed.ok());
    next_second();
    EXPECT_EQ(ECGOST_check(nullptr), 0);
    EXPECT_EQ(ECGOST_check_verify(nullptr), 0);
    EXPECT_EQ(ECGOST_DH_check(nullptr), 0);
    EXPECT_EQ(ec_sign_entry(), 0);
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_INTERNAL);
    EXPECT_EQ(HVXLIB_check_data_integrity(), 0);
  }
  next_second();
  EXPECT_EQ(ECGOST_check(nullptr), 1);
  EXPECT_EQ(ECGOST_check_verify(nullptr), 1);
  EXPECT_EQ(ECGOST_DH_check(nullptr), 1);
  EXPECT_EQ(HVXLIB_check_data_integrity(), 1);
}

TEST_F(SelfTestPk, FullRunWithinTheSecondRunsOnlyTheIntegrityChecks) {
  test::RandScope rand;
  ASSERT_EQ(HVXLIB_check_environment(), 1);
  unsigned before[selftest::kNumKats];
  for (int k = 0; k < selftest::kNumKats; ++k) before[k] = selftest::runs(static_cast<selftest::Kat>(k));
  EXPECT_EQ(HVXLIB_check_environment(), 1);
  for (int k = 0; k < selftest::kNumKats; ++k) EXPECT_EQ(selftest::runs(static_cast<selftest::Kat>(k)), before[k]) << k;
  {
    // The integrity checks still run: a changed table fails the run at once.
    test::ChangedByte changed(CP_R3410_get_a_parameter(2) + 64);
    ASSERT_TRUE(changed.ok());
    EXPECT_EQ(HVXLIB_check_environment(), 0);
    EXPECT_TRUE(ERR_check_error(ERR_LIB_GOSTE, GOSTE_F_GAMMA_FB_CHECK, ERR_R_INTERNAL_ERROR));
    EXPECT_TRUE(ERR_check_error(ERR_LIB_GOSTS, GOSTS_F_EC_CHECK, ERR_R_SELF_TEST));
  }
  for (int k = 0; k < selftest::kNumKats; ++k) EXPECT_EQ(selftest::runs(static_cast<selftest::Kat>(k)), before[k]) << k;
  // A failing test stops the run: the tests after it do not start.
  next_second();
  selftest::corrupt_expected(selftest::kR3410Verify, true);
  EXPECT_EQ(HVXLIB_check_environment(), 0);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_GOSTS, GOSTS_F_VERIFY_CHECK, ERR_R_SELF_TEST));
  EXPECT_TRUE(ERR_check_error(ERR_LIB_GOSTS, GOSTS_F_EC_CHECK, ERR_R_SELF_TEST));
  EXPECT_EQ(selftest::runs(selftest::kR3410Verify), before[selftest::kR3410Verify] + 1);
  EXPECT_EQ(selftest::runs(selftest::kEcDh), before[selftest::kEcDh]);
}

// ---- The key-agreement test's operations ----

TEST_F(SelfTestPk, EcdhOperations) {
  test::RandScope rand;
  EcdhPtr a(ecdh_new()), b(ecdh_new());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->mode, 2);
  EXPECT_NE(a->curve, b->curve);  // each on a fresh curve
  // A generated pair; compressed output; the length set even when it does not fit.
  unsigned char pa[64], pb[64], s[32];
  int la = 10;
  EXPECT_EQ(_ECGOST_DH_generate_key(a.get(), nullptr, nullptr, nullptr, pa, &la, ECGOST_FLAG_COMPRESSED), 0);
  EXPECT_EQ(la, 15);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECGOST_DH_GENERATE_KEY, ECGOST_R_ECGOST_LIB));
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_KEY_AGREEMENT);
  ERR_clear_error();
  la = sizeof pa;
  ASSERT_EQ(_ECGOST_DH_generate_key(a.get(), nullptr, nullptr, nullptr, pa, &la, ECGOST_FLAG_COMPRESSED), 1);
  EXPECT_EQ(la, 15);
  EXPECT_TRUE(pa[0] == 2 || pa[0] == 3);
  int lb = sizeof pb;
  ASSERT_EQ(_ECGOST_DH_generate_key(b.get(), nullptr, kDhDb, kDhQb, pb, &lb, 0), 1);
  EXPECT_EQ(test::hex(pb, lb), test::hex(kDhQb, sizeof kDhQb));
  // The shared value with a compressed peer point, masked in the object.
  int ls = 3;
  EXPECT_EQ(_ECGOST_DH_compute_key(b.get(), pa, s, &ls), 0);
  EXPECT_GE(ls, 13);
  ls = sizeof s;
  ASSERT_EQ(_ECGOST_DH_compute_key(b.get(), pa, s, &ls), 1);
  ASSERT_NE(b->secret, nullptr);
  EXPECT_NE(b->secret->mask, nullptr);
  unsigned char s2[32];
  int ls2 = sizeof s2;
  ASSERT_EQ(_ECGOST_DH_compute_key(a.get(), pb, s2, &ls2), 1);
  EXPECT_EQ(test::hex(s, ls), test::hex(s2, ls2));
  // Bad arguments and a point off the curve.
  ERR_clear_error();
  EXPECT_EQ(_ECGOST_DH_generate_key(nullptr, nullptr, nullptr, nullptr, pa, &la, 0), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECGOST_DH_GENERATE_KEY, ECGOST_R_INVALID_PARAMETERS));
  EXPECT_EQ(_ECGOST_DH_compute_key(a.get(), nullptr, s, &ls), 0);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECGOST_DH_COMPUTE_KEY, ECGOST_R_INVALID_PARAMETERS));
  ERR_clear_error();
  ERR_set_last_error(LAST_ERROR_NONE);
  unsigned char off[29];
  std::memcpy(off, kDhQa, sizeof off);
  off[28] ^= 1;
  ls = sizeof s;
  EXPECT_EQ(_ECGOST_DH_compute_key(a.get(), off, s, &ls), 0);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECGOST_DH_COMPUTE_KEY, ECGOST_R_ECGOST_LIB));
  EXPECT_NE(ERR_get_last_error(), LAST_ERROR_NONE);
}

// ---- Locks ----

// Replays the recorded calls: no lock is taken against the order 17, 33, 29.
std::string order_fault(const std::vector<std::pair<int, int>>& calls) {
  auto rank = [](int id) { return id == CRYPTO_LOCK_RAND ? 0 : id == CRYPTO_LOCK_CHECK ? 1 : id == CRYPTO_LOCK_RUS ? 2 : -1; };
  std::vector<int> held;
  for (auto [mode, id] : calls) {
    if (mode & CRYPTO_LOCK) {
      for (int h : held)
        if (rank(h) >= 0 && rank(id) >= 0 && rank(id) < rank(h)) return std::to_string(id) + " inside " + std::to_string(h);
      held.push_back(id);
    } else if (!held.empty()) {
      held.pop_back();
    }
  }
  return "";
}

TEST_F(SelfTestPk, LockOrder) {
  test::RandScope rand;
  test::LockRecorder rec;
  EXPECT_EQ(HVXLIB_check_environment(), 1);
  next_second();
  {
    // The random service runs the symmetric tests inside lock 17.
    LockGuard g(CRYPTO_LOCK_RAND, __FILE__, __LINE__);
    EXPECT_EQ(HVXLIB_check_environment(), 1);
  }
  next_second();
  EXPECT_EQ(ec_sign_entry(), 1);
  EXPECT_EQ(ec_agree_entry(), 1);
  const auto calls = rec.calls();
  EXPECT_TRUE(rec.balanced());
  EXPECT_EQ(order_fault(calls), "");
  std::set<int> ids = rec.ids_taken();
  EXPECT_TRUE(ids.count(CRYPTO_LOCK_RAND) && ids.count(CRYPTO_LOCK_CHECK));
}

// Two threads enter the same tests and checks at once, round after round;
// every call gives one outcome, passed.
TEST(SelfTestPkThread, TwoThreadsEnterTheSameTests) {
  test::RandScope rand;
  selftest::set_clock(nullptr);
  selftest::reset();
  constexpr int kRounds = 3;
  std::atomic<int> failures{0};
  std::atomic<int> ready{0};
  auto body = [&] {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) {
      const int r = GOSTS_check_data_integrity() + ECGOST_check_data_integrity() + HVXLIB_check_data_integrity() +
                    GOSTS_verify_check() + ECGOST_check(nullptr) + ECGOST_check_verify(nullptr) +
                    ECGOST_DH_check(nullptr) + GOSTH_check(nullptr) + HVXLIB_check_environment();
      if (r != 9) failures.fetch_add(1);
      selftest::reset();  // the next round runs every test again
    }
    ERR_remove_state(0);
  };
  std::thread t1(body), t2(body);
  t1.join();
  t2.join();
  EXPECT_EQ(failures.load(), 0);
  selftest::reset();
}

}  // namespace
}  // namespace vorna
