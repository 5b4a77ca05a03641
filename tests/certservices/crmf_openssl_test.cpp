// Request messages that `openssl cmp` wrote (tests/data/crmf): the signature
// proof verifies, raVerified reads without a check, keyEncipherment decodes
// but the view refuses it, and its explicitly tagged subject is refused.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "certservices/crmf.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/x509_pubkey_conv.hpp"
#include "tests/certservices/ro_memory.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna {
namespace {

using CrmfPtr = test::Ptr<CRMF, CRMF_free>;
using MsgPtr = test::Ptr<CRMF_CERT_REQ_MSG, CRMF_CERT_REQ_MSG_free>;

std::vector<unsigned char> fixture(const char* name) {
  std::ifstream f(std::string(VORNA_TEST_DATA) + "/crmf/" + name, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

CrmfPtr read_ro(const std::vector<unsigned char>& der) {
  test::ReadOnly ro(der);
  return CrmfPtr(CRMF_read(ro.data(), static_cast<int>(ro.size())));
}

TEST(CrmfOpenssl, SignatureProofVerifies) {
  const auto der = fixture("cmp_popo1.der");
  ASSERT_FALSE(der.empty());
  CrmfPtr c = read_ro(der);
  ASSERT_NE(c, nullptr) << test::codes().size();
  EXPECT_EQ(c->pop_type, 1);
  EXPECT_EQ(c->pop_valid, 1);
  EXPECT_EQ(c->key_bits, 2048);
  ASSERT_NE(c->extensions, nullptr);  // the subjectAltName of -sans
  // The key the tool used, from its own SubjectPublicKeyInfo.
  const auto spki = fixture("cmp_key.spki.der");
  const unsigned char* p = spki.data();
  X509_PUBKEY* xk = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  ASSERT_NE(xk, nullptr);
  EVP_PKEY* key = X509_PUBKEY_get(xk);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(CRMF_CERT_REQ_MSG_verify(c->msg, key), 1);
  EVP_PKEY_free(key);
  X509_PUBKEY_free(xk);
  // Our encoder writes the tool's bytes again.
  BUFFER* again = CRMF_get(c.get());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(std::vector<unsigned char>(again->data, again->data + again->length), der);
  BUFFER_free(again);
}

TEST(CrmfOpenssl, RaVerifiedAndKeyEncipherment) {
  CrmfPtr ra = read_ro(fixture("cmp_popo0.der"));
  ASSERT_NE(ra, nullptr);
  EXPECT_EQ(ra->pop_type, 0);
  EXPECT_EQ(ra->pop_valid, -1);
  const auto ke = fixture("cmp_popo2.der");
  {
    test::ReadOnly ro(ke);
    const unsigned char* p = ro.data();
    MsgPtr m(d2i_CRMF_CERT_REQ_MSG(nullptr, &p, ro.size()));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->pop_type, 2);
  }
  EXPECT_EQ(read_ro(ke), nullptr);
  test::codes();
}

TEST(CrmfOpenssl, ExplicitSubjectIsRefused) {
  test::codes();
  EXPECT_EQ(read_ro(fixture("cmp_subject.der")), nullptr);
  const auto q = test::codes();
  bool found = false;
  for (const auto& c : q) found = found || c == test::Code(13, ASN1_F_D2I_CRMF_CERT_TEMPLATE, 4);
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vorna
