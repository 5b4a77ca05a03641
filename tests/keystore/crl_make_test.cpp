// Lists made and signed by CRL_make under GOST R 34.10-2012 256 and 512 and
// RSA issuers: openssl crl -CAfile says "verify OK", openssl crl -text lists
// the entries in serial order with their reasons, the JDK reads them (and
// verifies the RSA one); the time types, the nextUpdate rule, the version
// rule and the failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "certmodel/v3ext_list.hpp"
#include "certmodel/x509_cmp.hpp"
#include "core/a_time.hpp"
#include "core/obj_mac.hpp"
#include "keystore/crl_make.hpp"
#include "keystore/pkey.hpp"
#include "publickey/ecgost.hpp"
#include "tests/keystore/crl_make_util.hpp"
#include "tests/certmodel/crl_view_util.hpp"
#include "tests/certmodel/x509_cert_util.hpp"
#include "tests/certmodel/x509_crl_util.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::Code;
using test::issuer_key;
using PkeyPtr = test::RecPtr;

// The name selects both the key and the recorded CA certificate, as in crl_gost256_ca.der.
struct Issuer {
  const char* name;
  int md_nid;  // asked for; the key type decides for GOST keys
};

// Takes the calendar year and a month from 1, while struct tm counts years from 1900 and months
// from 0: at(2024, 3, 5, 12) sets tm_year 124 and tm_mon 2.
std::tm at(int year, int mon, int day, int hour = 0, int min = 0, int sec = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}

// A temporary directory for the files handed to openssl and java.
struct Dir {
  // mkdtemp fills in the name in place. If it fails, the path stays empty.
  Dir() {
    std::string t = ::testing::TempDir() + "vorna_crl_make_XXXXXX";
    path = ::mkdtemp(t.data()) != nullptr ? t : "";
  }
  // The check keeps the removal from running with an empty path.
  ~Dir() {
    if (!path.empty()) test::view_run("rm -rf '" + path + "'");
  }
  std::string operator/(const std::string& f) const { return path + "/" + f; }
  std::string path;
};

// An entry extension list holding one CRL reason.
V3EXTS* reason_list(long reason) {
  // The caller owns the list returned, or gets null if a step fails.
  V3EXTS* list = V3EXTS_new();
  ::ASN1_ENUMERATED* e = ::ASN1_ENUMERATED_new();
  // The conditions stop at the first failure, so no later call works on a null object. The value
  // goes in by address, and the failure path frees what was made so far.
  if (list == nullptr || e == nullptr || ::ASN1_ENUMERATED_set(e, reason) != 1 ||
      V3EXT_push(list, NID_CRLReason, 0, reinterpret_cast<void**>(&e), 0) != 1) {
    ::ASN1_ENUMERATED_free(e);
    V3EXTS_free(list);
    return nullptr;
  }
  return list;
}

// Runs once per issuer. The member lives around the whole test body, key loading included.
class CrlMake : public ::testing::TestWithParam<Issuer> {
  test::RandScope rand_;
};

