// Signing and verification of CRLs, requests and SPKACs: the openssl-made
// fixtures verify (1) and stop verifying after one flipped byte (0); ours,
// changed and signed again with GOST R 34.10-2012 256 and 512 and RSA keys,
// are accepted by openssl verify -crl_check (a revoked serial: error 23),
// openssl req -verify, openssl spkac -verify, openssl crl|req -text,
// openssl asn1parse and the Java checker (JDK and Bouncy Castle).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "certmodel/x_all_keys.hpp"
#include "core/a_time.hpp"
#include "core/obj_mac.hpp"
#include "tests/certmodel/x509_cert_util.hpp"
#include "tests/certmodel/x509_crl_util.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::CrlPtr;
using test::ReqPtr;
using test::SpkiPtr;
using test::PkeyPtr;

// One key kind for the CRL tests. The name doubles as the stem of the fixture files: gost256 leads
// to crl_gost256_v2.der, crl_gost256_ca.der and crl_gost256_ee.der, so a new row needs those files
// as well as its key.
struct Issuer {
  const char* name;
  test::CrlKey key;
  const EVP_MD* (*md)();
};

const Issuer kIssuers[] = {
    {"gost256", {"crl_gost256_ca", NID_id_tc26_gost3410_12_256, ECGOST_get_cp256a}, EVP_tc26_gost3410_2012_256},
    {"gost512", {"crl_gost512_ca", NID_id_tc26_gost3410_12_512, ECGOST_get_gost3410_2012_512_paramSetA},
     EVP_tc26_gost3410_2012_512},
    {"rsa", {"crl_rsa_ca", NID_RSAEncryption, nullptr}, EVP_sha256},
};

// A private directory for the files handed to openssl.
class TempDir {
 public:
  // mkdtemp replaces the six X characters in place, which is why it gets the string's own writable
  // buffer. When it fails, path_ is left empty.
  TempDir() {
    std::string t = ::testing::TempDir() + "vorna_crl_XXXXXX";
    path_ = ::mkdtemp(t.data()) != nullptr ? t : "";
  }
  // The empty check keeps rm from running when no directory was made.
  ~TempDir() {
    if (!path_.empty()) test::crl_run("rm -rf '" + path_ + "'");
  }
  std::string operator/(const std::string& f) const { return path_ + "/" + f; }

 private:
  std::string path_;
};

// Each key kind runs the CrlSign tests as its own instance. rand_ is a member, so it lives from
// before the test body until after it, also when an assertion leaves the body early.
class CrlSign : public ::testing::TestWithParam<Issuer> {
  test::RandScope rand_;
};

// Two ways to break a signature are tried on one decoded CRL: a changed signature under an
// unchanged body, then a changed body under the original signature. Both must give 0, the result
// for a mismatch, not -1.
TEST_P(CrlSign, FixtureVerifiesAndFlippedByteDoesNot) {
  PkeyPtr key(test::crl_load_key(GetParam().key));
  ASSERT_TRUE(key);
  CrlPtr c(test::decode_all<X509_CRL>(d2i_X509_CRL, test::data_file(std::string("crl_") + GetParam().name + "_v2.der")));
  ASSERT_TRUE(c);
  EXPECT_EQ(X509_CRL_verify(c.get(), key.get()), 1);
  c->signature->data[c->signature->length / 2] ^= 0x01;
  EXPECT_EQ(X509_CRL_verify(c.get(), key.get()), 0);
  // The same XOR again restores the signature, so the third check can fail only because of the new
  // thisUpdate.
  c->signature->data[c->signature->length / 2] ^= 0x01;
  c->crl->issuer->modified = 0;
  vorna::ASN1_TIME_set(c->crl->lastUpdate, 1800000000);  // the body changed
  EXPECT_EQ(X509_CRL_verify(c.get(), key.get()), 0);
  test::codes();
}

