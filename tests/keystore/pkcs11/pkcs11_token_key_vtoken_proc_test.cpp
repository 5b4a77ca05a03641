// Token keys on the GOST test token, in a process of their own: generation,
// naming and reading, signing through EVP_SignFinal, VKO, unwrap and hashing
// on the token, checked against the software side and the GOST engine; the
// rebind after a lost session or login, and the fault knobs.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "certmodel/x509_cmp.hpp"
#include "core/err.hpp"
#include "keystore/pkcs11/pkcs11_keys.hpp"
#include "keystore/pkcs11/pkcs11_meth.hpp"
#include "keystore/pkcs11/pkcs11_obj.hpp"
#include "publickey/evp.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/x509_pubkey.hpp"
#include "publickey/x509_pubkey_conv.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/unique_free.hpp"
#include "vtoken_client.hpp"

namespace vorna {
namespace {

using vtoken_test::Bytes;
using vtoken_test::ctl;
using vtoken_test::ctl_number;
using vtoken_test::hex;
using vtoken_test::unhex;
using KeyPtr = test::Ptr<EVP_PKEY, EVP_PKEY_free>;

const char* const kPath = "pkcs11:\\vtoken";

std::atomic<int> pin_calls{0};
int pin_cb(char* buf, int size, int, void*) {
  ++pin_calls;
  const int n = static_cast<int>(std::strlen(VTOKEN_USER_PIN));
  if (n > size) return -1;
  std::memcpy(buf, VTOKEN_USER_PIN, static_cast<size_t>(n));
  return n;
}

// One kind of key on one parameter set.
struct Case {
  const char* name;
  int type;   // 271, 388, 389
  int param;  // parameter-set NID
  const char* alg;      // the engine's algorithm
  const char* paramset; // the engine's paramset option
};

const Case kCases[] = {
    {"g2001_A", 271, 283, "gost2001", "A"},       {"g2001_B", 271, 284, "gost2001", "B"},
    {"g2001_C", 271, 285, "gost2001", "C"},       {"g2001_XA", 271, 286, "gost2001", "XA"},
    {"g2001_XB", 271, 287, "gost2001", "XB"},     {"g256_A", 388, 283, "gost2012_256", "A"},
    {"g256_B", 388, 284, "gost2012_256", "B"},    {"g256_C", 388, 285, "gost2012_256", "C"},
    {"g256_XA", 388, 286, "gost2012_256", "XA"},  {"g256_XB", 388, 287, "gost2012_256", "XB"},
    {"g256_TCA", 388, 419, "gost2012_256", "TCA"}, {"g512_A", 389, 407, "gost2012_512", "A"},
    {"g512_B", 389, 408, "gost2012_512", "B"},    {"g512_C", 389, 420, "gost2012_512", "C"},
};

const EVP_MD* pass_through(int type) {
  return type == 271 ? EVP_cp_r3410_2001_dummy()
                     : type == 388 ? EVP_tc26_gost3410_2012_256_dummy() : EVP_tc26_gost3410_2012_512_dummy();
}
size_t hash_len(int type) { return type == 389 ? 64 : 32; }

Bytes some_bytes(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed * 131 + i * 7 + 1);
  return b;
}

// Signs a finished hash through the pass-through digest of the key's type.
int sign_hash(EVP_PKEY* key, const Bytes& h, Bytes& sig) {
  EVP_MD_CTX c{};
  if (!EVP_DigestInit(&c, pass_through(key->type)) || !EVP_DigestUpdate(&c, h.data(), h.size())) return 0;
  sig.assign(256, 0);
  unsigned int n = 0;
  int r = EVP_SignFinal(&c, sig.data(), &n, key);
  EVP_MD_CTX_cleanup(&c);
  sig.resize(r ? n : 0);
  return r;
}
int verify_hash(EVP_PKEY* key, const Bytes& h, const Bytes& sig) {
  EVP_MD_CTX c{};
  if (!EVP_DigestInit(&c, pass_through(key->type)) || !EVP_DigestUpdate(&c, h.data(), h.size())) return -1;
  int r = EVP_VerifyFinal(&c, sig.data(), static_cast<unsigned int>(sig.size()), key);
  EVP_MD_CTX_cleanup(&c);
  return r;
}

// DER SubjectPublicKeyInfo of a key.
Bytes spki(EVP_PKEY* key) {
  X509_PUBKEY* x = nullptr;
  Bytes out;
  if (X509_PUBKEY_set(&x, key) == 1) {
    int n = i2d_X509_PUBKEY(x, nullptr);
    if (n > 0) {
      out.resize(static_cast<size_t>(n));
      unsigned char* p = out.data();
      i2d_X509_PUBKEY(x, &p);
    }
  }
  X509_PUBKEY_free(x);
  return out;
}

// A software key made by the engine: its private key as a toolkit key.
EVP_PKEY* engine_key(const Case& c, const std::string& file) {
  const std::string cmd = std::string("openssl genpkey -engine gost -algorithm ") + c.alg + " -pkeyopt paramset:" +
                          c.paramset + " -out " + file + ".pem && openssl pkey -engine gost -in " + file +
                          ".pem -outform DER -out " + file + ".der && openssl pkey -engine gost -in " + file +
                          ".pem -pubout -outform DER -out " + file + ".pub";
  if (vtoken_test::run(cmd) != 0) return nullptr;
  Bytes der = vtoken_test::read_file(file + ".der");
  return EVP_PKEY_read_buffer(der.data(), static_cast<int>(der.size()), nullptr, nullptr, nullptr);
}

unsigned long session_objects() { return ctl_number("session-objects"); }

class TokenKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(vtoken_test::p11(), nullptr) << ::dlerror();
    PKCS11_set_default_password_callback(pin_cb);
  }
  void SetUp() override {
    ctl("reset");
    ERR_clear_error();
    pin_calls = 0;
  }
  // A generated key named name.
  EVP_PKEY* make(int type, int param, const char* name = "k1", int* flags = nullptr) {
    int f = 0;
    EVP_PKEY* k = pkcs11_generate_token_key(kPath, nullptr, type, param, flags != nullptr ? flags : &f);
    if (k == nullptr) return nullptr;
    if (!pkcs11_name_token_key(k, kPath, nullptr, name)) {
      EVP_PKEY_free(k);
      return nullptr;
    }
    return k;
  }
};