// Builds one list, checks the parsed view, then the toolkit's own verification, and at last hands
// the encoded files to openssl and Java.
TEST_P(CrlMake, PeersAcceptTheList) {
  const std::string n = GetParam().name;
  PkeyPtr key(issuer_key(n));
  ASSERT_TRUE(key) << ::testing::PrintToString(test::codes());
  test::CertPtr ca(test::cert_from_pem(test::data_bytes("crl_" + n + "_ca.der")));
  ASSERT_TRUE(ca);
  // Empties the queue, so that the check after CRL_make sees entries from the steps in between and
  // no older ones.
  test::codes();
  test::RevokedListPtr list(REVOKED_list_new());
  const std::tm revoked = at(2024, 3, 5, 12);
  // Added out of order on purpose: the list made from them must be sorted as 02, 05, 0100.
  for (const char* serial : {"\x01\x00", "\x05", "\x02"}) {
    // The first serial contains a zero byte, so its length is given by hand: 2 when it starts with
    // 01, otherwise 1.
    test::BufPtr s(BUFFER_fill(serial, serial[0] == 1 ? 2 : 1));
    V3EXTS* exts = serial[0] == 5 ? reason_list(1) : nullptr;  // 05 keyCompromise
    // The extension list is passed by address and not freed here after the call.
    ASSERT_EQ(REVOKED_list_add(list.get(), s.get(), &revoked, &exts), 1);
  }
  const std::tm last = at(2026, 1, 2, 3, 4, 5);
  // No nextUpdate is given, so it comes from the 7 days: January 2 becomes January 9 at the same
  // time of day.
  test::CrlViewPtr crl(CRL_make(list.get(), ca.get(), key.get(), GetParam().md_nid, &last, nullptr, 7, 0, 0, nullptr));
  ASSERT_TRUE(crl) << ::testing::PrintToString(test::codes());
  EXPECT_EQ(test::codes(), std::vector<Code>{});
  // Versions count from 0, so 1 means v2, which the extension of entry 05 calls for.
  EXPECT_EQ(crl->version, 1);
  EXPECT_EQ(crl->revoked_count, 3);
  const unsigned char want[][2] = {{0x02, 0}, {0x05, 0}, {0x01, 0x00}};
  for (int i = 0; i < 3; ++i) {
    const REVOKED* r = stack_value(crl->revoked, i);
    // Must hold before the bytes are compared: the first two serials have one byte, the last has
    // two.
    ASSERT_EQ(r->serial->length, i < 2 ? 1 : 2);
    EXPECT_EQ(Bytes(r->serial->data, r->serial->data + r->serial->length),
              Bytes(want[i], want[i] + (i < 2 ? 1 : 2)));
    EXPECT_EQ(r->date.tm_mday, 5);
    // After sorting, serial 05 is at index 1, and no other entry may have gained or lost a reason.
    EXPECT_EQ(CADB_V3EXT_ext_by_nid(r->extensions, NID_CRLReason) != nullptr, i == 1);
  }
  ASSERT_NE(crl->next_update, nullptr);
  EXPECT_EQ(crl->next_update->tm_mday, 9);
  EXPECT_EQ(crl->next_update->tm_hour, 3);
  // The toolkit checks its own signature before other programs are asked.
  EXPECT_EQ(CRL_verify_by_CERT(crl.get(), ca.get()), 1);

  Dir dir;
  test::BufPtr pem(CRL_get(crl.get(), CADB_FORMAT_PEM));
  test::BufPtr der(CRL_get(crl.get(), CADB_FORMAT_DER));
  ASSERT_TRUE(pem && der);
  // openssl reads the PEM form and Java the DER form of the same list.
  test::write_all(dir / "crl.pem", Bytes(pem->data, pem->data + pem->length));
  test::write_all(dir / "crl.der", Bytes(der->data, der->data + der->length));
  test::write_all(dir / "ca.der", test::data_bytes("crl_" + n + "_ca.der"));
  // Loads the gost engine and makes it the default for its algorithms, without which openssl could
  // not check a GOST signature.
  const std::string conf = "openssl_conf = oc\n[oc]\nengines = es\n[es]\ngost = g\n[g]\ndefault_algorithms = ALL\n";
  test::write_all(dir / "engine.cnf", Bytes(conf.begin(), conf.end()));
  // Everything above runs without the engine; the steps below depend on it.
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("openssl with the GOST engine");
  std::string out;
  // The -CAfile option wants PEM, and the recorded certificate is DER.
  ASSERT_EQ(test::view_run("openssl x509 -inform DER -in " + (dir / "ca.der") + " -out " + (dir / "ca.pem")), 0);
  EXPECT_EQ(test::view_run("OPENSSL_CONF=" + (dir / "engine.cnf") + " openssl crl -in " + (dir / "crl.pem") +
                               " -CAfile " + (dir / "ca.pem") + " -noout",
                           &out),
            0);
  EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
  ASSERT_EQ(test::view_run("openssl crl -in " + (dir / "crl.pem") + " -noout -text", &out), 0);
  const size_t s2 = out.find("Serial Number: 02"), s5 = out.find("Serial Number: 05"),
               s100 = out.find("Serial Number: 0100");
  // A serial that is not found gives npos, the largest value. The rising order together with s100
  // not being npos therefore proves that all three were found.
  EXPECT_TRUE(s2 < s5 && s5 < s100 && s100 != std::string::npos) << out;
  // The search starts at serial 05, so a reason printed with an earlier entry would not count.
  EXPECT_NE(out.find("Key Compromise", s5), std::string::npos) << out;
  EXPECT_NE(out.find("Last Update: Jan  2 03:04:05 2026 GMT"), std::string::npos) << out;
  EXPECT_NE(out.find("Next Update: Jan  9 03:04:05 2026 GMT"), std::string::npos) << out;
  if (test::java_dir().empty()) VORNA_PEER_MISSING("JDK with Bouncy Castle (libbcpkix-java)");
  EXPECT_EQ(test::java_check("crl " + (dir / "crl.der") + " " + (dir / "ca.der"), &out), 0) << out;
  // Java prints serials as hex without leading zeros, so 0100 appears as 100, and a dash stands
  // for no reason.
  EXPECT_NE(out.find("entry 5 KEY_COMPROMISE\n"), std::string::npos) << out;
  EXPECT_NE(out.find("entry 2 -\n"), std::string::npos) << out;
  EXPECT_NE(out.find("entry 100 -\n"), std::string::npos) << out;
}

