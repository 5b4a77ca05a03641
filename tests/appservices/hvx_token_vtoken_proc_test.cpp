// Key handles holding keys of the GOST test token, in a process of their own:
// signatures made on the token verify in software and by the engine, and
// the token's VKO meets the software's.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "appservices/hvx_dh.hpp"
#include "appservices/hvx_sig.hpp"
#include "core/startup.hpp"
#include "keystore/pkcs11/pkcs11_keys.hpp"
#include "keystore/pkcs11/pkcs11_meth.hpp"
#include "publickey/evp_pkey.hpp"
#include "tests/appservices/hvx_pkey_support.hpp"
#include "tests/appservices/hvx_support.hpp"
#include "tests/support/queue_codes.hpp"
#include "vtoken_client.hpp"

namespace vorna {
namespace {

using test::Bytes;
using SignH = test::Ptr<HVX_SIGN_CTX, HVX_SignFree>;
using Agree = test::Ptr<HVX_KEYAGREE_CTX, HVX_KeyAgreeFree>;

const char* const kPath = "pkcs11:\\vtoken";

// Copies the PIN without a terminating zero and returns its length. A buffer that is too small
// gives -1 instead of a cut PIN, which the token would count as a wrong one.
int pin_cb(char* buf, int size, int, void*) {
  const int n = static_cast<int>(std::strlen(VTOKEN_USER_PIN));
  if (n > size) return -1;
  std::memcpy(buf, VTOKEN_USER_PIN, static_cast<size_t>(n));
  return n;
}

struct Case {
  const char* name;
  int type, curve_nid;  // the token key
  int alg, set;         // the same key by handle ids
  int vko;
  bool cofactor;  // the token follows RFC 7836: the software's UKM times 4
};

// Multiplies the UKM by 4 as a little-endian number, byte 0 being the lowest. For f1 e2 ..., 0xf1
// * 4 = 0x3c4 gives c4 and carry 3, then 0xe2 * 4 + 3 = 0x38b gives 8b and carry 3. The length
// stays the same and a carry out of the last byte is lost, so the caller needs spare zero bytes at
// the end.
Bytes times4(const Bytes& ukm) {
  Bytes out(ukm.size());
  unsigned carry = 0;
  for (size_t i = 0; i < ukm.size(); i++) {
    const unsigned v = ukm[i] * 4u + carry;
    out[i] = static_cast<unsigned char>(v);
    carry = v >> 8;
  }
  return out;
}

class HvxToken : public ::testing::TestWithParam<Case> {
 protected:
  // Runs once for all rows. The locks and the PIN callback are process-wide and must be in place
  // before the first key is generated on the token.
  static void SetUpTestSuite() {
    ASSERT_NE(vtoken_test::p11(), nullptr) << ::dlerror();
    _CADB_init(CADB_INIT_LOCKS);
    PKCS11_set_default_password_callback(pin_cb);
  }
  void SetUp() override {
    vtoken_test::ctl("reset");
    pse_ = test::open_pse();
    ASSERT_NE(pse_, nullptr);
    ERR_clear_error();
  }
  void TearDown() override { ERR_clear_error(); }

  // A key-pair handle over a key generated on the token.
  test::KeyH token_key(const Case& c) {
    int flags = 0;
    EVP_PKEY* evp = pkcs11_generate_token_key(kPath, nullptr, c.type, c.curve_nid, &flags);
    if (evp == nullptr) return nullptr;
    test::KeyH k(HVX_KeyPairNew());
    PKEY* rec = PKEY_new();
    if (k == nullptr || rec == nullptr) {
      PKEY_free(rec);
      EVP_PKEY_free(evp);
      return nullptr;
    }
    rec->type = evp->type;
    rec->bits = EVP_PKEY_bits(evp);
    rec->key = evp;
    k->pkey = rec;
    // Selects the PKCS#11 method table for the handle, so that operations on the private key go to
    // the token.
    k->method = PKEY_CTX_pkcs11_method();
    return k;
  }

  // Computes a shared secret from own's private and peer's public key under algorithm id, and
  // returns its bytes, or an empty value on failure. The UKM length is set by a control beforehand
  // because the compute call receives only a pointer.
  Bytes agree(PKEY_CTX* own, PKEY_CTX* peer, int id, const Bytes& ukm) {
    Agree a(HVX_KeyAgreeNew());
    if (HVX_KeyAgreeSetPrivateKey(a.get(), own) != 1 || HVX_KeyAgreeSetPeerPublicKey(a.get(), peer) != 1) return {};
    HVX_KeyAgreeCtrl(a.get(), HVX_KEYAGREE_CTRL_SET_UKM_LENGTH, static_cast<long>(ukm.size()));
    test::Key k(HVX_KeyAgreeComputeSharedSecret(a.get(), id, ukm.data()));
    return k != nullptr ? test::key_bytes(k.get()) : Bytes{};
  }

