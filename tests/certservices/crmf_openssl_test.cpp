// Request messages that `openssl cmp` wrote (tests/data/crmf): the signature
// proof verifies, raVerified reads without a check, keyEncipherment decodes
// but the view refuses it, and its explicitly tagged subject is refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "certservices/crmf.hpp"
#include "core/obj_mac.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/rand_scope.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/x509_pubkey_conv.hpp"
#include "tests/certservices/ro_memory.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna {
namespace {

using CrmfPtr = test::Ptr<CRMF, CRMF_free>;
using MsgPtr = test::Ptr<CRMF_CERT_REQ_MSG, CRMF_CERT_REQ_MSG_free>;

// Reads the whole file in binary. A file that can't be opened gives an empty vector rather than an
// error, so a caller has to check for empty.
std::vector<unsigned char> fixture(const char* name) {
  std::ifstream f(std::string(VORNA_TEST_DATA) + "/crmf/" + name, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

// The read-only pages are unmapped when this returns, so the request handed back must not keep
// pointers into its input. Null means CRMF_read refused the bytes.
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
  // CRMF_read has already checked the signature against the template's own key, before the
  // explicit verify below.
  EXPECT_EQ(c->pop_valid, 1);
  EXPECT_EQ(c->key_bits, 2048);
  ASSERT_NE(c->extensions, nullptr);  // the subjectAltName of -sans
  // The key the tool used, from its own SubjectPublicKeyInfo.
  const auto spki = fixture("cmp_key.spki.der");
  // d2i moves the pointer it is given, so it gets a separate cursor and not the vector's own
  // pointer.
  const unsigned char* p = spki.data();
  X509_PUBKEY* xk = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  ASSERT_NE(xk, nullptr);
  EVP_PKEY* key = X509_PUBKEY_get(xk);
  ASSERT_NE(key, nullptr);
  // Verifying with a key read from a separate file shows that the tool's key made the proof, not
  // merely that message and template agree with each other.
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
  // No signature is present to check, so the result stays -1, which is distinct from 0 for a proof
  // that fails.
  EXPECT_EQ(ra->pop_valid, -1);
  const auto ke = fixture("cmp_popo2.der");
  {
    // m is declared after ro, so it is freed before the pages are unmapped.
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
  // Null alone could also come from an absent fixture, so the template decoder's own entry is
  // looked for. The whole queue is searched because outer structures may add entries around it.
  for (const auto& c : q) found = found || c == test::Code(13, ASN1_F_D2I_CRMF_CERT_TEMPLATE, 4);
  EXPECT_TRUE(found);
}

// The temporary stream closes at the end of the statement, so the bytes are on disk before a
// command reads them.
void write(const std::string& path, const unsigned char* d, size_t n) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(d), static_cast<std::streamsize>(n));
}

// Q is deduced from the encoder and T from the object, so an encoder that takes a const pointer
// also fits. The first call measures, the second writes through a cursor that it advances.
template <class T, class Q>
std::vector<unsigned char> der(int (*i2d)(Q*, unsigned char**), T* x) {
  std::vector<unsigned char> out(static_cast<size_t>(i2d(x, nullptr)));
  unsigned char* p = out.data();
  i2d(x, &p);
  return out;
}

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

struct OurProof {
  int type;
  const char* md;
};

class CrmfOurProof : public ::testing::TestWithParam<OurProof> {
 protected:
  test::RandScope rand_;
};

// The CertRequest and the signature cut out of our message verify with the
// openssl command; a template changed afterwards does not.
TEST_P(CrmfOurProof, OpensslVerifiesTheSignature) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  using KeyPtr = test::Ptr<PKEY, PKEY_free>;
  KeyPtr key(GetParam().type == 6 ? PKEY_generate(6, 2048, nullptr, nullptr)
                                  : PKEY_generate(GetParam().type, 0, nullptr, nullptr));
  ASSERT_NE(key, nullptr);
  CrmfPtr c(CRMF_new());
  ASSERT_EQ(CRMF_set_pubkey_PKEY(c.get(), key.get(), 0), 1);
  // Type 6 names its digest; for the others 0 leaves the choice to CRMF_sign, and the openssl
  // command then checks it against the row's md.
  ASSERT_EQ(CRMF_sign(c.get(), key.get(), GetParam().type == 6 ? NID_SHA256 : 0), 1);
  const auto dir = std::filesystem::temp_directory_path() / ("vorna_crmf_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  auto* k = static_cast<CRMF_POPOSIGNINGKEY*>(c->msg->pop);
  // The signature covers the CertRequest encoding alone, so certReq is written out and not the
  // whole message.
  const auto req = der(&i2d_CRMF_CERT_REQUEST, c->msg->certReq);
  write(d + "/req.der", req.data(), req.size());
  write(d + "/sig", k->signature->data, static_cast<size_t>(k->signature->length));
  const auto spki = der(&i2d_X509_PUBKEY, c->msg->certReq->certTemplate->publicKey);
  write(d + "/pub.der", spki.data(), spki.size());
  const std::string eng = GetParam().type == 6 ? "" : " -engine gost";
  ASSERT_EQ(sh("openssl pkey" + eng + " -pubin -inform DER -in " + d + "/pub.der -out " + d + "/pub.pem"), 0);
  const std::string verify = "openssl dgst" + eng + " -" + GetParam().md + " -verify " + d + "/pub.pem -signature " +
                             d + "/sig ";
  EXPECT_EQ(sh(verify + d + "/req.der"), 0);
  // The id lies inside CertRequest, so this changes the signed bytes while the signature file
  // stays as it was.
  ASSERT_EQ(CRMF_set_id(c.get(), 9), 1);
  const auto changed = der(&i2d_CRMF_CERT_REQUEST, c->msg->certReq);
  write(d + "/changed.der", changed.data(), changed.size());
  EXPECT_NE(sh(verify + d + "/changed.der"), 0);
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Keys, CrmfOurProof,
                         ::testing::Values(OurProof{388, "md_gost12_256"}, OurProof{389, "md_gost12_512"},
                                           OurProof{6, "sha256"}),
                         [](const auto& info) {
                           // The leading std::string gives the whole conditional one type, since
                           // the other names are plain character pointers.
                           return info.param.type == 388 ? std::string("Gost2012_256")
                                  : info.param.type == 389 ? "Gost2012_512" : "Rsa";
                         });

}  // namespace
}  // namespace vorna
