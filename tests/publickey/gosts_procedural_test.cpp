// The procedural GOST R 34.10-94 interface: verification of a ready digest
// and in steps over the GOST R 34.11-94 hash, public values from the opaque
// form, parameter ids and the failing stubs.
#include <gtest/gtest.h>

#include <functional>

#include "core/mask_bn.hpp"
#include "publickey/gosts_proc.hpp"
#include "publickey/gosts_sig.hpp"
#include "tests/keystore/pse_fixture.hpp"
#include "tests/publickey/gosts_support.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::Code;

// The fixture is parsed on the first call and the one map is then shared by the tests of this
// file. Keys must be spelled exactly as in the fixture: operator[] inserts an empty value for an
// unknown name, and the fixed 32-byte reads below need real data.
std::map<std::string, Bytes>& vec() {
  static std::map<std::string, Bytes> m = test::fixture("gosts_sig_vectors.txt");
  return m;
}

// Joins without padding, so both halves must already be 32 bytes wide for the length of 64 that
// the callers pass.
Bytes raw(const Bytes& r, const Bytes& s) {
  Bytes o(r);
  o.insert(o.end(), s.begin(), s.end());
  return o;
}

// s = (x*r + k*h) mod q of the vector set, k and r of signature 0.
Bytes sign_digest(const std::string& set, const Bytes& h) {
  auto& v = vec();
  BnCtxPtr ctx(::BN_CTX_new());
  BnOsslPtr q(::BN_bin2bn(v[set + ".q"].data(), 32, nullptr)), x(::BN_bin2bn(v[set + ".x"].data(), 32, nullptr));
  BnOsslPtr k(::BN_bin2bn(v[set + ".0.k"].data(), 32, nullptr)), r(::BN_bin2bn(v[set + ".0.r"].data(), 32, nullptr));
  // The digest is read most significant byte first and reduced mod q before it is multiplied by k.
  // A digest that is 0 mod q gets no special treatment here.
  BnOsslPtr hh(::BN_bin2bn(h.data(), 32, nullptr)), s(::BN_new()), t(::BN_new());
  ::BN_nnmod(hh.get(), hh.get(), q.get(), ctx.get());
  ::BN_mod_mul(s.get(), x.get(), r.get(), q.get(), ctx.get());
  ::BN_mod_mul(t.get(), k.get(), hh.get(), q.get(), ctx.get());
  ::BN_mod_add(s.get(), s.get(), t.get(), q.get(), ctx.get());
  Bytes out(32);
  ::BN_bn2binpad(s.get(), out.data(), 32);
  // r depends on the nonce and the parameters but not on the digest, so the r of signature 0 stays
  // right for a new h as long as the same k is used. Only s has to be computed again, left-padded
  // to 32 bytes.
  return raw(v[set + ".0.r"], out);
}

TEST(GostsProc, VerifyDigestById) {
  auto& v = vec();
  const Bytes sig = raw(v["A.0.r"], v["A.0.s"]);
  EXPECT_EQ(GOSTS_verify_digest(3, v["A.y"].data(), v["A.0.h"].data(), sig.data(), 64), 1);
  ERR_clear_error();
  ERR_set_last_error(LAST_ERROR_NONE);
  // The same y, digest and signature under another parameter id: the numbers are in order, but
  // they belong to the set that id 3 selects, so the comparison fails.
  EXPECT_EQ(GOSTS_verify_digest(4, v["A.y"].data(), v["A.0.h"].data(), sig.data(), 64), 0);
  // The mismatch sets 7 first; the soft 15 leaves it.
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_NOT_VERIFIED);
  const auto c = test::codes();
  // back() on an empty vector is undefined, so the test has to stop here when nothing was queued.
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c.back(), (Code{ERR_LIB_GOSTS, GOSTS_F_GOSTS_VERIFY_DIGEST, GOSTS_R_GOSTS_LIB}));
  const Bytes sig7 = raw(v["XchA.0.r"], v["XchA.0.s"]);
  EXPECT_EQ(GOSTS_verify_digest(7, v["XchA.y"].data(), v["XchA.0.h"].data(), sig7.data(), 64), 1);
  Bytes y1(128, 0);
  EXPECT_EQ(GOSTS_verify_digest(11, y1.data(), v["A.0.h"].data(), sig.data(), 64), 0);
  ERR_clear_error();
}

