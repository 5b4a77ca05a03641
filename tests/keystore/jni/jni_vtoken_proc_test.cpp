// The key work of the PKCS11Wrapper natives on the GOST test token, in a
// process of its own: generation, signing twice with one login (the second
// from the cache), a C_Sign that fails once, a token error that drops the
// cached key, two keys that agree on one secret, and the key aliases.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/err.hpp"
#include "core/startup.hpp"
#include "keystore/jni/jni_wrapper.hpp"
#include "keystore/jni/pkey_cache.hpp"
#include "publickey/evp.hpp"
#include "publickey/x509_pubkey.hpp"
#include "publickey/x509_pubkey_conv.hpp"
#include "tests/support/queue_codes.hpp"
#include "vtoken_client.hpp"

namespace vorna {
namespace {

using vtoken_test::Bytes;
using vtoken_test::ctl;

// Key work runs through the jni_ functions on a token that the tests steer with ctl commands,
// which reset it, log it out or make C_Sign fail. The PIN callback counts its calls, which shows
// whether an operation had to log in again. Signatures are checked with nothing but the public key
// that generation returned. The suite sets up the library once, each test starts from a reset
// token with no recorded errors, and the cached keys are removed after it.
const std::string kBase = "pkcs11:\\vtoken";

std::atomic<int> pin_calls{0};
// Returns the PIN length, or -1 when the buffer is too small. No terminating NUL is written, so a
// PIN of exactly size bytes still fits. Refused calls are counted too.
int pin_cb(char* buf, int size, int, void*) {
  ++pin_calls;
  const int n = static_cast<int>(std::strlen(VTOKEN_USER_PIN));
  if (n > size) return -1;
  std::memcpy(buf, VTOKEN_USER_PIN, static_cast<size_t>(n));
  return n;
}

// Takes ownership of the buffer and frees it. A null result becomes an empty vector, which the
// tests read as failure.
Bytes bytes_of(BUFFER* b) {
  Bytes out = b != nullptr ? Bytes(b->data, b->data + b->length) : Bytes{};
  BUFFER_free(b);
  return out;
}

// Verifies a signature of a finished hash with the key of a DER
// SubjectPublicKeyInfo.
bool verifies(const Bytes& spki, const Bytes& hash, const Bytes& sig) {
  // d2i advances the pointer it is given, so it gets a copy.
  const unsigned char* p = spki.data();
  X509_PUBKEY* x = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  EVP_PKEY* key = x != nullptr ? X509_PUBKEY_get(x) : nullptr;
  bool ok = false;
  if (key != nullptr) {
    EVP_MD_CTX c{};
    // The dummy digest is used because the data is already a hash; a real digest would hash it a
    // second time and the signature would not match.
    ok = EVP_DigestInit(&c, EVP_tc26_gost3410_2012_256_dummy()) == 1 &&
         EVP_DigestUpdate(&c, hash.data(), hash.size()) == 1 &&
         EVP_VerifyFinal(&c, sig.data(), static_cast<unsigned int>(sig.size()), key) == 1;
    EVP_MD_CTX_cleanup(&c);
  }
  // The key is a reference separate from the one inside x, so both are released; after a failed
  // parse both are null.
  EVP_PKEY_free(key);
  X509_PUBKEY_free(x);
  return ok;
}

class JniVtoken : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(vtoken_test::p11(), nullptr) << ::dlerror();
    cadb_init();
    PKCS11_set_default_password_callback(pin_cb);
  }
  static void TearDownTestSuite() { cadb_fini(); }
  void SetUp() override {
    // Three states are reset here: the token's own, the error queue, and the last token error,
    // which is kept apart from the queue.
    ctl("reset");
    ERR_clear_error();
    ERR_set_last_token_error(0, 0);
  }
  void TearDown() override {
    // The cache lasts longer than one test, and the tests reuse these names, so an entry left here
    // would still be present in the next one.
    for (const char* k : {"\\k1", "\\k2"}) PKEY_CACHE_remove_pkey((kBase + k).c_str());
  }
  Bytes generate(const char* name) {
    return bytes_of(
        jni_generate_key_pair((kBase + "\\" + name).c_str(), "GOSTR3410-2012-256", "GOSTR3410-2012-256-A", nullptr));
  }
  Bytes sign(const char* name, const Bytes& h) {
    return bytes_of(jni_sign((kBase + "\\" + name).c_str(), h.data(), static_cast<int>(h.size()), nullptr));
  }
};

