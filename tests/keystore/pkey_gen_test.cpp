// Key generation into records: the parameter-set table with its fall-backs,
// RSA kept as the type asked for, DSA on the built-in parameters, unknown
// types refused.
#include <gtest/gtest.h>

#include "core/err.hpp"
#include "keystore/pkey_params.hpp"
#include "publickey/ecgost.hpp"
#include "tests/keystore/pkey_test_util.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna {
namespace {

using test::Buf;
using test::Code;
using test::codes;
using test::PkeyRec;

struct GenCase {
  int type;
  int param;
  int sign_nid;
  int hash_nid;
  int bits;
};

std::string gen_name(const ::testing::TestParamInfo<GenCase>& i) {
  return "t" + std::to_string(i.param.type) + "_p" + std::to_string(i.param.param);
}

class PkeyGen : public ::testing::TestWithParam<GenCase> {};

TEST_P(PkeyGen, RecordsTheParameterSets) {
  test::RandScope rnd;
  const GenCase c = GetParam();
  PkeyRec k(PKEY_generate(c.type, c.param, nullptr, nullptr));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->type, c.type);
  EXPECT_EQ(k->bits, c.bits);
  EXPECT_EQ(k->key->key.ecgost->sign_nid, c.sign_nid);
  EXPECT_EQ(k->key->key.ecgost->hash_nid, c.hash_nid);
  EXPECT_EQ(k->key->key.ecgost->curve->nid, c.sign_nid);
  EXPECT_EQ(k->fingerprint->length, 32);
  EXPECT_TRUE(test::signs(k->key));
  EXPECT_TRUE(codes().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, PkeyGen,
                         ::testing::Values(GenCase{271, 0, 286, 275, 256}, GenCase{271, 284, 284, 275, 256},
                                           GenCase{388, 419, 419, 391, 256}, GenCase{388, 407, 286, 391, 256},
                                           GenCase{389, 0, 407, 392, 512}, GenCase{389, 420, 420, 392, 512}),
                         gen_name);

TEST(PkeyGenOther, RsaKeepsTheTypeAskedForAndReadsBackAs19) {
  test::RandScope rnd;
  PkeyRec k(PKEY_generate(6, 1024, nullptr, nullptr));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->type, 6);
  EXPECT_EQ(k->bits, 1024);
  Buf der(PKEY_get(k.get(), 1, 1, nullptr, nullptr, 0));
  ASSERT_NE(der, nullptr);
  PkeyRec back(PKEY_read(der->data, der->length, nullptr, nullptr, 0));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->type, 19);
  PkeyRec rsa(PKEY_generate_rsa(1024, nullptr));
  ASSERT_NE(rsa, nullptr);
  EXPECT_EQ(rsa->type, 19);
}

int progress_calls = 0;
void progress(int, int, void*) { ++progress_calls; }

TEST(PkeyGenOther, RsaProgressReachesTheCallback) {
  progress_calls = 0;
  PkeyRec k(PKEY_generate(19, 512, progress, nullptr));
  ASSERT_NE(k, nullptr);
  EXPECT_GT(progress_calls, 0);
}

TEST(PkeyGenOther, DsaOnTheBuiltInParameters) {
  test::RandScope rnd;
  PkeyRec k(PKEY_generate(116, 0, nullptr, nullptr));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->type, 116);
  EXPECT_EQ(k->bits, 1024);
  EXPECT_EQ(::BN_num_bits(::DSA_get0_q(k->key->key.dsa)), 160);
  Buf der(PKEY_get(k.get(), 1, 1, nullptr, nullptr, 0));
  ASSERT_NE(der, nullptr);
  PkeyRec back(PKEY_read(der->data, der->length, nullptr, nullptr, 0));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->type, 116);
}

TEST(PkeyGenOther, EcGostOnTheDefaultCurveWritesTraditionalForms) {
  test::RandScope rnd;
  PkeyRec k(PKEY_generate(181, 0, nullptr, nullptr));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->type, 181);
  Buf pem(PKEY_get(k.get(), 2, 1, nullptr, nullptr, 0));
  ASSERT_NE(pem, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pem->data)).rfind("-----BEGIN ECGOST PRIVATE KEY-----", 0), 0u);
  const unsigned char pass[] = "pw";
  Buf enc(PKEY_get(k.get(), 2, 1, nullptr, pass, 2));
  ASSERT_NE(enc, nullptr);
  EXPECT_NE(std::string(reinterpret_cast<char*>(enc->data)).find("RUS-GAMMAR"), std::string::npos);
  PkeyRec back(PKEY_read(enc->data, enc->length, nullptr, pass, 2));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(test::bytes_of(back->fingerprint), test::bytes_of(k->fingerprint));
}

TEST(PkeyGenOther, UnknownTypeFailsWith103AndAContextKeepsItsKey) {
  test::RandScope rnd;
  ERR_clear_error();
  EXPECT_EQ(PKEY_generate(177, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{66, 132, 103}}));
  test::PkeyCtx ctx(PKEY_CTX_new());
  ASSERT_EQ(PKEY_CTX_generate_key_pair(ctx.get(), 388, 0), 1);
  PKEY* held = PKEY_CTX_get_pkey(ctx.get());
  EXPECT_EQ(PKEY_CTX_generate_key_pair(ctx.get(), 5, 0), 0);
  EXPECT_EQ(PKEY_CTX_get_pkey(ctx.get()), held);
  EXPECT_EQ(codes(), (std::vector<Code>{{66, 132, 103}, {66, 364, 66}, {66, 365, 66}}));
}

}  // namespace
}  // namespace vorna
