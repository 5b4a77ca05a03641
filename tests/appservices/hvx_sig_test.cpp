// Sign and verify handles: methods by key type, the digest value fixed at
// the first final, the reversal flag, buffer rules, and the engine checking
// our signatures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "appservices/hvx_sig.hpp"
#include "tests/appservices/hvx_pkey_support.hpp"
#include "tests/appservices/hvx_support.hpp"
#include "tests/support/peers.hpp"

namespace vorna {
namespace {

using test::Bytes;
using SignH = test::Ptr<HVX_SIGN_CTX, HVX_SignFree>;

// Common base of the plain and the parameterised signature tests. Keys are generated through pse_,
// and the error queue is emptied before and after each test, so queue checks see only what the
// test itself caused.
class HvxSig : public ::testing::Test {
 protected:
  void SetUp() override {
    pse_ = test::open_pse();
    ASSERT_NE(pse_, nullptr);
    ERR_clear_error();
  }
  void TearDown() override { ERR_clear_error(); }
  test::RandScope rnd_;
  test::PseH pse_;
};

// One row is a key and what its handle must report: alg and set choose the key to generate, type
// is the expected pkey->type, and digest is the algorithm id the sign handle must pick by itself.
// sig_len is in bytes and covers both halves, so 128 means two halves of 64.
struct SigCase {
  const char* name;
  int alg, set, type, digest, sig_len;
};

// HvxSig already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class HvxSigTypes : public HvxSig, public ::testing::WithParamInterface<SigCase> {};

TEST_P(HvxSigTypes, SignsAndVerifiesWithThePublicHalf) {
  const SigCase& c = GetParam();
  auto k = test::generated(pse_.get(), c.alg, c.set);
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(k->pkey->type, c.type);
  SignH s(HVX_SignNew(k.get()));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(HVX_SignGetSignatureLength(s.get()), c.sig_len);
  EXPECT_EQ(HVX_SignGetDigestAlgorithm(s.get()), c.digest);
  const Bytes msg = test::lcg_message(100);
  ASSERT_EQ(HVX_SignUpdate(s.get(), msg.data(), static_cast<int>(msg.size())), 1);
  Bytes sig(static_cast<size_t>(c.sig_len));
  // One byte too few, 63 for a 64-byte signature. The refused call stores the needed length in
  // len, which is why the next final can pass len again without setting it.
  int len = c.sig_len - 1;
  ERR_set_last_error(0);
  EXPECT_EQ(HVX_SignFinal(s.get(), sig.data(), &len), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BUFFER_TOO_SHORT);
  EXPECT_EQ(len, c.sig_len);
  // The digest value stays for the repeated final.
  ASSERT_EQ(HVX_SignFinal(s.get(), sig.data(), &len), 1);
  EXPECT_EQ(len, c.sig_len);

  test::KeyH pub(HVX_KeyPairGetPublicKey(k.get()));
  SignH v(HVX_VerifyNew(pub.get()));
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(HVX_VerifyUpdate(v.get(), msg.data(), static_cast<int>(msg.size())), 1);
  EXPECT_EQ(HVX_VerifyFinal(v.get(), sig.data(), len), 1);
  // No data is fed again before the next finals: the handle keeps its digest value, so the changed
  // signature bit is the only difference from the call that passed.
  sig[0] ^= 1;
  EXPECT_EQ(HVX_VerifyFinal(v.get(), sig.data(), len), 0);
  ERR_set_last_error(0);
  // A wrong length has to be told apart from a mismatch. Both return 0, so the last error is
  // cleared first and then checked.
  EXPECT_EQ(HVX_VerifyFinal(v.get(), sig.data(), len - 1), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);

  // A key read from its SubjectPublicKeyInfo signs nothing but verifies.
  const Bytes spki = test::encoded(k.get(), 3);
  test::KeyH only(HVX_PublicKeyNew());
  ASSERT_EQ(HVX_PublicKeySetEncoded(only.get(), spki.data(), static_cast<int>(spki.size())), 1);
  ASSERT_EQ(HVX_PublicKeyRead(only.get()), 1);
  SignH v2(HVX_VerifyNew(only.get()));
  ASSERT_NE(v2, nullptr);
  ASSERT_EQ(HVX_VerifyUpdate(v2.get(), msg.data(), static_cast<int>(msg.size())), 1);
  // The second flip of the same bit restores the valid signature, since x ^ 1 ^ 1 is x.
  sig[0] ^= 1;
  EXPECT_EQ(HVX_VerifyFinal(v2.get(), sig.data(), len), 1);
  ERR_clear_error();
  EXPECT_EQ(HVX_SignNew(only.get()), nullptr);
  // The failure leaves an entry from the inner initialisation and another from HVX_SignNew. They
  // are searched for rather than compared by position, so further entries in the queue do no harm.
  auto q = test::codes();
  EXPECT_NE(std::find(q.begin(), q.end(), test::hvx_code(HVX_F_SIGN_CTX_INIT, ERR_R_ILLEGAL_STATE)), q.end());
  EXPECT_NE(std::find(q.begin(), q.end(), test::hvx_code(HVX_F_SIGN_NEW, ERR_R_INTERNAL_ERROR)), q.end());
}

// The first two rows share alg 0x40002 but differ in key type, 181 and 271, and expect different
// digests, 0x20002 and 0x20001. The digest therefore has to follow the key type and not the
// handle's algorithm id.
INSTANTIATE_TEST_SUITE_P(Table, HvxSigTypes,
                         ::testing::Values(SigCase{"p256", 0x40002, 11, 181, 0x20002, 64},
                                           SigCase{"cp_a", 0x40002, 12, 271, 0x20001, 64},
                                           SigCase{"tc26_256a", 0x40003, 17, 388, 0x20004, 64},
                                           SigCase{"tc26_512a", 0x40004, 42, 389, 0x20005, 128}),
                         [](const ::testing::TestParamInfo<SigCase>& i) { return std::string(i.param.name); });

TEST_F(HvxSig, DigestRulesAndControls) {
  auto k = test::generated(pse_.get(), 0x40002, 12);
  ASSERT_NE(k, nullptr);
  SignH s(HVX_SignNew(k.get()));
  ASSERT_NE(s, nullptr);
  ERR_set_last_error(0);
  // A key of type 271 takes only a digest that fits it: 0x20004 is refused, while 0x20001, the one
  // the table above expects by default, may be set explicitly.
  EXPECT_EQ(HVX_SignSetDigestAlgorithm(s.get(), 0x20004), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_UNKNOWN_ALGORITHM);
  EXPECT_EQ(HVX_SignSetDigestAlgorithm(s.get(), 0x20001), 1);
  EXPECT_EQ(HVX_SignCtrl(s.get(), 7), -1);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  // Control 2 answers 1 and then 0 on the same handle, as a toggle reporting its new state does.
  // The pair of calls leaves the flag off for the rest of the test.
  EXPECT_EQ(HVX_SignCtrl(s.get(), 2), 1);
  EXPECT_EQ(HVX_SignCtrl(s.get(), 2), 0);
  unsigned char sig[64];
  int len = 64;
  // One byte short of the 32-byte digest; len is large enough, so the refusal can only concern the
  // digest length.
  const Bytes d(31, 0x11);
  EXPECT_EQ(HVX_SignDigest(s.get(), d.data(), 31, sig, &len), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(HVX_SignFinal(s.get(), nullptr, &len), 0);
  EXPECT_EQ(HVX_SignUpdate(s.get(), nullptr, 1), 0);
  EXPECT_EQ(HVX_SignNew(nullptr), nullptr);
  // A key handle passed as a sign context has to be refused, not freed: k still owns it and
  // releases it at the end of the test.
  EXPECT_EQ(HVX_SignFree(reinterpret_cast<HVX_SIGN_CTX*>(k.get())), 0);
}

// The flag reverses the digest at the next initialisation: a flagged
// signature over the data verifies as a signature over the reversed digest.
TEST_F(HvxSig, ReversalFlagSignsTheReversedDigest) {
  auto k = test::generated(pse_.get(), 0x40003, 17);
  ASSERT_NE(k, nullptr);
  const Bytes msg = test::lcg_message(50);
  test::Digest dg(HVX_DigestNew(0x20004));
  Bytes h(32);
  int hl = 32;
  ASSERT_EQ(HVX_DigestInit(dg.get()), 1);
  ASSERT_EQ(HVX_DigestUpdate(dg.get(), msg.data(), 50), 1);
  ASSERT_EQ(HVX_DigestFinal(dg.get(), h.data(), &hl), 1);
  Bytes rh(h.rbegin(), h.rend());

  SignH s(HVX_SignNew(k.get()));
  ASSERT_EQ(HVX_SignCtrl(s.get(), 2), 1);
  // The control alone does not affect the handle as created; the flag is picked up by this
  // initialisation, so it must come after the control and before the data.
  ASSERT_EQ(HVX_SignInit(s.get()), 1);
  ASSERT_EQ(HVX_SignUpdate(s.get(), msg.data(), 50), 1);
  unsigned char sig[64];
  int len = 64;
  ASSERT_EQ(HVX_SignFinal(s.get(), sig, &len), 1);
  SignH v(HVX_VerifyNew(k.get()));
  // The two checks belong together: the first shows that the reversed digest was signed, the
  // second that the plain one was not. The verify handle has no flag set and takes each digest as
  // given.
  EXPECT_EQ(HVX_VerifyDigest(v.get(), rh.data(), 32, sig, 64), 1);
  EXPECT_EQ(HVX_VerifyDigest(v.get(), h.data(), 32, sig, 64), 0);
}

// Writes b to the system's temporary directory and returns the path. The process id in the name
// keeps test processes running in parallel apart; within one process the same name is overwritten,
// and the caller removes the file.
std::string temp_file(const std::string& name, const Bytes& b) {
  const std::string p =
      (std::filesystem::temp_directory_path() / ("vorna_hvx_sig_" + std::to_string(::getpid()) + "_" + name)).string();
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
  return p;
}

// The engine reads the digest little-endian and writes s then r: our
// signature over d, halves exchanged, passes its check over reverse(d).
TEST_F(HvxSig, EngineVerifiesOurSignatures) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  for (const SigCase& c : {SigCase{"cp_a", 0x40002, 12, 271, 0x20001, 64},
                           SigCase{"tc26_256a", 0x40003, 17, 388, 0x20004, 64},
                           SigCase{"tc26_512c", 0x40004, 44, 389, 0x20005, 128}}) {
    SCOPED_TRACE(c.name);
    auto k = test::generated(pse_.get(), c.alg, c.set);
    ASSERT_NE(k, nullptr);
    // Half the signature is also the digest length here: 32 bytes for a 64-byte signature, 64 for
    // a 128-byte one. The message bytes therefore serve directly as the digest, with no hashing.
    const size_t n = static_cast<size_t>(c.sig_len / 2);
    Bytes d = test::lcg_message(n);
    SignH s(HVX_SignNew(k.get()));
    Bytes sig(2 * n);
    int len = static_cast<int>(sig.size());
    ASSERT_EQ(HVX_SignDigest(s.get(), d.data(), static_cast<int>(n), sig.data(), &len), 1);
    // With n = 32, bytes 32 to 63 go first and bytes 0 to 31 follow.
    Bytes swapped(sig.begin() + static_cast<long>(n), sig.end());
    swapped.insert(swapped.end(), sig.begin(), sig.begin() + static_cast<long>(n));
    const std::string pub = temp_file("pub.der", test::encoded(k.get(), 3));
    const std::string in = temp_file("in.bin", Bytes(d.rbegin(), d.rend()));
    const std::string sg = temp_file("sig.bin", swapped);
    const std::string cmd = "openssl pkeyutl -engine gost -verify -pubin -keyform DER -inkey " + pub + " -in " + in +
                            " -sigfile " + sg + " >/dev/null 2>&1";
    // pkeyutl exits with 0 only if the signature verifies. EXPECT rather than ASSERT lets the loop
    // go on to remove the files after a failure.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    for (const auto& p : {pub, in, sg}) std::remove(p.c_str());
  }
}

}  // namespace
}  // namespace vorna