// The GOST rows pass 0 because the key fixes the digest; RSA has to name one. The issuer names
// become part of the test names.
INSTANTIATE_TEST_SUITE_P(Issuers, CrlMake,
                         ::testing::Values(Issuer{"gost256", 0}, Issuer{"gost512", 0}, Issuer{"rsa", NID_SHA256}),
                         [](const auto& info) { return std::string(info.param.name); });

// Holds one GOST key with its certificate, for rules that do not depend on the issuer's algorithm.
class CrlMakeRules : public ::testing::Test {
 protected:
  void SetUp() override {
    key_.reset(issuer_key("gost256"));
    ca_.reset(test::cert_from_pem(test::data_bytes("crl_gost256_ca.der")));
    // A fatal failure in SetUp keeps the test body from running with null members.
    ASSERT_TRUE(key_ && ca_);
  }
  // Fixes the issuer and the digest, so a test passes just the dates, days and extensions it is
  // about. The caller owns the result.
  CRL* make(const REVOKED_LIST* list, const std::tm* last, const std::tm* next, int days, V3EXTS* exts = nullptr) {
    return CRL_make(list, ca_.get(), key_.get(), 0, last, next, days, 0, 0, exts);
  }
  test::RandScope rand_;
  PkeyPtr key_;
  test::CertPtr ca_;
};