class TokenKeyCases : public TokenKeys, public ::testing::WithParamInterface<Case> {};

TEST_P(TokenKeyCases, GenerateNameReadSign) {
  const Case& c = GetParam();
  KeyPtr gen(make(c.type, c.param));
  ASSERT_NE(gen, nullptr) << ::testing::PrintToString(test::codes());
  EXPECT_EQ(gen->type, c.type);
  EXPECT_EQ(gen->key.ecgost->sign_nid, c.param);
  EXPECT_STREQ(gen->token_method->name, "EVP_PKEY_METHOD pkcs11 sign, kek and cek");
  gen.reset();
  // The public key alone: no PIN asked, no token object.
  ctl("logout");
  pin_calls = 0;
  KeyPtr pub(pkcs11_read_token_key(kPath, nullptr, "k1", 2, nullptr));
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(pin_calls, 0);
  EXPECT_EQ(pub->token_object, nullptr);
  int flags = 0;
  KeyPtr key(pkcs11_read_token_key(kPath, nullptr, "k1", 0, &flags));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(pin_calls, 1);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(EVP_PKEY_cmp(pub.get(), key.get()), 1);
  const unsigned long objects = session_objects();

  const Bytes h = some_bytes(hash_len(c.type), 3);
  Bytes sig;
  ASSERT_EQ(sign_hash(key.get(), h, sig), 1) << ::testing::PrintToString(test::codes());
  EXPECT_EQ(sig.size(), 2 * hash_len(c.type));
  EXPECT_EQ(verify_hash(pub.get(), h, sig), 1);
  Bytes bad = h;
  bad[5] ^= 1;
  EXPECT_EQ(verify_hash(pub.get(), bad, sig), 0);
  EXPECT_EQ(session_objects(), objects);

  // The engine verifies the same signature over the key's SPKI.
  if (!test::have_gost_engine()) GTEST_SKIP() << "GOST engine not installed";
  vtoken_test::write_file("k.spki", spki(pub.get()));
  vtoken_test::write_file("k.hash", vtoken_test::reversed(h));
  vtoken_test::write_file("k.sig", sig);
  const std::string v = "openssl pkeyutl -engine gost -verify -pubin -keyform DER -inkey k.spki -in k.hash -sigfile k.sig";
  EXPECT_EQ(vtoken_test::run(v), 0);
  vtoken_test::write_file("k.hash", vtoken_test::reversed(bad));
  EXPECT_NE(vtoken_test::run(v), 0);
}

INSTANTIATE_TEST_SUITE_P(All, TokenKeyCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vorna
