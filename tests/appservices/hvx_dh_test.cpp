// Key-agreement handles: both sides agree, UKM rules, the parameter check
// when the second key is set, and the ECDH length.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "appservices/hvx_dh.hpp"
#include "publickey/ecgost.hpp"
#include "tests/appservices/hvx_pkey_support.hpp"
#include "tests/appservices/hvx_support.hpp"

namespace vorna {
namespace {

using test::Bytes;
using Agree = test::Ptr<HVX_KEYAGREE_CTX, HVX_KeyAgreeFree>;

class HvxDh : public ::testing::Test {
 protected:
  void SetUp() override {
    pse_ = test::open_pse();
    ASSERT_NE(pse_, nullptr);
    ERR_clear_error();
  }
  void TearDown() override { ERR_clear_error(); }
  Bytes agree(PKEY_CTX* own, PKEY_CTX* peer, int id, const Bytes* ukm, int ukm_len = 0) {
    Agree a(HVX_KeyAgreeNew());
    if (HVX_KeyAgreeSetPrivateKey(a.get(), own) != 1 || HVX_KeyAgreeSetPeerPublicKey(a.get(), peer) != 1) return {};
    if (ukm_len != 0) HVX_KeyAgreeCtrl(a.get(), 0, ukm_len);
    test::Key k(HVX_KeyAgreeComputeSharedSecret(a.get(), id, ukm != nullptr ? ukm->data() : nullptr));
    return k != nullptr ? test::key_bytes(k.get()) : Bytes{};
  }
  test::RandScope rnd_;
  test::PseH pse_;
};

struct DhCase {
  const char* name;
  int alg, set, id;
  size_t len;
};

class HvxDhBoth : public HvxDh, public ::testing::WithParamInterface<DhCase> {};

TEST_P(HvxDhBoth, BothSidesAgree) {
  const DhCase& c = GetParam();
  auto a = test::generated(pse_.get(), c.alg, c.set);
  auto b = test::generated(pse_.get(), c.alg, c.set);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  test::KeyH pa(HVX_KeyPairGetPublicKey(a.get())), pb(HVX_KeyPairGetPublicKey(b.get()));
  const Bytes ukm = test::unhex("1d80603c8544c7271d80603c8544c727");
  const Bytes ab = agree(a.get(), pb.get(), c.id, &ukm);
  ASSERT_EQ(ab.size(), c.len);
  EXPECT_EQ(agree(b.get(), pa.get(), c.id, &ukm), ab);
  if (c.id == 0x80001) return;
  // UKM 1, eight zero bytes and no UKM agree; another UKM does not.
  const Bytes one = test::unhex("0100000000000000"), zero(8, 0);
  const Bytes none = agree(a.get(), pb.get(), c.id, nullptr);
  EXPECT_EQ(agree(a.get(), pb.get(), c.id, &one, 8), none);
  EXPECT_EQ(agree(a.get(), pb.get(), c.id, &zero, 8), none);
  EXPECT_NE(ab, none);
  // A UKM length of 12 reads 12 bytes.
  Bytes u12 = test::unhex("010000000000000000000000");
  EXPECT_EQ(agree(a.get(), pb.get(), c.id, &u12, 12), none);
  u12[11] = 1;
  EXPECT_NE(agree(a.get(), pb.get(), c.id, &u12, 12), none);
}

INSTANTIATE_TEST_SUITE_P(Table, HvxDhBoth,
                         ::testing::Values(DhCase{"ecdh_p256", 0x40002, 11, 0x80001, 32},
                                           DhCase{"ecdh_512", 0x40004, 42, 0x80001, 64},
                                           DhCase{"vko2001", 0x40002, 12, 0x80002, 32},
                                           DhCase{"vko256", 0x40003, 17, 0x80003, 32},
                                           DhCase{"vko256_by_512", 0x40004, 44, 0x80003, 32},
                                           DhCase{"vko512", 0x40004, 42, 0x80004, 64}),
                         [](const ::testing::TestParamInfo<DhCase>& i) { return std::string(i.param.name); });

TEST_F(HvxDh, ChecksAndRules) {
  auto k271 = test::generated(pse_.get(), 0x40002, 12);
  auto k388 = test::generated(pse_.get(), 0x40003, 12);
  auto k388b = test::generated(pse_.get(), 0x40003, 13);
  Agree a(HVX_KeyAgreeNew());
  EXPECT_EQ(HVX_KeyAgreeCtrl(a.get(), 0, 65), -1);
  EXPECT_EQ(HVX_KeyAgreeCtrl(a.get(), 0, 64), 64);
  ASSERT_EQ(HVX_KeyAgreeSetPrivateKey(a.get(), k271.get()), 1);
  ERR_set_last_error(0);
  EXPECT_EQ(HVX_KeyAgreeSetPeerPublicKey(a.get(), k388.get()), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_DOMAIN_MISMATCH);
  EXPECT_EQ(a->own, k271.get());  // earlier key kept
  EXPECT_EQ(a->peer, nullptr);
  ERR_set_last_error(0);
  EXPECT_EQ(HVX_KeyAgreeComputeSharedSecret(a.get(), 0x80002, nullptr), nullptr);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_STATE);

  Agree b(HVX_KeyAgreeNew());
  ASSERT_EQ(HVX_KeyAgreeSetPrivateKey(b.get(), k388.get()), 1);
  EXPECT_EQ(HVX_KeyAgreeSetPeerPublicKey(b.get(), k388b.get()), 0);  // another curve
  ASSERT_EQ(HVX_KeyAgreeSetPeerPublicKey(b.get(), k388.get()), 1);
  ERR_clear_error();
  EXPECT_EQ(HVX_KeyAgreeComputeSharedSecret(b.get(), 0x80002, nullptr), nullptr);
  auto q = test::codes();
  EXPECT_NE(std::find(q.begin(), q.end(), test::hvx_code(HVX_F_KEYAGREE_COMPUTE_SHARED_SECRET, ERR_R_UNKNOWN_ALGORITHM)),
            q.end());
  ERR_set_last_error(0);
  EXPECT_EQ(HVX_KeyAgreeComputeSharedSecret(b.get(), 0x80005, nullptr), nullptr);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_UNKNOWN_ALGORITHM);

  Agree g(HVX_KeyAgreeNew());
  ASSERT_EQ(HVX_KeyAgreeGenerateKeyPair(g.get(), 0x80003, 17), 1);
  ERR_set_last_error(0);
  EXPECT_EQ(HVX_KeyAgreeGenerateKeyPair(g.get(), 0x80003, 17), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_STATE);
  test::KeyH own(HVX_KeyAgreeGetPublicKey(g.get()));
  EXPECT_EQ(own.get(), g->own);
  // A peer whose key names no hash set matches a generated TC26 256-A key.
  auto peer = test::generated(pse_.get(), 0x40003, 17);
  test::KeyH pp(HVX_KeyPairGetPublicKey(peer.get()));
  peer->pkey->key->key.ecgost->hash_nid = 0;
  EXPECT_EQ(HVX_KeyAgreeSetPeerPublicKey(g.get(), pp.get()), 1);
  peer->pkey->key->key.ecgost->hash_nid = 392;
  EXPECT_EQ(HVX_check_alg_params(g->own, pp.get()), 0);
  peer->pkey->key->key.ecgost->hash_nid = 391;
  ERR_clear_error();
}

}  // namespace
}  // namespace vorna
