// EVP_PKEY_read_buffer: the order of its steps, the callback rules and the
// queued entries. The steps whose decoders are not in the library yet are
// replaced here by test doubles (linked with --wrap), so that each path can
// be reached: the EC GOST raw decoder, plain and encrypted PKCS#8 and PEM.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "core/err.hpp"
#include "core/mask_bn.hpp"
#include "core/rand.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/evp_pkey_pending.hpp"
#include "tests/support/queue_codes.hpp"

namespace {

using Bytes = std::vector<unsigned char>;
using vorna::test::Code;
using vorna::test::codes;

// A file that cannot be opened gives an empty vector; the key checks in the tests then fail.
Bytes read_file(const std::string& name) {
  std::ifstream f(std::string(VORNA_TEST_DATA) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// What the doubles saw.
std::vector<std::string> steps;
// The password last handed to the decrypt double. Unlike steps, it is not cleared by read().
std::string password;
int fake_p8 = 0;  // the address stands for a decoded PKCS8_PRIV_KEY_INFO

// Builds a real RSA key with libcrypto. Each call makes a new record, because the caller frees
// what it gets.
vorna::EVP_PKEY* rsa_record() {
  const Bytes der = read_file("evp_pkey_rsa.der");
  const unsigned char* p = der.data();
  vorna::EVP_PKEY* k = vorna::EVP_PKEY_new();
  vorna::EVP_PKEY_assign(k, 6, ::d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  return k;
}

// Turns libcrypto's result of 1 into the byte count this method table reports, and a failure into
// 0.
int rand_bytes(unsigned char* buf, int num) { return ::RAND_bytes(buf, num) == 1 ? num : 0; }
const vorna::RAND_METHOD kRand = {nullptr, rand_bytes, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};

}  // namespace

// The wrapped names are the mangled names of the declarations in
// publickey/evp_pkey_pending.hpp.
extern "C" {
// EC GOST raw key double: an OCTET STRING of 32 bytes is the private number
// on CryptoPro A, without public point.
vorna::ECGOST* __wrap__ZN5vorna20d2i_ECGOSTPrivateKeyEPPNS_6ECGOSTEPPKhl(vorna::ECGOST**, const unsigned char** in,
                                                                          long len) {
  // Each decoder double logs its name before it looks at the input, so steps also lists the
  // attempts that refused.
  steps.push_back("ecgost");
  // 34 is the tag, the length byte and 32 bytes of key.
  if (len != 34 || (*in)[0] != 0x04 || (*in)[1] != 32) return nullptr;
  vorna::ECURVE* c = vorna::ECURVE_init(vorna::ECGOST_get_cp256a());
  vorna::ECGOST* k = vorna::ECGOST_new(c);
  vorna::ECURVE_free(c);
  vorna::BnOsslPtr d(::BN_bin2bn(*in + 2, 32, nullptr));
  vorna::bn_from_openssl(k->d, d.get());
  vorna::BN_mask(k->d);
  *in += len;
  return k;
}
// Plain PKCS#8 double: version 0 followed by an AlgorithmIdentifier.
vorna::PKCS8_PRIV_KEY_INFO* __wrap__ZN5vorna23d2i_PKCS8_PRIV_KEY_INFOEPPNS_19PKCS8_PRIV_KEY_INFOEPPKhl(
    vorna::PKCS8_PRIV_KEY_INFO**, const unsigned char** in, long len) {
  steps.push_back("p8");
  const unsigned char* p = *in;
  // A raw RSA key also starts with 30 82, two length bytes and 02 01 00. Byte 7 decides: 0x30
  // opens the AlgorithmIdentifier, where a raw key has 0x02 for its modulus. The length test must
  // come first, as it keeps p[7] inside the buffer.
  if (len < 8 || p[0] != 0x30 || p[1] != 0x82 || p[4] != 0x02 || p[5] != 0x01 || p[6] != 0x00 || p[7] != 0x30)
    return nullptr;
  *in += len;
  return reinterpret_cast<vorna::PKCS8_PRIV_KEY_INFO*>(&fake_p8);
}
// Does nothing, because the pointer it gets is the address of the static fake_p8 and not heap
// memory.
void __wrap__ZN5vorna24PKCS8_PRIV_KEY_INFO_freeEPNS_19PKCS8_PRIV_KEY_INFOE(vorna::PKCS8_PRIV_KEY_INFO*) {}
vorna::EVP_PKEY* __wrap__ZN5vorna14EVP_PKCS82PKEYEPNS_19PKCS8_PRIV_KEY_INFOE(vorna::PKCS8_PRIV_KEY_INFO* p8) {
  steps.push_back("p8key");
  // A key comes back only for the very pointer the other doubles handed out, so the reader must
  // pass it on unchanged.
  return p8 == reinterpret_cast<vorna::PKCS8_PRIV_KEY_INFO*>(&fake_p8) ? rsa_record() : nullptr;
}
void* __wrap__ZN5vorna18PKCS12_decrypt_d2iEPNS_10X509_ALGOREPFPvPS2_PPKhlEPFvS2_EPKciP14asn1_string_sti(
    vorna::X509_ALGOR*, vorna::PKCS12_d2i_fn, vorna::PKCS12_free_fn, const char* pass, int passlen, ::ASN1_STRING*,
    int) {
  steps.push_back("decrypt");
  // Uses the given length and not a terminator, so the tests can see exactly how many characters
  // the reader passed on.
  password.assign(pass, static_cast<size_t>(passlen));
  return password == "test" ? &fake_p8 : nullptr;
}
vorna::EVP_PKEY* __wrap__ZN5vorna23PEM_read_bio_PrivateKeyEP6bio_stPPNS_8EVP_PKEYEPFiPciiPvES6_(
    ::BIO* bp, vorna::EVP_PKEY**, vorna::pem_password_cb, void*) {
  steps.push_back("pem");
  // One byte more than is read, so the 10 characters stay terminated for strcmp.
  char head[11] = {};
  if (::BIO_read(bp, head, 10) != 10 || std::strcmp(head, "-----BEGIN") != 0) return nullptr;
  return rsa_record();
}
}

namespace vorna {
namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Clears the step log and the error queue first, so what a test sees afterwards comes from this
// one call.
PkeyPtr read(const Bytes& b, pem_password_cb cb = nullptr, void* data = nullptr) {
  steps.clear();
  ERR_clear_error();
  return PkeyPtr(EVP_PKEY_read_buffer(b.data(), static_cast<int>(b.size()), nullptr, cb, data), EVP_PKEY_free);
}

TEST(EvpPkeyRead, RawRsaAndDsa) {
  PkeyPtr r = read(read_file("evp_pkey_rsa.der"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type, 6);
  EXPECT_EQ(r->read_form, 1);
  // Both doubles were asked first and refused; the raw RSA key was recognised only after them, and
  // no queue entry remained.
  EXPECT_EQ(steps, (std::vector<std::string>{"p8", "ecgost"}));
  EXPECT_TRUE(codes().empty());
  PkeyPtr d = read(read_file("evp_pkey_dsa.der"));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->type, 116);
  EXPECT_EQ(d->read_form, 1);
  EXPECT_EQ(EVP_PKEY_bits(d.get()), 1024);
  EXPECT_TRUE(codes().empty());
}

TEST(EvpPkeyRead, RawEcgostIsCompletedWithItsPoint) {
  RAND_set_rand_method(&kRand);
  // The header 04 20 and the bytes 01 to 20 (hex) make the 34 bytes that the EC GOST double
  // accepts.
  Bytes der = {0x04, 0x20};
  for (int i = 0; i < 32; i++) der.push_back(static_cast<unsigned char>(i + 1));
  PkeyPtr k = read(der);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->type, 181);
  EXPECT_EQ(k->read_form, 1);
  // The double returns a key without a public point, so a finite Q must have been computed by the
  // reader.
  ASSERT_FALSE(ECPOINT_is_infinity(k->key.ecgost->Q));
  EXPECT_EQ(ECURVE_is_pubkey_valid(k->key.ecgost->Q, 1), 1);
}

TEST(EvpPkeyRead, Pkcs8AndPem) {
  PkeyPtr p8 = read(read_file("evp_pkey_rsa_p8.der"));
  ASSERT_NE(p8, nullptr);
  EXPECT_EQ(p8->read_form, 3);
  // Once PKCS#8 is accepted the search ends: "ecgost" is not in the list.
  EXPECT_EQ(steps, (std::vector<std::string>{"p8", "p8key"}));
  PkeyPtr pem = read(read_file("evp_pkey_rsa.pem"));
  ASSERT_NE(pem, nullptr);
  EXPECT_EQ(pem->read_form, 0);
  EXPECT_EQ(steps, (std::vector<std::string>{"p8", "ecgost", "pem"}));
  // The last failed DER attempt stays queued.
  EXPECT_EQ(codes(), (std::vector<Code>{{6, 121, 13}}));
}

TEST(EvpPkeyRead, GarbageFailsWithTheClosingEntry) {
  // A well-formed SEQUENCE holding the integer 5, so it is proper DER but none of the key formats.
  PkeyPtr k = read(Bytes{0x30, 0x03, 0x02, 0x01, 0x05});
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{6, 121, 13}, {6, 122, 13}}));
  // With a null buffer no decoder is tried, and only the closing entry is queued.
  EXPECT_EQ(EVP_PKEY_read_buffer(nullptr, 5, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{6, 122, 13}}));
}