// UTCTime from 1950 to 2049, GeneralizedTime before and after (openssl
// asn1parse shows the types and texts); revocation dates follow the same rule.
TEST_F(CrlMakeRules, TimeTypes) {
  struct Case {
    int year;
    const char* type;
    const char* text;
  } cases[] = {
      {2049, "UTCTIME", ":491231235959Z"},
      {2050, "GENERALIZEDTIME", ":20500101000000Z"},
      {1949, "GENERALIZEDTIME", ":19491231235959Z"},
      {1950, "UTCTIME", ":500101000000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.year);
    // Odd years take their last second and even years their first, so the four cases sit directly
    // on both sides of each boundary: the end of 1949 against the start of 1950, and the end of
    // 2049 against the start of 2050.
    const std::tm t = c.year % 2 == 1 ? at(c.year, 12, 31, 23, 59, 59) : at(c.year, 1, 1);
    test::RevokedListPtr list(REVOKED_list_new());
    test::BufPtr s(BUFFER_fill("\x07", 1));
    ASSERT_EQ(REVOKED_list_add(list.get(), s.get(), &t, nullptr), 1);
    // With no date and 0 days there is no nextUpdate, so the list holds exactly two times, both
    // equal to t.
    test::CrlViewPtr crl(make(list.get(), &t, nullptr, 0));
    ASSERT_TRUE(crl) << ::testing::PrintToString(test::codes());
    // UTCTime stores two digits of the year, so 49 has to come back as 2049, a tm_year of 149, and
    // not as 1949.
    EXPECT_EQ(crl->last_update->tm_year, c.year - 1900);  // reads back in its century
    EXPECT_EQ(stack_value(crl->revoked, 0)->date.tm_year, c.year - 1900);
    test::BufPtr der(CRL_get(crl.get(), CADB_FORMAT_DER));
    ASSERT_TRUE(der);
    if (!test::command_works("openssl version")) VORNA_PEER_MISSING("openssl");
    Dir dir;
    test::write_all(dir / "c.der", Bytes(der->data, der->data + der->length));
    std::string out;
    ASSERT_EQ(test::view_run("openssl asn1parse -inform DER -in " + (dir / "c.der"), &out), 0);
    const std::string want = std::string(c.type) + "       " + c.text;
    size_t count = 0;
    // Counts the matches, moving on one character after each. Inside the loop, at is a position
    // and hides the function of that name.
    for (size_t at = out.find(c.text); at != std::string::npos; at = out.find(c.text, at + 1)) ++count;
    EXPECT_EQ(count, 2u) << out;  // thisUpdate and the revocation date
    EXPECT_NE(out.find(std::string(c.type)), std::string::npos) << out;
  }
}

// A given date is used if it lies after thisUpdate. Otherwise the days are added to thisUpdate,
// and with 0 days the field is left out.
TEST_F(CrlMakeRules, NextUpdateAndVersion) {
  const std::tm last = at(2030, 6, 1, 10);
  const std::tm earlier = at(2030, 5, 1);
  const std::tm later = at(2030, 7, 1);
  struct Case {
    const char* name;
    const std::tm* next;
    int days;
    // Months count from 0 as in struct tm. The dates expected here fall in June and July, 5 and 6,
    // which leaves 0 free as the marker.
    int want_mon;  // 0: no nextUpdate
    int want_day;
  } cases[] = {
      {"earlier_no_days", &earlier, 0, 0, 0},
      {"equal_no_days", &last, 0, 0, 0},
      {"earlier_seven_days", &earlier, 7, 5, 8},
      {"later_used", &later, 7, 6, 1},
      {"none_no_days", nullptr, 0, 0, 0},
  };
  test::RevokedListPtr empty(REVOKED_list_new());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the third case the earlier date is dropped and June 1 plus 7 days gives June 8; in the
    // fourth, July 1 wins over the 7 days.
    test::CrlViewPtr crl(make(empty.get(), &last, c.next, c.days));
    ASSERT_TRUE(crl);
    EXPECT_EQ(crl->version, 0);  // no extensions: v1, no version field
    // Version 1 is expressed by leaving the field out of the encoding, not by storing a 0.
    EXPECT_EQ(crl->crl->crl->version, nullptr);
    if (c.want_mon == 0) {
      EXPECT_EQ(crl->next_update, nullptr);
    } else {
      ASSERT_NE(crl->next_update, nullptr);
      EXPECT_EQ(crl->next_update->tm_mon, c.want_mon);
      EXPECT_EQ(crl->next_update->tm_mday, c.want_day);
    }
  }
  // An empty list extension list makes it v2.
  V3EXTS* none = V3EXTS_new();
  test::CrlViewPtr v2(make(empty.get(), &last, nullptr, 1, none));
  // The list extensions stay with the caller, unlike those of an entry, and the CRL remains usable
  // after they are freed.
  V3EXTS_free(none);
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->version, 1);
  // The empty list raises the version but is not itself carried into the result.
  EXPECT_EQ(v2->extensions, nullptr);
  // One entry with extensions makes it v2 too.
  test::RevokedListPtr list(REVOKED_list_new());
  test::BufPtr s(BUFFER_fill("\x09", 1));
  V3EXTS* exts = reason_list(5);
  // Here no revocation date is given, which the call accepts.
  ASSERT_EQ(REVOKED_list_add(list.get(), s.get(), nullptr, &exts), 1);
  test::CrlViewPtr with_ext(make(list.get(), &last, nullptr, 1));
  ASSERT_TRUE(with_ext);
  EXPECT_EQ(with_ext->version, 1);
  // A serial with its top bit set stays positive.
  test::RevokedListPtr high(REVOKED_list_new());
  // In DER a first byte of ff would mark a negative number, so the encoding needs a 00 in front of
  // it.
  test::BufPtr hs(BUFFER_fill("\xff\x01", 2));
  ASSERT_EQ(REVOKED_list_add(high.get(), hs.get(), nullptr, nullptr), 1);
  test::CrlViewPtr h(make(high.get(), &last, nullptr, 1));
  ASSERT_TRUE(h);
  EXPECT_EQ(::ASN1_STRING_type(stack_value(h->crl->crl->revoked, 0)->serialNumber), V_ASN1_INTEGER);
  // The added zero is part of the encoding alone: the serial reads back as the same two bytes.
  EXPECT_EQ(BUFFER_cmp(stack_value(h->revoked, 0)->serial, hs.get()), 0);
}

