// Issuing certificates: self-signed and request certificates checked by the
// openssl command with the GOST engine, the time types around 2050, the
// version rule, notAfter fall-backs and the refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "certmodel/pkcs10.hpp"
#include "certmodel/v3_bcons.hpp"
#include "certmodel/v3_pkey_period.hpp"
#include "certmodel/x509_name_text.hpp"
#include "certmodel/x509v3_ext.hpp"
#include "certmodel/v3ext_list.hpp"
#include "certservices/cert_make.hpp"
#include "core/a_time.hpp"
#include "core/obj_mac.hpp"
#include "keystore/pkey.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna {
namespace {

using CertPtr = test::Ptr<CERT, CERT_free>;
using KeyPtr = test::Ptr<PKEY, PKEY_free>;
using BufPtr = test::Ptr<BUFFER, BUFFER_free>;
using NamePtr = test::Ptr<X509_NAME, X509_NAME_free>;
using ListPtr = test::Ptr<V3EXTS, V3EXTS_free>;

// Takes a full path, since it serves both the generated files and the stored test data. A missing
// file reads as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Error output is joined to the normal output, so that openssl's complaints appear in the text a
// failed check prints.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string dir() {
  // The static runs the lambda once, on first use, so all tests of one process share a directory
  // and the process number separates it from other runs.
  static const std::string d = [] {
    auto p = std::filesystem::temp_directory_path() / ("vorna_cert_make_" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p.string();
  }();
  return d;
}

void save(const CERT* c, const std::string& path) {
  BufPtr pem(CERT_get(c, 2));
  // ASSERT needs a function returning void and leaves only this function. The calling test goes
  // on, and a missing file then shows in its later checks.
  ASSERT_NE(pem, nullptr);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(pem->data), pem->length);
}

NamePtr name(const char* cn) {
  // A failed allocation comes back as an empty pointer; the name is filled in only when there is
  // one.
  NamePtr n(X509_NAME_new());
  if (n) X509_NAME_add(n.get(), NID_CN, cn, -1, V_ASN1_UTF8STRING, 0);
  return n;
}

BufPtr serial(std::initializer_list<unsigned char> bytes) {
  const std::string s(bytes.begin(), bytes.end());
  return BufPtr(BUFFER_fill(s.data(), static_cast<int>(s.size())));
}

// Converts calendar numbers to struct tm, which counts years from 1900 and months from zero:
// at(2049, 12, 31) gives tm_year 149, tm_mon 11, tm_mday 31, at 12:00:00.
struct tm at(int year, int mon, int day) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  return t;
}

// Without an issuer certificate and issuer key the subject's key signs. The name and serial are
// freed on return, so this counts on the certificate keeping its own copies.
CertPtr self_signed(const PKEY* key, const char* cn, V3EXTS* exts = nullptr) {
  NamePtr n = name(cn);
  BufPtr s = serial({0x01, 0xA2});
  return CertPtr(PKEY_certify(n.get(), key, nullptr, nullptr, 0, nullptr, nullptr, 30, s.get(), exts, 0));
}

ListPtr ca_extensions() {
  ListPtr l(V3EXTS_new());
  BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
  // DER writes a true BOOLEAN as the single byte FF.
  bc->ca = 0xFF;
  // The structure is handed over by its address and not freed here; after the push it belongs to
  // the list.
  EXPECT_EQ(V3EXT_push(l.get(), NID_basicConstraints, 1, reinterpret_cast<void**>(&bc), 0), 1);
  return l;
}

// Labels a key type in the test name and in the file names, 388 becoming t388, so the cases don't
// overwrite each other's files.
std::string name_of(int type) { return "t" + std::to_string(type); }

class CertifyEngine : public ::testing::TestWithParam<int> {
 protected:
  test::RandScope rand_;
};

