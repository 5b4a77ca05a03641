#include "symmetric/selftest.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "core/err.hpp"
#include "symmetric/gosth.hpp"

namespace vorna {
namespace {

time_t g_now = 1000000;
time_t fake_clock() { return g_now; }

// Every test here runs on a clock of its own and leaves the real one behind.
class SelfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000000;
    selftest::set_clock(fake_clock);
    selftest::reset();
    ERR_clear_error();
  }
  void TearDown() override {
    for (int k = 0; k < selftest::kNumKats; ++k) selftest::corrupt_expected(static_cast<selftest::Kat>(k), false);
    selftest::set_clock(nullptr);
    selftest::reset();
    ERR_clear_error();
  }
};

const unsigned char kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const unsigned char kIv[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// The mode initialisers gated by the gamma-with-feedback test: 1 when all succeed.
int cipher_inits() {
  int ok = 1;
  for (int i = 0; i < 5; ++i) {
    GOSTE ctx;
    std::memset(&ctx, 0, sizeof ctx);
    int r = 0;
    switch (i) {
      case 0: r = GOSTE_simple_subst_init(&ctx, 1, kKey, nullptr); break;
      case 1: r = GOSTE_cbc_init(&ctx, 1, kKey, kIv, nullptr); break;
      case 2: r = GOSTE_gamma_init(&ctx, kKey, kIv, nullptr); break;
      case 3: r = GOSTE_gamma_fb_init(&ctx, kKey, kIv, nullptr); break;
      default: r = GOSTE_mac_init(&ctx, kKey, nullptr); break;
    }
    GOSTE_clean(&ctx);
    ok &= r;
  }
  return ok;
}

int hash_init() {
  GOSTH_CTX ctx;
  std::memset(&ctx, 0, sizeof ctx);
  const int r = GOSTH_init(&ctx, nullptr, nullptr);
  GOSTH_clean(&ctx);
  return r;
}

// The expected values come from libgcrypt and RFC 5831; the library must reproduce them.
TEST_F(SelfTest, VectorRunsAndChecksPass) {
  EXPECT_EQ(GOSTE_test(), 1);
  EXPECT_EQ(GOSTH_test(), 1);
  EXPECT_EQ(GOSTE_simple_subst_check(nullptr), 1);
  EXPECT_EQ(GOSTE_gamma_check(nullptr), 1);
  EXPECT_EQ(GOSTE_gamma_fb_check(nullptr), 1);
  EXPECT_EQ(GOSTE_mac_check(nullptr), 1);
  EXPECT_EQ(GOSTH_check(nullptr), 1);
  EXPECT_EQ(GOSTE_check_data_integrity(), 1);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// A test made to fail makes its gated entry points fail, stays failed for the
// rest of the second, and passes again after the fault is gone and a second has passed.
TEST_F(SelfTest, FailureGatesEntryPoints) {
  struct Case {
    selftest::Kat kat;
    int (*entry)();
    int lib, func;
  } cases[] = {
      {selftest::kGammaFb, cipher_inits, 72, 104},
      {selftest::kHash, hash_init, 73, 106},
  };
  for (const auto& c : cases) {
    selftest::reset();
    ASSERT_EQ(c.entry(), 1);
    selftest::corrupt_expected(c.kat, true);
    EXPECT_EQ(c.entry(), 1);  // passed this second: not run again
    ++g_now;
    ERR_clear_error();
    EXPECT_EQ(c.entry(), 0);
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_INTERNAL);
    EXPECT_TRUE(ERR_check_error(c.lib, c.func, 11));
    selftest::corrupt_expected(c.kat, false);
    ERR_clear_error();
    EXPECT_EQ(c.entry(), 0);  // the failure is remembered within the second
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_INTERNAL);
    ++g_now;
    ERR_clear_error();
    EXPECT_EQ(c.entry(), 1);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST_F(SelfTest, EveryCheckFailsWhenCorrupted) {
  struct Case {
    selftest::Kat kat;
    int (*check)(GOSTE*);
    int func;
  } cases[] = {
      {selftest::kSimpleSubst, GOSTE_simple_subst_check, 102},
      {selftest::kGamma, GOSTE_gamma_check, 103},
      {selftest::kGammaFb, GOSTE_gamma_fb_check, 104},
      {selftest::kMac, GOSTE_mac_check, 105},
  };
  // The tests run one another (every initialiser runs the gamma-with-feedback
  // test, the integrity check hashes), so all are corrupted before any runs.
  for (int k = 0; k < selftest::kNumKats; ++k) selftest::corrupt_expected(static_cast<selftest::Kat>(k), true);
  for (const auto& c : cases) {
    ERR_clear_error();
    EXPECT_EQ(c.check(nullptr), 0) << c.func;
    EXPECT_TRUE(ERR_check_error(72, c.func, 11));
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_INTERNAL);
  }
  EXPECT_EQ(GOSTH_check(nullptr), 0);
}

TEST_F(SelfTest, TagsAndExemptions) {
  for (int k = 0; k < selftest::kNumKats; ++k) selftest::corrupt_expected(static_cast<selftest::Kat>(k), true);
  GOSTE ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.selftest_marker = GOSTE_GAMMA_FB_CHECK_TAG;
  EXPECT_EQ(GOSTE_check(&ctx), 1);
  EXPECT_EQ(GOSTE_gamma_fb_init(&ctx, kKey, kIv, nullptr), 1);
  GOSTE_clean(&ctx);
  ctx.selftest_marker = GOSTE_SS_CHECK_TAG;
  EXPECT_EQ(GOSTE_simple_subst_check(&ctx), 1);
  ctx.selftest_marker = 0;
  ctx.test_flags = GOSTE_TEST_FLAG_NO_SS_CHECK;
  EXPECT_EQ(GOSTE_simple_subst_check(&ctx), 1);
  ctx.selftest_marker = GOSTE_GAMMA_CHECK_TAG;
  EXPECT_EQ(GOSTE_gamma_check(&ctx), 1);
  ctx.selftest_marker = GOSTE_MAC_CHECK_TAG;
  EXPECT_EQ(GOSTE_mac_check(&ctx), 1);
  GOSTH_CTX h;
  std::memset(&h, 0, sizeof h);
  h.selftest_marker = GOSTH_CHECK_TAG;
  EXPECT_EQ(GOSTH_check(&h), 1);
  EXPECT_EQ(GOSTH_init(&h, nullptr, nullptr), 1);  // the marker survives the initialisation
  EXPECT_EQ(h.selftest_marker, GOSTH_CHECK_TAG);
  GOSTH_clean(&h);
  // A context without the tag runs the test.
  EXPECT_EQ(GOSTE_check(nullptr), 0);
}

// A clock set back runs the test again instead of passing it.
TEST_F(SelfTest, ClockSetBackRunsAgain) {
  ASSERT_EQ(GOSTE_check(nullptr), 1);
  selftest::corrupt_expected(selftest::kGammaFb, true);
  g_now -= 100;
  EXPECT_EQ(GOSTE_check(nullptr), 0);
}

// A static table changed in memory is noticed by the next integrity check and
// fails the tests that depend on it.
TEST_F(SelfTest, ChangedTableFailsIntegrity) {
  ASSERT_EQ(GOSTE_check_data_integrity(), 1);
  GOST_STATIC_TABLE* rec = GOSTE_static_table(CP_GOSTE_get_sbox_C(), 1);
  ASSERT_NE(rec, nullptr);
  rec->table[5] ^= 0x10;
  ERR_clear_error();
  EXPECT_EQ(GOSTE_check_data_integrity(), 0);
  EXPECT_TRUE(ERR_check_error(72, 115, 12));
  ++g_now;
  EXPECT_EQ(cipher_inits(), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_INTERNAL);
  rec->table[5] ^= 0x10;
  ++g_now;
  EXPECT_EQ(GOSTE_check_data_integrity(), 1);
  EXPECT_EQ(cipher_inits(), 1);
}

}  // namespace
}  // namespace vorna
