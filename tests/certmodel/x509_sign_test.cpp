// Certificates changed and signed again with GOST R 34.10-2012 (256 and 512
// bits) and RSA keys, checked by the openssl command with the GOST engine:
// chain verification, text and ASN.1 dumps; the signature algorithm equals
// the engine's, and the SHA-1 digest equals openssl's fingerprint.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "certmodel/asn1_sign.hpp"
#include "certmodel/x_all_x509.hpp"
#include "tests/certmodel/x509_cert_util.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::PkeyPtr;
using test::X509Ptr;

// The key belongs to ca, not to cert: the test signs the end-entity certificate again as its
// issuer would. The digest is kept as a function and called only in the test body.
struct SignCase {
  const char* label;
  const char* cert;   // end-entity certificate signed by ca
  const char* ca;
  test::KeySpec key;  // the CA's key
  const EVP_MD* (*md)();
};

// The two 256-bit rows share a key type and digest and differ in curve, so a mix-up of parameter
// sets shows up in one of them.
const SignCase kSign[] = {
    {"gost256a", "ee256a.der", "ca256a.der", {"ca256a", NID_id_tc26_gost3410_12_256, ECGOST_get_cp256a},
     EVP_tc26_gost3410_2012_256},
    {"gost256b", "ee256b.der", "ca256b.der", {"ca256b", NID_id_tc26_gost3410_12_256, ECGOST_get_cp256b},
     EVP_tc26_gost3410_2012_256},
    {"gost512", "ee512.der", "ca512.der",
     {"ca512", NID_id_tc26_gost3410_12_512, ECGOST_get_gost3410_2012_512_paramSetA}, EVP_tc26_gost3410_2012_512},
    {"rsa", "eersa.der", "carsa.der", {"carsa", NID_RSAEncryption, nullptr}, EVP_sha256},
};

// The first call only measures and the second writes, moving p along. A failed measurement gives
// an empty vector. Comparing the DER covers the parameters as well as the algorithm identifier.
Bytes algor_der(const X509_ALGOR* a) {
  const int n = i2d_X509_ALGOR(a, nullptr);
  Bytes b(static_cast<size_t>(n > 0 ? n : 0));
  unsigned char* p = b.data();
  i2d_X509_ALGOR(a, &p);
  return b;
}

// The destructor removes the directory even when a failed assertion leaves the test early. If no
// directory could be made, the path is empty and nothing is removed.
class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/vorna_x509_XXXXXX";
    path_ = ::mkdtemp(t) != nullptr ? t : "";
  }
  ~TempDir() {
    if (!path_.empty()) test::run("rm -rf '" + path_ + "'");
  }
  // The slash binds tighter than +, so a path can stand inside a concatenated command without
  // parentheses.
  std::string operator/(const std::string& f) const { return path_ + "/" + f; }

 private:
  std::string path_;
};

class CertSign : public ::testing::TestWithParam<SignCase> {};