TEST(GostsProc, VerifyInStepsOverTheHash) {
  auto& v = vec();
  const Bytes data(100, 0x5A);
  // The digest is made by direct hash calls and signed, then the verifying context must reach the
  // same digest by its own hashing. A context that ignored hash_id would fail for one of the two
  // tables.
  for (int hash_id : {GOSTH_ID_DEFAULT, GOSTH_ID_CRYPTOPRO}) {
    Bytes h(32);
    GOSTH_CTX* hc = GOSTH_new();
    ASSERT_EQ(GOSTH_init(hc, nullptr, GOSTH_nid2sbox(hash_id)), 1);
    GOSTH_update(hc, data.data(), static_cast<int>(data.size()));
    GOSTH_final(hc, h.data());
    GOSTH_free(hc);
    const Bytes sig = sign_digest("A", h);
    GOSTS_SIGN* ctx = GOSTS_SIGN_new();
    ASSERT_NE(ctx, nullptr);
    // The second round reuses the context without cleaning it, so GOSTS_verify_init has to discard
    // the finished hash state and the old key values.
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(GOSTS_verify_init(ctx, 3, v["A.y"].data(), hash_id, nullptr), 1);
      // GOSTS_update returns the number of bytes taken, not 1. The pieces of 40 and 60 bytes split
      // the data off the hash's 32-byte block boundary (40 = 32 + 8), which exercises its
      // buffering.
      EXPECT_EQ(GOSTS_update(ctx, data.data(), 40), 40);
      EXPECT_EQ(GOSTS_update(ctx, data.data() + 40, 60), 60);
      EXPECT_EQ(GOSTS_verify_final(ctx, sig.data(), 64), 1) << hash_id;
    }
    ASSERT_EQ(GOSTS_verify_init(ctx, 3, v["A.y"].data(), hash_id, nullptr), 1);
    // One byte short of the signed 100, so the digest differs and the same signature must be
    // refused.
    GOSTS_update(ctx, data.data(), 99);
    ERR_clear_error();
    EXPECT_EQ(GOSTS_verify_final(ctx, sig.data(), 64), 0);
    const auto c = test::codes();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c.back(), (Code{ERR_LIB_GOSTS, GOSTS_F_GOSTS_VERIFY_FINAL, GOSTS_R_GOSTS_LIB}));
    GOSTS_SIGN_clean(ctx);
    GOSTS_SIGN_free(ctx);
  }
}

// Argument and parameter-id failures: the result, the last error and the
// queue's last entry.
TEST(GostsProc, EdgeCaseTable) {
  auto& v = vec();
  GOSTS_SIGN* ctx = GOSTS_SIGN_new();
  const Bytes y = v["A.y"];
  // Filler: the rows that pass it fail on another argument that is null, so its content does not
  // matter.
  const Bytes sig(64, 1);
  struct Row {
    const char* what;
    std::function<int()> call;
    int64_t last;
    Code code;  // {0,0,0}: nothing queued
  } rows[] = {
      {"init null ctx", [&] { return GOSTS_verify_init(nullptr, 3, y.data(), 22, nullptr); }, 1, {78, 126, 78}},
      {"init null y", [&] { return GOSTS_verify_init(ctx, 3, nullptr, 22, nullptr); }, 1, {78, 126, 78}},
      {"init DH id", [&] { return GOSTS_verify_init(ctx, 2, y.data(), 22, nullptr); }, 13, {78, 126, 78}},
      {"init bad hash id", [&] { return GOSTS_verify_init(ctx, 3, y.data(), 99, nullptr); }, 13, {78, 126, 78}},
      {"update null", [&] { return GOSTS_update(ctx, nullptr, 5); }, 1, {0, 0, 0}},
      {"update zero", [&] { return GOSTS_update(ctx, y.data(), 0); }, 1, {0, 0, 0}},
      {"final null sig", [&] { return GOSTS_verify_final(ctx, nullptr, 64); }, 1, {78, 128, 108}},
      {"digest null", [&] { return GOSTS_verify_digest(3, y.data(), nullptr, sig.data(), 64); }, 1, {78, 130, 108}},
      {"pubkey null pse", [&] { return GOSTS_generate_public_key(nullptr, 3, sig.data(), Bytes(128).data()); }, 1,
       {78, 121, 108}},
      {"nid2params unknown", [&] { return GOSTS_nid2params(ctx->key, 2); }, 13, {0, 0, 0}},
      {"nid2params null", [&] { return GOSTS_nid2params(nullptr, 3); }, 0, {0, 0, 0}},
      {"dh nid2params test id", [&] {
         // Id 10 is refused for Diffie-Hellman although GOSTS_nid2params accepts it below. The
         // result is kept in r so that the key can be released before the row returns.
         DH* d = DH_new();
         const int r = DH_nid2params(d, 10);
         GOSTS_DH_free(d);
         return r;
       }, 13, {0, 0, 0}},
  };
  // The rows share one ctx and run in order. Each init row fails, so the update and final rows
  // meet a context that was never set up successfully.
  for (const Row& r : rows) {
    ERR_clear_error();
    // Some failures set the last error only softly and keep an earlier code, so each row has to
    // start from none.
    ERR_set_last_error(LAST_ERROR_NONE);
    EXPECT_EQ(r.call(), 0) << r.what;
    EXPECT_EQ(ERR_get_last_error(), r.last) << r.what;
    const auto c = test::codes();
    if (std::get<0>(r.code) == 0)
      EXPECT_TRUE(c.empty()) << r.what;
    else if (!c.empty())
      EXPECT_EQ(c.back(), r.code) << r.what;
    else
      ADD_FAILURE() << r.what;
  }
  // Id 10 is the test set in GOSTS_nid2params.
  EXPECT_EQ(GOSTS_nid2params(ctx->key, 10), 1);
  EXPECT_EQ(BN_num_bits(ctx->key->p), 1024);
  GOSTS_SIGN_free(ctx);
  GOSTS_SIGN_free(nullptr);
  GOSTS_SIGN_clean(nullptr);
  GOSTS_DH_free(nullptr);
}