// Issues a CA certificate and then, from a request openssl made, an end certificate under it.
// openssl must accept the chain and show the expected versions.
TEST_P(CertifyEngine, SelfSignedAndRequestCertificatesVerify) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  KeyPtr key(PKEY_generate(GetParam(), 0, nullptr, nullptr));
  ASSERT_NE(key, nullptr);
  ListPtr exts = ca_extensions();
  // The extension list gives the CA its basic constraints, which openssl asks of an issuer when it
  // verifies a version 3 chain.
  CertPtr ca = self_signed(key.get(), "Issuing CA", exts.get());
  ASSERT_NE(ca, nullptr) << test::codes().size();
  EXPECT_EQ(ca->self_issued, 1);
  EXPECT_EQ(CERT_is_self_signed(ca.get()), 1);
  const std::string ca_pem = dir() + "/ca_" + name_of(GetParam()) + ".pem";
  save(ca.get(), ca_pem);

  const std::string stem = dir() + "/req_" + name_of(GetParam());
  // The requester's key is of the same kind in all cases, so the parameter varies only the CA key
  // that signs.
  ASSERT_TRUE(test::command_works(("openssl req -engine gost -new -newkey gost2012_256 -pkeyopt paramset:A -nodes "
                                   "-subj /CN=Requester -keyout " + stem + ".key -outform DER -out " + stem + ".der")
                                      .c_str()));
  const std::string der = slurp(stem + ".der");
  test::Ptr<PKCS10, PKCS10_free> req(PKCS10_read(der.data(), static_cast<int>(der.size())));
  ASSERT_NE(req, nullptr);
  BufPtr s = serial({0x05});
  // The null first argument gives no subject, so the name comes from the request; the CN=Requester
  // check below confirms it. The null extension list leaves this certificate at version 1.
  CertPtr ee(PKCS10_certify(nullptr, req.get(), ca.get(), key.get(), 0, nullptr, nullptr, 10, s.get(), nullptr, 0));
  ASSERT_NE(ee, nullptr);
  EXPECT_NE(ee->subject_text, nullptr);
  const std::string ee_pem = stem + ".pem";
  save(ee.get(), ee_pem);
  // Both files are passed and openssl reports on each. The search is for the end certificate's own
  // line, which needs the CA's signature on it to hold.
  EXPECT_NE(run("openssl verify -engine gost -CAfile " + ca_pem + " " + ca_pem + " " + ee_pem)
                .find(ee_pem + ": OK"),
            std::string::npos);
  EXPECT_NE(run("openssl x509 -engine gost -noout -text -in " + ca_pem).find("Version: 3 (0x2)"), std::string::npos);
  EXPECT_NE(run("openssl x509 -engine gost -noout -text -in " + ee_pem).find("Version: 1 (0x0)"), std::string::npos);
  EXPECT_NE(run("openssl x509 -noout -subject -nameopt compat -in " + ee_pem).find("CN=Requester"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Keys, CertifyEngine, ::testing::Values(271, 388, 389),
                         [](const ::testing::TestParamInfo<int>& i) { return name_of(i.param); });

class Certify : public ::testing::Test {
 protected:
  void SetUp() override {
    key_.reset(PKEY_generate(388, 0, nullptr, nullptr));
    ASSERT_NE(key_, nullptr);
  }
  test::RandScope rand_;
  KeyPtr key_;
};

TEST_F(Certify, TimesAround2050TakeTheirTypes) {
  NamePtr n = name("Times");
  BufPtr s = serial({0x02});
  const struct tm before = at(2049, 12, 31);
  const struct tm after = at(2050, 1, 1);
  // Both dates are given, the end lying after the start, so the day count of 0 plays no part.
  CertPtr c(PKEY_certify(n.get(), key_.get(), nullptr, nullptr, 0, &before, &after, 0, s.get(), nullptr, 0));
  ASSERT_NE(c, nullptr);
  // X.509 writes dates through 2049 as UTCTime and those from 2050 on as GeneralizedTime. The two
  // dates are one day apart on either side of that border.
  EXPECT_EQ(c->x509->cert_info->validity->notBefore->type, V_ASN1_UTCTIME);
  EXPECT_EQ(c->x509->cert_info->validity->notAfter->type, V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(c->not_after.tm_year, 150);
  EXPECT_EQ(c->not_before.tm_year, 149);
  // Asked only now, so that the checks above run even where openssl is not installed.
  if (!test::command_works("openssl version")) VORNA_PEER_MISSING("openssl");
  const std::string path = dir() + "/times.pem";
  save(c.get(), path);
  const std::string out = run("openssl asn1parse -in " + path);
  // The spaces belong to the column layout of asn1parse. The UTCTime has a two-digit year, 49,
  // where the GeneralizedTime spells out 2050.
  const size_t utc = out.find("UTCTIME           :491231120000Z");
  const size_t gen = out.find("GENERALIZEDTIME   :20500101120000Z");
  EXPECT_NE(utc, std::string::npos) << out;
  EXPECT_NE(gen, std::string::npos) << out;
}

TEST_F(Certify, NotAfterFallsBackToNotBeforePlusDays) {
  NamePtr n = name("Days");
  BufPtr s = serial({0x03});
  const struct tm before = at(2030, 3, 10);
  const struct tm earlier = at(2030, 3, 1);
  // The given end, 1 March, lies before the start on 10 March, so it is dropped and the five days
  // count instead: 10 + 5 = 15 March. Months count from zero, hence the 2.
  CertPtr c(PKEY_certify(n.get(), key_.get(), nullptr, nullptr, 0, &before, &earlier, 5, s.get(), nullptr, 0));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->not_after.tm_mday, 15);
  EXPECT_EQ(c->not_after.tm_mon, 2);
  // With neither an end date nor any days, the certificate ends at the moment it starts. That is
  // accepted and not refused.
  CertPtr z(PKEY_certify(n.get(), key_.get(), nullptr, nullptr, 0, &before, nullptr, 0, s.get(), nullptr, 0));
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(tm_comp(&z->not_before, &z->not_after), 0);
}

TEST_F(Certify, EmptyExtensionListKeepsVersionOne) {
  ListPtr none(V3EXTS_new());
  // An empty list is treated like none at all: no extensions field and the version value 0. The
  // second certificate shows that one extension raises it to 2.
  CertPtr c = self_signed(key_.get(), "Empty list", none.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->version, 0);
  EXPECT_EQ(c->v3exts, nullptr);
  ListPtr exts = ca_extensions();
  CertPtr d = self_signed(key_.get(), "With list", exts.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->version, 2);
}

TEST_F(Certify, RefusalsQueueTheirReasons) {
  CertPtr ca = self_signed(key_.get(), "CA");
  ASSERT_NE(ca, nullptr);
  // A key of the same type as the CA's, so the refusal can come only from the keys being different
  // and not from their kind.
  KeyPtr other(PKEY_generate(388, 0, nullptr, nullptr));
  ASSERT_NE(other, nullptr);
  BufPtr s = serial({0x04});
  NamePtr n = name("Subject");
  test::codes();
  // The issuer certificate does not belong to the issuer key.
  EXPECT_EQ(PKEY_certify(n.get(), key_.get(), ca.get(), other.get(), 0, nullptr, nullptr, 1, s.get(), nullptr, 0),
            nullptr);
  auto q = test::codes();
  ASSERT_FALSE(q.empty());
  // The mismatch is pinned by the last entry alone. What the inner checks queue before it is left
  // open.
  EXPECT_EQ(q.back(), test::Code(66, CADB_F_CERT_MAKE, 66));

  // No subject at all.
  EXPECT_EQ(PKEY_certify(nullptr, key_.get(), nullptr, nullptr, 0, nullptr, nullptr, 1, s.get(), nullptr, 0), nullptr);
  q = test::codes();
  ASSERT_GE(q.size(), 2u);
  // The first entry names the cause, so the missing subject is found there and not at the end of
  // the queue.
  EXPECT_EQ(q[0], test::Code(66, CADB_F_CERT_MAKE, 109));

  // An SPKAC carries a public key and a challenge but no name, unlike a request, so the caller has
  // to supply the subject.
  const std::string spkac = slurp(std::string(VORNA_TEST_DATA) + "/crl_views/spkac_gost256.der");
  test::Ptr<SPKAC, SPKAC_free> sp(SPKAC_read(spkac.data(), static_cast<int>(spkac.size())));
  ASSERT_NE(sp, nullptr);
  EXPECT_EQ(SPKAC_certify(nullptr, sp.get(), ca.get(), key_.get(), 0, nullptr, nullptr, 1, s.get(), nullptr, 0),
            nullptr);
  q = test::codes();
  // The failure passes through two functions: the cause is queued first by the common certificate
  // maker, and SPKAC_certify adds the last entry.
  ASSERT_GE(q.size(), 3u);
  EXPECT_EQ(q[0], test::Code(66, CADB_F_CERT_MAKE, 109));
  EXPECT_EQ(q.back(), test::Code(66, CADB_F_SPKAC_CERTIFY, 66));
  // The same call with a name succeeds, which shows that the missing subject was the only
  // obstacle.
  CertPtr ok(SPKAC_certify(n.get(), sp.get(), ca.get(), key_.get(), 0, nullptr, nullptr, 1, s.get(), nullptr, 0));
  EXPECT_NE(ok, nullptr);
}

}  // namespace
}  // namespace vorna