TEST_P(CertSign, ChangedAndSignedAgainPassesTheEngine) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  const SignCase& c = GetParam();
  test::RandScope rand;
  PkeyPtr key(test::load_key(c.key));
  ASSERT_NE(key, nullptr);
  const Bytes der = test::cert_file(c.cert);
  X509Ptr x(test::decode_cert(der));
  ASSERT_NE(x, nullptr);
  // This is saved first because signing rewrites both algorithm fields.
  const Bytes engine_alg = algor_der(x->sig_alg);

  // A new serial and a new subject common name, then a new signature.
  ASSERT_EQ(::ASN1_INTEGER_set(x->cert_info->serialNumber, 0x7e57), 1);
  // Starting at -1 searches from the first entry; a negative result means that the name has no
  // common name.
  const int cn = X509_NAME_get_index_by_NID(x->cert_info->subject, NID_CN, -1);
  ASSERT_GE(cn, 0);
  X509_NAME_ENTRY* e = X509_NAME_get_entry(x->cert_info->subject, cn);
  ASSERT_EQ(X509_NAME_ENTRY_set_data(e, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>("Re-signed"), -1), 1);
  // A name keeps its encoded form for reuse, and a change made through an entry does not mark it
  // as stale. Without this flag the old subject bytes would be signed and written out.
  x->cert_info->subject->modified = 1;
  // The result is the signature length in bytes, or 0 on failure.
  const int siglen = X509_sign(x.get(), key.get(), c.md());
  ASSERT_GT(siglen, 0) << ::testing::PrintToString(test::codes());
  EXPECT_EQ(siglen, x->signature->length);
  EXPECT_EQ(algor_der(x->sig_alg), engine_alg);
  // The algorithm stands twice in a certificate, once outside and once within the signed body, and
  // the two must agree.
  EXPECT_EQ(algor_der(x->cert_info->signature), engine_alg);
  EXPECT_EQ(X509_verify(x.get(), key.get()), 1);

  const Bytes ours = test::cert_der(x.get());
  TempDir dir;
  test::write_file(dir / "ee.der", ours);
  std::string out;
  const std::string conv = "openssl x509 -inform DER -in " + dir / "ee.der" + " -out " + dir / "ee.pem" +
                           " && openssl x509 -inform DER -in " + test::cert_path(c.ca) + " -out " + dir / "ca.pem";
  ASSERT_EQ(test::run(conv, &out), 0) << out;
  // The issuer name was not touched and the CA's own key signed, so the changed certificate still
  // chains to the CA.
  EXPECT_EQ(test::run("openssl verify -engine gost -CAfile " + dir / "ca.pem" + " " + dir / "ee.pem", &out), 0) << out;
  EXPECT_NE(out.find(": OK"), std::string::npos) << out;
  EXPECT_EQ(test::run("openssl x509 -engine gost -inform DER -in " + dir / "ee.der" + " -text -noout", &out), 0) << out;
  // The serial 0x7e57 is 7 * 4096 + 14 * 256 + 5 * 16 + 7 = 32343.
  EXPECT_NE(out.find("Serial Number: 32343 (0x7e57)"), std::string::npos) << out;
  EXPECT_NE(out.find("CN = Re-signed"), std::string::npos) << out;
  EXPECT_EQ(test::run("openssl asn1parse -inform DER -in " + dir / "ee.der", &out), 0) << out;
  EXPECT_EQ(out.find("Error"), std::string::npos) << out;

  if (test::java_dir().empty()) VORNA_PEER_MISSING("JDK with Bouncy Castle (libbcpkix-java)");
  // The space at the end of the file name separates it from the CA path that follows.
  EXPECT_EQ(test::java_check("cert " + dir / "ee.der " + test::cert_path(c.ca), &out), 0) << out;

  // A flipped signature byte fails the engine and the Java checker too.
  Bytes bad = ours;
  // The signature is the last element of a certificate, so the fifth byte from the end lies inside
  // it. One flipped bit leaves the DER structure whole: the conversion to PEM must still succeed,
  // and only the verification may fail.
  bad[bad.size() - 5] ^= 0x20;
  test::write_file(dir / "bad.der", bad);
  ASSERT_EQ(test::run("openssl x509 -inform DER -in " + dir / "bad.der" + " -out " + dir / "bad.pem"), 0);
  EXPECT_NE(test::run("openssl verify -engine gost -CAfile " + dir / "ca.pem" + " " + dir / "bad.pem"), 0);
  EXPECT_NE(test::java_check("cert " + dir / "bad.der " + test::cert_path(c.ca), &out), 0) << out;
}

// The engine's certificates pass the Java checker as they are, and fail it
// with the wrong issuer.
TEST_P(CertSign, EngineCertificatesPassTheJavaChecker) {
  if (test::java_dir().empty()) VORNA_PEER_MISSING("JDK with Bouncy Castle (libbcpkix-java)");
  const SignCase& c = GetParam();
  std::string out;
  EXPECT_EQ(test::java_check(std::string("cert ") + test::cert_path(c.cert) + " " + test::cert_path(c.ca), &out), 0)
      << out;
  // The CA certificate is checked with itself as issuer, so it must be self-signed.
  EXPECT_EQ(test::java_check(std::string("cert ") + test::cert_path(c.ca) + " " + test::cert_path(c.ca), &out), 0)
      << out;
  // The ca256a row gets ca256b and the other rows get ca256a. For ee256b the wrong issuer thus has
  // the same key type, while for the 512-bit and RSA rows the type differs as well. The
  // std::string makes this compare text, not pointers.
  const char* other = std::string(c.ca) == "ca256a.der" ? "ca256b.der" : "ca256a.der";
  EXPECT_NE(test::java_check(std::string("cert ") + test::cert_path(c.cert) + " " + test::cert_path(other), &out), 0)
      << out;
}

TEST_P(CertSign, Sha1DigestIsTheFingerprint) {
  const SignCase& c = GetParam();
  X509Ptr x(test::decode_cert(test::cert_file(c.cert)));
  ASSERT_NE(x, nullptr);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ASSERT_EQ(X509_digest(x.get(), EVP_sha1(), md, &n), 1);
  ASSERT_EQ(n, 20u);
  std::string out;
  ASSERT_EQ(test::run("openssl x509 -inform DER -in " + test::cert_path(c.cert) + " -noout -fingerprint -sha1", &out), 0);
  std::string want;
  // Only the part after the equals sign is kept, without colons and in lower case: "AB:0C" becomes
  // "ab0c", the form test::hex is compared in.
  for (char ch : out.substr(out.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(ch))) want += static_cast<char>(std::tolower(ch));
  EXPECT_EQ(test::hex(md, n), want);

  // The name digest is the digest of the name's DER.
  const Bytes name = [&] {
    const int len = i2d_X509_NAME(x->cert_info->subject, nullptr);
    Bytes b(static_cast<size_t>(len));
    unsigned char* p = b.data();
    i2d_X509_NAME(x->cert_info->subject, &p);
    return b;
  }();
  // The expected value comes from a separate one-shot SHA-1 over the encoded name, not from the
  // digest code under test.
  unsigned char want_md[20];
  ::SHA1(name.data(), name.size(), want_md);
  ASSERT_EQ(X509_NAME_digest(x->cert_info->subject, EVP_sha1(), md, &n), 1);
  EXPECT_EQ(test::hex(md, n), test::hex(want_md, 20));
}

