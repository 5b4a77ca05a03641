// PKCS#12 files of openssl with the GOST engine and of the JDK's keytool read
// by PKCS12_parse and P12_CTX, the refusals pinned for the algorithms not
// offered, the stdio codecs and the UCS-2 text conversion.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "certmodel/x509.hpp"
#include "certmodel/x509_cmp.hpp"
#include "core/bio.hpp"
#include "core/charset.hpp"
#include "core/err.hpp"
#include "messages/p12_ctx.hpp"
#include "messages/pkcs12.hpp"
#include "publickey/evp_pkey.hpp"
#include "tests/publickey/pkcs8_support.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna {
namespace {

using test::Code;

std::vector<unsigned char> file_bytes(const std::string& name) {
  std::ifstream f(std::string(VORNA_TEST_DATA) + "/p12/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

template <class T, void (*F)(T*)>
struct Del {
  void operator()(T* p) const { F(p); }
};
using P12Ptr = std::unique_ptr<PKCS12, Del<PKCS12, PKCS12_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Del<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Del<X509, X509_free>>;
using CtxPtr = std::unique_ptr<P12_CTX, Del<P12_CTX, P12_CTX_free>>;
void free_certs(Stack<X509>* s) { stack_pop_free(s, X509_free); }
using CertsPtr = std::unique_ptr<Stack<X509>, Del<Stack<X509>, free_certs>>;

P12Ptr load(const std::string& name) {
  const auto der = file_bytes(name);
  const unsigned char* p = der.data();
  return P12Ptr(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
}

struct Parsed {
  int ok = 0;
  KeyPtr key;
  CertPtr cert;
  CertsPtr ca;
  std::vector<Code> codes;
};
Parsed parse(const std::string& name, const char* pass) {
  Parsed r;
  P12Ptr p12 = load(name);
  if (p12 == nullptr) return r;
  EVP_PKEY* k = nullptr;
  X509* c = nullptr;
  Stack<X509>* ca = nullptr;
  ERR_clear_error();
  r.ok = PKCS12_parse(p12.get(), pass, &k, &c, &ca);
  r.key.reset(k);
  r.cert.reset(c);
  r.ca.reset(ca);
  r.codes = test::codes();
  return r;
}

bool has(const std::vector<Code>& got, Code c) { return std::find(got.begin(), got.end(), c) != got.end(); }

// P12_CTX_read_bio of a fixture: the result, the entries in the context.
int ctx_read(const std::string& name, const char* pass, int flags, CtxPtr* out) {
  const auto der = file_bytes(name);
  out->reset(P12_CTX_new());
  if (pass != nullptr) P12_CTX_set_default_password(out->get(), pass, 0);
  ::BIO* b = ::BIO_new_mem_buf(der.data(), static_cast<int>(der.size()));
  ERR_clear_error();
  const int ok = P12_CTX_read_bio(b, out->get(), flags);
  ::BIO_free(b);
  return ok;
}

std::vector<unsigned char> spki_of_cert(X509* x) {
  KeyPtr pub(X509_get_pubkey(x));
  return pub ? test::spki_der_of(pub.get()) : std::vector<unsigned char>{};
}

// The GOST engine's 2012 key bag (bare little-endian value) opens; the key is
// the engine's and matches the certificate.
TEST(P12Files, EngineGost2012FileOpens) {
  Parsed r = parse("gost2012_256_3des.p12", "secret");
  ASSERT_EQ(r.ok, 1) << r.codes.size();
  ASSERT_NE(r.key, nullptr);
  ASSERT_NE(r.cert, nullptr);
  EXPECT_EQ(r.key->type, 388);
  EXPECT_EQ(test::spki_der_of(r.key.get()), file_bytes("gost2012_256_pub.der"));
  EXPECT_EQ(spki_of_cert(r.cert.get()), file_bytes("gost2012_256_pub.der"));

  CtxPtr ctx;
  ASSERT_EQ(ctx_read("gost2012_256_3des.p12", "secret", 0, &ctx), 1);
  ASSERT_EQ(stack_num(ctx->info), 2);
  EXPECT_EQ(stack_value(ctx->info, 0)->type, P12_INFO_X509);
  EXPECT_STREQ(stack_value(ctx->info, 0)->name, "gost entry");
  EXPECT_EQ(stack_value(ctx->info, 1)->type, P12_INFO_PKEY);
}

// Bouncy Castle's GOST 2012 key store (RC2-40 certificates, 3DES key, SHA-1
// MAC): key and certificate under the friendly name, the key matching it.
TEST(P12Files, BouncyCastleGostKeyStore) {
  Parsed r = parse("bc_gost2012_256.p12", "secret");
  ASSERT_EQ(r.ok, 1) << ::testing::PrintToString(r.codes);
  ASSERT_NE(r.key, nullptr);
  ASSERT_NE(r.cert, nullptr);
  EXPECT_EQ(r.key->type, 388);
  EXPECT_EQ(test::spki_der_of(r.key.get()), spki_of_cert(r.cert.get()));
  CtxPtr ctx;
  ASSERT_EQ(ctx_read("bc_gost2012_256.p12", "secret", 0, &ctx), 1);
  ASSERT_EQ(stack_num(ctx->info), 2);
  EXPECT_STREQ(stack_value(ctx->info, 0)->name, "bc entry");
  EXPECT_STREQ(stack_value(ctx->info, 1)->name, "bc entry");
}

// The engine's 2001 key bag keeps failing: the value is no INTEGER (6, 106, 104).
TEST(P12Files, EngineGost2001KeyBagRefused) {
  Parsed r = parse("gost2001_3des.p12", "secret");
  EXPECT_EQ(r.ok, 0);
  EXPECT_TRUE(has(r.codes, Code{ERR_LIB_EVP, EVP_F_EVP_PKCS82PKEY, EVP_R_DECODE_ERROR}));
  // The certificate alone reads when the key is kept encrypted.
  CtxPtr ctx;
  ASSERT_EQ(ctx_read("gost2001_3des.p12", "secret", P12_FLAG_KEEP_ENCRYPTED, &ctx), 1);
  ASSERT_EQ(stack_num(ctx->info), 2);
  EXPECT_EQ(stack_value(ctx->info, 1)->type, P12_INFO_ENCKEY);
}

// The engine's GOST MACs are not the RFC 7292 MAC over our digest tables (the
// md_gost94 file's MAC is the RFC 7292 one over the engine's GOST R 34.11-94,
// as tests/data/p12/model_gost_mac.py recomputes), and
// OpenSSL's empty password is 00 00: each fails with 113; flag 1 reads the GOST
// ones.
TEST(P12Files, MacsNotOursFailWith113) {
  struct Case {
    const char* file;
    const char* pass;
  };
  for (const Case& c : {Case{"gost2012_256_mac94.p12", "secret"}, Case{"gost2012_256_mac12.p12", "secret"},
                        Case{"rsa_empty.p12", ""}}) {
    SCOPED_TRACE(c.file);
    Parsed r = parse(c.file, c.pass);
    EXPECT_EQ(r.ok, 0);
    ASSERT_FALSE(r.codes.empty());
    EXPECT_EQ(r.codes.back(), (Code{ERR_LIB_PKCS12, PKCS12_F_PKCS12_PARSE, PKCS12_R_MAC_VERIFY_FAILURE}));
  }
  for (const char* f : {"gost2012_256_mac94.p12", "gost2012_256_mac12.p12"}) {
    SCOPED_TRACE(f);
    CtxPtr ctx;
    EXPECT_EQ(ctx_read(f, "secret", P12_FLAG_NO_MAC_CHECK, &ctx), 1);
    EXPECT_EQ(stack_num(ctx->info), 2);
  }
}

// openssl opens a file of ours made with the empty password (no bytes).
TEST(P12Files, OpensslOpensOurEmptyPasswordFile) {
  if (!test::command_works("openssl version")) VORNA_PEER_MISSING("openssl");
  test::RandScope rand;
  const auto kder = file_bytes("rsa_key.der");
  KeyPtr key(EVP_PKEY_read_buffer(kder.data(), static_cast<int>(kder.size()), nullptr, nullptr, nullptr));
  const auto cder = file_bytes("rsa.der");
  const unsigned char* p = cder.data();
  CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(cder.size())));
  ASSERT_NE(key, nullptr);
  ASSERT_NE(cert, nullptr);
  P12Ptr ours(PKCS12_create(nullptr, "empty", key.get(), cert.get(), nullptr, 0, NID_pbeWithSHA1And3_KeyTripleDES_CBC,
                            0, 0, 0));
  ASSERT_NE(ours, nullptr);
  const std::string path = testing::TempDir() + "p12_empty_ours.p12";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(i2d_PKCS12_fp(f, ours.get()), 1);
  std::fclose(f);
  const std::string cmd = "openssl pkcs12 -info -nodes -passin pass: -in '" + path + "'";
  EXPECT_TRUE(test::command_works(cmd.c_str()));
  std::remove(path.c_str());
}

// A UTF-8 Cyrillic password read under input set 5 (openssl converts it to
// UCS-2 the same way).
TEST(P12Files, CyrillicPasswordUnderUtf8Input) {
  const int saved = X509_NAME_get_insymset();
  X509_NAME_set_insymset(SYMSET_UTF8);
  Parsed r = parse("rsa_cyrillic.p12", "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c");
  X509_NAME_set_insymset(saved);
  ASSERT_EQ(r.ok, 1) << r.codes.size();
  EXPECT_NE(r.key, nullptr);
  EXPECT_NE(r.cert, nullptr);
}

// -legacy files of openssl and the JDK's legacy key stores read; keys match
// their certificates and the openssl file gives the key it was made from.
TEST(P12Files, LegacyFilesRead) {
  Parsed r = parse("rsa_legacy.p12", "secret");
  ASSERT_EQ(r.ok, 1) << r.codes.size();
  ASSERT_NE(r.key, nullptr);
  const auto want = file_bytes("rsa_key.der");
  KeyPtr orig(EVP_PKEY_read_buffer(want.data(), static_cast<int>(want.size()), nullptr, nullptr, nullptr));
  ASSERT_NE(orig, nullptr);
  EXPECT_EQ(test::spki_der_of(r.key.get()), test::spki_der_of(orig.get()));

  Parsed j = parse("jdk_legacy.p12", "secret");
  ASSERT_EQ(j.ok, 1) << j.codes.size();
  ASSERT_NE(j.key, nullptr);
  ASSERT_NE(j.cert, nullptr);
  EXPECT_EQ(test::spki_der_of(j.key.get()), spki_of_cert(j.cert.get()));
  CtxPtr ctx;
  ASSERT_EQ(ctx_read("jdk_legacy.p12", "secret", 0, &ctx), 1);
  bool named = false;
  for (int i = 0; i < stack_num(ctx->info); ++i)
    named = named || (stack_value(ctx->info, i)->name != nullptr && std::string(stack_value(ctx->info, i)->name) == "jdk");
  EXPECT_TRUE(named);
}

// PBES2 with a PRF other than the ones offered: OpenSSL 3's and the JDK's
// defaults (hmacWithSHA256) and the engine's GOST PBE (HMAC-Streebog-512)
// fail with (6, 116, 123).
TEST(P12Files, Pbes2PrfsNotOfferedRefused) {
  for (const char* f : {"rsa_default.p12", "jdk_default.p12", "gost2012_256_gost89.p12"}) {
    SCOPED_TRACE(f);
    CtxPtr ctx;
    EXPECT_EQ(ctx_read(f, "secret", P12_FLAG_NO_MAC_CHECK, &ctx), 0);
    EXPECT_TRUE(has(test::codes(), Code{ERR_LIB_EVP, EVP_F_PKCS5_V2_PBE_KEYIVGEN, 123}));
    ERR_clear_error();
  }
}

// The stdio codecs: a file read through FILE and written back gives its bytes.
TEST(P12Files, StdioCodecsRoundTrip) {
  const std::string in = std::string(VORNA_TEST_DATA) + "/p12/rsa_3des.p12";
  FILE* f = std::fopen(in.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  P12Ptr p12(vorna::d2i_PKCS12_fp(f, nullptr));
  std::fclose(f);
  ASSERT_NE(p12, nullptr);
  const std::string out = testing::TempDir() + "p12_fp_round.p12";
  FILE* g = std::fopen(out.c_str(), "wb");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(i2d_PKCS12_fp(g, p12.get()), 1);
  std::fclose(g);
  // The same bytes as the memory codec writes (ContentInfos indefinite).
  std::ifstream back(out, std::ios::binary);
  const std::vector<unsigned char> got{std::istreambuf_iterator<char>(back), std::istreambuf_iterator<char>()};
  P12Ptr mem = load("rsa_3des.p12");
  ASSERT_NE(mem, nullptr);
  const int n = i2d_PKCS12(mem.get(), nullptr);
  ASSERT_GT(n, 0);
  std::vector<unsigned char> want(static_cast<size_t>(n));
  unsigned char* w = want.data();
  ASSERT_EQ(i2d_PKCS12(mem.get(), &w), n);
  EXPECT_EQ(got, want);
  std::remove(out.c_str());

  // A file that is no PFX.
  const std::string junk = std::string(VORNA_TEST_DATA) + "/p12/ca.pem";
  FILE* j = std::fopen(junk.c_str(), "rb");
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(vorna::d2i_PKCS12_fp(j, nullptr), nullptr);
  std::fclose(j);
  ERR_clear_error();
}

// UCS-2 to the output set: the trailing 00 00 dropped, Cyrillic in CP1251 and
// UTF-8, the empty text.
TEST(P12Files, Uni2ascTable) {
  struct Case {
    const char* name;
    int outset;
    std::vector<unsigned char> uni;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ascii_with_terminator", SYMSET_CP1251, {0x00, 'a', 0x00, 'b', 0x00, 0x00}, "ab"},
      {"ascii_without", SYMSET_CP1251, {0x00, 'a', 0x00, 'b'}, "ab"},
      {"cyrillic_cp1251", SYMSET_CP1251, {0x04, 0x30, 0x04, 0x4f, 0x00, 0x00}, "\xe0\xff"},
      {"cyrillic_utf8", SYMSET_UTF8, {0x04, 0x30, 0x04, 0x4f, 0x00, 0x00}, "\xd0\xb0\xd1\x8f"},
      {"terminator_only", SYMSET_CP1251, {0x00, 0x00}, ""},
      {"nothing", SYMSET_CP1251, {}, ""},
  };
  const int saved = X509_NAME_get_outsymset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X509_NAME_set_outsymset(c.outset);
    char* got = uni2asc(c.uni.empty() ? nullptr : c.uni.data(), static_cast<int>(c.uni.size()));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), c.want);
    std::free(got);
  }
  X509_NAME_set_outsymset(saved);
}

}  // namespace
}  // namespace vorna