TEST_F(JniVtoken, SignTwiceWithOneLoginAndSurviveOneFailedSign) {
  const Bytes spki = generate("k1");
  ASSERT_FALSE(spki.empty()) << ::testing::PrintToString(test::codes());
  const Bytes h(32, 0x4B);
  ctl("logout");
  // Zeroed after the generation and the logout, so that only logins caused by signing are counted.
  pin_calls = 0;
  const Bytes s1 = sign("k1", h);
  ASSERT_FALSE(s1.empty()) << ::testing::PrintToString(test::codes());
  // The count is recorded rather than assumed to be 1; what matters is that the second signature
  // adds nothing to it.
  const int after_first = pin_calls.load();
  const Bytes s2 = sign("k1", h);
  ASSERT_FALSE(s2.empty());
  EXPECT_EQ(pin_calls.load(), after_first);  // the cached key needed no new login
  EXPECT_TRUE(verifies(spki, h, s1));
  // The two signatures are verified one by one and not compared, since GOST signing draws a random
  // value and equal input gives different results.
  EXPECT_TRUE(verifies(spki, h, s2));
  // A C_Sign that fails once is repeated by the token layer.
  ctl("fail C_Sign 0x32");
  const Bytes s3 = sign("k1", h);
  ASSERT_FALSE(s3.empty()) << ::testing::PrintToString(test::codes());
  EXPECT_TRUE(verifies(spki, h, s3));
  // A get hands out a reference of its own, which has to be freed. The entry is still there
  // because the repeated C_Sign succeeded.
  PKEY_CTX* cached = PKEY_CACHE_get_pkey((kBase + "\\k1").c_str());
  EXPECT_NE(cached, nullptr);
  PKEY_CTX_free(cached);
}

TEST_F(JniVtoken, ATokenErrorDropsTheCachedKeyAndTheNextCallReopens) {
  const Bytes spki = generate("k1");
  ASSERT_FALSE(spki.empty());
  const Bytes h(32, 0x5C);
  // Signs once without trouble first, so that there is a cached key to drop.
  ASSERT_FALSE(sign("k1", h).empty());
  ERR_set_last_token_error(0, 0);
  // The count of 4 makes the failure last beyond the token layer's repeat, unlike the single
  // failure in the test above.
  ctl("fail C_Sign 0x30 4");
  EXPECT_TRUE(sign("k1", h).empty());
  EXPECT_EQ(ERR_get_last_token_error(), 0x30u);
  EXPECT_EQ(PKEY_CACHE_get_pkey((kBase + "\\k1").c_str()), nullptr);
  // Takes back any failures still pending, so that the next signature meets a working token.
  ctl("fail C_Sign 0x30 0");
  ERR_clear_error();
  ERR_set_last_token_error(0, 0);
  const Bytes again = sign("k1", h);
  ASSERT_FALSE(again.empty()) << ::testing::PrintToString(test::codes());
  // Verifying with the first public key shows that the reopened key is the same one, not a new
  // pair.
  EXPECT_TRUE(verifies(spki, h, again));
}

TEST_F(JniVtoken, TwoKeysAgreeAndAreListed) {
  const Bytes spki1 = generate("k1"), spki2 = generate("k2");
  ASSERT_FALSE(spki1.empty());
  ASSERT_FALSE(spki2.empty());
  const Bytes ukm = {1, 2, 3, 4, 5, 6, 7, 8};
  // Each side combines its own private key with the other's public key; the ukm must be the same
  // on both sides or the secrets differ.
  const Bytes d12 = bytes_of(jni_derive((kBase + "\\k1").c_str(), spki2.data(), static_cast<int>(spki2.size()),
                                        ukm.data(), 8, nullptr));
  const Bytes d21 = bytes_of(jni_derive((kBase + "\\k2").c_str(), spki1.data(), static_cast<int>(spki1.size()),
                                        ukm.data(), 8, nullptr));
  // The size is checked first: two failed derivations would both be empty and would compare equal.
  ASSERT_EQ(d12.size(), 32u) << ::testing::PrintToString(test::codes());
  EXPECT_EQ(d12, d21);

  ALIAS_LIST_DATA data{{nullptr, nullptr, nullptr}, sk_BUFFER_new_null()};
  ASSERT_EQ(jni_aliases(kBase.c_str(), VORNA_KEY_ALIAS_MASK, &data, VORNA_F_NATIVE_PRIVATE_KEY_ALIASES), 1);
  std::vector<std::string> names;
  for (int i = 0; i < sk_BUFFER_num(data.list); ++i) {
    const BUFFER* b = sk_BUFFER_value(data.list, i);
    names.emplace_back(reinterpret_cast<const char*>(b->data), b->length);
  }
  sk_BUFFER_pop_free(data.list, BUFFER_free);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"k1", "k2"}));
}

}  // namespace
}  // namespace vorna
