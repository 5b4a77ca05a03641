// PKCS#12: the key derivation against libcrypto, the password rule, the
// codecs' edge cases, and files exchanged with openssl pkcs12 and libcrypto.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "certmodel/x509.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "core/err.hpp"
#include "messages/pkcs12.hpp"
#include "publickey/evp_pkey.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna {
namespace {

using test::Code;

// Checks the PKCS#12 code from three sides: key derivation is run beside libcrypto's on the same
// input, small hand-made structures pin single codec rules, and whole files pass in both
// directions between this library and openssl. Names written with a leading :: belong to
// libcrypto, unqualified ones to this library, and several tests use both. Fixtures are read into
// a vector, decoded, and held by owning pointers, so an assertion that leaves a test early still
// frees them. Failure tests compare the complete error queue with test::codes(), which relies on
// that call emptying the queue for the next check.
std::vector<unsigned char> read_data(const std::string& name) {
  std::ifstream f(std::string(VORNA_TEST_DATA) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct P12Del {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
using P12Ptr = std::unique_ptr<PKCS12, P12Del>;
struct KeyDel {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDel>;
struct CertDel {
  void operator()(X509* x) const { X509_free(x); }
};
using CertPtr = std::unique_ptr<X509, CertDel>;
// Frees the certificates together with the stack. The pointer skips the deleter when it holds
// null, so a list that was never filled in needs no special case.
struct CertsDel {
  void operator()(Stack<X509>* s) const { stack_pop_free(s, &X509_free); }
};
using CertsPtr = std::unique_ptr<Stack<X509>, CertsDel>;

// The decoder moves the pointer it is given, hence the separate p. The byte vector dies on return,
// so the decoded record has to stand on its own without pointing into it.
P12Ptr load_p12(const std::string& name) {
  const auto der = read_data(name);
  const unsigned char* p = der.data();
  return P12Ptr(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
}

// Encodes in two passes: a null output asks for the length, then the second call writes and
// advances p. A failed first pass gives an empty vector, which cannot equal a real certificate in
// the comparisons.
std::vector<unsigned char> der_of(X509* x) {
  const int n = i2d_X509(x, nullptr);
  std::vector<unsigned char> out(n > 0 ? static_cast<size_t>(n) : 0);
  unsigned char* p = out.data();
  if (n > 0) i2d_X509(x, &p);
  return out;
}

// Identifies a key by its public modulus in hex. The number n stays owned by the RSA object and
// must not be freed, while the string from BN_bn2hex belongs to the caller and is copied before
// its release.
std::string rsa_modulus(const ::RSA* rsa) {
  const ::BIGNUM* n = nullptr;
  ::RSA_get0_key(rsa, &n, nullptr, nullptr);
  char* h = ::BN_bn2hex(n);
  std::string s = h;
  ::OPENSSL_free(h);
  return s;
}

KeyPtr fixture_key() {
  const auto der = read_data("p12/rsa_key.der");
  return KeyPtr(EVP_PKEY_read_buffer(der.data(), static_cast<int>(der.size()), nullptr, nullptr, nullptr));
}
CertPtr fixture_cert(const char* name = "p12/rsa.der") {
  const auto der = read_data(name);
  const unsigned char* p = der.data();
  return CertPtr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// ---- key derivation ----

struct KdfCase {
  const char* name;
  bool sha256;
  const char* pass;  // NULL: empty
  // The purpose byte of RFC 7292: 1 derives a cipher key, 2 an IV and 3 a MAC key, so equal
  // passwords and salts still give unrelated output.
  int id;
  int iter;
  // Bytes wanted. Output is built digest by digest and the last one is cut: 24 bytes with SHA-1
  // take 20 + 4, and 100 bytes with SHA-256 take 32 + 32 + 32 + 4.
  int n;
};
void PrintTo(const KdfCase& c, std::ostream* os) { *os << c.name; }

class KdfPeer : public ::testing::TestWithParam<KdfCase> {};

TEST_P(KdfPeer, EqualsLibcrypto) {
  const KdfCase& c = GetParam();
  const unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char* uni = nullptr;
  int unilen = 0;
  // A null password goes in with length 0, while -1 has the length of a real string measured.
  ASSERT_NE(asc2uni(c.pass, c.pass == nullptr ? 0 : -1, &uni, &unilen), nullptr);
  std::vector<unsigned char> ours(static_cast<size_t>(c.n)), theirs(static_cast<size_t>(c.n));
  ASSERT_EQ(PKCS12_key_gen_uni(uni, unilen, salt, 8, c.id, c.iter, c.n, ours.data(),
                               c.sha256 ? EVP_sha256() : EVP_sha1()),
            1);
  // Both sides get the same converted password, so a difference here comes from the derivation and
  // not from the text conversion. The cast only satisfies libcrypto's non-const salt parameter.
  ASSERT_EQ(::PKCS12_key_gen_uni(uni, unilen, const_cast<unsigned char*>(salt), 8, c.id, c.iter, c.n, theirs.data(),
                                 c.sha256 ? ::EVP_sha256() : ::EVP_sha1()),
            1);
  std::free(uni);
  EXPECT_EQ(test::hex(ours), test::hex(theirs));
}

// The long password has 54 characters, which become 55 * 2 = 110 bytes with the terminator. That
// is more than one 64-byte digest block, so the password part of the hashed input fills two
// blocks.
INSTANTIATE_TEST_SUITE_P(
    Table, KdfPeer,
    ::testing::Values(KdfCase{"sha1_abc_key", false, "abc", 1, 1, 24}, KdfCase{"sha1_abc_iv", false, "abc", 2, 3, 8},
                      KdfCase{"sha1_empty_mac", false, nullptr, 3, 2048, 20},
                      KdfCase{"sha1_long_key3blocks", false, "a password longer than one sixty-four byte block of I!",
                              1, 10, 64},
                      KdfCase{"sha256_abc_key", true, "abc", 1, 5, 100}, KdfCase{"sha256_empty_iv", true, nullptr, 2, 1, 16},
                      KdfCase{"sha256_mac", true, "secret", 3, 2048, 32}),
    [](const ::testing::TestParamInfo<KdfCase>& i) { return std::string(i.param.name); });

TEST(P12Key, PasswordRule) {
  unsigned char* uni = nullptr;
  int unilen = -1;
  ASSERT_NE(asc2uni("abc", -1, &uni, &unilen), nullptr);
  // Each character takes two bytes, high byte first, and a 00 00 terminator is counted in the
  // length: 3 * 2 + 2 = 8 bytes.
  EXPECT_EQ(test::hex(uni, static_cast<size_t>(unilen)), "0061006200630000");
  char* back = uni2asc(uni, unilen);
  EXPECT_STREQ(back, "abc");
  std::free(back);
  std::free(uni);
  // Empty text with an explicit length of 0 yields no bytes at all, not even the terminator. The
  // two forms derive different keys, so this rule decides which empty-password files can be
  // opened.
  ASSERT_NE(asc2uni("", 0, &uni, &unilen), nullptr);
  EXPECT_EQ(unilen, 0);
  std::free(uni);
}

TEST(P12Key, ZeroBlockDigestRefused) {
  // Works on a copy, because changing the block size through the shared SHA-1 table would spoil
  // later tests.
  EVP_MD md = *EVP_sha1();
  md.block_size = 0;
  unsigned char out[20];
  // The derivation pads salt and password to multiples of the block size, which has no meaning for
  // a block of 0 bytes, so the call has to fail with an error of its own.
  EXPECT_EQ(PKCS12_key_gen_uni(nullptr, 0, nullptr, 0, 1, 1, 20, out, &md), 0);
  EXPECT_EQ(test::codes(), (std::vector<Code>{{ERR_LIB_PKCS12, PKCS12_F_PKCS12_KEY_GEN_UNI, PKCS12_R_KEY_GEN_ERROR}}));
}

// ---- codecs ----

TEST(P12Asn1, BareSafeBagGetsEmptyAttributeSet) {
  // SafeBag { keyBag OID } without value and attributes.
  const auto der = test::unhex("300d060b2a864886f70d010c0a0101");
  const unsigned char* p = der.data();
  PKCS12_SAFEBAG* bag = d2i_PKCS12_SAFEBAG(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(bag, nullptr);
  EXPECT_EQ(bag->value.ptr, nullptr);
  std::vector<unsigned char> out(static_cast<size_t>(i2d_PKCS12_SAFEBAG(bag, nullptr)));
  unsigned char* q = out.data();
  i2d_PKCS12_SAFEBAG(bag, &q);
  // The output is two bytes longer than the input, 0x0f against 0x0d, for the empty SET 31 00. A
  // bag read without attributes therefore does not re-encode to its original bytes.
  EXPECT_EQ(test::hex(out), "300f060b2a864886f70d010c0a01013100");
  PKCS12_SAFEBAG_free(bag);
}

TEST(P12Asn1, InitRefusesOtherModes) {
  EXPECT_EQ(PKCS12_init(NID_encryptedData), nullptr);
  EXPECT_EQ(test::codes(),
            (std::vector<Code>{{ERR_LIB_PKCS12, PKCS12_F_PKCS12_INIT, PKCS12_R_UNSUPPORTED_PKCS12_MODE}}));
}

TEST(P12Asn1, MacIterationsWrittenOnlyAboveOne) {
  test::RandScope rand;
  for (int iter : {1, 2048}) {
    P12Ptr p12(PKCS12_init(NID_pkcs7_data));
    ASSERT_NE(p12, nullptr);
    ASSERT_EQ(PKCS12_set_mac(p12.get(), "pw", -1, nullptr, 0, iter, nullptr), 1);
    // An iteration count of 1 is the default in the PKCS#12 syntax and DER leaves defaults out, so
    // the field exists only for larger counts.
    EXPECT_EQ(p12->mac->iter != nullptr, iter > 1);
    // No salt was passed in, so set_mac makes one of 8 bytes itself.
    EXPECT_EQ(::ASN1_STRING_length(p12->mac->salt), 8);
    const int n = i2d_PKCS12(p12.get(), nullptr);
    std::vector<unsigned char> der(static_cast<size_t>(n));
    unsigned char* q = der.data();
    ASSERT_EQ(i2d_PKCS12(p12.get(), &q), n);
    const unsigned char* r = der.data();
    // Verifying the decoded copy shows that a missing count is read back as 1; verifying p12
    // itself would not exercise the encoding.
    P12Ptr back(d2i_PKCS12(nullptr, &r, n));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(PKCS12_verify_mac(back.get(), "pw", -1), 1);
    EXPECT_EQ(PKCS12_verify_mac(back.get(), "px", -1), 0);
    EXPECT_EQ(test::codes(),
              (std::vector<Code>{{ERR_LIB_PKCS12, PKCS12_F_VERIFY_MAC, PKCS12_R_MAC_VERIFY_ERROR}}));
  }
}

// ---- files of openssl pkcs12 ----

TEST(P12Parse, OpensslFileGivesKeyCertificateAndCa) {
  P12Ptr p12 = load_p12("p12/rsa_3des.p12");
  ASSERT_NE(p12, nullptr);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  Stack<X509>* ca = nullptr;
  ASSERT_EQ(PKCS12_parse(p12.get(), "secret", &key, &cert, &ca), 1) << ERR_get_error();
  // After success the caller owns all three results. They are wrapped before the next assertion,
  // which could otherwise return and leak them.
  KeyPtr k(key);
  CertPtr c(cert);
  CertsPtr cas(ca);
  KeyPtr want = fixture_key();
  ASSERT_NE(want, nullptr);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(rsa_modulus(k->key.rsa), rsa_modulus(want->key.rsa));
  EXPECT_EQ(der_of(c.get()), read_data("p12/rsa.der"));
  ASSERT_EQ(stack_num(cas.get()), 1);
}

TEST(P12Parse, FailuresFreeEverything) {
  struct Case {
    const char* file;
    const char* pass;
    std::vector<Code> codes;
  };
  // Both failures end with the same code from PKCS12_parse. Only the earlier entry from the MAC
  // check tells a file without a MAC from a wrong password.
  const Case cases[] = {
      {"p12/rsa_nomac.p12", "secret",
       {{ERR_LIB_PKCS12, PKCS12_F_VERIFY_MAC, PKCS12_R_MAC_ABSENT},
        {ERR_LIB_PKCS12, PKCS12_F_PKCS12_PARSE, PKCS12_R_MAC_VERIFY_FAILURE}}},
      {"p12/rsa_3des.p12", "wrong",
       {{ERR_LIB_PKCS12, PKCS12_F_VERIFY_MAC, PKCS12_R_MAC_VERIFY_ERROR},
        {ERR_LIB_PKCS12, PKCS12_F_PKCS12_PARSE, PKCS12_R_MAC_VERIFY_FAILURE}}},
  };
  for (const Case& c : cases) {
    P12Ptr p12 = load_p12(c.file);
    ASSERT_NE(p12, nullptr) << c.file;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    Stack<X509>* ca = nullptr;
    EXPECT_EQ(PKCS12_parse(p12.get(), c.pass, &key, &cert, &ca), 0) << c.file;
    // The outputs must still be null after a failure, since callers have no other way to know that
    // there is nothing to free.
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(cert, nullptr);
    EXPECT_EQ(ca, nullptr);
    EXPECT_EQ(test::codes(), c.codes) << c.file;
  }
  EXPECT_EQ(PKCS12_parse(nullptr, "x", nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(test::codes(),
            (std::vector<Code>{{ERR_LIB_PKCS12, PKCS12_F_PKCS12_PARSE, PKCS12_R_INVALID_NULL_PKCS12_POINTER}}));
}

TEST(P12Parse, OpensslDefaultFileRefused) {
  // PBES2 with hmacWithSHA256 is not among the supported PRFs.
  P12Ptr p12 = load_p12("p12/rsa_default.p12");
  ASSERT_NE(p12, nullptr);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  EXPECT_EQ(PKCS12_parse(p12.get(), "secret", &key, &cert, nullptr), 0);
  const auto got = test::codes();
  ASSERT_FALSE(got.empty());
  // The PRF is refused by the PBES2 generator (6, 116, 123).
  EXPECT_NE(std::find(got.begin(), got.end(), Code{ERR_LIB_EVP, EVP_F_PKCS5_V2_PBE_KEYIVGEN, 123}), got.end())
      << testing::PrintToString(got);
  // The parser adds its own entry last. PARSE_ERROR rather than MAC_VERIFY_FAILURE shows that the
  // password and MAC were accepted and the refusal came while opening the contents.
  EXPECT_EQ(got.back(), (Code{ERR_LIB_PKCS12, PKCS12_F_PKCS12_PARSE, PKCS12_R_PARSE_ERROR}));
}

// ---- our files read by libcrypto ----

TEST(P12Create, LibcryptoReadsOurFile) {
  test::RandScope rand;
  KeyPtr key = fixture_key();
  CertPtr cert = fixture_cert();
  ASSERT_NE(key, nullptr);
  ASSERT_NE(cert, nullptr);
  P12Ptr p12(PKCS12_create("secret", "entry", key.get(), cert.get(), nullptr, 0, NID_pbeWithSHA1And3_KeyTripleDES_CBC,
                           0, 2048, 0));
  ASSERT_NE(p12, nullptr);
  const int n = i2d_PKCS12(p12.get(), nullptr);
  std::vector<unsigned char> der(static_cast<size_t>(n));
  unsigned char* q = der.data();
  ASSERT_EQ(i2d_PKCS12(p12.get(), &q), n);

  const unsigned char* r = der.data();
  ::PKCS12* theirs = ::d2i_PKCS12(nullptr, &r, n);
  ASSERT_NE(theirs, nullptr);
  ::EVP_PKEY* tkey = nullptr;
  ::X509* tcert = nullptr;
  ASSERT_EQ(::PKCS12_parse(theirs, "secret", &tkey, &tcert, nullptr), 1);
  int alias_len = 0;
  // The friendly name given to PKCS12_create arrives as the alias of the certificate. It comes
  // with a length, which is used instead of relying on a terminator.
  const unsigned char* alias = ::X509_alias_get0(tcert, &alias_len);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(alias), static_cast<size_t>(alias_len)), "entry");
  EXPECT_EQ(rsa_modulus(::EVP_PKEY_get0_RSA(tkey)), rsa_modulus(key->key.rsa));
  unsigned char* tder = nullptr;
  // With a null pointer in tder libcrypto allocates the buffer itself, so it has to be released
  // with OPENSSL_free.
  const int tn = ::i2d_X509(tcert, &tder);
  EXPECT_EQ(std::vector<unsigned char>(tder, tder + tn), read_data("p12/rsa.der"));
  ::OPENSSL_free(tder);
  ::EVP_PKEY_free(tkey);
  ::X509_free(tcert);
  ::PKCS12_free(theirs);

  // And back through our parser.
  EVP_PKEY* k = nullptr;
  X509* c = nullptr;
  ASSERT_EQ(PKCS12_parse(p12.get(), "secret", &k, &c, nullptr), 1);
  KeyPtr kk(k);
  CertPtr cc(c);
  EXPECT_EQ(rsa_modulus(kk->key.rsa), rsa_modulus(key->key.rsa));
}

TEST(P12Create, NullKeyOrCertificate) {
  CertPtr cert = fixture_cert();
  EXPECT_EQ(PKCS12_create("p", nullptr, nullptr, cert.get(), nullptr, 0, 0, 0, 0, 0), nullptr);
  EXPECT_EQ(test::codes(),
            (std::vector<Code>{{ERR_LIB_PKCS12, PKCS12_F_PKCS12_CREATE, PKCS12_R_INVALID_NULL_ARGUMENT}}));
}

TEST(P12Parse, NestingStopsAtEightLevels) {
  test::RandScope rand;
  CertPtr cert = fixture_cert();
  // The two depths lie on either side of the limit: a certificate bag wrapped 7 times is still
  // found, one wrapped 9 times is refused.
  for (int levels : {7, 9}) {
    PKCS12_SAFEBAG* inner = PKCS12_x5092certbag(cert.get());
    ASSERT_NE(inner, nullptr);
    for (int i = 0; i < levels; ++i) {
      PKCS12_SAFEBAG* outer = PKCS12_SAFEBAG_new();
      outer->type = OBJ_nid2obj(NID_safeContentsBag);
      outer->value.safes = stack_new<PKCS12_SAFEBAG>();
      // The wrapper takes over the inner bag, so after the loop the outermost bag owns the whole
      // chain and freeing it once is enough.
      stack_push(outer->value.safes, inner);
      inner = outer;
    }
    Stack<PKCS12_SAFEBAG>* bags = stack_new<PKCS12_SAFEBAG>();
    stack_push(bags, inner);
    Stack<PKCS7>* safes = stack_new<PKCS7>();
    stack_push(safes, PKCS12_pack_p7data(bags));
    // The bags are freed before the file is assembled, which works because packing has already
    // encoded them into the PKCS7. The safes are released the same way after pack_authsafes.
    PKCS12_SAFEBAGS_free(bags);
    P12Ptr p12(PKCS12_init(NID_pkcs7_data));
    ASSERT_EQ(PKCS12_pack_authsafes(p12.get(), safes), 1);
    stack_pop_free(safes, &PKCS7_free);
    ASSERT_EQ(PKCS12_set_mac(p12.get(), "pw", -1, nullptr, 0, 1, nullptr), 1);
    Stack<X509>* ca = nullptr;
    // The certificate carries no key ID, so it lands among the CA certificates.
    const int ok = PKCS12_parse(p12.get(), "pw", nullptr, nullptr, &ca);
    CertsPtr cas(ca);
    if (levels == 7) {
      EXPECT_EQ(ok, 1);
      EXPECT_EQ(stack_num(cas.get()), 1);
    } else {
      EXPECT_EQ(ok, 0);
      // The depth limit adds no entry of its own; the parser's general error is the only trace of
      // it.
      EXPECT_EQ(test::codes(),
                (std::vector<Code>{{ERR_LIB_PKCS12, PKCS12_F_PKCS12_PARSE, PKCS12_R_PARSE_ERROR}}));
    }
  }
}

}  // namespace
}  // namespace vorna
