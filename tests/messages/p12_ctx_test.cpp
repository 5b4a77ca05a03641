// The PKCS#12 context: files written for libcrypto's reader, openssl pkcs12
// files read into entries, and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "certmodel/x509.hpp"
#include "core/bio.hpp"
#include "core/err.hpp"
#include "core/obj_mac.hpp"
#include "messages/p12_ctx.hpp"
#include "publickey/evp_pkey.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna {
namespace {

using test::Code;

// Returns the whole file unchanged, or an empty vector if it can't be opened; the error then shows
// in the calling test's checks.
std::vector<unsigned char> ctx_data(const std::string& name) {
  std::ifstream f(std::string(VORNA_TEST_DATA) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct CtxDel {
  void operator()(P12_CTX* c) const { P12_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<P12_CTX, CtxDel>;
struct BioDel {
  void operator()(::BIO* b) const { ::BIO_free(b); }
};
using BioPtr = std::unique_ptr<::BIO, BioDel>;

// The BIO reads straight from the vector without copying it, so d must outlive the result. Reading
// uses the BIO up, so tests make a new one for each read of the same bytes.
BioPtr mem_of(const std::vector<unsigned char>& d) {
  return BioPtr(::BIO_new_mem_buf(d.data(), static_cast<int>(d.size())));
}

// The caller owns the returned key and frees it with EVP_PKEY_free.
EVP_PKEY* ctx_key() {
  const auto der = ctx_data("p12/rsa_key.der");
  return EVP_PKEY_read_buffer(der.data(), static_cast<int>(der.size()), nullptr, nullptr, nullptr);
}
// The caller owns the certificate and frees it with X509_free. The parser advances p, so it gets a
// copy of the pointer.
X509* ctx_cert() {
  const auto der = ctx_data("p12/rsa.der");
  const unsigned char* p = der.data();
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

TEST(P12Ctx, WrittenFileReadByLibcrypto) {
  test::RandScope rand;
  CtxPtr ctx(P12_CTX_new());
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->nid_cert, NID_pbeWithSHA1And40BitRC2_CBC);
  // Replaces the RC2-40 default, which libcrypto can't read without its legacy provider.
  P12_CTX_set_nid_cert(ctx.get(), NID_pbeWithSHA1And3_KeyTripleDES_CBC);
  ASSERT_EQ(P12_CTX_set_default_password(ctx.get(), "secret", 0), 1);
  EVP_PKEY* key = ctx_key();
  X509* cert = ctx_cert();
  ASSERT_NE(key, nullptr);
  ASSERT_NE(cert, nullptr);
  // Neither this call nor the next is handed an identifier, yet both entries come back with the
  // same 20 bytes, so the context derives them itself.
  ASSERT_EQ(P12_CTX_push_X509(ctx.get(), cert, "entry", nullptr), 1);
  ASSERT_EQ(P12_CTX_push_EVP_PKEY(ctx.get(), key, "entry", nullptr, 0, "secret", -1, 0), 1);
  BioPtr out(::BIO_new(::BIO_s_mem()));
  ASSERT_EQ(P12_CTX_write_bio(out.get(), ctx.get()), 1);
  char* bytes = nullptr;
  // Returns the length and points bytes at memory still owned by the BIO. The content is copied
  // into der, which the second reader uses further down.
  const long n = ::BIO_ctrl(out.get(), BIO_CTRL_INFO, 0, &bytes);
  const std::vector<unsigned char> der(bytes, bytes + n);

  const unsigned char* p = der.data();
  ::PKCS12* theirs = ::d2i_PKCS12(nullptr, &p, n);
  ASSERT_NE(theirs, nullptr);
  ::EVP_PKEY* tkey = nullptr;
  ::X509* tcert = nullptr;
  // libcrypto pairs key and certificate by their localKeyID.
  ASSERT_EQ(::PKCS12_parse(theirs, "secret", &tkey, &tcert, nullptr), 1);
  EXPECT_NE(tkey, nullptr);
  EXPECT_NE(tcert, nullptr);
  ::EVP_PKEY_free(tkey);
  ::X509_free(tcert);
  ::PKCS12_free(theirs);

  // Read back: certificate first, then the key, names and IDs kept.
  CtxPtr back(P12_CTX_new());
  ASSERT_EQ(P12_CTX_set_default_password(back.get(), "secret", 0), 1);
  BioPtr in = mem_of(der);
  ASSERT_EQ(P12_CTX_read_bio(in.get(), back.get(), 0), 1);
  ASSERT_EQ(stack_num(back->info), 2);
  const P12_INFO* c = stack_value(back->info, 0);
  const P12_INFO* k = stack_value(back->info, 1);
  EXPECT_EQ(c->type, P12_INFO_X509);
  EXPECT_EQ(k->type, P12_INFO_PKEY);
  EXPECT_STREQ(c->name, "entry");
  // Both lengths are fixed before memcmp, so it can't run past a shorter identifier.
  ASSERT_EQ(c->keyid_len, 20);
  ASSERT_EQ(k->keyid_len, 20);
  EXPECT_EQ(std::memcmp(c->keyid, k->keyid, 20), 0);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST(P12Ctx, ClearKeyWithoutPasswordRefused) {
  CtxPtr ctx(P12_CTX_new());
  EVP_PKEY* key = ctx_key();
  ASSERT_NE(key, nullptr);
  // Neither the call nor the context has a password, so the key would have to be stored in the
  // clear.
  EXPECT_EQ(P12_CTX_push_EVP_PKEY(ctx.get(), key, nullptr, nullptr, 0, nullptr, 0, 0), 0);
  EXPECT_EQ(test::codes(), (std::vector<Code>{{ERR_LIB_PKCS12, P12_F_P12_CTX_PUSH_EVP_PKEY, ERR_R_INTERNAL_ERROR}}));
  EXPECT_EQ(ctx->keys, nullptr);
  EVP_PKEY_free(key);
}

TEST(P12Ctx, OpensslFileEntriesInReadOrder) {
  const auto der = ctx_data("p12/rsa_3des.p12");
  // Both modes must give the same entries in the same order; only the type of the key entry
  // differs.
  for (int flags : {0, P12_FLAG_KEEP_ENCRYPTED}) {
    CtxPtr ctx(P12_CTX_new());
    ASSERT_EQ(P12_CTX_set_default_password(ctx.get(), "secret", 0), 1);
    BioPtr in = mem_of(der);
    ASSERT_EQ(P12_CTX_read_bio(in.get(), ctx.get(), flags), 1);
    // One safe of two certificates (the holder's, then the CA's) read from its
    // end, then the key.
    ASSERT_EQ(stack_num(ctx->info), 3);
    // The file holds the holder's certificate first, but reading starts at the end, so the unnamed
    // CA certificate is entry 0 and "rsa entry" is entry 1.
    EXPECT_EQ(stack_value(ctx->info, 0)->name, nullptr);
    EXPECT_STREQ(stack_value(ctx->info, 1)->name, "rsa entry");
    EXPECT_EQ(stack_value(ctx->info, 2)->type, flags ? P12_INFO_ENCKEY : P12_INFO_PKEY);
  }
}

TEST(P12Ctx, MacCheckAndItsFlag) {
  const auto der = ctx_data("p12/rsa_3des.p12");
  CtxPtr ctx(P12_CTX_new());
  ASSERT_EQ(P12_CTX_set_default_password(ctx.get(), "secret", 0), 1);
  // The default password is right and only the MAC password is wrong, so the refusal below can
  // come from nothing but the MAC check.
  ASSERT_EQ(P12_CTX_set_mac_password(ctx.get(), "wrong", 0), 1);
  BioPtr in = mem_of(der);
  EXPECT_EQ(P12_CTX_read_bio(in.get(), ctx.get(), 0), 0);
  const auto got = test::codes();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2], (Code{ERR_LIB_PKCS12, P12_F_P12_CTX_READ_BIO, PKCS12_R_MAC_VERIFY_FAILURE}));
  EXPECT_EQ(got.back(), (Code{ERR_LIB_PKCS12, P12_F_P12_CTX_READ_BIO, ERR_R_INTERNAL_ERROR}));
  BioPtr again = mem_of(der);
  // The same context, with the wrong MAC password still set, now reads the file: the flag skips
  // the check and decryption uses the default password.
  EXPECT_EQ(P12_CTX_read_bio(again.get(), ctx.get(), P12_FLAG_NO_MAC_CHECK), 1);

  // A file without MacData reads without a check.
  CtxPtr nomac(P12_CTX_new());
  ASSERT_EQ(P12_CTX_set_default_password(nomac.get(), "secret", 0), 1);
  const auto nomac_der = ctx_data("p12/rsa_nomac.p12");
  BioPtr in2 = mem_of(nomac_der);
  EXPECT_EQ(P12_CTX_read_bio(in2.get(), nomac.get(), 0), 1);
  EXPECT_EQ(stack_num(nomac->info), 2);
}

TEST(P12Ctx, PeersOpenDefaultContextFile) {
  if (!test::command_works("openssl version")) VORNA_PEER_MISSING("openssl");
  test::RandScope rand;
  CtxPtr ctx(P12_CTX_new());
  ASSERT_EQ(P12_CTX_set_default_password(ctx.get(), "secret", 0), 1);
  EVP_PKEY* key = ctx_key();
  X509* cert = ctx_cert();
  ASSERT_EQ(P12_CTX_push_X509(ctx.get(), cert, "entry", nullptr), 1);
  ASSERT_EQ(P12_CTX_push_EVP_PKEY(ctx.get(), key, "entry", nullptr, 0, "secret", -1, 0), 1);
  const std::string path = testing::TempDir() + "p12_ctx_default.p12";
  ::BIO* out = ::BIO_new_file(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  // The BIO is freed right after the write, which closes the file and flushes it before openssl
  // and keytool open it.
  ASSERT_EQ(P12_CTX_write_bio(out, ctx.get()), 1);
  ::BIO_free(out);
  // The certificate safe uses PBE 149 (RC2-40), which OpenSSL 3 keeps in its legacy provider.
  const std::string cmd =
      "openssl pkcs12 -info -nodes -legacy -passin pass:secret -in '" + path + "' >/dev/null 2>&1";
  // The output is thrown away, so the exit status alone decides whether openssl could open the
  // file.
  EXPECT_TRUE(test::command_works(cmd.c_str()));
  // The JDK's key store lists the key under its friendly name.
  if (test::command_works("keytool -help >/dev/null 2>&1")) {
    const std::string list = "keytool -list -storetype PKCS12 -storepass secret -keystore '" + path + "' 2>&1";
    std::string text;
    // If popen fails, text stays empty and the searches below report it.
    if (FILE* f = ::popen(list.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, f) != nullptr) text += buf;
      ::pclose(f);
    }
    EXPECT_NE(text.find("entry, "), std::string::npos) << text;
    EXPECT_NE(text.find("PrivateKeyEntry"), std::string::npos) << text;
  } else {
    // A missing keytool counts as a failure only when peers are required, and the cleanup below
    // still runs.
    if (test::peers_required()) ADD_FAILURE() << "keytool missing";
  }
  std::remove(path.c_str());
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace
}  // namespace vorna
