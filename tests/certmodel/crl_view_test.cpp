// The CRL view: openssl-made lists read as DER and PEM (times, issuer and
// entries as openssl prints them), the detection order and its queue, the
// writers, the signature check by a certificate and the entry lists.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "certmodel/crl.hpp"
#include "certmodel/x509_name_text.hpp"
#include "certmodel/x_all_x509.hpp"
#include "core/err.hpp"
#include "core/obj_mac.hpp"
#include "tests/certmodel/crl_view_util.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::Code;

// "Mon DD HH:MM:SS YYYY GMT" as openssl crl -lastupdate prints it.
std::tm openssl_time(const std::string& text) {
  // strptime counts years from 1900 and months from 0: "Jan  5 10:20:30 2024 GMT" gives tm_year
  // 124, tm_mon 0 and tm_mday 5. A blank in the format matches any run of blanks, so openssl's
  // padding of one-digit days is accepted. Zeroing first keeps the fields strptime does not set
  // defined.
  std::tm tm{};
  EXPECT_NE(::strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &tm), nullptr) << text;
  return tm;
}

// Compares the six calendar fields and not the whole struct, because strptime may also fill the
// weekday and day of the year. The null check returns from this helper alone; the calling test
// goes on.
void expect_tm(const struct tm* got, const std::tm& want) {
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->tm_year, want.tm_year);
  EXPECT_EQ(got->tm_mon, want.tm_mon);
  EXPECT_EQ(got->tm_mday, want.tm_mday);
  EXPECT_EQ(got->tm_hour, want.tm_hour);
  EXPECT_EQ(got->tm_min, want.tm_min);
  EXPECT_EQ(got->tm_sec, want.tm_sec);
}

// The name does several jobs: it selects revoke_<name>.pem and ca_<name>.pem, ends the issuer's
// common name and labels the test case. A new row therefore needs both fixtures, and a name of
// letters, digits or underscores, as gtest demands.
struct Revoke {
  const char* name;
  int signature;
};

class CrlRevoke : public ::testing::TestWithParam<Revoke> {};

