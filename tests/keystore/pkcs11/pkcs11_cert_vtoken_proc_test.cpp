// Token certificates on the GOST test token, in a process of their own: a
// creation that fails keeps the older certificate, a token without the
// category attribute leaves the context's category, and a certificate signed
// by a token key passes the openssl command with the GOST engine.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "certservices/cert_make.hpp"
#include "core/err.hpp"
#include "core/obj_mac.hpp"
#include "core/startup.hpp"
#include "certmodel/x509_name_text.hpp"
#include "keystore/cert_ctx.hpp"
#include "keystore/pkcs11/pkcs11_keys.hpp"
#include "keystore/pkcs11/pkcs11_obj.hpp"
#include "keystore/pkey.hpp"
#include "publickey/evp_pkey.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/unique_free.hpp"
#include "vtoken_client.hpp"

namespace vorna {
namespace {

using vtoken_test::ctl;
using CtxPtr = test::Ptr<CERT_CTX, CERT_CTX_free>;

// Runs certificate writes and reads against a scripted test token whose failures are switched on
// by text commands through ctl. The suite set-up loads the token, starts the library and installs
// the PIN callback, in that order, and each test then begins with a reset token and an empty error
// queue. The write and read_der helpers each use a fresh context, so what comes back has been
// stored on the token and not kept in memory. The last test signs with a key generated on the
// token and lets the openssl command judge the certificate.
const char* const kPath = "pkcs11:\\vtoken";

int pin_cb(char* buf, int size, int, void*) {
  const int n = static_cast<int>(std::strlen(VTOKEN_USER_PIN));
  // Refuses instead of cutting the PIN short; the result is the length, with no terminating zero
  // written.
  if (n > size) return -1;
  std::memcpy(buf, VTOKEN_USER_PIN, static_cast<size_t>(n));
  return n;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string data_path(const char* name) { return std::string(VORNA_TEST_DATA) + "/" + name; }

class TokenCertsVtoken : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(vtoken_test::p11(), nullptr) << ::dlerror();
    // Locks, digests and the extension methods, as the start-up installs them.
    _CADB_init(CADB_INIT_LOCKS | CADB_INIT_ALGORITHMS | CADB_INIT_X509V3);
    PKCS11_set_default_password_callback(pin_cb);
  }
  void SetUp() override {
    ctl("reset");
    ERR_clear_error();
  }
  static bool write(const char* file, const char* name, int category) {
    // The steps are chained with &&, so the first that fails ends the write: load from the file,
    // turn the path to the token, set the category, store.
    CtxPtr ctx(CERT_CTX_new());
    return CERT_CTX_set_path(ctx.get(), data_path(file).c_str()) && CERT_CTX_read(ctx.get()) &&
           CERT_CTX_set_path(ctx.get(), (std::string(kPath) + "\\" + name).c_str()) &&
           CERT_CTX_set_category(ctx.get(), category) && CERT_CTX_write(ctx.get(), 1) == 1;
  }
  static std::string read_der(const char* name, int* category) {
    CtxPtr ctx(CERT_CTX_new());
    // category works both ways: the incoming value is what the context holds before the read, the
    // outgoing one what it holds after. A failed read returns an empty string and leaves it
    // unchanged.
    CERT_CTX_set_category(ctx.get(), *category);
    if (!CERT_CTX_set_path(ctx.get(), (std::string(kPath) + "\\" + name).c_str()) || !CERT_CTX_read(ctx.get())) {
      return "";
    }
    *category = ctx->category;
    BUFFER* b = CERT_get(CERT_CTX_get_cert(ctx.get()), 1);
    std::string s = b != nullptr ? std::string(reinterpret_cast<char*>(b->data), b->length) : "";
    BUFFER_free(b);
    return s;
  }
};

TEST_F(TokenCertsVtoken, FailedCreationKeepsTheOldCertificate) {
  ASSERT_TRUE(write("certs/ca256a.der", "c1", 1));
  // Makes the next object creation fail with 0x5. It is used up by that one failure, as the last
  // write here succeeds without a reset.
  ctl("fail C_CreateObject 0x5");
  EXPECT_FALSE(write("certs/ca512.der", "c1", 1));
  EXPECT_EQ(ERR_get_last_token_error(), 0x5u);
  int category = 0;
  // The old certificate can survive only if the new object is created before the old one is
  // destroyed, so that order has to stay.
  EXPECT_EQ(read_der("c1", &category), slurp(data_path("certs/ca256a.der")));
  EXPECT_EQ(category, 1);
  // The next write replaces it.
  ASSERT_TRUE(write("certs/ca512.der", "c1", 2));
  EXPECT_EQ(read_der("c1", &category), slurp(data_path("certs/ca512.der")));
  // The variable still held 1 from the earlier read, so 2 must come from the new object.
  EXPECT_EQ(category, 2);
}

TEST_F(TokenCertsVtoken, UnknownCategoryLeavesTheContextsOwn) {
  ctl("category-unknown 1");
  ASSERT_TRUE(write("certs/ca256a.der", "c2", 0));
  // A value the write did not use, so finding it again proves that the read left the category
  // alone.
  int category = 7;
  EXPECT_EQ(read_der("c2", &category), slurp(data_path("certs/ca256a.der")));
  EXPECT_EQ(category, 7);
  // 0x12 is the PKCS#11 code for an invalid attribute type. The read succeeds although this token
  // error stays recorded.
  EXPECT_EQ(ERR_get_last_token_error(), 0x12u);
}

TEST_F(TokenCertsVtoken, TokenKeySignsACertificateOpensslAccepts) {
  if (!vorna::test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  int flags = 0;
  EVP_PKEY* evp = pkcs11_generate_token_key(kPath, nullptr, 388, 0, &flags);
  ASSERT_NE(evp, nullptr);
  test::Ptr<PKEY, PKEY_free> key(PKEY_split(evp, nullptr, -1));
  // Released right after the split, so key must keep what it needs of the token key by itself.
  EVP_PKEY_free(evp);
  ASSERT_NE(key, nullptr);
  test::Ptr<X509_NAME, X509_NAME_free> name(X509_NAME_new());
  ASSERT_EQ(X509_NAME_add(name.get(), NID_CN, "token signed", -1, V_ASN1_UTF8STRING, 0), 1);
  BUFFER* serial = BUFFER_fill("\x11", 1);
  // No separate issuer is given, so the token key signs a certificate for itself.
  test::Ptr<CERT, CERT_free> c(
      PKEY_certify(name.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr, 1, serial, nullptr, 0));
  BUFFER_free(serial);
  ASSERT_NE(c, nullptr) << ::testing::PrintToString(test::codes());
  BUFFER* pem = CERT_get(c.get(), 2);
  ASSERT_NE(pem, nullptr);
  // The process id keeps runs that go on at the same time from sharing a file.
  const std::string file = "/tmp/vorna_token_signed_" + std::to_string(::getpid()) + ".pem";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<char*>(pem->data), pem->length);
  BUFFER_free(pem);
  // The same file is both the trusted CA and the certificate to check, which works because it is
  // self-signed.
  EXPECT_TRUE(vorna::test::command_works(("openssl verify -engine gost -CAfile " + file + " " + file).c_str()));
  std::remove(file.c_str());
}

}  // namespace
}  // namespace vorna
