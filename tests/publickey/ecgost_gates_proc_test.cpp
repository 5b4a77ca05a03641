// The known-answer gates of signing, verification and key agreement: a gate
// that fails stops its callers with their own entries. The gates are replaced
// in this program by doubles (the link wraps the library's definitions).
#include <gtest/gtest.h>

#include "core/err.hpp"
#include "core/rand.hpp"
#include "publickey/ecgost.hpp"
#include "tests/support/unique_free.hpp"

namespace {
// Replaces three known-answer checks of the library with functions that return these flags, so a
// test can fail one check at will and read the errors its callers leave. The flags are shared by
// the whole program, so the fixture sets them to true before and after each test. It also makes a
// fresh key pair while they are true. A test makes the keys and signatures it needs first and only
// then lowers a flag.
bool g_sign_ok = true, g_verify_ok = true, g_dh_ok = true;
}  // namespace

extern "C" {
// The linker's wrap option sends calls of a symbol to the name with __wrap_ in front. These are
// mangled C++ names, hence extern "C", which stops a second mangling. If the signature of a
// wrapped function changes, its mangled name changes too, and both this name and the link option
// must follow.
int __wrap__ZN5vorna12ECGOST_checkEPv(void*) { return g_sign_ok ? 1 : 0; }
int __wrap__ZN5vorna19ECGOST_check_verifyEPv(void*) { return g_verify_ok ? 1 : 0; }
int __wrap__ZN5vorna15ECGOST_DH_checkEPNS_4ECDHE(vorna::ECDH*) { return g_dh_ok ? 1 : 0; }
}

namespace vorna {
namespace {

using KeyPtr = test::Ptr<ECGOST, ECGOST_free>;
using EcdhPtr = test::Ptr<ECDH, ECDH_free>;
using CurvePtr = test::Ptr<ECURVE, ECURVE_free>;

// Reports the number of bytes delivered, with 0 for failure, where the OpenSSL call returns 1 for
// success.
int os_bytes(unsigned char* b, int n) { return ::RAND_bytes(b, n) == 1 ? n : 0; }
const RAND_METHOD kRand = {nullptr, os_bytes, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};

class Gates : public ::testing::Test {
 protected:
  void SetUp() override {
    RAND_set_rand_method(&kRand);
    g_sign_ok = g_verify_ok = g_dh_ok = true;
    curve_.reset(ECURVE_init(ECGOST_get_cp256a()));
    key_.reset(ECGOST_new(curve_.get()));
    ASSERT_EQ(ECGOST_key_pair_generation(key_.get()), 1);
    // Drops whatever the set-up left behind, so that a test finds only its own entries.
    ERR_clear_error();
    ERR_set_last_error(LAST_ERROR_NONE);
  }
  void TearDown() override {
    g_sign_ok = g_verify_ok = g_dh_ok = true;
    ERR_clear_error();
  }
  CurvePtr curve_;
  KeyPtr key_;
  unsigned char h_[32] = {1, 2, 3};
};

TEST_F(Gates, FailedSigningGateStopsSetupAndSigning) {
  g_sign_ok = false;
  EXPECT_EQ(ECGOST_sign_setup(key_.get(), nullptr, 0, nullptr), 0);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECGOST_SIGN_SETUP, ERR_R_INTERNAL_ERROR));
  EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECGOST_SIGN_SETUP, ECGOST_R_ECGOST_LIB));
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_SIGNING);
  ERR_clear_error();
  unsigned char sig[64];
  // A value that is neither 0 nor a real length, so the 0 below shows that the failing call wrote
  // it.
  unsigned int n = 9;
  EXPECT_EQ(ECGOST_sign(0, key_.get(), h_, 32, sig, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECGOST_DO_SIGN, ECGOST_R_ECGOST_LIB));
  ERR_clear_error();
  EcdhPtr e(ECDH_new(curve_.get(), 0));
  // Key generation for agreement depends on the signing gate too, not on the agreement gate.
  EXPECT_EQ(ECDH_generate_key(e.get()), 0);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECDH_GENERATE_KEY, ECGOST_R_ECGOST_LIB));
}

TEST_F(Gates, FailedVerificationGate) {
  unsigned char sig[64];
  unsigned int n = 0;
  // Signed while the gate still passes, so the signature is good and the refusals below come from
  // the gate alone.
  ASSERT_EQ(ECGOST_sign(0, key_.get(), h_, 32, sig, &n), 1);
  g_verify_ok = false;
  const unsigned char* p = sig;
  test::Ptr<ECGOST_SIG, ECGOST_SIG_free> s(d2i_ECGOST_SIG_TLS(nullptr, &p, 64));
  // A failed gate gives -1 here, apart from the 0 of a signature that doesn't match. ECGOST_verify
  // below reports 0 in this case.
  EXPECT_EQ(ECGOST_do_verify(h_, 32, s.get(), key_.get()), -1);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECGOST_DO_VERIFY, ERR_R_INTERNAL_ERROR));
  EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECGOST_DO_VERIFY, ECGOST_R_ECGOST_LIB));
  EXPECT_EQ(ECGOST_verify(0, key_.get(), h_, 32, sig, 64), 0);
  g_verify_ok = true;
  EXPECT_EQ(ECGOST_verify(0, key_.get(), h_, 32, sig, 64), 1);
}

TEST_F(Gates, FailedAgreementGateAndTheTestTag) {
  EcdhPtr a(ECDH_new(curve_.get(), 0)), b(ECDH_new(curve_.get(), 0));
  ASSERT_EQ(ECDH_generate_key(a.get()), 1);
  ASSERT_EQ(ECDH_generate_key(b.get()), 1);
  g_dh_ok = false;
  EXPECT_EQ(ECDH_compute_key(b->Q, a.get()), 0);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECDH_COMPUTE_KEY, ERR_R_INTERNAL_ERROR));
  EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECDH_COMPUTE_KEY, ECGOST_R_ECGOST_LIB));
  ERR_clear_error();
  EXPECT_EQ(CP_ECDH_compute_key(b->Q, nullptr, a.get()), nullptr);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECDH_COMPUTE_KEY, ECGOST_R_ECGOST_LIB));
  // The self-tests' own objects skip the nested check.
  a->test_tag = 1;
  // g_dh_ok is still false, so only the tag can explain the success.
  EXPECT_EQ(ECDH_compute_key(b->Q, a.get()), 1);
  ECPOINT* p = CP_ECDH_compute_key(b->Q, nullptr, a.get());
  EXPECT_NE(p, nullptr);
  ECPOINT_free(p);
}

}  // namespace
}  // namespace vorna