std::string sign_name(const ::testing::TestParamInfo<SignCase>& i) { return i.param.label; }

INSTANTIATE_TEST_SUITE_P(Keys, CertSign, ::testing::ValuesIn(kSign), sign_name);

TEST(CertSignErrors, VerifyCannotRunGivesMinusOne) {
  X509Ptr x(test::decode_cert(test::cert_file("ee256a.der")));
  ASSERT_NE(x, nullptr);
  PkeyPtr rsa(test::load_key({"carsa", NID_RSAEncryption, nullptr}));
  ASSERT_NE(rsa, nullptr);
  // Leftovers from loading the certificate and key are dropped before the refusals are tested.
  ERR_clear_error();
  // An RSA key for a GOST signature: the digest layer refuses it.
  EXPECT_EQ(X509_verify(x.get(), rsa.get()), -1);
  test::codes();
  // An algorithm without a digest record.
  ASN1_OBJECT_free(x->sig_alg->algorithm);
  // The old identifier was freed just before. The new one comes from the built-in object table; it
  // is a valid object but names no signature algorithm.
  x->sig_alg->algorithm = OBJ_nid2obj(NID_CN);
  // A result of -1 means that the check could not be carried out, as opposed to 0 for a signature
  // that does not match.
  EXPECT_EQ(X509_verify(x.get(), rsa.get()), -1);
  const auto q = test::codes();
  ASSERT_FALSE(q.empty());
  // Only the last entry is compared, since lower layers may have queued their own errors first.
  EXPECT_EQ(q.back(), test::Code(ERR_LIB_ASN1, ASN1_F_ASN1_VERIFY, ASN1_R_UNKNOWN_MESSAGE_DIGEST_ALGORITHM));
  EXPECT_EQ(X509_verify(nullptr, rsa.get()), -1);
}

TEST(CertSignErrors, SignWithARefusedKeyFails) {
  X509Ptr x(test::decode_cert(test::cert_file("ee256a.der")));
  ASSERT_NE(x, nullptr);
  PkeyPtr rsa(test::load_key({"carsa", NID_RSAEncryption, nullptr}));
  // The signature is copied so that a refused signing can be shown to leave the old bytes in
  // place.
  const Bytes before(x->signature->data, x->signature->data + x->signature->length);
  ERR_clear_error();
  EXPECT_EQ(X509_sign(x.get(), rsa.get(), EVP_tc26_gost3410_2012_256()), 0);
  EXPECT_FALSE(test::codes().empty());
  EXPECT_EQ(Bytes(x->signature->data, x->signature->data + x->signature->length), before);
  // A digest record without a signature algorithm.
  EXPECT_EQ(X509_sign(x.get(), rsa.get(), EVP_tc26_gost3411_2012_256()), 0);
  // The record passed last is the plain hash 3411, not the 3410 one used before, so signing stops
  // for want of a signature algorithm rather than because of the key.
  const auto q = test::codes();
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q.back(), test::Code(ERR_LIB_ASN1, ASN1_F_ASN1_SIGN, ASN1_R_UNKNOWN_OBJECT_TYPE));
}

TEST(CertSignErrors, DsaWithSha1HasNoParameter) {
  X509_ALGOR* a = X509_ALGOR_new();
  X509_ALGOR* b = X509_ALGOR_new();
  ::ASN1_STRING* sig = ::ASN1_STRING_type_new(V_ASN1_BIT_STRING);
  // The content does not matter; the lambda only has to encode something to be signed.
  int data = 0;
  // No DSA key: signing fails after the algorithms are set.
  EXPECT_EQ(vorna::ASN1_sign_encoded([&](unsigned char** pp) { return i2d_ASN1_BOOLEAN(data, pp); }, a, b, sig,
                                     nullptr, EVP_dss1()),
            0);
  test::codes();
  // The sequence is nine bytes long: two for the identifier's header and seven for its value. That
  // leaves no room for a parameter, not even NULL.
  EXPECT_EQ(test::hex(algor_der(a)), "300906072a8648ce380403");
  EXPECT_EQ(algor_der(b), algor_der(a));
  // The same two algorithm objects are used again, so the call must replace both identifier and
  // parameter. This time the encoding ends in 05 00, an explicit NULL.
  EXPECT_EQ(vorna::ASN1_sign_encoded([&](unsigned char** pp) { return i2d_ASN1_BOOLEAN(data, pp); }, a, b, sig,
                                     nullptr, EVP_sha1()),
            0);
  test::codes();
  EXPECT_EQ(test::hex(algor_der(a)), "300d06092a864886f70d0101050500");
  X509_ALGOR_free(a);
  X509_ALGOR_free(b);
  // The signing function only fills sig; ownership stays with the test.
  vorna::ASN1_STRING_free(sig);
}

}  // namespace
}  // namespace vorna