// Changed, signed again, looked up by serial and written again: the bytes
// that were signed, which openssl accepts.
TEST_P(CrlSign, ResignedCrlPassesOpenssl) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("openssl with the GOST engine");
  PkeyPtr key(test::crl_load_key(GetParam().key));
  ASSERT_TRUE(key);
  const std::string n = GetParam().name;
  const Bytes fixture = test::data_file("crl_" + n + "_v2.der");
  CrlPtr c(test::decode_all<X509_CRL>(d2i_X509_CRL, fixture));
  ASSERT_TRUE(c);
  // Kept as bytes because signing may rewrite sig_alg in place; the comparisons below need the
  // fixture's encoding.
  const Bytes engine_alg = test::der_of(i2d_X509_ALGOR, c->sig_alg);
  // A new entry after the four read ones, and a later thisUpdate.
  X509_REVOKED* r = X509_REVOKED_new();
  ::ASN1_INTEGER_set(r->serialNumber, 0x77);
  vorna::ASN1_TIME_set(r->revocationDate, 1750000000);
  // The four read entries hold 0 to 3, and entries are written in the order of this number, so 4
  // puts the new one last.
  r->sequence = 4;
  ASSERT_EQ(stack_push(c->crl->revoked, r), 1);
  // One minute back, because openssl refuses a CRL whose thisUpdate lies ahead of its clock.
  vorna::ASN1_TIME_set(c->crl->lastUpdate, ::time(nullptr) - 60);
  ASSERT_GT(X509_CRL_sign(c.get(), key.get(), GetParam().md()), 0);
  // The algorithm stands twice in a CRL, outside the signed body and inside it, and the two must
  // agree. Signing has to leave both, parameters included, just as the engine encoded them.
  EXPECT_EQ(test::der_of(i2d_X509_ALGOR, c->sig_alg), engine_alg);
  EXPECT_EQ(test::der_of(i2d_X509_ALGOR, c->crl->sig_alg), engine_alg);
  const Bytes signed_der = test::der_of(i2d_X509_CRL, c.get());
  test::RevokedPtr probe(X509_REVOKED_new());
  ::ASN1_INTEGER_set(probe->serialNumber, 0x77);
  // Only success is checked: the search sorts the stack by serial, so the index says nothing about
  // the written order. The next line then proves that the sort did not change the encoded bytes,
  // which would spoil the signature.
  EXPECT_GE(::OPENSSL_sk_find(sk_raw(c->crl->revoked), probe.get()), 0);
  EXPECT_EQ(test::der_of(i2d_X509_CRL, c.get()), signed_der);
  EXPECT_EQ(X509_CRL_verify(c.get(), key.get()), 1);

  TempDir dir;
  test::crl_write(dir / "crl.der", signed_der);
  test::crl_write(dir / "ca.der", test::data_file("crl_" + n + "_ca.der"));
  test::crl_write(dir / "ee.der", test::data_file("crl_" + n + "_ee.der"));
  const std::string E = " -engine gost ";
  ASSERT_EQ(test::crl_run("openssl crl -inform DER -in " + (dir / "crl.der") + " -out " + (dir / "crl.pem")), 0);
  ASSERT_EQ(test::crl_run("openssl x509 -inform DER -in " + (dir / "ca.der") + " -out " + (dir / "ca.pem")), 0);
  ASSERT_EQ(test::crl_run("openssl x509 -inform DER -in " + (dir / "ee.der") + " -out " + (dir / "ee.pem")), 0);
  std::string out;
  EXPECT_EQ(test::crl_run("openssl crl -inform DER -in " + (dir / "crl.der") + " -text -noout", &out), 0) << out;
  // openssl prints this serial in hexadecimal too, so 0x77 is searched for as 77 and not as 119.
  EXPECT_NE(out.find("Serial Number: 77"), std::string::npos) << out;
  EXPECT_EQ(test::crl_run("openssl asn1parse -inform DER -in " + (dir / "crl.der"), &out), 0) << out;
  // The end-entity certificate's serial is on the list: error 23 after the
  // CRL's signature was checked.
  test::crl_run("openssl verify" + E + "-crl_check -CAfile " + (dir / "ca.pem") + " -CRLfile " + (dir / "crl.pem") + " " +
                    (dir / "ee.pem"),
                &out);
  // Error 23 means a revoked certificate; a bad CRL signature would be reported as error 8. The
  // text is searched because the exit status alone would not tell the two apart.
  EXPECT_NE(out.find("error 23"), std::string::npos) << out;
  if (test::java_dir().empty()) VORNA_PEER_MISSING("JDK with Bouncy Castle (libbcpkix-java)");
  EXPECT_EQ(test::java_check("crl " + (dir / "crl.der") + " " + (dir / "ca.der"), &out), 0) << out;
  Bytes bad = signed_der;
  // The signature is the last element of a CRL, so the seventh byte from the end lies in it. The
  // DER stays well formed and the rejection comes from the signature check.
  bad[bad.size() - 7] ^= 0x04;
  test::crl_write(dir / "bad.der", bad);
  EXPECT_NE(test::java_check("crl " + (dir / "bad.der") + " " + (dir / "ca.der"), &out), 0) << out;
  // Without that entry (and signed again) the certificate verifies.
  for (int i = 0; i < stack_num(c->crl->revoked); ++i)
    if (::ASN1_INTEGER_get(stack_value(c->crl->revoked, i)->serialNumber) == 0x1234)
      X509_REVOKED_free(stack_delete(c->crl->revoked, i));
  ASSERT_GT(X509_CRL_sign(c.get(), key.get(), GetParam().md()), 0);
  test::crl_write(dir / "crl2.der", test::der_of(i2d_X509_CRL, c.get()));
  ASSERT_EQ(test::crl_run("openssl crl -inform DER -in " + (dir / "crl2.der") + " -out " + (dir / "crl2.pem")), 0);
  EXPECT_EQ(test::crl_run("openssl verify" + E + "-crl_check -CAfile " + (dir / "ca.pem") + " -CRLfile " +
                              (dir / "crl2.pem") + " " + (dir / "ee.pem"),
                          &out),
            0)
      << out;
}

