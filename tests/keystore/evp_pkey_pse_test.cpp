// The PSE binding of a key record and the opaque form of its private value
// through a fixture PSE.
#include <gtest/gtest.h>

#include "publickey/evp_pkey.hpp"
#include "tests/keystore/pse_fixture.hpp"
#include "tests/publickey/ecgost_test_util.hpp"
#include "tests/support/queue_codes.hpp"

namespace vorna {
namespace {

using test::Code;
using test::codes;
using PkeyPtr = test::Ptr<EVP_PKEY, EVP_PKEY_free>;

// The key record takes ownership of k on assignment, so only the failure path frees it. The caller
// must pass a nid and a parameter set that belong together, since nothing here compares them.
PkeyPtr ec_pkey(int nid, const ECURVE_PARAMS* rec) {
  test::CurvePtr c(ECURVE_init(rec));
  ECGOST* k = ECGOST_new(c.get());
  if (k == nullptr || !ECGOST_key_pair_generation(k)) {
    ECGOST_free(k);
    return nullptr;
  }
  PkeyPtr p(EVP_PKEY_new());
  EVP_PKEY_assign(p.get(), nid, k);
  return p;
}

int finish_calls = 0;
// Returns the new count, which is nonzero. The counter is shared by the whole program, so a test
// that reads it resets it first.
int count_finish(EVP_PKEY*) { return ++finish_calls; }

class EvpPkeyPse : public test::PseTest {};

TEST_F(EvpPkeyPse, OpaqueRoundTripKeepsThePoint) {
  test::RandScope rnd;
  PkeyPtr k = ec_pkey(388, ECGOST_get_gost3410_2012_256_paramSetA());
  test::Ptr<ECPOINT, ECPOINT_free> want(ECPOINT_dup(k->key.ecgost->Q));
  EXPECT_EQ(EVP_PKEY_is_pse(k.get()), 0);
  ASSERT_EQ(EVP_PKEY_encrypt_opaque(k.get(), pse_), 1);
  EXPECT_EQ(EVP_PKEY_get_pse(k.get()), pse_);
  EXPECT_EQ(EVP_PKEY_is_pse(k.get()), 1);
  EXPECT_NE(k->key.ecgost->check, nullptr);
  // The point is spoiled on purpose: the comparison with the saved copy can then succeed only if
  // the point was really computed again from the private number.
  ECPOINT_set_infinity(k->key.ecgost->Q);
  ASSERT_EQ(EVP_PKEY_generate_pubkey(k.get(), nullptr), 1);  // unwraps with the bound PSE
  EXPECT_EQ(k->key.ecgost->check, nullptr);
  EXPECT_EQ(ECPOINT_cmp(k->key.ecgost->Q, want.get()), 0);
  EXPECT_TRUE(codes().empty());
}

TEST_F(EvpPkeyPse, TokenKeyIsLeftAlone) {
  test::RandScope rnd;
  finish_calls = 0;
  // The table is static because the key stores only its address and reads it again when it is
  // freed. Just the last slot, the finish hook, is filled.
  static const EVP_PKEY_METHOD meth = {"token", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, count_finish};
  PkeyPtr k = ec_pkey(271, ECGOST_get_cp256a());
  k->token_method = &meth;
  const int refs = pse_->references;
  // With a token method set, both calls report success without doing anything: the reference count
  // stays the same, no PSE is bound and no check appears.
  EXPECT_EQ(EVP_PKEY_decrypt_opaque(k.get(), pse_), 1);
  EXPECT_EQ(EVP_PKEY_encrypt_opaque(k.get(), pse_), 1);
  EXPECT_EQ(pse_->references, refs);
  EXPECT_EQ(EVP_PKEY_is_pse(k.get()), 0);
  EXPECT_EQ(k->key.ecgost->check, nullptr);
  k.reset();
  EXPECT_EQ(finish_calls, 1);
}

TEST_F(EvpPkeyPse, SetPseHoldsAReference) {
  PkeyPtr k(EVP_PKEY_new());
  const int refs = pse_->references;
  EXPECT_EQ(EVP_PKEY_set_pse(nullptr, pse_), 0);
  // A null PSE is accepted here and leaves the key unbound, whereas a null key is refused.
  EXPECT_EQ(EVP_PKEY_set_pse(k.get(), nullptr), 1);
  EXPECT_EQ(EVP_PKEY_get_pse(k.get()), nullptr);
  EXPECT_EQ(EVP_PKEY_set_pse(k.get(), pse_), 1);
  EXPECT_EQ(pse_->references, refs + 1);
  k.reset();
  EXPECT_EQ(pse_->references, refs);
  EXPECT_EQ(EVP_PKEY_decrypt_opaque(nullptr, pse_), 0);
  EXPECT_EQ(EVP_PKEY_encrypt_opaque(nullptr, pse_), 0);
  // The entries follow the order of the calls, decrypt before encrypt. The refused
  // EVP_PKEY_set_pse above adds no entry of its own.
  EXPECT_EQ(codes(), (std::vector<Code>{{6, 119, 74}, {6, 118, 74}}));
}

}  // namespace
}  // namespace vorna
