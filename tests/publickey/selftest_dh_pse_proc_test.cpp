// The key-agreement test's pair import with a PSE: a private value wrapped
// under the key store's key-encryption key opens into the object and agrees
// with a peer. A program of its own: it links the key store.
#include <gtest/gtest.h>

#include "core/err.hpp"
#include "core/mem.hpp"
#include "publickey/ecgost_proc.hpp"
#include "publickey/selftest_pk.hpp"
#include "tests/keystore/pse_fixture.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/rand_scope.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna {
namespace {

class SelfTestDhPse : public test::PseTest {};

TEST_F(SelfTestDhPse, WrappedPrivateValueOpensAndAgrees) {
  test::RandScope rand;
  // A CryptoPro A pair wrapped under the PSE: 32 wrapped bytes, 4 check bytes.
  test::Ptr<ECURVE, ECURVE_free> c(ECURVE_init(ECGOST_get_cp256a()));
  test::Ptr<ECGOST, ECGOST_free> k(ECGOST_new(c.get()));
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(ECGOST_key_pair_generation(k.get()), 1);
  unsigned char* q = nullptr;
  ASSERT_EQ(ECPOINT_point2bin(k->Q, &q, 0), 65);
  test::Bytes pub(q, q + 65);
  vorna::CRYPTO_free(q);
  ASSERT_EQ(ECGOST_encrypt_opaque(k.get(), pse_), 1);
  unsigned char blob[36];
  ASSERT_GT(BN_bn2bin_n(k->d, blob, 32), 0);
  ASSERT_GT(BN_bn2bin_n(k->check, blob + 32, 4), 0);

  test::Ptr<ECDH, ECDH_free> e(ECGOST_DH_new(12)), peer(ECGOST_DH_new(12));
  ASSERT_NE(e, nullptr);
  ASSERT_NE(peer, nullptr);
  unsigned char pe[65], pp[65], s1[32], s2[32];
  int le = sizeof pe, lp = sizeof pp, l1 = sizeof s1, l2 = sizeof s2;
  ASSERT_EQ(_ECGOST_DH_generate_key(e.get(), pse_, blob, pub.data(), pe, &le, 0), 1);
  EXPECT_EQ(test::hex(pe, le), test::hex(pub));
  ASSERT_EQ(_ECGOST_DH_generate_key(peer.get(), nullptr, nullptr, nullptr, pp, &lp, 0), 1);
  ASSERT_EQ(_ECGOST_DH_compute_key(e.get(), pp, s1, &l1), 1);
  ASSERT_EQ(_ECGOST_DH_compute_key(peer.get(), pe, s2, &l2), 1);
  EXPECT_EQ(test::hex(s1, l1), test::hex(s2, l2));
  // A changed check value does not open.
  blob[35] ^= 1;
  ERR_clear_error();
  le = sizeof pe;
  EXPECT_EQ(_ECGOST_DH_generate_key(e.get(), pse_, blob, pub.data(), pe, &le, 0), 0);
  EXPECT_TRUE(ERR_check_error(ERR_LIB_ECGOST, ECGOST_F_ECGOST_DH_GENERATE_KEY, ECGOST_R_ECGOST_LIB));
  EXPECT_EQ(e->d, nullptr);
}

}  // namespace
}  // namespace vorna
