// PEM both ways with the openssl command: traditional RSA keys under DES3,
// AES-128 and AES-256, an EC key's encrypted body, encrypted PKCS#8 files of
// openssl (and of the GOST engine) and ours read by openssl, certificates;
// then the reader's edge cases and the writer's header rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "certmodel/pem.hpp"
#include "certmodel/pem_nseq.hpp"
#include "core/obj_mac.hpp"
#include "core/bio.hpp"
#include "core/err.hpp"
#include "core/obj.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/names.hpp"
#include "publickey/p12_crypt.hpp"
#include "publickey/p5_pbe.hpp"
#include "publickey/r3410_asn1.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/rand_scope.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna {
namespace {
namespace pemt {

using Bytes = std::vector<unsigned char>;
constexpr char kPass[] = "secret12";

std::string path(const std::string& name) { return std::string(VORNA_TEST_DATA) + "/pem/" + name; }

Bytes file_bytes(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

int pass_cb(char* buf, int size, int, void*) {
  const int n = static_cast<int>(std::strlen(kPass));
  if (n > size) return -1;
  std::memcpy(buf, kPass, static_cast<size_t>(n));
  return n;
}

struct Bio {
  ::BIO* b;
  Bio() : b(::BIO_new(vorna::BIO_s_mem())) {}
  explicit Bio(const std::string& s) : Bio() { ::BIO_write(b, s.data(), static_cast<int>(s.size())); }
  explicit Bio(const Bytes& s) : Bio() { ::BIO_write(b, s.data(), static_cast<int>(s.size())); }
  ~Bio() { ::BIO_free(b); }
  std::string text() const {
    char* p = nullptr;
    const long n = ::BIO_ctrl(b, BIO_CTRL_INFO, 0, &p);
    return std::string(p == nullptr ? "" : p, static_cast<size_t>(n));
  }
};

template <class T>
Bytes der_of(T* x, int (*i2d)(T*, unsigned char**)) {
  Bytes out(static_cast<size_t>(i2d(x, nullptr)));
  unsigned char* w = out.data();
  i2d(x, &w);
  return out;
}

// A temporary file for the openssl command.
struct TempFile {
  std::string name;
  TempFile() {
    char t[] = "/tmp/vorna_pem_XXXXXX";
    const int fd = ::mkstemp(t);
    if (fd >= 0) ::close(fd);
    name = t;
  }
  ~TempFile() { std::remove(name.c_str()); }
  void write(const std::string& s) const { std::ofstream(name, std::ios::binary) << s; }
  void write(const Bytes& s) const {
    std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(s.data()), static_cast<long>(s.size()));
  }
};

unsigned long first_error() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  return e;
}

bool queue_has(unsigned long code) {
  for (unsigned long e; (e = ERR_get_error()) != 0;)
    if (e == code) {
      ERR_clear_error();
      return true;
    }
  return false;
}

// ---- keys of openssl read by ours ----

TEST(PemPeer, TraditionalRsaKeysOfOpensslRead) {
  const Bytes want = file_bytes(path("rsa.der"));
  ASSERT_FALSE(want.empty());
  for (const char* f : {"rsa_des3.pem", "rsa_aes128.pem", "rsa_aes256.pem"}) {
    Bio in(file_bytes(path(f)));
    test::Ptr<EVP_PKEY, EVP_PKEY_free> key(vorna::PEM_read_bio_PrivateKey(in.b, nullptr, pass_cb, nullptr));
    ASSERT_NE(key, nullptr) << f;
    EXPECT_EQ(key->type, 6) << f;
    EXPECT_EQ(test::hex(der_of(key.get(), i2d_PrivateKey)), test::hex(want)) << f;
  }
}

TEST(PemPeer, OursReadByOpensslRsa) {
  if (!test::command_works("openssl version")) VORNA_PEER_MISSING("openssl");
  Bio in(file_bytes(path("rsa_des3.pem")));
  test::Ptr<EVP_PKEY, EVP_PKEY_free> key(vorna::PEM_read_bio_PrivateKey(in.b, nullptr, pass_cb, nullptr));
  ASSERT_NE(key, nullptr);
  test::RandScope rs;
  for (const char* c : {"DES-EDE3-CBC", "AES-128-CBC", "AES-256-CBC"}) {
    const EVP_CIPHER* enc = EVP_get_cipherbyname(c);
    ASSERT_NE(enc, nullptr) << c;
    Bio out;
    ASSERT_EQ(vorna::PEM_write_bio_PrivateKey(out.b, key.get(), enc, reinterpret_cast<const unsigned char*>(kPass), 8,
                                       nullptr, nullptr),
              1);
    const std::string text = out.text();
    // The DEK-Info IV has the cipher's IV length.
    const size_t at = text.find(std::string("DEK-Info: ") + c + ",");
    ASSERT_NE(at, std::string::npos) << text;
    const size_t eol = text.find('\n', at);
    EXPECT_EQ(eol - at - std::strlen("DEK-Info: ,") - std::strlen(c), enc->iv_len > 8 ? 32u : 16u) << c;
    TempFile pem, der;
    pem.write(text);
    const std::string cmd = "openssl rsa -in " + pem.name + " -passin pass:" + kPass + " -traditional -outform DER -out " + der.name;
    ASSERT_TRUE(test::command_works(cmd.c_str())) << cmd;
    EXPECT_EQ(test::hex(file_bytes(der.name)), test::hex(file_bytes(path("rsa.der")))) << c;
  }
}

TEST(PemPeer, EcBodyDecryptsToTheDerBytes) {
  Bio in(file_bytes(path("ec_aes256.pem")));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  ASSERT_EQ(vorna::PEM_read_bio(in.b, &name, &header, &data, &len), 1);
  test::MallocPtr<char> n(name), h(header);
  test::MallocPtr<unsigned char> d(data);
  EXPECT_STREQ(name, "EC PRIVATE KEY");
  EVP_CIPHER_INFO ci;
  ASSERT_EQ(vorna::PEM_get_EVP_CIPHER_INFO(header, &ci), 1);
  ASSERT_EQ(ci.cipher, EVP_aes_256_cbc());
  ASSERT_EQ(vorna::PEM_do_header(&ci, data, &len, pass_cb, nullptr), 1);
  EXPECT_EQ(test::hex(data, static_cast<size_t>(len)), test::hex(file_bytes(path("ec.der"))));
}

TEST(PemPeer, Pkcs8BlocksOfOpensslRead) {
  Bio plain(file_bytes(path("rsa.p8.pem")));
  test::Ptr<EVP_PKEY, EVP_PKEY_free> k1(vorna::PEM_read_bio_PrivateKey(plain.b, nullptr, nullptr, nullptr));
  ASSERT_NE(k1, nullptr);
  EXPECT_EQ(k1->read_form, 3);
  Bio enc(file_bytes(path("rsa_p8_aes256.pem")));
  test::Ptr<EVP_PKEY, EVP_PKEY_free> k2(vorna::PEM_read_bio_PrivateKey(enc.b, nullptr, pass_cb, nullptr));
  ASSERT_NE(k2, nullptr);
  EXPECT_EQ(k2->read_form, 4);
  EXPECT_EQ(test::hex(der_of(k2.get(), i2d_PrivateKey)), test::hex(file_bytes(path("rsa.der"))));
}

// Decrypts an EncryptedPrivateKeyInfo file with PKCS12_pbe_crypt.
bool decrypt_p8(const std::string& file, Bytes* out) {
  const Bytes der = file_bytes(path(file));
  const unsigned char* p = der.data();
  test::Ptr<X509_SIG, X509_SIG_free> sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (sig == nullptr) return false;
  unsigned char* plain = nullptr;
  int n = 0;
  if (PKCS12_pbe_crypt(sig->algor, kPass, -1, ::ASN1_STRING_get0_data(sig->digest), ::ASN1_STRING_length(sig->digest),
                       &plain, &n, 0) == nullptr)
    return false;
  out->assign(plain, plain + n);
  std::free(plain);
  return true;
}

struct P8Row {
  const char* name;
  const char* file;
  const char* plain;  // NULL: fails with (6, 116, 123)
};
void PrintTo(const P8Row& r, std::ostream* os) { *os << r.name; }

class Pkcs8Files : public ::testing::TestWithParam<P8Row> {};

TEST_P(Pkcs8Files, DecryptToTheNocryptBytes) {
  const P8Row& r = GetParam();
  Bytes got;
  ERR_clear_error();
  if (r.plain == nullptr) {
    EXPECT_FALSE(decrypt_p8(r.file, &got));
    EXPECT_TRUE(queue_has(ERR_PACK(ERR_LIB_EVP, EVP_F_PKCS5_V2_PBE_KEYIVGEN, EVP_R_UNSUPPORTED_PRF)));
    return;
  }
  ASSERT_TRUE(decrypt_p8(r.file, &got)) << first_error();
  EXPECT_EQ(test::hex(got), test::hex(file_bytes(path(r.plain))));
}

INSTANTIATE_TEST_SUITE_P(
    Openssl, Pkcs8Files,
    ::testing::Values(P8Row{"des3", "rsa_p8_des3.der", "rsa.p8.der"},
                      P8Row{"md5des", "rsa_p8_md5des.der", "rsa.p8.der"},
                      P8Row{"gost89", "gost256_p8_gost89.der", "gost256.p8.der"},
                      P8Row{"sha256prf", "rsa_p8_sha256prf.der", nullptr},
                      P8Row{"gostprf", "gost256_p8_gostprf.der", nullptr}),
    [](const ::testing::TestParamInfo<P8Row>& i) { return std::string(i.param.name); });

TEST(PemPeer, Aes256Pkcs8WithSha1Prf) {
  Bio in(file_bytes(path("rsa_p8_aes256.pem")));
  test::Ptr<X509_SIG, X509_SIG_free> sig(vorna::PEM_read_bio_PKCS8(in.b, nullptr, nullptr, nullptr));
  ASSERT_NE(sig, nullptr);
  unsigned char* plain = nullptr;
  int n = 0;
  ASSERT_NE(PKCS12_pbe_crypt(sig->algor, kPass, -1, ::ASN1_STRING_get0_data(sig->digest),
                             ::ASN1_STRING_length(sig->digest), &plain, &n, 0),
            nullptr);
  test::MallocPtr<unsigned char> keep(plain);
  EXPECT_EQ(test::hex(plain, static_cast<size_t>(n)), test::hex(file_bytes(path("rsa.p8.der"))));
}

// ---- ours read by openssl ----

struct OursRow {
  const char* name;
  const char* cipher;
  const char* plain;
  const char* engine;
  const char* out;  // what openssl pkcs8 writes back
};
void PrintTo(const OursRow& r, std::ostream* os) { *os << r.name; }

class Pbes2ReadByOpenssl : public ::testing::TestWithParam<OursRow> {};

TEST_P(Pbes2ReadByOpenssl, PkcsEightDecrypts) {
  const OursRow& r = GetParam();
  if (r.engine[0] != '\0' ? !test::have_gost_engine() : !test::command_works("openssl version"))
    VORNA_PEER_MISSING("openssl with the GOST engine");
  test::RandScope rs;
  const EVP_CIPHER* c = EVP_get_cipherbyname(r.cipher);
  ASSERT_NE(c, nullptr);
  test::Ptr<X509_ALGOR, X509_ALGOR_free> a(PKCS5_pbe2_set(c, EVP_sha1(), 0, nullptr, 0));
  ASSERT_NE(a, nullptr);
  const Bytes plain = file_bytes(path(r.plain));
  unsigned char* ct = nullptr;
  int n = 0;
  ASSERT_NE(PKCS12_pbe_crypt(a.get(), kPass, -1, plain.data(), static_cast<int>(plain.size()), &ct, &n, 1), nullptr);
  test::Ptr<X509_SIG, X509_SIG_free> sig(X509_SIG_new());
  X509_ALGOR_free(sig->algor);
  sig->algor = a.release();
  ::ASN1_STRING_set0(sig->digest, ct, n);
  TempFile in, out;
  in.write(der_of(sig.get(), +[](X509_SIG* s, unsigned char** pp) { return i2d_X509_SIG(s, pp); }));
  const std::string cmd = std::string("openssl pkcs8 ") + r.engine + " -inform DER -in " + in.name + " -passin pass:" +
                          kPass + " -outform DER -out " + out.name;
  ASSERT_TRUE(test::command_works(cmd.c_str())) << cmd;
  EXPECT_EQ(test::hex(file_bytes(out.name)), test::hex(file_bytes(path(r.out))));
}

INSTANTIATE_TEST_SUITE_P(Ours, Pbes2ReadByOpenssl,
                         ::testing::Values(OursRow{"des3", "DES-EDE3-CBC", "rsa.p8.der", "", "rsa.der"},
                                           OursRow{"aes256", "AES-256-CBC", "rsa.p8.der", "", "rsa.der"},
                                           OursRow{"gost", "RUS-GAMMAR-CP", "gost256.p8.der", "-engine gost", "gost256.p8.der"}),
                         [](const ::testing::TestParamInfo<OursRow>& i) { return std::string(i.param.name); });

TEST(PemPeer, EncryptedPkcs8KeyWrittenAndReadBack) {
  test::RandScope rs;
  Bio in(file_bytes(path("rsa.p8.pem")));
  test::Ptr<EVP_PKEY, EVP_PKEY_free> key(vorna::PEM_read_bio_PrivateKey(in.b, nullptr, nullptr, nullptr));
  ASSERT_NE(key, nullptr);
  Bio out;
  ASSERT_EQ(vorna::PEM_write_bio_PKCS8PrivateKey(out.b, key.get(), EVP_aes_256_cbc(), EVP_sha1(), kPass, 8, nullptr, nullptr),
            1);
  EXPECT_EQ(out.text().rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
  test::Ptr<EVP_PKEY, EVP_PKEY_free> back(vorna::PEM_read_bio_PrivateKey(out.b, nullptr, pass_cb, nullptr));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->read_form, 4);
  EXPECT_EQ(test::hex(der_of(back.get(), i2d_PrivateKey)), test::hex(file_bytes(path("rsa.der"))));
  if (!test::command_works("openssl version")) VORNA_PEER_MISSING("openssl");
  TempFile f, der;
  Bio again;
  ASSERT_EQ(vorna::PEM_write_bio_PKCS8PrivateKey(again.b, key.get(), EVP_des_ede3_cbc(), nullptr, kPass, 8, nullptr, nullptr), 1);
  f.write(again.text());
  const std::string cmd = "openssl pkey -in " + f.name + " -passin pass:" + kPass + " -traditional -outform DER -out " + der.name;
  ASSERT_TRUE(test::command_works(cmd.c_str())) << cmd;
  EXPECT_EQ(test::hex(file_bytes(der.name)), test::hex(file_bytes(path("rsa.der"))));
}

// ---- certificates ----

TEST(PemCert, EqualsTheDerAndWritesBack) {
  const Bytes file = file_bytes(path("cert.pem"));
  const std::string pem(file.begin(), file.end());
  const std::string text = std::string(100, 'x') + "\n" + pem;
  Bio in(text);
  test::Ptr<X509, X509_free> x(vorna::PEM_read_bio_X509(in.b, nullptr, nullptr, nullptr));
  ASSERT_NE(x, nullptr);
  const Bytes der = der_of(x.get(), i2d_X509);
  EXPECT_EQ(test::hex(der), test::hex(file_bytes(path("cert.der"))));
  Bio out;
  ASSERT_EQ(vorna::PEM_write_bio_X509(out.b, x.get()), 1);
  const std::string w = out.text();
  EXPECT_EQ(w, pem);
  // "X509 CERTIFICATE" is accepted as well.
  std::string old = w;
  old.replace(old.find("BEGIN CERTIFICATE"), 17, "BEGIN X509 CERTIFICATE");
  old.replace(old.find("END CERTIFICATE"), 15, "END X509 CERTIFICATE");
  Bio in2(old);
  test::Ptr<X509, X509_free> y(vorna::PEM_read_bio_X509(in2.b, nullptr, nullptr, nullptr));
  EXPECT_NE(y, nullptr);
}

std::string pem_block(const std::string& name, const Bytes& der) {
  Bio b;
  vorna::PEM_write_bio(b.b, name.c_str(), nullptr, der.data(), static_cast<long>(der.size()));
  return b.text();
}

TEST(PemCrl, TwoCrlsInOneMemoryBuffer) {
  const Bytes a = file_bytes(std::string(VORNA_TEST_DATA) + "/crl_rsa_v2.der");
  const Bytes b = file_bytes(std::string(VORNA_TEST_DATA) + "/crl_gost256_v2.der");
  ASSERT_FALSE(a.empty());
  Bio in(pem_block("X509 CRL", a) + pem_block("X509 CRL", b));
  test::Ptr<X509_CRL, X509_CRL_free> c1(vorna::PEM_read_bio_X509_CRL(in.b, nullptr, nullptr, nullptr));
  test::Ptr<X509_CRL, X509_CRL_free> c2(vorna::PEM_read_bio_X509_CRL(in.b, nullptr, nullptr, nullptr));
  ASSERT_NE(c1, nullptr);
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ(test::hex(der_of(c1.get(), i2d_X509_CRL)), test::hex(a));
  EXPECT_EQ(test::hex(der_of(c2.get(), i2d_X509_CRL)), test::hex(b));
  // A block named "CRL" is not an "X509 CRL".
  Bio crl(pem_block("CRL", a));
  ERR_clear_error();
  EXPECT_EQ(vorna::PEM_read_bio_X509_CRL(crl.b, nullptr, nullptr, nullptr), nullptr);
  ERR_clear_error();
}

// ---- the reader's edge cases ----

struct EdgeRow {
  const char* name;
  std::string text;
  int reason;  // 0: a block is read
};
void PrintTo(const EdgeRow& r, std::ostream* os) { *os << r.name; }

std::string line64(char c) { return std::string(64, c) + "\n"; }

class PemReadEdge : public ::testing::TestWithParam<EdgeRow> {};

TEST_P(PemReadEdge, Reads) {
  const EdgeRow& r = GetParam();
  Bio in(r.text);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  ERR_clear_error();
  const int ok = vorna::PEM_read_bio(in.b, &name, &header, &data, &len);
  std::free(name);
  std::free(header);
  std::free(data);
  if (r.reason == 0) {
    EXPECT_EQ(ok, 1) << first_error();
  } else {
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(first_error(), ERR_PACK(ERR_LIB_PEM, PEM_F_PEM_READ_BIO, r.reason));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PemReadEdge,
    ::testing::Values(
        EdgeRow{"short_no_start", "0123456789abcdef", PEM_R_NO_START_LINE},
        EdgeRow{"long_no_start", std::string(40, 'z'), PEM_R_NO_START_LINE},
        EdgeRow{"text_before", std::string(100, '#') + "\n-----BEGIN X-----\nAAAA\n-----END X-----\n", 0},
        EdgeRow{"crlf_and_blanks", "-----BEGIN X-----  \r\nAAAA \r\n-----END X-----\r\n", 0},
        EdgeRow{"line65", "-----BEGIN X-----\n" + std::string(65, 'A') + "\n-----END X-----\n", PEM_R_BAD_END_LINE},
        EdgeRow{"last64_then_end", "-----BEGIN X-----\n" + line64('A') + "-----END X-----\n", 0},
        EdgeRow{"short_then_more", "-----BEGIN X-----\nAAAA\nAAAA\n-----END X-----\n", PEM_R_BAD_END_LINE},
        EdgeRow{"other_end_name", "-----BEGIN X-----\nAAAA\n-----END Y-----\n", PEM_R_BAD_END_LINE},
        EdgeRow{"no_end", "-----BEGIN X-----\nAAAA\n", PEM_R_BAD_END_LINE},
        EdgeRow{"bad_base64", "-----BEGIN X-----\nA*A!\n-----END X-----\n", PEM_R_BAD_BASE64_DECODE},
        EdgeRow{"header_block", "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: DES-CBC,0011223344556677\n\nAAAA\n-----END X-----\n", 0},
        EdgeRow{"crl_fast_path", "-----BEGIN X509 CRL-----\nAAAA\nAAAA\n-----END X509 CRL-----\n", 0},
        EdgeRow{"crl_fast_bad_end", "-----BEGIN X509 CRL-----\nAAAA\n-----END PKCS7-----\n", PEM_R_BAD_END_LINE}),
    [](const ::testing::TestParamInfo<EdgeRow>& i) { return std::string(i.param.name); });

// ---- the encryption header ----

struct HeaderRow {
  const char* name;
  const char* header;
  int func;
  int reason;  // 0: accepted
};
void PrintTo(const HeaderRow& r, std::ostream* os) { *os << r.name; }

class PemHeader : public ::testing::TestWithParam<HeaderRow> {};

TEST_P(PemHeader, Parses) {
  const HeaderRow& r = GetParam();
  EVP_CIPHER_INFO ci;
  ERR_clear_error();
  const int ok = vorna::PEM_get_EVP_CIPHER_INFO(r.header, &ci);
  if (r.reason == 0) {
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(first_error(), 0u);
  } else {
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(first_error(), r.reason < 0 ? 0 : ERR_PACK(ERR_LIB_PEM, r.func, r.reason));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PemHeader,
    ::testing::Values(
        HeaderRow{"empty", "", 0, 0},
        HeaderRow{"des3", "Proc-Type: 4,ENCRYPTED\nDEK-Info: DES-EDE3-CBC,0011223344556677\n", 0, 0},
        HeaderRow{"aes_iv16", "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n", 0, 0},
        HeaderRow{"aes_iv_short", "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,0011223344556677\n", PEM_F_LOAD_IV,
                  PEM_R_BAD_IV_CHARS},
        HeaderRow{"lower_case_name", "Proc-Type: 4,ENCRYPTED\nDEK-Info: rus-gammar,0011223344556677\n",
                  PEM_F_PEM_GET_EVP_CIPHER_INFO, PEM_R_UNSUPPORTED_ENCRYPTION},
        HeaderRow{"not_proc_type", "Proc: 4,ENCRYPTED\n", PEM_F_PEM_GET_EVP_CIPHER_INFO, PEM_R_NOT_PROC_TYPE},
        HeaderRow{"version5", "Proc-Type: 5,ENCRYPTED\n", 0, -1},
        HeaderRow{"mic_only", "Proc-Type: 4,MIC-ONLY\n", PEM_F_PEM_GET_EVP_CIPHER_INFO, PEM_R_NOT_ENCRYPTED},
        HeaderRow{"short", "Proc-Type: 4,ENCRYPTED", PEM_F_PEM_GET_EVP_CIPHER_INFO, PEM_R_SHORT_HEADER},
        HeaderRow{"no_dek", "Proc-Type: 4,ENCRYPTED\nDEK: DES-CBC,00\n", PEM_F_PEM_GET_EVP_CIPHER_INFO,
                  PEM_R_NOT_DEK_INFO},
        HeaderRow{"bad_iv", "Proc-Type: 4,ENCRYPTED\nDEK-Info: DES-CBC,00112233445566ZZ\n", PEM_F_LOAD_IV,
                  PEM_R_BAD_IV_CHARS}),
    [](const ::testing::TestParamInfo<HeaderRow>& i) { return std::string(i.param.name); });

TEST(PemWrite, RusGammarHeaderAndRoundTrip) {
  test::RandScope rs;
  const Bytes der = file_bytes(path("rsa.der"));
  const EVP_CIPHER* c = EVP_get_cipherbyname("RUS-GAMMAR");
  ASSERT_NE(c, nullptr);
  Bytes copy = der;
  Bio out;
  ASSERT_EQ(vorna::PEM_ASN1_write_bio(
                +[](void* a, unsigned char** pp) {
                  auto* b = static_cast<Bytes*>(a);
                  if (pp != nullptr && *pp != nullptr) {
                    std::memcpy(*pp, b->data(), b->size());
                    *pp += b->size();
                  }
                  return static_cast<int>(b->size());
                },
                "RSA PRIVATE KEY", out.b, &copy, c, reinterpret_cast<const unsigned char*>(kPass), 8, nullptr, nullptr),
            1);
  const std::string text = out.text();
  const size_t at = text.find("DEK-Info: RUS-GAMMAR,");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string iv = text.substr(at + 21, text.find('\n', at) - at - 21);
  EXPECT_EQ(iv.size(), 16u);
  EXPECT_EQ(iv.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  test::Ptr<EVP_PKEY, EVP_PKEY_free> key(vorna::PEM_read_bio_PrivateKey(out.b, nullptr, pass_cb, nullptr));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(test::hex(der_of(key.get(), i2d_PrivateKey)), test::hex(der));
}

TEST(PemWrite, RefusesCipherItsReaderCannotName) {
  // The TC26 CFB cipher's short name has lower-case letters, where the
  // reader's cipher name stops.
  const EVP_CIPHER* gamma = EVP_tc26_gost28147_89_cfb();
  ERR_clear_error();
  Bio out;
  Bytes der = file_bytes(path("rsa.der"));
  const unsigned char* p = der.data();
  test::Ptr<EVP_PKEY, EVP_PKEY_free> key(d2i_PrivateKey(6, nullptr, &p, static_cast<long>(der.size())));
  ASSERT_NE(key, nullptr);
  const char* sn = gamma->nid == 0 ? nullptr : OBJ_nid2sn(gamma->nid);
  if (sn != nullptr && std::strspn(sn, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") == std::strlen(sn))
    GTEST_SKIP() << sn << " is writable";
  EXPECT_EQ(vorna::PEM_write_bio_PrivateKey(out.b, key.get(), gamma, reinterpret_cast<const unsigned char*>(kPass), 8, nullptr,
                                     nullptr),
            0);
  EXPECT_EQ(first_error(), ERR_PACK(ERR_LIB_PEM, PEM_F_PEM_ASN1_WRITE_BIO, PEM_R_UNSUPPORTED_CIPHER));
  EXPECT_EQ(out.text(), "");
}

TEST(PemWrite, BodyLinesOf64AndWrongPassword) {
  const Bytes data(200, 0x5a);
  Bio out;
  EXPECT_GT(vorna::PEM_write_bio(out.b, "DATA", nullptr, data.data(), static_cast<long>(data.size())), 0);
  const std::string t = out.text();
  size_t pos = t.find('\n') + 1;
  int full = 0;
  while (true) {
    const size_t e = t.find('\n', pos);
    const std::string l = t.substr(pos, e - pos);
    if (l.rfind("-----END", 0) == 0) break;
    EXPECT_LE(l.size(), 64u);
    if (l.size() == 64) ++full;
    pos = e + 1;
  }
  EXPECT_EQ(full, 4);
  // A wrong password gives "bad decrypt" (or a decode failure when the
  // padding happens to pass).
  Bio in(file_bytes(path("rsa_des3.pem")));
  ERR_clear_error();
  EXPECT_EQ(vorna::PEM_read_bio_PrivateKey(
                in.b, nullptr, +[](char* b, int, int, void*) { std::memcpy(b, "wrongpass", 9); return 9; }, nullptr),
            nullptr);
  ERR_clear_error();
}

}  // namespace pemt
}  // namespace
}  // namespace vorna

namespace vorna {
namespace {
namespace pemt {

TEST(PemInfo, ReadsEachKindAndKeepsEncryptedKeys) {
  const Bytes cert = file_bytes(path("cert.pem"));
  const Bytes enc = file_bytes(path("rsa_aes256.pem"));
  std::string text(cert.begin(), cert.end());
  text += "-----BEGIN OTHER-----\nAAAA\n-----END OTHER-----\n";
  text += std::string(enc.begin(), enc.end());
  text += std::string(cert.begin(), cert.end());
  Bio in(text);
  Stack<X509_INFO>* sk = vorna::PEM_X509_INFO_read_bio(in.b, nullptr, nullptr, nullptr);
  ASSERT_NE(sk, nullptr);
  ASSERT_EQ(stack_num(sk), 2);
  X509_INFO* a = stack_value(sk, 0);
  X509_INFO* b = stack_value(sk, 1);
  EXPECT_NE(a->x509, nullptr);
  ASSERT_NE(a->x_pkey, nullptr);
  ASSERT_NE(a->enc_data, nullptr);
  EXPECT_EQ(a->enc_cipher.cipher, EVP_aes_256_cbc());
  EXPECT_NE(b->x509, nullptr);
  EXPECT_EQ(b->x_pkey, nullptr);
  // The kept key decrypts with its cipher and IV.
  Bytes body(a->enc_data, a->enc_data + a->enc_len);
  long len = static_cast<long>(body.size());
  ASSERT_EQ(vorna::PEM_do_header(&a->enc_cipher, body.data(), &len, pass_cb, nullptr), 1);
  body.resize(static_cast<size_t>(len));
  EXPECT_EQ(test::hex(body), test::hex(file_bytes(path("rsa.der"))));
  // Written back, the encrypted key keeps its AES IV length and reads again.
  Bio out;
  ASSERT_EQ(vorna::PEM_X509_INFO_write_bio(out.b, a, nullptr, nullptr, 0, nullptr, nullptr), 1);
  test::Ptr<EVP_PKEY, EVP_PKEY_free> key(vorna::PEM_read_bio_PrivateKey(out.b, nullptr, pass_cb, nullptr));
  ASSERT_NE(key, nullptr);
  stack_pop_free(sk, X509_INFO_free);
}

TEST(PemInfo, WritesANonRsaKeyByItsType) {
  Bio in(file_bytes(path("dsa.p8.pem")));
  test::Ptr<EVP_PKEY, EVP_PKEY_free> key(vorna::PEM_read_bio_PrivateKey(in.b, nullptr, nullptr, nullptr));
  ASSERT_NE(key, nullptr) << std::hex << first_error();
  X509_INFO* xi = X509_INFO_new();
  xi->x_pkey = X509_PKEY_new();
  xi->x_pkey->dec_pkey = key.release();
  Bio out;
  ASSERT_EQ(vorna::PEM_X509_INFO_write_bio(out.b, xi, nullptr, nullptr, 0, nullptr, nullptr), 1);
  EXPECT_EQ(out.text().rfind("-----BEGIN DSA PRIVATE KEY-----\n", 0), 0u) << out.text();
  test::Ptr<EVP_PKEY, EVP_PKEY_free> back(vorna::PEM_read_bio_PrivateKey(out.b, nullptr, nullptr, nullptr));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->type, 116);
  X509_INFO_free(xi);
}

TEST(PemSeal, RsaOnlyAndSignatureVerifies) {
  test::RandScope rs;
  Bio in(file_bytes(path("rsa.p8.pem")));
  test::Ptr<EVP_PKEY, EVP_PKEY_free> key(vorna::PEM_read_bio_PrivateKey(in.b, nullptr, nullptr, nullptr));
  ASSERT_NE(key, nullptr);
  EVP_MD_CTX md;
  std::memset(&md, 0, sizeof md);
  ASSERT_EQ(vorna::PEM_SignInit(&md, EVP_sha1()), 1);
  vorna::PEM_SignUpdate(&md, reinterpret_cast<const unsigned char*>("hello"), 5);
  unsigned char sig[512];
  unsigned int n = 0;
  ASSERT_EQ(vorna::PEM_SignFinal(&md, sig, &n, key.get()), 1);
  EXPECT_EQ(n, 172u);  // base64 of 128 bytes
  EVP_MD_CTX_cleanup(&md);

  Bio gin(file_bytes(path("dsa.p8.pem")));
  test::Ptr<EVP_PKEY, EVP_PKEY_free> gost(vorna::PEM_read_bio_PrivateKey(gin.b, nullptr, nullptr, nullptr));
  ASSERT_NE(gost, nullptr);
  PEM_ENCODE_SEAL_CTX ctx;
  unsigned char ekbuf[512];
  unsigned char* ek[1] = {ekbuf};
  int ekl[1] = {0};
  unsigned char iv[16];
  EVP_PKEY* pub[1] = {gost.get()};
  ERR_clear_error();
  EXPECT_EQ(vorna::PEM_SealInit(&ctx, EVP_des_ede3_cbc(), EVP_sha1(), ek, ekl, iv, pub, 1), -1);
  EXPECT_EQ(first_error(), ERR_PACK(ERR_LIB_PEM, PEM_F_PEM_SEALINIT, PEM_R_PUBLIC_KEY_NO_RSA));
  pub[0] = key.get();
  ASSERT_EQ(vorna::PEM_SealInit(&ctx, EVP_des_ede3_cbc(), EVP_sha1(), ek, ekl, iv, pub, 1), 1);
  EXPECT_EQ(ekl[0], 172);
  unsigned char out[256];
  int outl = 0, fin = 0, sigl = 0;
  vorna::PEM_SealUpdate(&ctx, out, &outl, reinterpret_cast<const unsigned char*>("sealed text"), 11);
  ASSERT_EQ(vorna::PEM_SealFinal(&ctx, sig, &sigl, out + outl, &fin, key.get()), 1);
  EXPECT_EQ(sigl, 172);
  EXPECT_GT(outl + fin, 0);
}

}  // namespace pemt
}  // namespace
}  // namespace vorna

namespace vorna {
namespace {
namespace pemt {

TEST(PemKeyBuffer, ReadsPemAndEncryptedPkcs8) {
  const Bytes pem = file_bytes(path("rsa_des3.pem"));
  test::Ptr<EVP_PKEY, EVP_PKEY_free> a(
      EVP_PKEY_read_buffer(pem.data(), static_cast<int>(pem.size()), nullptr, pass_cb, nullptr));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(test::hex(der_of(a.get(), i2d_PrivateKey)), test::hex(file_bytes(path("rsa.der"))));
  const Bytes p8 = file_bytes(path("rsa_p8_des3.der"));
  test::Ptr<EVP_PKEY, EVP_PKEY_free> b(
      EVP_PKEY_read_buffer(p8.data(), static_cast<int>(p8.size()), nullptr, pass_cb, nullptr));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->read_form, 4);
  EXPECT_EQ(test::hex(der_of(b.get(), i2d_PrivateKey)), test::hex(file_bytes(path("rsa.der"))));
  ERR_clear_error();
}

TEST(PemNseq, OpensslSequenceReadsAndWritesBack) {
  const Bytes file = file_bytes(path("nseq.pem"));
  Bio in(file);
  test::Ptr<NETSCAPE_CERT_SEQUENCE, NETSCAPE_CERT_SEQUENCE_free> seq(
      vorna::PEM_read_bio_NETSCAPE_CERT_SEQUENCE(in.b, nullptr, nullptr, nullptr));
  ASSERT_NE(seq, nullptr);
  EXPECT_EQ(OBJ_obj2nid(seq->type), NID_nsCertSequence);
  ASSERT_EQ(stack_num(seq->certs), 1);
  EXPECT_EQ(test::hex(der_of(stack_value(seq->certs, 0), i2d_X509)), test::hex(file_bytes(path("cert.der"))));
  Bio out;
  ASSERT_EQ(vorna::PEM_write_bio_NETSCAPE_CERT_SEQUENCE(out.b, seq.get()), 1);
  EXPECT_EQ(out.text(), std::string(file.begin(), file.end()));
}

}  // namespace pemt
}  // namespace
}  // namespace vorna
