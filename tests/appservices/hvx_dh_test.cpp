// Key-agreement handles: both sides agree, UKM rules, the parameter check
// when the second key is set, and the ECDH length.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "appservices/hvx_dh.hpp"
#include "core/openssl.hpp"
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
    // rnd_ is declared before pse_, so it is already in place when the store is opened here and is
    // destroyed only after pse_.
    pse_ = test::open_pse();
    ASSERT_NE(pse_, nullptr);
    ERR_clear_error();
  }
  void TearDown() override { ERR_clear_error(); }
  // Runs one side of an agreement on a fresh handle. Failure to set a key or to compute gives an
  // empty vector, so callers must check the length before they compare two results. A ukm_len of 0
  // leaves the handle's default UKM length in place.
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
  // alg and set choose the key pair, id the agreement run on it, and len is the expected size of
  // the secret in bytes.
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
  // The length is asserted first because two failed agreements would both be empty and compare
  // equal.
  ASSERT_EQ(ab.size(), c.len);
  EXPECT_EQ(agree(b.get(), pa.get(), c.id, &ukm), ab);
  // The plain ECDH rows stop here; the UKM rules below are checked for the VKO ids only.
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
  // The first 8 bytes still spell 1, so a handle that ignored the length of 12 would go on giving
  // the same secret. Changing the twelfth byte shows that it is really read.
  u12[11] = 1;
  EXPECT_NE(agree(a.get(), pb.get(), c.id, &u12, 12), none);
}

// vko256_by_512 runs the 256-bit agreement on keys of algorithm 0x40004, so its secret is 32 bytes
// and not 64.
INSTANTIATE_TEST_SUITE_P(Table, HvxDhBoth,
                         ::testing::Values(DhCase{"ecdh_p256", 0x40002, 11, 0x80001, 32},
                                           DhCase{"ecdh_512", 0x40004, 42, 0x80001, 64},
                                           DhCase{"vko2001", 0x40002, 12, 0x80002, 32},
                                           DhCase{"vko256", 0x40003, 17, 0x80003, 32},
                                           DhCase{"vko256_by_512", 0x40004, 44, 0x80003, 32},
                                           DhCase{"vko512", 0x40004, 42, 0x80004, 64}),
                         [](const ::testing::TestParamInfo<DhCase>& i) { return std::string(i.param.name); });

TEST_F(HvxDh, ChecksAndRules) {
  // k271 and k388 share set number 12 but differ in algorithm; k388 and k388b share the algorithm
  // but differ in set. Each pair breaks the match in one way only.
  auto k271 = test::generated(pse_.get(), 0x40002, 12);
  auto k388 = test::generated(pse_.get(), 0x40003, 12);
  auto k388b = test::generated(pse_.get(), 0x40003, 13);
  Agree a(HVX_KeyAgreeNew());
  // 64 is the largest UKM length taken. Control 0 answers the length it set, or -1 when it
  // refuses.
  EXPECT_EQ(HVX_KeyAgreeCtrl(a.get(), 0, 65), -1);
  EXPECT_EQ(HVX_KeyAgreeCtrl(a.get(), 0, 64), 64);
  ASSERT_EQ(HVX_KeyAgreeSetPrivateKey(a.get(), k271.get()), 1);
  ERR_set_last_error(0);
  EXPECT_EQ(HVX_KeyAgreeSetPeerPublicKey(a.get(), k388.get()), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_DOMAIN_MISMATCH);
  EXPECT_EQ(a->own, k271.get());  // earlier key kept
  EXPECT_EQ(a->peer, nullptr);
  ERR_set_last_error(0);
  // The refused peer was not stored, so the handle still lacks one and computing is a state error.
  EXPECT_EQ(HVX_KeyAgreeComputeSharedSecret(a.get(), 0x80002, nullptr), nullptr);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_STATE);

  Agree b(HVX_KeyAgreeNew());
  ASSERT_EQ(HVX_KeyAgreeSetPrivateKey(b.get(), k388.get()), 1);
  EXPECT_EQ(HVX_KeyAgreeSetPeerPublicKey(b.get(), k388b.get()), 0);  // another curve
  // The key is its own peer here, which gives b a matching pair, so the refusals that follow can
  // only come from the agreement id.
  ASSERT_EQ(HVX_KeyAgreeSetPeerPublicKey(b.get(), k388.get()), 1);
  ERR_clear_error();
  // 0x80002 is a known id but doesn't fit keys of algorithm 0x40003. The code is searched for in
  // the whole queue, so other entries beside it don't matter.
  EXPECT_EQ(HVX_KeyAgreeComputeSharedSecret(b.get(), 0x80002, nullptr), nullptr);
  auto q = test::codes();
  EXPECT_NE(std::find(q.begin(), q.end(), test::hvx_code(HVX_F_KEYAGREE_COMPUTE_SHARED_SECRET, ERR_R_UNKNOWN_ALGORITHM)),
            q.end());
  ERR_set_last_error(0);
  // 0x80005 is past the last agreement id used in the table above.
  EXPECT_EQ(HVX_KeyAgreeComputeSharedSecret(b.get(), 0x80005, nullptr), nullptr);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_UNKNOWN_ALGORITHM);

  Agree g(HVX_KeyAgreeNew());
  ASSERT_EQ(HVX_KeyAgreeGenerateKeyPair(g.get(), 0x80003, 17), 1);
  ERR_set_last_error(0);
  // The first call has already given g an own key, and a second one must not replace it.
  EXPECT_EQ(HVX_KeyAgreeGenerateKeyPair(g.get(), 0x80003, 17), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_STATE);
  test::KeyH own(HVX_KeyAgreeGetPublicKey(g.get()));
  // The getter returns the very handle that g holds, not a copy.
  EXPECT_EQ(own.get(), g->own);
  // A peer whose key names no hash set matches a generated TC26 256-A key.
  auto peer = test::generated(pse_.get(), 0x40003, 17);
  test::KeyH pp(HVX_KeyPairGetPublicKey(peer.get()));
  // The hash is changed through peer after pp was taken from it, and pp has to show the change:
  // the two share one key object. 0 matches g's key and 392 does not; 391 is put back before the
  // handles are released.
  peer->pkey->key->key.ecgost->hash_nid = 0;
  EXPECT_EQ(HVX_KeyAgreeSetPeerPublicKey(g.get(), pp.get()), 1);
  peer->pkey->key->key.ecgost->hash_nid = 392;
  EXPECT_EQ(HVX_check_alg_params(g->own, pp.get()), 0);
  peer->pkey->key->key.ecgost->hash_nid = 391;
  ERR_clear_error();
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