  test::RandScope rnd_;
  test::PseH pse_;
};

TEST_P(HvxToken, SignsOnTheTokenAndVerifiesInSoftware) {
  const Case& c = GetParam();
  auto tok = token_key(c);
  ASSERT_NE(tok, nullptr) << ::testing::PrintToString(test::codes());
  EXPECT_EQ(HVX_KeyPairGetAlgorithm(tok.get()), c.alg);
  EXPECT_EQ(HVX_KeyPairGetParameters(tok.get()), c.set);
  // There is room for an encoding, so the refusal comes from the key's state: the private part
  // stays on the token.
  int len = 100;
  ERR_set_last_error(0);
  EXPECT_EQ(HVX_PrivateKeyGetEncoded(tok.get(), nullptr, &len, 1), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_STATE);
  ERR_clear_error();

  test::KeyH pub(HVX_KeyPairGetPublicKey(tok.get()));
  ASSERT_NE(pub, nullptr);
  SignH s(HVX_SignNew(tok.get()));
  ASSERT_NE(s, nullptr);
  const int n = HVX_SignGetSignatureLength(s.get());
  // The digest is half as long as the signature: 32 bytes for 64, 64 for 128.
  const Bytes h = test::lcg_message(static_cast<size_t>(n / 2));
  Bytes sig(static_cast<size_t>(n));
  len = n;
  ASSERT_EQ(HVX_SignDigest(s.get(), h.data(), n / 2, sig.data(), &len), 1) << ::testing::PrintToString(test::codes());
  SignH v(HVX_VerifyNew(pub.get()));
  EXPECT_EQ(HVX_VerifyDigest(v.get(), h.data(), n / 2, sig.data(), n), 1);
  Bytes bad = h;
  // Here the digest is changed and the signature kept, which shows that the token's signature is
  // bound to the value it was given.
  bad[1] ^= 1;
  EXPECT_EQ(HVX_VerifyDigest(v.get(), bad.data(), n / 2, sig.data(), n), 0);
  ERR_clear_error();

  // The engine reads the hash little-endian and the halves as s then r.
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  // On input sl is the room in spki, on return the length written; the buffer is cut to it so that
  // no padding reaches the file.
  int sl = 1000;
  Bytes spki(1000);
  ASSERT_EQ(HVX_KeyPairGetEncoded(pub.get(), spki.data(), &sl, 3), 1);
  spki.resize(static_cast<size_t>(sl));
  Bytes swapped(sig.begin() + n / 2, sig.end());
  swapped.insert(swapped.end(), sig.begin(), sig.begin() + n / 2);
  vtoken_test::write_file("hvx.spki", spki);
  vtoken_test::write_file("hvx.hash", Bytes(h.rbegin(), h.rend()));
  vtoken_test::write_file("hvx.sig", swapped);
  EXPECT_EQ(vtoken_test::run("openssl pkeyutl -engine gost -verify -pubin -keyform DER -inkey hvx.spki -in hvx.hash "
                             "-sigfile hvx.sig"),
            0);
}

TEST_P(HvxToken, AgreesAsTheSoftwareDoes) {
  const Case& c = GetParam();
  auto tok = token_key(c);
  ASSERT_NE(tok, nullptr) << ::testing::PrintToString(test::codes());
  auto soft = test::generated(pse_.get(), c.alg, c.set);
  ASSERT_NE(soft, nullptr);
  // Only public halves change sides: the token computes with its own private key and the
  // software's public one, the software the other way round.
  test::KeyH tok_pub(HVX_KeyPairGetPublicKey(tok.get())), soft_pub(HVX_KeyPairGetPublicKey(soft.get()));
  for (const char* u : {"0102030405060708", "f1e2d3c4b5a69788"}) {
    SCOPED_TRACE(u);
    const Bytes ukm = test::unhex(u);
    const Bytes on_token = agree(tok.get(), soft_pub.get(), c.vko, ukm);
    // The size is checked before the comparison because agree returns an empty value on failure,
    // and two failures would compare equal.
    ASSERT_EQ(on_token.size(), 32u) << ::testing::PrintToString(test::codes());
    Bytes wide = ukm;
    // Zeros at the high end leave the little-endian value unchanged and give times4 room for its
    // carry. For f1e2d3c4b5a69788 the last byte gives 0x88 * 4 + 2 = 0x222, so a carry of 2 lands
    // in byte 8, which eight bytes could not hold.
    wide.resize(16, 0);
    const Bytes in_software = agree(soft.get(), tok_pub.get(), c.vko, c.cofactor ? times4(wide) : wide);
    EXPECT_EQ(test::hex(on_token), test::hex(in_software));
  }
  // Only the 512-bit keys, type 389, go on to the check of the longer VKO.
  if (c.type != 389) return;
  // The token agrees 32 bytes, so the 512-bit VKO is refused.
  Agree a(HVX_KeyAgreeNew());
  ASSERT_EQ(HVX_KeyAgreeSetPrivateKey(a.get(), tok.get()), 1);
  ASSERT_EQ(HVX_KeyAgreeSetPeerPublicKey(a.get(), soft_pub.get()), 1);
  ERR_set_last_error(0);
  const Bytes ukm(16, 3);
  EXPECT_EQ(HVX_KeyAgreeComputeSharedSecret(a.get(), HVX_KA_VKO_2012_512, ukm.data()), nullptr);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_UNKNOWN_ALGORITHM);
  const auto q = test::codes();
  EXPECT_NE(std::find(q.begin(), q.end(), test::hvx_code(HVX_F_KEYAGREE_COMPUTE_SHARED_SECRET, ERR_R_UNSUPPORTED_OPERATION)),
            q.end())
      << ::testing::PrintToString(q);
}

// The last column is true for sets 17 and 44, where the software needs the UKM times 4 to meet the
// token. The 512-bit keys use the same vko id 0x80003 as the 256-bit ones, so every row agrees 32
// bytes.
INSTANTIATE_TEST_SUITE_P(Table, HvxToken,
                         ::testing::Values(Case{"g2001_A", 271, 283, 0x40002, 12, 0x80002, false},
                                           Case{"g256_B", 388, 284, 0x40003, 13, 0x80003, false},
                                           Case{"g256_TCA", 388, 419, 0x40003, 17, 0x80003, true},
                                           Case{"g512_A", 389, 407, 0x40004, 42, 0x80003, false},
                                           Case{"g512_C", 389, 420, 0x40004, 44, 0x80003, true}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vorna
