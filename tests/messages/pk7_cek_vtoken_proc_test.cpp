// A key on the GOST test token opens the GOST key transport through the
// token key method: its cek operation, or, with that mechanism hidden, its
// kek operation. On the cofactor-4 curve the token's agreement multiplies by
// the cofactor and does not open the transport.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "certmodel/x509.hpp"
#include "core/err.hpp"
#include "core/startup.hpp"
#include "keystore/pkcs11/pkcs11_keys.hpp"
#include "keystore/pkcs11/pkcs11_obj.hpp"
#include "messages/pk7_cek.hpp"
#include "messages/pk7_recip.hpp"
#include "publickey/x509_pubkey_conv.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"
#include "tests/support/unique_free.hpp"
#include "vtoken_client.hpp"

namespace vorna {
namespace {

using vtoken_test::Bytes;
using vtoken_test::ctl;
using vtoken_test::hex;
using KeyPtr = test::Ptr<EVP_PKEY, EVP_PKEY_free>;
using RiPtr = test::Ptr<PKCS7_RECIP_INFO, PKCS7_RECIP_INFO_free>;

const char* const kPath = "pkcs11:\\vtoken";

int pin_cb(char* buf, int size, int, void*) {
  const int n = static_cast<int>(std::strlen(VTOKEN_USER_PIN));
  if (n > size) return -1;
  std::memcpy(buf, VTOKEN_USER_PIN, static_cast<size_t>(n));
  return n;
}

constexpr const char* kCekOperation = "mechanisms all";
constexpr const char* kKekOnly2012 = "mechanisms 0x1200 0x1201 0xD4321007 0xD4321012";
constexpr const char* kKekOnly2001 = "mechanisms 0x1200 0x1201 0x1204";

class TokenTransport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(vtoken_test::p11(), nullptr);
    _CADB_init(CADB_INIT_LOCKS);
    PKCS11_set_default_password_callback(pin_cb);
  }
  void SetUp() override {
    ctl("reset");
    ERR_clear_error();
  }
  // A recipient entry whose certificate carries the token key's public key.
  static RiPtr recipient_of(EVP_PKEY* pub) {
    X509* x = X509_new();
    RiPtr ri(PKCS7_RECIP_INFO_new());
    if (x == nullptr || !ri || X509_PUBKEY_set(&x->cert_info->key, pub) != 1) {
      X509_free(x);
      return nullptr;
    }
    ri->cert = x;
    return ri;
  }
  // 32 random key bytes, their transport for the token key and what the
  // token opens it to through a key read with the given mechanisms.
  void run_case(int type, int param, const char* mechanisms, bool opens) {
    test::RandScope rnd;
    int f = 0;
    KeyPtr gen(pkcs11_generate_token_key(kPath, nullptr, type, param, &f));
    ASSERT_NE(gen, nullptr) << ::testing::PrintToString(test::codes());
    ASSERT_EQ(pkcs11_name_token_key(gen.get(), kPath, nullptr, "k1"), 1);
    gen.reset();
    KeyPtr pub(pkcs11_read_token_key(kPath, nullptr, "k1", 2, nullptr));
    ASSERT_NE(pub, nullptr);
    RiPtr ri(recipient_of(pub.get()));
    ASSERT_TRUE(ri);
    Bytes cek(32);
    ::RAND_bytes(cek.data(), 32);
    Bytes kt(1024);
    const int n = PKCS7_cek_encrypt(kt.data(), 1024, cek.data(), 32, ri.get(), nullptr);
    ASSERT_GT(n, 0) << ::testing::PrintToString(test::codes());
    kt.resize(static_cast<size_t>(n));

    ctl(mechanisms);
    KeyPtr key(pkcs11_read_token_key(kPath, nullptr, "k1", 0, &f));
    ASSERT_NE(key, nullptr);
    ASSERT_NE(key->token_method, nullptr);
    // Without its mechanism the key has no cek operation: the kek path runs.
    EXPECT_EQ(key->token_method->cek != nullptr, std::string(mechanisms) == kCekOperation);
    Bytes out(64, 0xEE);
    const int m = PKCS7_cek_decrypt(out.data(), 64, kt.data(), n, ri.get(), key.get());
    if (opens) {
      ASSERT_EQ(m, 32) << key->token_method->name << ::testing::PrintToString(test::codes());
      out.resize(32);
      EXPECT_EQ(hex(out), hex(cek)) << key->token_method->name;
    } else {
      EXPECT_EQ(m, 0) << key->token_method->name;
      EXPECT_EQ(out, Bytes(64, 0xEE));
    }
  }
};

TEST_F(TokenTransport, CekOperation2012) { run_case(388, 283, kCekOperation, true); }
TEST_F(TokenTransport, KekOperation2012) { run_case(388, 283, kKekOnly2012, true); }
TEST_F(TokenTransport, CekOperation2001) { run_case(271, 283, kCekOperation, true); }
TEST_F(TokenTransport, KekOperation2001) { run_case(271, 283, kKekOnly2001, true); }
TEST_F(TokenTransport, CekOperation512) { run_case(389, 407, kCekOperation, true); }
// The token follows RFC 7836 on the cofactor-4 curves; the transport does not.
TEST_F(TokenTransport, Cofactor4CurvesDoNotOpenOnTheToken) {
  run_case(388, 419, kCekOperation, false);
  ctl("reset");
  run_case(388, 419, kKekOnly2012, false);
  ctl("reset");
  run_case(389, 420, kCekOperation, false);
}

}  // namespace
}  // namespace vorna