// Password callback that returns whatever length data points to. It copies only for lengths 1 to
// 4, so a test can claim 2000 without writing past buf.
int give(char* buf, int size, int rwflag, void* data) {
  EXPECT_EQ(size, 1024);
  EXPECT_EQ(rwflag, 0);
  const int n = *static_cast<int*>(data);
  if (n > 0 && n <= 4) std::memcpy(buf, "test", static_cast<size_t>(n));
  return n;
}

TEST(EvpPkeyRead, EncryptedPkcs8CallbackRules) {
  const Bytes enc = read_file("evp_pkey_rsa_p8enc.der");
  // Without a callback the reader queues reason 129 before the closing entry. A callback that
  // returns a refused length leaves only the closing one.
  EXPECT_EQ(read(enc), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{6, 122, 129}, {6, 122, 13}}));
  EXPECT_TRUE(steps.empty());
  // Covers both ends: -1 and 0 carry no password, and 1025 is one more than the 1024 bytes offered
  // to the callback.
  for (int n : {-1, 0, 2000, 1025}) {
    EXPECT_EQ(read(enc, give, &n), nullptr) << n;
    EXPECT_TRUE(steps.empty()) << n;  // nothing decrypted with a refused length
    EXPECT_EQ(codes(), (std::vector<Code>{{6, 122, 13}})) << n;
  }
  int four = 4;
  PkeyPtr k = read(enc, give, &four);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->read_form, 4);
  EXPECT_EQ(password, "test");
  // Neither "p8" nor "ecgost" appears, so the encrypted form is recognised before the plain
  // decoders are tried.
  EXPECT_EQ(steps, (std::vector<std::string>{"decrypt", "p8key"}));
  int three = 3;
  EXPECT_EQ(read(enc, give, &three), nullptr);
  // The decryption was tried with "tes" and failed, which shows that the callback's return value
  // sets the password length.
  EXPECT_EQ(password, "tes");
}

}  // namespace
}  // namespace vorna
