// A CRL carrying our CRL number, issuing distribution point and entry
// values, signed again: openssl verify -crl_check accepts its signature,
// openssl crl -text prints each extension, and the JDK and Bouncy Castle read
// it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <string>

#include "certmodel/v3_crld.hpp"
#include "certmodel/v3_crlent.hpp"
#include "certmodel/v3ext_add.hpp"
#include "certmodel/v3ext_list.hpp"
#include "certmodel/x_all_keys.hpp"
#include "core/a_time.hpp"
#include "core/obj_mac.hpp"
#include "tests/certmodel/x509_cert_util.hpp"
#include "tests/certmodel/x509_crl_util.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::CrlPtr;
using test::PkeyPtr;
using ListPtr = test::Ptr<V3EXTS, V3EXTS_free>;

// V3EXT_push takes a void**, and the address of a T* does not convert to that, hence the local
// slot. The list takes over the value, so callers do not free v after a successful push.
template <class T>
void push(V3EXTS* list, int nid, int critical, T* v) {
  void* slot = v;
  ASSERT_EQ(V3EXT_push(list, nid, critical, &slot, 0), 1) << nid;
}

TEST(V3CrldSign, OurCrlExtensionsPassPeers) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("openssl with the GOST engine");
  test::RandScope rand;
  // The key has to belong to the CA certificate written out below, or the peers would reject the
  // new signature.
  PkeyPtr key(test::crl_load_key({"crl_gost256_ca", NID_id_tc26_gost3410_12_256, ECGOST_get_cp256a}));
  ASSERT_TRUE(key);
  CrlPtr c(test::decode_all<X509_CRL>(d2i_X509_CRL, test::data_file("crl_gost256_v2.der")));
  ASSERT_TRUE(c);
  // Removes the fixture's own CRL number and issuing distribution point so that adding ours leaves
  // no duplicates. The search restarts from -1 because a deletion shifts the later indexes, and
  // each detached extension has to be freed.
  for (int nid : {88, 213})
    for (int i; (i = X509_CRL_get_ext_by_NID(c.get(), nid, -1)) >= 0;) X509_EXTENSION_free(X509_CRL_delete_ext(c.get(), i));
  X509V3_CTX ctx;
  // Only the CRL is given; none of the values added here needs an issuer or subject certificate.
  X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, c.get(), nullptr, 0, 0);
  ListPtr crl_list(V3EXTS_new());
  ::ASN1_INTEGER* num = CRL_NUMBER_new();
  ASSERT_EQ(CRL_NUMBER_set_word(num, 4660), 1);
  push(crl_list.get(), 88, 0, num);
  ISSUING_DIST_POINT* idp = ISSUING_DIST_POINT_new();
  // No distribution point name: the certificate names none, so the CRL's
  // scope stays the whole of its issuer's certificates.
  push(crl_list.get(), 213, 1, idp);
  ASSERT_EQ(V3EXT_X509_CRL_add_exts(crl_list.get(), &ctx, c.get()), 1);

  X509_REVOKED* r = X509_REVOKED_new();
  ::ASN1_INTEGER_set(r->serialNumber, 0x55);
  // The reason, hold instruction and invalidity date belong to this one entry, so they go through
  // their own list and not through the CRL's.
  vorna::ASN1_TIME_set(r->revocationDate, 1750000000);
  // The count before the push is the index the entry will have, so it has to be read before r
  // joins the stack.
  r->sequence = stack_num(c->crl->revoked);
  ListPtr entry(V3EXTS_new());
  ::ASN1_ENUMERATED* reason = REASON_CODE_new();
  ASSERT_EQ(REASON_CODE_set(reason, 6), 1);
  push(entry.get(), 141, 0, reason);
  // A hold instruction goes with reason 6, certificate hold, set just above.
  push(entry.get(), 214, 0, HOLD_INSTRUCTION_CODE_new("holdInstructionCallIssuer"));
  ::ASN1_GENERALIZEDTIME* when = INVALIDITY_DATE_new();
  struct tm t{};
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 12;
  ASSERT_EQ(INVALIDITY_DATE_set(when, &t), 1);
  push(entry.get(), 142, 0, when);
  ASSERT_EQ(V3EXT_X509_REVOKED_add_exts(entry.get(), &ctx, r), 1);
  // From here the CRL owns r and frees it.
  ASSERT_EQ(stack_push(c->crl->revoked, r), 1);
  // One minute in the past, so that the CRL is already in force when the peers check it.
  vorna::ASN1_TIME_set(c->crl->lastUpdate, ::time(nullptr) - 60);
  // The signature covers the extensions, entries and dates, so every change has to come before it.
  // Success is a positive length.
  ASSERT_GT(X509_CRL_sign(c.get(), key.get(), EVP_tc26_gost3410_2012_256()), 0);
  const Bytes der = test::der_of(i2d_X509_CRL, c.get());

  std::string t_dir = ::testing::TempDir() + "vorna_crld_XXXXXX";
  // mkdtemp replaces the X characters in place, so the string has to be writable; at() captures it
  // by reference and sees the final name.
  ASSERT_NE(::mkdtemp(t_dir.data()), nullptr);
  auto at = [&](const char* f) { return t_dir + "/" + f; };
  test::crl_write(at("crl.der"), der);
  test::crl_write(at("ca.der"), test::data_file("crl_gost256_ca.der"));
  test::crl_write(at("ee.der"), test::data_file("crl_gost256_ee.der"));
  // The verify command below reads its CA and CRL files as PEM, hence the conversions.
  ASSERT_EQ(test::crl_run("openssl crl -inform DER -in " + at("crl.der") + " -out " + at("crl.pem")), 0);
  ASSERT_EQ(test::crl_run("openssl x509 -inform DER -in " + at("ca.der") + " -out " + at("ca.pem")), 0);
  ASSERT_EQ(test::crl_run("openssl x509 -inform DER -in " + at("ee.der") + " -out " + at("ee.pem")), 0);
  std::string out;
  EXPECT_EQ(test::crl_run("openssl crl -inform DER -in " + at("crl.der") + " -text -noout", &out), 0) << out;
  // The layout is openssl's own, line breaks and indents included. The CRL number prints in
  // decimal, but the serial 0x55 prints in hex as 55.
  for (const char* s : {"X509v3 CRL Number: \n                4660", "X509v3 Issuing Distribution Point: critical",
                        "Serial Number: 55", "Certificate Hold",
                        "Hold Instruction Call Issuer", "Invalidity Date: \n                Mar  5 12:00:00 2024 GMT"})
    EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
  // The end-entity certificate's serial is listed: error 23 after the CRL's
  // signature was checked.
  test::crl_run("openssl verify -engine gost -crl_check -CAfile " + at("ca.pem") + " -CRLfile " + at("crl.pem") + " " +
                    at("ee.pem"),
                &out);
  // The exit status of verify is ignored, since a revoked certificate is the expected result.
  // Error 23 means revoked, and the next check rules out a bad signature.
  EXPECT_NE(out.find("error 23"), std::string::npos) << out;
  EXPECT_EQ(out.find("signature failure"), std::string::npos) << out;
  // Without a JDK the openssl checks have still run; the directory is removed before the missing
  // peer is reported.
  if (test::java_dir().empty()) {
    test::crl_run("rm -rf '" + t_dir + "'");
    VORNA_PEER_MISSING("JDK with Bouncy Castle (libbcpkix-java)");
  }
  EXPECT_EQ(test::java_check("crl " + at("crl.der") + " " + at("ca.der"), &out), 0) << out;
  test::crl_run("rm -rf '" + t_dir + "'");
}

}  // namespace
}  // namespace vorna