// A list from openssl ca -revoke: three entries (serials 10, 11, 12, reasons
// keyCompromise, affiliationChanged and none), crlNumber 1.
TEST_P(CrlRevoke, ReadsAsOpensslPrints) {
  if (!test::command_works("openssl version")) VORNA_PEER_MISSING("openssl");
  const std::string path = test::view_path(std::string("revoke_") + GetParam().name + ".pem");
  const Bytes pem = test::view_file(std::string("revoke_") + GetParam().name + ".pem");
  test::CrlViewPtr crl(CRL_read(pem.data(), static_cast<int>(pem.size())));
  ASSERT_TRUE(crl) << ::testing::PrintToString(test::codes());
  EXPECT_EQ(test::codes(), std::vector<Code>{});  // the DER attempt left nothing
  EXPECT_EQ(crl->version, 1);
  EXPECT_EQ(crl->signature, GetParam().signature);
  EXPECT_EQ(crl->valid, -1);

  std::string out;
  // The compat name option prints the issuer in the slash-separated form that X509_NAME_oneline
  // writes, so the two can be compared as strings.
  ASSERT_EQ(test::view_run("openssl crl -in '" + path + "' -noout -lastupdate -nextupdate -issuer -nameopt compat", &out), 0);
  // Cuts the text between "key=" and the end of that line. For "issuer=/CN=x" and a newline, the
  // match is at 0, the value starts at 7 and the newline is at 12, which leaves 12 - 0 - 6 - 1 = 5
  // characters. It reads out by reference, so its calls must come before out is refilled with the
  // -text listing.
  auto field = [&](const std::string& key) {
    const size_t at = out.find(key + "=");
    EXPECT_NE(at, std::string::npos) << key;
    return out.substr(at + key.size() + 1, out.find('\n', at) - at - key.size() - 1);
  };
  expect_tm(crl->last_update, openssl_time(field("lastUpdate")));
  expect_tm(crl->next_update, openssl_time(field("nextUpdate")));
  char line[2048];
  ASSERT_NE(X509_NAME_oneline(crl->crl->crl->issuer, line, sizeof line), nullptr);
  EXPECT_EQ(std::string(line), field("issuer"));
  ASSERT_NE(crl->issuer_text, nullptr);
  EXPECT_NE(std::string(reinterpret_cast<char*>(crl->issuer_text->data)).find("CN=crl test"), std::string::npos);
  ASSERT_NE(crl->issuer, nullptr);
  EXPECT_EQ(crl->issuer->nid, NID_CN);
  EXPECT_EQ(std::string(crl->issuer->value), std::string("crl test ") + GetParam().name);

  // Entries as openssl crl -text lists them.
  ASSERT_EQ(crl->revoked_count, 3);
  ASSERT_EQ(stack_num(crl->revoked), 3);
  // Reasons 1 and 3 are the standard codes of keyCompromise and affiliationChanged. Absence needs
  // -1, since 0 is itself a valid reason code.
  const struct {
    unsigned char serial;
    long reason;  // -1: no reason code
  } want[] = {{0x10, 1}, {0x11, 3}, {0x12, -1}};
  ASSERT_EQ(test::view_run("openssl crl -in '" + path + "' -noout -text", &out), 0);
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const REVOKED* r = stack_value(crl->revoked, i);
    ASSERT_EQ(r->serial->length, 1);
    EXPECT_EQ(r->serial->data[0], want[i].serial);
    // The search resumes at the previous entry's date, so each round finds the next entry and the
    // order of the view is checked against openssl's. The label is 15 characters long, the date
    // label below 17.
    pos = out.find("Serial Number: ", pos);
    ASSERT_NE(pos, std::string::npos);
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", want[i].serial);
    EXPECT_EQ(out.substr(pos + 15, 2), hex);
    const size_t date = out.find("Revocation Date: ", pos);
    expect_tm(&r->date, openssl_time(out.substr(date + 17, out.find('\n', date) - date - 17)));
    pos = date;
    const CADB_V3EXT* reason = CADB_V3EXT_ext_by_nid(r->extensions, NID_CRLReason);
    if (want[i].reason < 0) {
      EXPECT_EQ(reason, nullptr);
    } else {
      ASSERT_NE(reason, nullptr);
      EXPECT_EQ(static_cast<long>(reason->value.word), want[i].reason);
      EXPECT_NE(r->v3exts, nullptr);
    }
  }
  EXPECT_NE(CADB_V3EXT_ext_by_nid(crl->extensions, NID_crlNumber), nullptr);

  // Its certificate verifies it; a flipped signature byte does not.
  test::CertPtr ca(test::cert_from_pem(test::view_file(std::string("ca_") + GetParam().name + ".pem")));
  ASSERT_TRUE(ca);
  EXPECT_EQ(CRL_verify_by_CERT(crl.get(), ca.get()), 1);
  // Alters the decoded list inside the view and is not undone, so the successful check has to come
  // first. The exclusive or changes one bit whatever the byte was.
  crl->crl->signature->data[3] ^= 0x40;
  EXPECT_EQ(CRL_verify_by_CERT(crl.get(), ca.get()), 0);
  // Drops whatever the failed check queued, so that it cannot leak into the next test's
  // comparison.
  test::codes();
}

INSTANTIATE_TEST_SUITE_P(Issuers, CrlRevoke,
                         ::testing::Values(Revoke{"gost256", NID_id_tc26_signwithdigest_gost3410_12_256},
                                           Revoke{"rsa", NID_RSA_SHA256}),
                         [](const auto& info) { return std::string(info.param.name); });