TEST(GostsProc, DhParamsById) {
  test::DhPtr d(DH_new());
  ASSERT_EQ(DH_nid2params(d.get(), 3), 1);
  ASSERT_NE(d->q, nullptr);
  EXPECT_EQ(BN_num_bits(d->q), 256);
  // The same object is loaded again on purpose: id 3 has just given it a 256-bit q, and id 2 must
  // remove that q instead of leaving it beside the new p.
  ASSERT_EQ(DH_nid2params(d.get(), 2), 1);
  EXPECT_EQ(d->q, nullptr);
  EXPECT_EQ(BN_num_bits(d->p), 1024);
  EXPECT_EQ(DH_nid2params(nullptr, 3), 0);
}

TEST(GostsProc, StubsRefuse) {
  using Fn = int (*)(...);
  const struct {
    // The variadic type gives the stubs one common signature, so a single call expression serves
    // the whole table.
    Fn f;
    int code;
  } rows[] = {
      {GOSTS_sign_init, 123},          {GOSTS_sign_final, 125},        {GOSTS_sign_digest, 129},
      {GOSTS_generate_key, 121},       {GOSTS_DH_new, 131},            {GOSTS_DH_generate_key, 132},
      {GOSTS_DH_compute_key, 133},     {GOSTS_DH_compute_shared_secret, 133}, {GOSTS_DH_get_secret_key, 141},
      {GOSTS_EG_generate_key, 134},    {GOSTS_EG_compute_key, 135},    {GOSTS_EG_compute_shared_secret, 135},
  };
  for (const auto& r : rows) {
    ERR_clear_error();
    ERR_set_last_error(LAST_ERROR_NONE);
    EXPECT_EQ(r.f(nullptr, 1, 2), 0) << r.code;
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_UNKNOWN_ALGORITHM) << r.code;
    // The whole queue is compared, so a stub must add exactly one entry. Codes 133 and 135 appear
    // twice in the table because two stubs report under each.
    EXPECT_EQ(test::codes(), (std::vector<Code>{{ERR_LIB_GOSTS, r.code, ERR_R_UNKNOWN_ALGORITHM}})) << r.code;
  }
}

class GostsProcPse : public test::PseTest {};

TEST_F(GostsProcPse, PublicValueFromTheOpaqueForm) {
  auto& v = vec();
  test::GostsPtr k(GOSTS_new());
  ASSERT_EQ(GOSTS_nid2params(k.get(), 3), 1);
  k->x = test::bn_bytes(v["A.x"].data(), 32);
  ASSERT_TRUE(BN_mask(k->x));
  // Works in place: afterwards k->x holds the opaque form and k->check its check value, so the
  // blob can only be built after this call.
  ASSERT_EQ(R3410_encrypt_opaque(k.get(), pse_), 1);
  // Layout of the opaque form: 32 bytes of x, then 4 bytes of check value at offset 32.
  Bytes blob(36);
  BN_bn2bin_n(k->x, blob.data(), 32);
  BN_bn2bin_n(k->check, blob.data() + 32, 4);
  Bytes y(128, 0xEE);
  ASSERT_EQ(GOSTS_generate_public_key(pse_, 3, blob.data(), y.data()), 1);
  EXPECT_EQ(y, v["A.y"]);
  // An altered check value: failure, output untouched, last error 14 (soft).
  blob[35] ^= 1;
  // The 0xEE fill makes any write to the output visible.
  Bytes out(128, 0xEE);
  ERR_clear_error();
  ERR_set_last_error(LAST_ERROR_NONE);
  EXPECT_EQ(GOSTS_generate_public_key(pse_, 3, blob.data(), out.data()), 0);
  EXPECT_EQ(out, Bytes(128, 0xEE));
  EXPECT_NE(ERR_get_last_error(), LAST_ERROR_NONE);
  const auto c = test::codes();
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c.back(), (Code{ERR_LIB_GOSTS, GOSTS_F_GOSTS_GENERATE_PUBLIC_KEY, GOSTS_R_GOSTS_LIB}));
}

}  // namespace
}  // namespace vorna
