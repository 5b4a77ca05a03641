// GOST R 34.10-94 parameter generation: procedure A against the RFC 4357 test
// parameter set, the generator, the h text, the callback and the failures;
// the 1024-bit run that re-derives the toolkit's test set is tagged slow.
#include <gtest/gtest.h>

#include <vector>

#include "tests/publickey/gosts_support.hpp"

namespace vorna {
namespace {

using test::Code;

// The expected numbers go through libcrypto instead of the toolkit's own BIGNUM, so an error there
// cannot hide on both sides of a comparison.
std::string hex_bytes(const unsigned char* b, int n) {
  BnOsslPtr o(::BN_bin2bn(b, n, nullptr));
  return test::hex_of(o.get());
}

// Shared by record and the tests. Its address is also the callback argument, so record can check
// that the argument arrives unchanged. A test has to clear it before each run, or old stages would
// be counted again.
std::vector<int> stages;
void record(int stage, int n, void* arg) {
  EXPECT_EQ(n, 0);
  EXPECT_EQ(arg, &stages);
  stages.push_back(stage);
}

// (p - 1) mod q is 0 and both pass libcrypto's primality test.
void expect_chain(const BIGNUM* p, const BIGNUM* q) {
  BnOsslPtr op(bn_to_openssl(p, false)), oq(bn_to_openssl(q, false)), t(::BN_new()), r(::BN_new());
  BnCtxPtr ctx(::BN_CTX_new());
  ASSERT_TRUE(op && oq);
  EXPECT_EQ(::BN_check_prime(op.get(), ctx.get(), nullptr), 1);
  EXPECT_EQ(::BN_check_prime(oq.get(), ctx.get(), nullptr), 1);
  ::BN_sub(t.get(), op.get(), ::BN_value_one());
  ::BN_div(nullptr, r.get(), t.get(), oq.get(), ctx.get());
  EXPECT_TRUE(::BN_is_zero(r.get()));
}

// Each call returns the current state and then steps it to 19381 * state + c mod 2^16. From 0 with
// c = 1 this gives 0, then 1, then 19381 + 1 = 19382.
TEST(R3410Generator, FromZeroWithOne) {
  test::GostsPtr k(GOSTS_new());
  k->state = 0;
  k->c = 1;
  EXPECT_EQ(R3410_pseudo_random16(k.get()), 0u);
  EXPECT_EQ(R3410_pseudo_random16(k.get()), 1u);
  EXPECT_EQ(R3410_pseudo_random16(k.get()), 19382u);
}

TEST(R3410ProcA, GivesTheRfc4357TestParameterSet) {
  auto fx = test::fixture("r3410_sets_rfc4357.txt");
  // Both runs must give the same set, with bits_q reported as 256, half the length of p.
  for (int bits_q : {0, 100}) {  // bits of q are not used for 512-bit p
    stages.clear();
    test::GostsPtr k(R3410_generate_parameters(512, bits_q, 0x5EC9, 0x7341, nullptr, record, &stages));
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(test::hex_of(k->p), hex_bytes(fx["test.p"].data(), 64));
    EXPECT_EQ(test::hex_of(k->q), hex_bytes(fx["test.q"].data(), 32));
    EXPECT_EQ(test::hex_of(k->a), hex_bytes(fx["test.a"].data(), 64));
    // No h text was passed, so the default base 2 is used.
    EXPECT_EQ(test::hex_of(k->h), "2");
    EXPECT_EQ(k->x0, 0x5EC9);
    EXPECT_EQ(k->c, 0x7341);
    EXPECT_EQ(k->bits_p, 512);
    EXPECT_EQ(k->bits_q, 256);
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.front(), 0);
    EXPECT_EQ(stages.back(), 3);
    // How often stages 1 and 2 are reported depends on the search, so only their presence is
    // checked, while 0 must come first and 3 last.
    EXPECT_NE(std::find(stages.begin(), stages.end(), 1), stages.end());
    EXPECT_NE(std::find(stages.begin(), stages.end(), 2), stages.end());
  }
}

// An even c would keep the 16-bit generator from running through all its states, so the lowest bit
// is set: 0x7340 becomes 0x7341, and the key keeps the changed value. Here q has half of 510 bits.
TEST(R3410ProcA, ConstantMadeOdd) {
  test::GostsPtr k(R3410_generate_parameters(510, 0, 0x1234, 0x7340, nullptr, nullptr, nullptr));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->c, 0x7341);
  EXPECT_EQ(k->bits_p, 510);
  EXPECT_EQ(k->bits_q, 255);
  expect_chain(k->p, k->q);
}

TEST(R3410ProcA, SmallestSixteenBitPrimeAtTheBottom) {
  test::GostsPtr k(GOSTS_new());
  // The procedure is called directly, so the seed, the running state and c are set by hand.
  k->x0 = k->state = 0x5EC9;
  k->c = 0x7341;
  ASSERT_EQ(R3410_proc_A(k.get(), 32, nullptr, nullptr), 1);  // chain 32, 16
  EXPECT_EQ(test::hex_of(k->q), "8003");                       // 32771
  EXPECT_EQ(BN_num_bits(k->p), 32);
  expect_chain(k->p, k->q);
  EXPECT_EQ(R3410_proc_A(k.get(), 1025, nullptr, nullptr), 0);  // seven halvings
  EXPECT_EQ(test::codes(), (std::vector<Code>{{65, 101, 3}}));
}