// DER, PEM and the detection order; the DER writer gives the bytes read.
TEST(CrlRead, FormatsAndWriters) {
  const Bytes der = test::data_bytes("crl_gost512_v2.der");
  for (int format : {CADB_FORMAT_DETECT, CADB_FORMAT_DER}) {
    test::CrlViewPtr crl(CRL_read_buffer(format, der.data(), static_cast<int>(der.size()), -1));
    ASSERT_TRUE(crl) << format;
    EXPECT_EQ(crl->revoked_count, 4);
    test::BufPtr out(CRL_get(crl.get(), CADB_FORMAT_DER));
    ASSERT_TRUE(out);
    // Byte equality matters because the signature covers the encoded list: a writer that encoded
    // anything differently could break it.
    EXPECT_EQ(Bytes(out->data, out->data + out->length), der);
    test::BufPtr pem(CRL_get(crl.get(), CADB_FORMAT_PEM));
    ASSERT_TRUE(pem);
    const std::string text(reinterpret_cast<char*>(pem->data), static_cast<size_t>(pem->length));
    // rfind with position 0 can match at the very start only, which makes it a prefix test.
    EXPECT_EQ(text.rfind("-----BEGIN X509 CRL-----\n", 0), 0u);
    test::CrlViewPtr again(CRL_read_buffer(CADB_FORMAT_PEM, pem->data, pem->length, -1));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->revoked_count, 4);
  }
  // Text: the list's dump.
  test::CrlViewPtr crl(CRL_read(der.data(), static_cast<int>(der.size())));
  test::BufPtr text(CRL_get(crl.get(), CADB_FORMAT_TEXT));
  ASSERT_TRUE(text);
  const std::string dump(reinterpret_cast<char*>(text->data), static_cast<size_t>(text->length));
  EXPECT_EQ(dump.rfind("Certificate Revocation List (CRL):", 0), 0u) << dump;
  EXPECT_NE(dump.find("Serial Number: 12:34"), std::string::npos) << dump;
  // PEM given as DER fails at once with this function's entry.
  const Bytes pem = test::view_file("revoke_rsa.pem");
  EXPECT_EQ(CRL_read_buffer(CADB_FORMAT_DER, pem.data(), static_cast<int>(pem.size()), -1), nullptr);
  const auto q = test::codes();
  ASSERT_FALSE(q.empty());
  // Just the last entry is compared, since the decoding underneath may queue its own before it.
  EXPECT_EQ(q.back(), Code(66, CADB_F_CRL_READ_BUFFER, 66));
}

