// Certificates made by openssl with the GOST engine: byte-exact re-encoding
// (also through streams, files and copies), signature checks with the
// issuer's key, the one-line subject, and the record's life cycle.
#include "certmodel/x509.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "certmodel/x509_name_text.hpp"
#include "certmodel/x_all_x509.hpp"
#include "core/bio.hpp"
#include "tests/certmodel/x509_cert_util.hpp"
#include "tests/support/queue_codes.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::X509Ptr;
using test::PkeyPtr;

// One fixture and the key that must verify it. The label becomes the test name suffix, so it has
// to be unique and made of letters, digits or underscores.
struct CertCase {
  const char* label;
  const char* cert;
  test::KeySpec issuer;
};

const test::KeySpec kCa256a{"ca256a", NID_id_tc26_gost3410_12_256, ECGOST_get_cp256a};
const test::KeySpec kCa256b{"ca256b", NID_id_tc26_gost3410_12_256, ECGOST_get_cp256b};
const test::KeySpec kCa512{"ca512", NID_id_tc26_gost3410_12_512, ECGOST_get_gost3410_2012_512_paramSetA};
// No curve here: load_key takes the RSA branch on this NID and never calls the curve function.
const test::KeySpec kCaRsa{"carsa", NID_RSAEncryption, nullptr};

// A CA certificate is checked with its own key, an end-entity certificate with the key of the CA
// of the same group, so ca256a and ee256a both name kCa256a.
const CertCase kCerts[] = {
    {"ca256a", "ca256a.der", kCa256a}, {"ee256a", "ee256a.der", kCa256a}, {"ca256b", "ca256b.der", kCa256b},
    {"ee256b", "ee256b.der", kCa256b}, {"ca512", "ca512.der", kCa512},    {"ee512", "ee512.der", kCa512},
    {"carsa", "carsa.der", kCaRsa},    {"eersa", "eersa.der", kCaRsa},
};

class CertFixture : public ::testing::TestWithParam<CertCase> {};

TEST_P(CertFixture, ReencodesByteForByte) {
  const Bytes der = test::cert_file(GetParam().cert);
  ASSERT_FALSE(der.empty());
  X509Ptr x(test::decode_cert(der));
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(test::cert_der(x.get()), der);
  EXPECT_EQ(x->references, 1);
  EXPECT_EQ(x->valid, 0);
  ASSERT_NE(x->name, nullptr);
  // With a null buffer the function allocates the line itself, which is why it is released with
  // std::free below.
  char* line = X509_NAME_oneline(x->cert_info->subject, nullptr, 0);
  EXPECT_STREQ(x->name, line);
  std::free(line);
  EXPECT_NE(std::string(x->name).find("/CN="), std::string::npos);
  // The first letter of the file name tells the two kinds apart: ee*.der is expected to carry 10
  // extensions, ca*.der 3.
  EXPECT_EQ(stack_num(x->cert_info->extensions), GetParam().cert[0] == 'e' ? 10 : 3);

  X509Ptr copy(X509_dup(x.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(test::cert_der(copy.get()), der);
  ASSERT_NE(copy->name, nullptr);
  EXPECT_STREQ(copy->name, x->name);
}

TEST_P(CertFixture, ThroughStreamsAndFiles) {
  const Bytes der = test::cert_file(GetParam().cert);
  X509Ptr x(test::decode_cert(der));
  ASSERT_NE(x, nullptr);
  ::BIO* mem = ::BIO_new(vorna::BIO_s_mem());
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(vorna::i2d_X509_bio(mem, x.get()), 1);
  EXPECT_EQ(vorna::i2d_X509_bio(mem, x.get()), 1);
  // Two certificates one after the other: each read takes exactly one.
  X509Ptr a(vorna::d2i_X509_bio(mem, nullptr));
  X509Ptr b(vorna::d2i_X509_bio(mem, nullptr));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(test::cert_der(a.get()), der);
  EXPECT_EQ(test::cert_der(b.get()), der);
  // Both encodings have been consumed, so a third read finds no data and must give null.
  EXPECT_EQ(vorna::d2i_X509_bio(mem, nullptr), nullptr);
  ::BIO_free(mem);

  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(vorna::i2d_X509_fp(f, x.get()), 1);
  std::rewind(f);
  // One spare byte lets fread reveal trailing output: it returns der.size() only if the file holds
  // exactly that many bytes.
  Bytes raw(der.size() + 1);
  EXPECT_EQ(std::fread(raw.data(), 1, raw.size(), f), der.size());
  raw.resize(der.size());
  EXPECT_EQ(raw, der);
  std::rewind(f);
  // Read into a given certificate.
  X509* given = X509_new();
  // The reader must fill the given record and return that same pointer. Only held owns it
  // afterwards; got is just compared.
  X509* got = vorna::d2i_X509_fp(f, &given);
  EXPECT_EQ(got, given);
  X509Ptr held(given);
  EXPECT_EQ(test::cert_der(held.get()), der);
  std::fclose(f);
}

TEST_P(CertFixture, VerifiesWithTheIssuerKeyAndFailsAfterAFlippedByte) {
  PkeyPtr key(test::load_key(GetParam().issuer));
  ASSERT_NE(key, nullptr);
  const Bytes der = test::cert_file(GetParam().cert);
  X509Ptr x(test::decode_cert(der));
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(X509_verify(x.get(), key.get()), 1);
  // One byte of the signature, then one byte of the body.
  x->signature->data[x->signature->length / 2] ^= 0x01;
  EXPECT_EQ(X509_verify(x.get(), key.get()), 0);
  // The same XOR restores the byte; success afterwards shows that the failure came from the
  // flipped bit alone.
  x->signature->data[x->signature->length / 2] ^= 0x01;
  EXPECT_EQ(X509_verify(x.get(), key.get()), 1);
  Bytes changed = der;
  changed[changed.size() / 3] ^= 0x01;
  ERR_clear_error();
  X509Ptr y(test::decode_cert(changed));
  // The flipped byte may break a DER header, so decoding may fail, or it may fall into content,
  // and then the signature must not match. Both outcomes pass.
  if (y != nullptr) {
    EXPECT_EQ(X509_verify(y.get(), key.get()), 0);
  }
  // Drains the error queue so that errors of the expected failures do not reach the next test.
  test::codes();
}

std::string case_name(const ::testing::TestParamInfo<CertCase>& i) { return i.param.label; }

INSTANTIATE_TEST_SUITE_P(Engine, CertFixture, ::testing::ValuesIn(kCerts), case_name);

}  // namespace
}  // namespace vorna