TEST(R3410IsPrime, OneStep) {
  test::GostsPtr k(GOSTS_new());
  k->state = 7;
  k->c = 0x7341;
  test::BnPtr q(test::bn_hex("8003")), p(BN_new());
  // The caller supplies p as the output. The step looks for a prime of exactly t bits, here 40,
  // that is 1 more than a multiple of q.
  ASSERT_EQ(R3410_is_prime(k.get(), p.get(), q.get(), 40, nullptr, nullptr), 1);
  EXPECT_EQ(BN_num_bits(p.get()), 40);
  expect_chain(p.get(), q.get());
  // A q that leaves no room below 2^t, or a length beyond the procedures',
  // fails at once instead of searching forever.
  for (auto [qh, t] : {std::pair{"8003", 17}, {"8003", 16}, {"1", 40}, {"8003", 1025}}) {
    test::BnPtr bq(test::bn_hex(qh));
    EXPECT_EQ(R3410_is_prime(k.get(), p.get(), bq.get(), t, nullptr, nullptr), 0) << qh << " " << t;
    EXPECT_EQ(test::codes(), (std::vector<Code>{{65, 106, 3}}));
  }
}

TEST(R3410H, TextForms) {
  // Seed and constant are the same in all runs of this test, so p and q are too, and a difference
  // in a can come only from h.
  test::GostsPtr dec(R3410_generate_parameters(512, 0, 0x5EC9, 0x7341, "2", nullptr, nullptr));
  test::GostsPtr hex(R3410_generate_parameters(512, 0, 0x5EC9, 0x7341, "0x02", nullptr, nullptr));
  ASSERT_TRUE(dec && hex);
  EXPECT_EQ(test::hex_of(dec->a), test::hex_of(hex->a));
  // A multiple of p - 1 is used as 2.
  BnOsslPtr pm1(bn_to_openssl(dec->p, false));
  ::BN_sub_word(pm1.get(), 1);
  ::BN_mul_word(pm1.get(), 3);
  // 3 * (p - 1) leaves remainder 0 and could not serve as a base. hex_of writes no prefix, and
  // without 0x the text would not be taken as hexadecimal.
  const std::string mult = "0x" + test::hex_of(pm1.get());
  test::GostsPtr m(R3410_generate_parameters(512, 0, 0x5EC9, 0x7341, mult.c_str(), nullptr, nullptr));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(test::hex_of(m->h), "2");
  EXPECT_EQ(test::hex_of(m->a), test::hex_of(dec->a));
  // Another base gives another a of order q.
  test::GostsPtr h5(R3410_generate_parameters(512, 0, 0x5EC9, 0x7341, "5", nullptr, nullptr));
  ASSERT_NE(h5, nullptr);
  EXPECT_NE(test::hex_of(h5->a), test::hex_of(dec->a));
  // The whole text has to be a number: a bare prefix, an empty string and a trailing letter or
  // space all fail, and the valid digits in front are not used.
  for (const char* bad : {"0x", "", "2z", "0xZZ", "12 "}) {
    EXPECT_EQ(R3410_generate_parameters(512, 0, 0x5EC9, 0x7341, bad, nullptr, nullptr), nullptr) << bad;
    auto got = test::codes();
    ASSERT_FALSE(got.empty());
    // The first entry comes from reading the text and the last from the generation that gave up
    // because of it.
    EXPECT_EQ(got.front(), Code(65, 103, 3));
    EXPECT_EQ(got.back(), Code(65, 100, 3));
  }
}

TEST(R3410Generate, BadLengthsFailWithStageThree) {
  // 510 is accepted above and 509 is not; 1000 lies between the accepted lengths and 1025 beyond
  // them. A q length of 100 is an error with 1024 bits, though it is ignored with 512.
  for (auto [bp, bq] : {std::pair{1000, 256}, {1024, 100}, {509, 256}, {1025, 256}}) {
    stages.clear();
    EXPECT_EQ(R3410_generate_parameters(bp, bq, 1, 1, nullptr, record, &stages), nullptr);
    EXPECT_EQ(test::codes(), (std::vector<Code>{{65, 100, 100}, {65, 100, 3}}));
    // Stage 3 is reported on failure as well, so it marks the end of the run and not its success.
    EXPECT_EQ(stages, std::vector<int>{3});
  }
}

TEST(R3410Generate, ZeroSeedAndConstantAreDrawn) {
  test::RandScope rand;
  test::GostsPtr k(R3410_generate_parameters(512, 0, 0, 0, nullptr, nullptr, nullptr));
  ASSERT_NE(k, nullptr);
  // A zero seed or constant asks for a random one. What was drawn is kept in the key, and c is odd
  // here too.
  EXPECT_NE(k->x0, 0);
  EXPECT_EQ(k->c & 1, 1);
  expect_chain(k->p, k->q);
}

// Procedure B: the toolkit's test set. Run as the slow test r3410_gen_1024.
TEST(R3410Generate, DISABLED_ProcedureBGivesTheTestSet) {
  stages.clear();
  test::GostsPtr k(R3410_generate_parameters(1024, 256, 0x5EC9, 0x7341, "2", record, &stages));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(test::hex_of(k->p), hex_bytes(GOSTS_get_test_p_parameter(), 128));
  EXPECT_EQ(test::hex_of(k->q), hex_bytes(GOSTS_get_test_q_parameter(), 32));
  EXPECT_EQ(test::hex_of(k->a), hex_bytes(GOSTS_get_test_a_parameter(), 128));
  EXPECT_EQ(k->bits_p, 1024);
  EXPECT_EQ(k->bits_q, 256);
  expect_chain(k->p, k->q);
  EXPECT_EQ(stages.back(), 3);
}

}  // namespace
}  // namespace vorna