TEST_F(CrlMakeRules, FailuresCarryTheirReasons) {
  test::RevokedListPtr empty(REVOKED_list_new());
  PkeyPtr other(issuer_key("rsa"));
  ASSERT_TRUE(other);
  // A second copy of the certificate, since its subject is about to be emptied and ca_ must keep
  // its own.
  test::CertPtr empty_subject(test::cert_from_pem(test::data_bytes("crl_gost256_ca.der")));
  ASSERT_TRUE(empty_subject);
  // The certificate owns its subject, so the old name is freed before an empty one takes its
  // place.
  X509_NAME_free(empty_subject->x509->cert_info->subject);
  empty_subject->x509->cert_info->subject = X509_NAME_new();
  std::tm bad = at(2030, 1, 1);
  // Months run from 0 to 11, so 14 makes the date invalid.
  bad.tm_mon = 14;
  struct Case {
    const char* name;
    const CERT* cert;
    const PKEY* key;
    const std::tm* last;
    // The reason expected in the entry just below the last one.
    int reason;
  } cases[] = {
      {"no_issuer", nullptr, key_.get(), nullptr, 12},
      {"no_key", ca_.get(), nullptr, nullptr, 12},
      {"key_mismatch", ca_.get(), other.get(), nullptr, CADB_R_KEYS_MISMATCH},
      {"empty_subject", empty_subject.get(), key_.get(), nullptr, CADB_R_ISSUER_IS_EMPTY},
      {"bad_time", ca_.get(), key_.get(), &bad, CADB_R_INVALID_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::codes();
    // Each row spoils one argument and leaves the others good, so the entry found can be put down
    // to that argument.
    EXPECT_EQ(CRL_make(empty.get(), c.cert, c.key, 0, c.last, nullptr, 1, 0, 0, nullptr), nullptr);
    const auto q = test::codes();
    // Guards the index q.size() - 2 used next.
    ASSERT_GE(q.size(), 2u);
    // The function reports twice: first the specific reason, then the general 66, which ends up
    // last.
    EXPECT_EQ(q[q.size() - 2], Code(66, CADB_F_CRL_MAKE, c.reason));
    EXPECT_EQ(q.back(), Code(66, CADB_F_CRL_MAKE, 66));
  }
}

}  // namespace
}  // namespace vorna
