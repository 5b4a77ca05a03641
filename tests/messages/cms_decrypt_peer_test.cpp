// Envelopes made by independent implementations, opened with CMS_decrypt:
// openssl cms -encrypt with the GOST engine (GOST key transport for 2001 and
// 2012 keys, RSA under AES-256 and DES-EDE3) and Bouncy Castle (GOST key
// transport, ECDH GOST key agreement with the CryptoPro key wrap, RSA). On
// the cofactor-4 curve TC26 256-A the engine multiplies the agreement by the
// cofactor and this toolkit does not, so its message fails to unwrap;
// Bouncy Castle's 2001 key agreement, written without wrap parameters, is
// refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "certmodel/cert_split.hpp"
#include "keystore/pkey.hpp"
#include "messages/cms.hpp"
#include "messages/cms_read.hpp"
#include "tests/messages/pk7_fixtures.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::Code;
using test::codes;
using CmsPtr = test::Ptr<CMS, CMS_free>;
using CertPtr = test::Ptr<CERT, CERT_free>;
using PkeyPtr = test::Ptr<PKEY, PKEY_free>;
using BufPtr = test::Ptr<BUFFER, BUFFER_free>;

CERT* load_cert(const std::string& stem) {
  const Bytes der = test::p7_file(stem + ".der");
  return CERT_read_buffer(1, der.data(), static_cast<int>(der.size()), 0);
}

PKEY* load_key(const std::string& stem) {
  test::KeyPtr evp = test::p7_key(stem);
  return evp ? PKEY_split(evp.get(), nullptr, -1) : nullptr;
}

CmsPtr parse(const Bytes& msg) {
  CmsPtr cms(CMS_new());
  EXPECT_EQ(CMS_update(cms.get(), msg.data(), static_cast<int>(msg.size())), 1);
  EXPECT_EQ(CMS_get_type(cms.get()), NID_envelopedData);
  return cms;
}

struct PeerEnvelope {
  const char* file;  // in tests/data/p7
  const char* key;   // certificate and key stem
};

const std::string kOpensslText = "The content of the PKCS#7 test messages.\n";
const std::string kBcText = "BC enveloped content\n";

const PeerEnvelope kEnvelopes[] = {
    {"env_g01a.der", "g01a"},          {"env_g256a.der", "g256a"},       {"env_g512a.der", "g512a"},
    {"env_rsa_aes256.der", "rsa"},     {"env_rsa_des3.der", "rsa"},      {"bc_kt_g01a.der", "g01a"},
    {"bc_kt_g256a.der", "g256a"},      {"bc_kt_g512a.der", "g512a"},
    {"bc_ka_g256a.der", "g256a"},      {"bc_ka_g512a.der", "g512a"},     {"bc_rsa_aes256.der", "rsa"},
    {"bc_rsa_des3.der", "rsa"},
};

class PeerEnvelopes : public ::testing::TestWithParam<PeerEnvelope> {};

TEST_P(PeerEnvelopes, OpenWithTheRecipientKey) {
  const PeerEnvelope& e = GetParam();
  CertPtr cert(load_cert(e.key));
  PkeyPtr key(load_key(e.key));
  ASSERT_TRUE(cert && key);
  const Bytes msg = test::p7_file(e.file);
  ASSERT_FALSE(msg.empty());
  const std::string want = std::string(e.file).rfind("bc_", 0) == 0 ? kBcText : kOpensslText;
  // With the certificate and, as the only recipient, without it.
  for (const CERT* c : {static_cast<const CERT*>(cert.get()), static_cast<const CERT*>(nullptr)}) {
    CmsPtr cms = parse(msg);
    ASSERT_EQ(CMS_decrypt(cms.get(), c, key.get()), 1) << ::testing::PrintToString(codes());
    BufPtr content(CMS_get_content(cms.get()));
    ASSERT_TRUE(content);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(content->data), static_cast<size_t>(content->length)), want);
  }
  EXPECT_TRUE(codes().empty());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PeerEnvelopes, ::testing::ValuesIn(kEnvelopes), [](const auto& i) {
  std::string n = i.param.file;
  n = n.substr(0, n.find('.'));
  for (char& ch : n)
    if (ch == '_') ch = 'X';
  return n;
});

// The pinned cofactor difference: the engine's TC26 256-A message fails
// with the integrity check of the unwrap.
TEST(PeerEnvelopeTc26a, EngineMessageFailsTheUnwrapCheck) {
  CertPtr cert(load_cert("g256tca"));
  PkeyPtr key(load_key("g256tca"));
  ASSERT_TRUE(cert && key);
  CmsPtr cms = parse(test::p7_file("env_g256tca.der"));
  EXPECT_EQ(CMS_decrypt(cms.get(), cert.get(), key.get()), 0);
  const std::vector<Code> q = codes();
  EXPECT_NE(std::find(q.begin(), q.end(), Code{33, 115, 128}), q.end()) << ::testing::PrintToString(q);
  EXPECT_EQ(q.back(), (Code{33, 135, 33}));
}

// Bouncy Castle's 2001 key agreement names the 2001 key algorithm as the
// agreement and writes the CryptoPro key wrap without its parameter set; a
// wrap without parameters is refused as a malformed recipient.
TEST(PeerEnvelopeBc2001, KeyAgreementWithoutWrapParametersIsRefused) {
  CertPtr cert(load_cert("g01a"));
  PkeyPtr key(load_key("g01a"));
  ASSERT_TRUE(cert && key);
  CmsPtr cms = parse(test::p7_file("bc_ka_g01a.der"));
  EXPECT_EQ(CMS_decrypt(cms.get(), cert.get(), key.get()), 0);
  const std::vector<Code> q = codes();
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q.front(), (Code{33, 115, 122})) << ::testing::PrintToString(q);
  EXPECT_EQ(q.back(), (Code{33, 135, 33}));
}

}  // namespace
}  // namespace vorna