// The engine's VKO (tests/data/vko_engine.txt) is ours reversed. The own key
// is the engine's PKCS#8 of that set with its private value replaced; on
// TC26 256-A the engine multiplies by the cofactor 4, which our UKM 4u gives.
TEST_F(HvxDh, EngineVkoIsOursReversed) {
  // The engine's private key records are indexed by algorithm and set name, such as "gost2001
  // TCA", so that each VKO row can find its template.
  std::map<std::string, Bytes> p8;
  for (const auto& f : test::fixture_lines("pkcs8_engine.txt"))
    if (f.size() == 5 && f[0][0] != '#') p8[f[0] + " " + f[1]] = test::unhex(f[3]);
  int rows = 0;
  for (const auto& f : test::fixture_lines("vko_engine.txt")) {
    if (f.size() != 7 || f[0][0] == '#') continue;
    SCOPED_TRACE(f[0] + " " + f[1]);
    const Bytes d = test::unhex(f[2]);
    Bytes key = p8[f[0] + " " + f[1]];
    // The record ends in OCTET STRING { INTEGER d' }; d' takes d's place.
    const size_t n = key.size() >= d.size() + 5 && key[key.size() - d.size() - 1] == 0 &&
                             key[key.size() - d.size() - 2] == d.size() + 1
                         ? d.size() + 1
                         : d.size();
    // The INTEGER tag must sit just before its length byte; this confirms n before anything is cut
    // off.
    ASSERT_EQ(key[key.size() - n - 2], 0x02);
    // Below 0x80 the outer length is a single byte, so the edit of key[1] is enough. A longer form
    // would need more bytes changed.
    ASSERT_LT(key[1], 0x80);
    // Drops n value bytes and the four header bytes of the OCTET STRING and the INTEGER.
    key.resize(key.size() - n - 4);
    // The new value has d.size() bytes, so the outer length shrinks by one if d' had its zero byte
    // and otherwise stays as it is.
    key[1] = static_cast<unsigned char>(key[1] - (n - d.size()));
    key.insert(key.end(), {0x04, static_cast<unsigned char>(d.size() + 2), 0x02, static_cast<unsigned char>(d.size())});
    key.insert(key.end(), d.begin(), d.end());
    test::KeyH own(HVX_PrivateKeyNew());
    ASSERT_EQ(HVX_PrivateKeySetPSE(own.get(), pse_.get()), 1);
    ASSERT_EQ(HVX_PrivateKeySetEncoded(own.get(), key.data(), static_cast<int>(key.size())), 1);
    ASSERT_EQ(HVX_PrivateKeyRead(own.get()), 1);
    // The peer's point is built uncompressed: 04, then the two coordinates from fields 3 and 4.
    Bytes raw{0x04};
    for (const auto& h : {f[3], f[4]}) {
      const Bytes b = test::unhex(h);
      raw.insert(raw.end(), b.begin(), b.end());
    }
    const int alg = f[0] == "gost2001" ? 0x40002 : f[0] == "gost2012_256" ? 0x40003 : 0x40004;
    const int set = f[1] == "TCA" ? 17 : f[0] == "gost2012_512" ? 42 : 12;
    test::KeyH peer(HVX_PublicKeyNew());
    ASSERT_EQ(HVX_PublicKeySetEncoded(peer.get(), raw.data(), static_cast<int>(raw.size())), 1);
    ASSERT_EQ(HVX_PublicKeyReadRaw(peer.get(), alg, set), 1);
    Bytes ukm = test::unhex(f[5]);
    // Zero bytes at the end don't change a number stored least significant byte first, so the UKM
    // can be widened to the 16 bytes passed to agree.
    ukm.resize(16, 0);
    if (f[1] == "TCA") {
      // Multiplies the UKM by 4 in place, from the lowest byte up. A byte of 0x50 gives 0x140:
      // 0x40 stays and 1 is carried into the next byte.
      unsigned carry = 0;
      for (auto& b : ukm) {
        const unsigned v = b * 4u + carry;
        b = static_cast<unsigned char>(v);
        carry = v >> 8;
      }
    }
    // Only the gost2001 rows use 0x80002; the 512-bit keys go through the 256-bit agreement too.
    const int id = f[0] == "gost2001" ? 0x80002 : 0x80003;
    const Bytes want = test::unhex(f[6]);
    EXPECT_EQ(test::hex(agree(own.get(), peer.get(), id, &ukm, 16)), test::hex(Bytes(want.rbegin(), want.rend())));
    rows++;
  }
  // Rows that don't have seven fields are skipped silently, so the count proves that all four
  // vectors ran.
  EXPECT_EQ(rows, 4);
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

// ECDH on P-256 against libcrypto both ways; x keeps its leading zero bytes.
TEST_F(HvxDh, EcdhMatchesLibcrypto) {
  // A secret starts with a zero byte about once in 256 runs, so the loop goes on until one turns
  // up. Missing it in 3000 runs has a chance of about 8 in a million.
  bool zero_seen = false;
  for (int i = 0; i < 3000 && !zero_seen; i++) {
    auto own = test::generated(pse_.get(), 0x40002, 11);
    ASSERT_NE(own, nullptr);
    ::EVP_PKEY* lc = ::EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(lc, nullptr);
    // An uncompressed P-256 point: one format byte and two coordinates of 32 bytes.
    unsigned char pt[65];
    size_t ptl = 0;
    ASSERT_EQ(::EVP_PKEY_get_octet_string_param(lc, "encoded-pub-key", pt, sizeof pt, &ptl), 1);
    test::KeyH peer(HVX_PublicKeyNew());
    ASSERT_EQ(HVX_PublicKeySetEncoded(peer.get(), pt, static_cast<int>(ptl)), 1);
    ASSERT_EQ(HVX_PublicKeyReadRaw(peer.get(), 0x40002, 11), 1);
    const Bytes ours = agree(own.get(), peer.get(), 0x80001, nullptr);
    const Bytes mine = test::encoded(own.get(), 2);
    ::EVP_PKEY* op = ::EVP_PKEY_new();
    // An empty EVP_PKEY has no curve, so the parameters must be copied in before the encoded point
    // can be set.
    ASSERT_EQ(::EVP_PKEY_copy_parameters(op, lc), 1);
    ASSERT_EQ(::EVP_PKEY_set1_encoded_public_key(op, mine.data(), mine.size()), 1);
    ::EVP_PKEY_CTX* c = ::EVP_PKEY_CTX_new(lc, nullptr);
    Bytes theirs(32);
    size_t tl = theirs.size();
    ASSERT_EQ(::EVP_PKEY_derive_init(c), 1);
    ASSERT_EQ(::EVP_PKEY_derive_set_peer(c, op), 1);
    ASSERT_EQ(::EVP_PKEY_derive(c, theirs.data(), &tl), 1);
    theirs.resize(tl);
    ::EVP_PKEY_CTX_free(c);
    ::EVP_PKEY_free(op);
    ::EVP_PKEY_free(lc);
    // The vectors are compared with their lengths, so a secret that lost its leading zero would be
    // 31 bytes and fail.
    ASSERT_EQ(ours, theirs);
    zero_seen = ours[0] == 0;
  }
  EXPECT_TRUE(zero_seen);
}

}  // namespace
}  // namespace vorna