// The engine's CRLs pass the Java checker under their own CA only.
TEST_P(CrlSign, EngineCrlsPassTheJavaChecker) {
  if (test::java_dir().empty()) VORNA_PEER_MISSING("JDK with Bouncy Castle (libbcpkix-java)");
  const std::string n = GetParam().name;
  std::string out;
  EXPECT_EQ(test::java_check("crl " + test::data_path("crl_" + n + "_v2.der") + " " + test::data_path("crl_" + n + "_ca.der"), &out), 0) << out;
  // The wrong CA has another key type in each row: rsa for both GOST rows, gost256 for rsa.
  const std::string other = n == "rsa" ? "gost256" : "rsa";
  EXPECT_NE(test::java_check("crl " + test::data_path("crl_" + n + "_v2.der") + " " + test::data_path("crl_" + other + "_ca.der"), &out), 0) << out;
}

INSTANTIATE_TEST_SUITE_P(Keys, CrlSign, ::testing::ValuesIn(kIssuers),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- Requests ----

struct ReqCase {
  const char* name;
  const char* file;
  test::CrlKey key;
  const EVP_MD* (*md)();
};

// The RSA request belongs to the same key as the SPKAC fixture, hence the key name.
const ReqCase kReqs[] = {
    {"gost256", "req_gost256_ext.der", {"req_gost256", NID_id_tc26_gost3410_12_256, ECGOST_get_cp256a},
     EVP_tc26_gost3410_2012_256},
    {"rsa", "req_rsa_ext.der", {"spkac_rsa", NID_RSAEncryption, nullptr}, EVP_sha256},
};

class ReqSign : public ::testing::TestWithParam<ReqCase> {
  test::RandScope rand_;
};

// Local checks come first, so they run even when no openssl or Java is at hand. The order inside
// matters too: the fixture is verified before its signature byte is flipped, and the flipped byte
// is not restored because signing replaces the whole signature.
TEST_P(ReqSign, VerifiesAndResignedPassesOpenssl) {
  PkeyPtr key(test::crl_load_key(GetParam().key));
  ASSERT_TRUE(key);
  const Bytes fixture = test::data_file(GetParam().file);
  ReqPtr r(test::decode_all<X509_REQ>(d2i_X509_REQ, fixture));
  ASSERT_TRUE(r);
  EXPECT_EQ(X509_REQ_verify(r.get(), key.get()), 1);
  r->signature->data[r->signature->length - 3] ^= 0x10;
  EXPECT_EQ(X509_REQ_verify(r.get(), key.get()), 0);
  test::codes();
  // A changed subject, signed again.
  X509_NAME_ENTRY* e = X509_NAME_ENTRY_create_by_NID(nullptr, NID_L, V_ASN1_UTF8STRING,
                                                      reinterpret_cast<const unsigned char*>("Tartu"), -1);
  ASSERT_NE(e, nullptr);
  // Location -1 appends the entry and set 0 gives it an RDN of its own. The name stores a copy, so
  // e is still owned here and freed next.
  ASSERT_EQ(X509_NAME_add_entry(r->req_info->subject, e, -1, 0), 1);
  X509_NAME_ENTRY_free(e);
  const Bytes alg = test::der_of(i2d_X509_ALGOR, r->sig_alg);
  ASSERT_GT(X509_REQ_sign(r.get(), key.get(), GetParam().md()), 0);
  EXPECT_EQ(test::der_of(i2d_X509_ALGOR, r->sig_alg), alg);
  EXPECT_EQ(X509_REQ_verify(r.get(), key.get()), 1);
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("openssl with the GOST engine");
  TempDir dir;
  test::crl_write(dir / "req.der", test::der_of(i2d_X509_REQ, r.get()));
  std::string out;
  EXPECT_EQ(test::crl_run("openssl req -engine gost -verify -inform DER -in " + (dir / "req.der") + " -noout", &out), 0)
      << out;
  EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
  EXPECT_EQ(test::crl_run("openssl req -engine gost -text -noout -inform DER -in " + (dir / "req.der"), &out), 0);
  EXPECT_NE(out.find("Tartu"), std::string::npos) << out;
  EXPECT_NE(out.find("req@example.org"), std::string::npos) << out;
  EXPECT_EQ(test::crl_run("openssl asn1parse -inform DER -in " + (dir / "req.der"), &out), 0) << out;
  if (test::java_dir().empty()) VORNA_PEER_MISSING("JDK with Bouncy Castle (libbcpkix-java)");
  EXPECT_EQ(test::java_check("req " + (dir / "req.der"), &out), 0) << out;
  EXPECT_EQ(test::java_check("req " + test::data_path(GetParam().file), &out), 0) << out;
}

INSTANTIATE_TEST_SUITE_P(Keys, ReqSign, ::testing::ValuesIn(kReqs),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- SPKAC ----

TEST(SpkiSign, VerifiesAndResignedPassesOpenssl) {
  test::RandScope rand;
  PkeyPtr key(test::crl_load_key({"spkac_rsa", NID_RSAEncryption, nullptr}));
  ASSERT_TRUE(key);
  SpkiPtr s(test::decode_all<NETSCAPE_SPKI>(d2i_NETSCAPE_SPKI, test::data_file("spkac_rsa.der")));
  ASSERT_TRUE(s);
  EXPECT_EQ(NETSCAPE_SPKI_verify(s.get(), key.get()), 1);
  s->signature->data[0] ^= 0x80;
  EXPECT_EQ(NETSCAPE_SPKI_verify(s.get(), key.get()), 0);
  test::codes();
  // Length -1 makes ASN1_STRING_set measure the text itself. The challenge belongs to the signed
  // part, so the object has to be signed again.
  ASSERT_EQ(::ASN1_STRING_set(s->spkac->challenge, "another challenge", -1), 1);
  ASSERT_GT(NETSCAPE_SPKI_sign(s.get(), key.get(), EVP_sha256()), 0);
  EXPECT_EQ(NETSCAPE_SPKI_verify(s.get(), key.get()), 1);
  TempDir dir;
  const Bytes der = test::der_of(i2d_NETSCAPE_SPKI, s.get());
  test::crl_write(dir / "spkac.der", der);
  std::string out;
  // openssl spkac reads a text line of the form SPKAC=base64, not DER; -A keeps the base64 on that
  // single line.
  ASSERT_EQ(test::crl_run("printf 'SPKAC=%s\\n' \"$(openssl base64 -A -in " + (dir / "spkac.der") + ")\" > " +
                          (dir / "spkac.txt")),
            0);
  EXPECT_EQ(test::crl_run("openssl spkac -in " + (dir / "spkac.txt") + " -verify", &out), 0) << out;
  EXPECT_NE(out.find("Signature OK"), std::string::npos) << out;
  EXPECT_NE(out.find("another challenge"), std::string::npos) << out;
}

// Signing reports failure as 0, while verification keeps 0 for a signature that does not match and
// returns -1 when the check could not be made.
TEST(CrlSignErrors, NullObjectsAndKeys) {
  EXPECT_EQ(X509_CRL_sign(nullptr, nullptr, EVP_sha256()), 0);
  EXPECT_EQ(X509_CRL_verify(nullptr, nullptr), -1);
  EXPECT_EQ(X509_REQ_verify(nullptr, nullptr), -1);
  EXPECT_EQ(NETSCAPE_SPKI_verify(nullptr, nullptr), -1);
  test::codes();
}

}  // namespace
}  // namespace vorna
