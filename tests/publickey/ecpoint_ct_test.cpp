// The constant-time engines under valgrind: with the scalar's words marked
// undefined, memcheck reports any branch or memory index that depends on it.
// The test reruns this program under valgrind with only itself selected.
#include <gtest/gtest.h>
#include <valgrind/memcheck.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "publickey/ecpoint_ops.hpp"
#include "tests/publickey/ec_test_util.hpp"
#include "tests/support/peers.hpp"

namespace vorna {
namespace {

using test::CurvePtr;
using test::PointPtr;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// k*G through both cores, with k undefined for memcheck; the results are
// compared with the public engine once marked defined again.
void run_cores(const ECURVE_PARAMS* rec, uint64_t seed) {
  CurvePtr c(ECURVE_init(rec));
  ASSERT_NE(c, nullptr);
  ECPOINT_FBW* t = c->G->fbw;
  ASSERT_NE(t, nullptr);
  const uint64_t* comb = ec_comb_table(c.get(), t);
  ASSERT_NE(comb, nullptr);
  std::mt19937_64 rng(seed);
  int qbits = BN_num_bits(c->q);
  for (int round = 0; round < 3; round++) {
    // A scalar below 2^(qbits - 1).
    int n = ec_comb_scalar_words(t), nw = ec_window_scalar_words(qbits);
    std::vector<uint64_t> k(static_cast<size_t>(n > nw ? n : nw), 0);
    for (int i = 0; i < (qbits - 1) / 64; i++) k[static_cast<size_t>(i)] = rng();
    k[0] |= 1;
    BIGNUM* kb = BN_new();
    ec_bn_set_words(kb, k.data(), static_cast<int>(k.size()));
    VALGRIND_MAKE_MEM_UNDEFINED(k.data(), k.size() * 8);
    ec_jac r1, r2, base;
    ec_comb_ct(c.get(), t, comb, k.data(), &r1);
    bool z1;
    ASSERT_EQ(ec_point_load(c->G, &base, false, &z1), 1);
    ec_window_ct(c.get(), &base, k.data(), qbits, &r2);
    // The affine conversion of a secret-derived point is constant time too.
    ec_fe x1, y1;
    ec_jac_to_affine(c.get(), x1, y1, &r1);
    VALGRIND_MAKE_MEM_DEFINED(&r1, sizeof r1);
    VALGRIND_MAKE_MEM_DEFINED(&r2, sizeof r2);
    VALGRIND_MAKE_MEM_DEFINED(x1, sizeof x1);
    PointPtr p1(ECPOINT_new(c.get())), p2(ECPOINT_new(c.get())), want(ECPOINT_dup(c->G));
    ASSERT_EQ(ec_point_store(p1.get(), &r1, false), 1);
    ASSERT_EQ(ec_point_store(p2.get(), &r2, false), 1);
    ASSERT_EQ(ECPOINT_mul_wNAF(want.get(), kb), 1);
    EXPECT_EQ(ECPOINT_cmp(p1.get(), want.get()), 0);
    EXPECT_EQ(ECPOINT_cmp(p2.get(), want.get()), 0);
    BN_free(kb);
  }
}

TEST(ConstantTime, EnginesReportNothingUnderValgrind) {
  if (RUNNING_ON_VALGRIND) {
    run_cores(ECGOST_get_cp256a(), 1);
    run_cores(ECGOST_get_gost3410_2012_512_paramSetA(), 2);
    run_cores(ECGOST_get_gost3410_2012_256_paramSetA(), 3);
    run_cores(ECGOST_get_secp256r1(), 4);
    return;
  }
  if (kSanitized) GTEST_SKIP() << "valgrind cannot run a sanitizer build";
  if (!test::command_works("valgrind --version")) VORNA_PEER_MISSING("valgrind");
  std::string self = std::string(VORNA_BUILD_DIR) + "/vorna_publickey_tests";
  std::string cmd = "valgrind -q --error-exitcode=3 " + self +
                    " --gtest_filter=ConstantTime.EnginesReportNothingUnderValgrind > /dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace
}  // namespace vorna