TEST(CrlRead, BadInputsFailWithTheirEntries) {
  const Bytes der = test::data_bytes("crl_gost256_v2.der");
  // Half the file keeps an intact outer header that promises more bytes than follow.
  const Bytes cut(der.begin(), der.begin() + static_cast<long>(der.size() / 2));
  const Bytes junk = {'n', 'o', 't', ' ', 'a', ' ', 'c', 'r', 'l'};
  struct Case {
    const char* name;
    int format;
    const Bytes* data;
    // The whole expected queue, compared exactly. Under detection a single entry remains, so the
    // failed attempts leave none of their own. The first case passes a good list, which shows that
    // the format number alone is refused.
    std::vector<Code> want;
  } cases[] = {
      {"format3", 3, &der, {Code(66, CADB_F_CRL_READ_BUFFER, CADB_R_ENCODE_TYPE)}},
      {"truncated", CADB_FORMAT_DETECT, &cut, {Code(66, CADB_F_CRL_READ_BUFFER, 66)}},
      {"junk", CADB_FORMAT_DETECT, &junk, {Code(66, CADB_F_CRL_READ_BUFFER, 66)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::codes();
    EXPECT_EQ(CRL_read_buffer(c.format, c.data->data(), static_cast<int>(c.data->size()), -1), nullptr);
    EXPECT_EQ(test::codes(), c.want);
  }
  EXPECT_EQ(CRL_read(nullptr, 10), nullptr);
  EXPECT_EQ(test::codes(), std::vector<Code>{});
  EXPECT_EQ(CRL_split(nullptr, -1), nullptr);
  // One null argument gives two entries: the cause with reason 12, then the closing one with
  // reason 66.
  EXPECT_EQ(test::codes(), (std::vector<Code>{Code(66, CADB_F_CRL_SPLIT, 12), Code(66, CADB_F_CRL_SPLIT, 66)}));
  EXPECT_EQ(CRL_get(nullptr, 1), nullptr);
  // The entry carries the function code CADB_F_X_GET, not one named after CRL_get.
  EXPECT_EQ(test::codes(), std::vector<Code>{Code(66, CADB_F_X_GET, 12)});
  EXPECT_EQ(CRL_verify_by_CERT(nullptr, nullptr), 0);
  EXPECT_EQ(test::codes(), std::vector<Code>{});
}

// A list without entries and without nextUpdate, made by libcrypto.
TEST(CrlRead, NoEntriesNoNextUpdate) {
  const Bytes der = test::libcrypto_empty_crl();
  ASSERT_FALSE(der.empty());
  test::CrlViewPtr crl(CRL_read(der.data(), static_cast<int>(der.size())));
  ASSERT_TRUE(crl);
  EXPECT_EQ(crl->version, 0);
  EXPECT_EQ(crl->revoked_count, 0);
  // Without entries the stack pointer is null rather than an empty stack, so code walking the list
  // has to allow for that.
  EXPECT_EQ(crl->revoked, nullptr);
  EXPECT_EQ(crl->next_update, nullptr);
  EXPECT_EQ(crl->extensions, nullptr);
  EXPECT_NE(crl->last_update, nullptr);
}

// The view's reference is its own: the decoded list outlives the reader.
TEST(CrlRead, SplitHoldsOneReference) {
  const Bytes der = test::data_bytes("crl_rsa_v2.der");
  const unsigned char* p = der.data();
  X509_CRL* x = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(x, nullptr);
  CRL* crl = CRL_split(x, -1);
  ASSERT_NE(crl, nullptr);
  // One reference is the caller's and one the view's. Freeing the caller's must leave the list
  // alive at a count of 1, and CRL_free then drops the last.
  EXPECT_EQ(x->references, 2);
  X509_CRL_free(x);
  EXPECT_EQ(crl->crl->references, 1);
  CRL_free(crl);
  CRL_free(nullptr);
}

TEST(RevokedList, AddCopiesTheSerialAndTakesTheExtensions) {
  test::RevokedListPtr list(REVOKED_list_new());
  ASSERT_TRUE(list);
  // The length is passed explicitly because the serial holds a zero byte, at which a string length
  // would stop.
  test::BufPtr serial(BUFFER_fill("\x01\x00", 2));
  V3EXTS* exts = V3EXTS_new();
  ASSERT_NE(exts, nullptr);
  struct tm date {};
  // Years count from 1900 and the month stays 0, so this is 5 January 2024.
  date.tm_year = 124;
  date.tm_mday = 5;
  // The extensions go in by address: on success the entry owns them and the caller's pointer
  // becomes null, so they must not be freed here.
  ASSERT_EQ(REVOKED_list_add(list.get(), serial.get(), &date, &exts), 1);
  EXPECT_EQ(exts, nullptr);
  ASSERT_EQ(REVOKED_list_add(list.get(), serial.get(), nullptr, nullptr), 1);
  ASSERT_EQ(stack_num(list.get()), 2);
  const REVOKED* a = stack_value(list.get(), 0);
  // The entry has its own copy of the serial, so the test's holder can free the original, and the
  // second add can use it again.
  EXPECT_NE(a->serial, serial.get());
  EXPECT_EQ(BUFFER_cmp(a->serial, serial.get()), 0);
  EXPECT_EQ(a->date.tm_mday, 5);
  EXPECT_NE(a->v3exts, nullptr);
  const REVOKED* b = stack_value(list.get(), 1);
  // 126 stands for 2026, a lower bound that relies on the clock of the machine running the test.
  EXPECT_GE(b->date.tm_year, 126);  // now
  EXPECT_EQ(b->v3exts, nullptr);
  EXPECT_EQ(REVOKED_list_add(list.get(), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(test::codes(), std::vector<Code>{Code(66, CADB_F_REVOKED_LIST_ADD, 12)});
}

}  // namespace
}  // namespace vorna
