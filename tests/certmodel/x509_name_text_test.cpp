// Name text: string types and values, the attribute rules, adding under the
// rules, and the one-line form in every output character set, checked
// against literal texts, iconv and libcrypto's ::X509_NAME_oneline.
#include "certmodel/x509_name_text.hpp"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/charset.hpp"
#include "core/err.hpp"
#include "tests/certmodel/name_util.hpp"
#include "tests/core/queue_entries.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::MallocPtr;
using test::NamePtr;
using test::hex;
using test::unhex;

// Text from UTF-8 into another set by glibc's iconv (the independent side).
std::string iconv_from_utf8(const std::string& s, const char* to) {
  // iconv_open takes the target set first and the source set second.
  iconv_t cd = iconv_open(to, "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // Four output bytes per input byte plus four is more than the single-byte sets used here need,
  // so the conversion cannot stop for lack of room.
  std::string out(4 * s.size() + 4, '\0');
  char* in = const_cast<char*>(s.data());
  size_t il = s.size();
  char* o = out.data();
  size_t ol = out.size();
  EXPECT_NE(iconv(cd, &in, &il, &o, &ol), static_cast<size_t>(-1));
  iconv_close(cd);
  // ol holds the room left over. "Тест" is 8 bytes of UTF-8, so the buffer starts with 36; four
  // bytes are written, 32 remain, and the string shrinks to 4.
  out.resize(out.size() - ol);
  return out;
}

// The library takes its text as CP1251 bytes, while the literals in this source are UTF-8.
// Non-ASCII test text therefore passes through here first.
std::string cp1251(const std::string& utf8) { return iconv_from_utf8(utf8, "CP1251"); }

// Fixture for tests that switch the output character set. The setting belongs to no particular
// name and outlives a test, so it is put back to UTF-8 after each one; without that, results would
// depend on the order of the tests.
class OutSet : public ::testing::Test {
 protected:
  void TearDown() override { X509_NAME_set_outsymset(SYMSET_UTF8); }
  static std::string oneline(const X509_NAME* n) {
    // A null buffer makes the library allocate the text, which MallocPtr then frees.
    MallocPtr<char> s(X509_NAME_oneline(n, nullptr, 0));
    EXPECT_NE(s, nullptr);
    return s != nullptr ? s.get() : "";
  }
};

// ---- String types and values ----

TEST(NameText, CheckType) {
  // The check gives back the type when the text fits and 0 when it does not. NumericString takes
  // digits but no space here, IA5String stops below 7F, and UniversalString is refused even for
  // plain ASCII.
  const struct {
    const char* text;
    int len;
    int type;
    int want;
  } kCases[] = {
      {"0123", 4, V_ASN1_NUMERICSTRING, V_ASN1_NUMERICSTRING},
      {"01 3", 4, V_ASN1_NUMERICSTRING, 0},
      {"Ab 1'()+,-./:=?", 15, V_ASN1_PRINTABLESTRING, V_ASN1_PRINTABLESTRING},
      {"a@b", 3, V_ASN1_PRINTABLESTRING, 0},
      {"a@b~", 4, V_ASN1_IA5STRING, V_ASN1_IA5STRING},
      {"\x7f", 1, V_ASN1_IA5STRING, 0},
      {"\xC0", 1, V_ASN1_T61STRING, V_ASN1_T61STRING},
      {"\xC0", 1, V_ASN1_BMPSTRING, V_ASN1_BMPSTRING},
      {"\xC0", 1, V_ASN1_UTF8STRING, V_ASN1_UTF8STRING},
      {"\xC0", 1, V_ASN1_VISIBLESTRING, V_ASN1_VISIBLESTRING},
      {"a", 1, V_ASN1_UNIVERSALSTRING, 0},
      {"", 0, V_ASN1_NUMERICSTRING, V_ASN1_NUMERICSTRING},
      {"", 0, V_ASN1_OCTET_STRING, 0},
  };
  for (const auto& c : kCases) EXPECT_EQ(ASN1_STRING_check_type(c.text, c.len, c.type), c.want) << c.text;
  // Empty text fits a NumericString in the table above, but a null pointer is refused even with
  // length 0.
  EXPECT_EQ(ASN1_STRING_check_type(nullptr, 0, V_ASN1_UTF8STRING), 0);
}

TEST(NameText, EncodeAndDecodeValues) {
  const std::string text = cp1251("Тест");
  const struct {
    int type;
    const char* hex;
  } kCases[] = {
      {V_ASN1_BMPSTRING, "0422043504410442"},
      {V_ASN1_UTF8STRING, "d0a2d0b5d181d182"},
      {V_ASN1_T61STRING, "d2e5f1f2"},
  };
  for (const auto& c : kCases) {
    // len works in both directions: 0 on input takes the text up to its NUL, and on return it
    // holds the encoded length. That value then feeds the decoder, which replaces it with the
    // decoded length.
    int len = 0;
    MallocPtr<char> enc(ASN1_STRING_encode_value(text.c_str(), &len, c.type));
    ASSERT_NE(enc, nullptr);
    // Four CP1251 letters become eight bytes as BMPString, two per letter, and eight as
    // UTF8String. T61String keeps the four bytes as they are.
    EXPECT_EQ(hex(enc.get(), static_cast<size_t>(len)), c.hex);
    MallocPtr<char> dec(ASN1_STRING_decode_value(enc.get(), &len, c.type));
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(std::string(dec.get(), static_cast<size_t>(len)), text);
  }
  ERR_clear_error();
  int len = 0;
  // OCTET STRING has no text encoding here, so the call gives null and leaves exactly one error
  // record.
  EXPECT_EQ(ASN1_STRING_encode_value("x", &len, V_ASN1_OCTET_STRING), nullptr);
  std::vector<QueueEntry> q = drain_queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].lib, ERR_LIB_X509);
  EXPECT_EQ(q[0].func, X509_F_STRING_VALUE);
  EXPECT_EQ(q[0].reason, ERR_R_INTERNAL_ERROR);

  ::ASN1_STRING* s = ::ASN1_STRING_new();
  EXPECT_EQ(ASN1_STRING_assign(s, text.c_str(), 0, V_ASN1_BMPSTRING), 1);
  EXPECT_EQ(::ASN1_STRING_type(s), V_ASN1_BMPSTRING);
  // Four letters at two bytes each: the stored length counts encoded bytes, not characters.
  EXPECT_EQ(::ASN1_STRING_length(s), 8);
  EXPECT_EQ(ASN1_STRING_assign(nullptr, "x", 0, V_ASN1_BMPSTRING), 0);
  ::ASN1_STRING_free(s);
}

// ---- Type choice ----

struct FixCase {
  const char* name;
  int nid;
  std::string text;
  int requested;
  int flags;
  int chosen;  // 0: fails
};

// A requested type is kept when the attribute allows it and the text fits. Otherwise another type
// from the attribute's list is tried, unless X509_RULE_STRICT turns that into a failure. For INN,
// "0077123456AB" asked as NumericString becomes PrintableString, while eleven digits fail on
// length, which no change of type can cure. SNILS has no such second choice, so one letter makes
// it fail.
const FixCase kFixCases[] = {
    {"inn_printable_kept", NID_INN, "007712345678", V_ASN1_PRINTABLESTRING, 0, V_ASN1_PRINTABLESTRING},
    {"inn_ia5_becomes_numeric", NID_INN, "007712345678", V_ASN1_IA5STRING, 0, V_ASN1_NUMERICSTRING},
    {"inn_11_digits", NID_INN, "07712345678", V_ASN1_NUMERICSTRING, 0, 0},
    {"inn_letters", NID_INN, "0077123456AB", V_ASN1_NUMERICSTRING, 0, V_ASN1_PRINTABLESTRING},
    {"country_lower", NID_C, "ru", V_ASN1_UTF8STRING, 0, V_ASN1_PRINTABLESTRING},
    {"country_three", NID_C, "RUS", V_ASN1_PRINTABLESTRING, 0, 0},
    {"country_three_no_length", NID_C, "RUS", V_ASN1_PRINTABLESTRING, X509_RULE_NO_LENGTH, V_ASN1_PRINTABLESTRING},
    {"cn_cyrillic_t61", NID_CN, cp1251("Иван"), V_ASN1_PRINTABLESTRING, 0, V_ASN1_T61STRING},
    {"cn_cyrillic_flag4_bmp", NID_CN, cp1251("Иван"), V_ASN1_PRINTABLESTRING, X509_RULE_DS_NO_T61, V_ASN1_BMPSTRING},
    {"cn_utf8_kept", NID_CN, cp1251("Иван"), V_ASN1_UTF8STRING, 0, V_ASN1_UTF8STRING},
    {"cn_universal_never", NID_CN, "Ivan", V_ASN1_UNIVERSALSTRING, 0, V_ASN1_PRINTABLESTRING},
    {"strict_outside_list", NID_CN, "Ivan", V_ASN1_IA5STRING, X509_RULE_STRICT, 0},
    {"strict_does_not_fit", NID_CN, "a@b", V_ASN1_PRINTABLESTRING, X509_RULE_STRICT, 0},
    {"strict_fits", NID_CN, "Ivan", V_ASN1_PRINTABLESTRING, X509_RULE_STRICT, V_ASN1_PRINTABLESTRING},
    {"cn_65_chars", NID_CN, std::string(65, 'a'), V_ASN1_PRINTABLESTRING, 0, 0},
    {"cn_64_chars", NID_CN, std::string(64, 'a'), V_ASN1_PRINTABLESTRING, 0, V_ASN1_PRINTABLESTRING},
    {"ogrn_printable_refused", NID_OGRN, "1027700132195", V_ASN1_PRINTABLESTRING, 0, V_ASN1_NUMERICSTRING},
    {"snils_letter", NID_SNILS, "1234567890A", V_ASN1_NUMERICSTRING, 0, 0},
    {"ogrnip", NID_OGRNIP, "304500116000157", V_ASN1_IA5STRING, 0, V_ASN1_NUMERICSTRING},
    {"email_cyrillic", NID_Email, cp1251("я@b"), V_ASN1_IA5STRING, 0, 0},
    {"email_255", NID_Email, std::string(255, 'e'), V_ASN1_IA5STRING, 0, V_ASN1_IA5STRING},
    {"email_256", NID_Email, std::string(256, 'e'), V_ASN1_IA5STRING, 0, 0},
    {"unstructured_ia5_first", 49, "a@b", V_ASN1_UTF8STRING, 0, V_ASN1_UTF8STRING},
    {"unstructured_cyrillic_t61", 49, cp1251("я@b"), V_ASN1_IA5STRING, 0, V_ASN1_T61STRING},
    {"kpfss_4", NID_kpFSS, "1234", V_ASN1_PRINTABLESTRING, 0, V_ASN1_PRINTABLESTRING},
    {"rnsfss_9", NID_rnsFSS, "123456789", V_ASN1_PRINTABLESTRING, 0, 0},
    {"dc", NID_DC, "example", V_ASN1_PRINTABLESTRING, 0, V_ASN1_IA5STRING},
    {"unknown_nid", 1, "x", V_ASN1_PRINTABLESTRING, 0, 0},
    {"empty_text", NID_CN, "", V_ASN1_PRINTABLESTRING, 0, 0},
};

class FixType : public ::testing::TestWithParam<FixCase> {};

TEST_P(FixType, ChoosesOrFails) {
  const FixCase& c = GetParam();
  ERR_clear_error();
  // The type goes in as the request and comes back as the choice, so each case needs its own copy.
  int type = c.requested;
  const int ok = X509_ATTRIBUTE_fix_type(c.nid, &type, c.text.c_str(), -1, c.flags);
  EXPECT_EQ(ok, c.chosen != 0 ? 1 : 0);
  if (c.chosen != 0) {
    EXPECT_EQ(type, c.chosen);
    // Trying a type that does not fit and moving on to the next must leave nothing in the error
    // queue when the call succeeds.
    EXPECT_EQ(ERR_peek_error(), 0UL);
  } else {
    std::vector<QueueEntry> q = drain_queue();
    ASSERT_FALSE(q.empty());
    // The records carry the same library, function and reason whatever the cause, so callers
    // cannot tell a bad length from a bad character by them.
    for (const QueueEntry& e : q) {
      EXPECT_EQ(e.lib, ERR_LIB_X509);
      EXPECT_EQ(e.func, X509_F_X509_ATTRIBUTE_FIX_TYPE);
      EXPECT_EQ(e.reason, ERR_R_INTERNAL_ERROR);
    }
    // An unknown NID, a length out of bounds and no fitting type push two.
    EXPECT_EQ(q.size(), c.flags & X509_RULE_STRICT ? 1u : 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FixType, ::testing::ValuesIn(kFixCases),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- Adding ----

TEST_F(OutSet, PostalAddressIsCutIntoLines) {
  NamePtr n(X509_NAME_new());
  std::string text;
  // 65 letters cycling through the alphabet. Lines hold at most 30 characters, so the cut gives
  // 30, 30 and 5, and a swapped or shifted line would change the joined text below.
  for (int i = 0; i < 65; ++i) text += static_cast<char>('A' + i % 26);
  ASSERT_EQ(X509_NAME_add(n.get(), NID_postalAddress, text.c_str(), 0, V_ASN1_PRINTABLESTRING, 0), 1);
  const X509_NAME_ENTRY* e = X509_NAME_get_entry(n.get(), 0);
  ASSERT_NE(e->postal, nullptr);
  ASSERT_EQ(stack_num(e->postal), 3);
  EXPECT_EQ(stack_value(e->postal, 0)->length, 30);
  EXPECT_EQ(stack_value(e->postal, 1)->length, 30);
  EXPECT_EQ(stack_value(e->postal, 2)->length, 5);
  EXPECT_EQ(stack_value(e->postal, 2)->type, V_ASN1_PRINTABLESTRING);
  // The lines are joined with nothing between them, so the one-line form does not show where they
  // were cut.
  EXPECT_EQ(oneline(n.get()), "/postalAddress=" + text);
  // The lines travel as SEQUENCE OF strings, which libcrypto reads and writes back.
  const Bytes der = test::name_der(n.get());
  // Three two-byte headers come first, hence offset 6. Then follow the OID, a SEQUENCE of 71 bytes
  // (32 + 32 + 7, hex 47) and the header of the first line, a PrintableString of 30 bytes (1e).
  EXPECT_EQ(hex(der.data() + 6, 9), "0603550410" "3047" "131e");
  EXPECT_EQ(test::openssl_name_reencode(der), der);
}

TEST(NameText, AddJoinsTheLastRdnWithFlag64) {
  NamePtr n(X509_NAME_new());
  ASSERT_EQ(X509_NAME_add(n.get(), NID_CN, "A", 0, V_ASN1_PRINTABLESTRING, 0), 1);
  ASSERT_EQ(X509_NAME_add(n.get(), 18, "B", 0, V_ASN1_PRINTABLESTRING, X509_RULE_JOIN_RDN), 1);
  ASSERT_EQ(X509_NAME_add(n.get(), NID_C, "RU", 0, V_ASN1_PRINTABLESTRING, 0), 1);
  // The flag puts "B" into the RDN of "A". The country is added without it and opens RDN 1.
  EXPECT_EQ(test::sets(n.get()), (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(test::openssl_name_reencode(test::name_der(n.get())), test::name_der(n.get()));
  // The first SET holds both joined entries, 10 bytes each, so its length is 14 hex. With its
  // header that makes 22 bytes, and the 13 of the country RDN bring the total to 35, hex 23.
  EXPECT_EQ(hex(test::name_der(n.get())),
            "30233114300806035504031301413008060355040b130142310b3009060355040613025255");
}

TEST(NameText, AddFailuresAddNothing) {
  NamePtr n(X509_NAME_new());
  ERR_clear_error();
  EXPECT_EQ(X509_NAME_add(n.get(), NID_C, "RUS", 0, V_ASN1_PRINTABLESTRING, 0), 0);
  std::vector<QueueEntry> q = drain_queue();
  // Failing the type choice leaves two records, and X509_NAME_add puts two of its own above them.
  // ADD_FAILED comes last, so it is the one a caller sees on top.
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[2].func, X509_F_X509_NAME_ADD);
  EXPECT_EQ(q[2].reason, ERR_R_INTERNAL_ERROR);
  EXPECT_EQ(q[3].func, X509_F_X509_NAME_ADD);
  EXPECT_EQ(q[3].reason, X509_R_ADD_FAILED);
  EXPECT_EQ(X509_NAME_add(n.get(), 1, "x", 0, V_ASN1_PRINTABLESTRING, 0), 0);
  q = drain_queue();
  // An unknown NID gives one record more, because the entry builder also reports it, just below
  // the final ADD_FAILED.
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[3].func, X509_F_X509_NAME_ENTRY_CREATE_BY_NID);
  EXPECT_EQ(q[3].reason, X509_R_UNKNOWN_NID);
  EXPECT_EQ(q[4].reason, X509_R_ADD_FAILED);
  EXPECT_EQ(X509_NAME_add(nullptr, NID_CN, "x", 0, V_ASN1_PRINTABLESTRING, 0), 0);
  EXPECT_EQ(X509_NAME_add(n.get(), NID_CN, nullptr, 0, V_ASN1_PRINTABLESTRING, 0), 0);
  ERR_clear_error();
  // None of the failed calls may leave a partial entry behind, the ones with null arguments
  // included.
  EXPECT_EQ(X509_NAME_entry_count(n.get()), 0);
}

TEST(NameText, AttributesAdd) {
  Stack<X509_ATTRIBUTE>* attrs = stack_new<X509_ATTRIBUTE>();
  ASSERT_EQ(X509_ATTRIBUTES_add(attrs, NID_challengePassword, "secret", 0, V_ASN1_PRINTABLESTRING, 0), 1);
  // NID 49 is unstructuredName, 1.2.840.113549.1.9.2. The Cyrillic text does not fit the requested
  // IA5String, so another type from the attribute's list is taken.
  ASSERT_EQ(X509_ATTRIBUTES_add(attrs, 49, cp1251("Тест").c_str(), 0, V_ASN1_IA5STRING, X509_RULE_DS_NO_T61), 1);
  ASSERT_EQ(stack_num(attrs), 2);
  const X509_ATTRIBUTE* a = stack_value(attrs, 1);
  // With single at 0 the values are in value.set, and the union must be read through that member.
  EXPECT_EQ(a->single, 0);
  ASSERT_EQ(stack_num(a->value.set), 1);
  EXPECT_EQ(stack_value(a->value.set, 0)->type, V_ASN1_T61STRING);  // flag 4 changes the DS list only
  // The usual two passes: a null output only measures, then the second call writes into a buffer
  // of that size and moves p.
  const int n = i2d_X509_ATTRIBUTE(stack_value(attrs, 0), nullptr);
  Bytes der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_X509_ATTRIBUTE(stack_value(attrs, 0), &p);
  // SEQUENCE of 21 bytes: the 11-byte OID element for challengePassword, then a SET of 8 bytes
  // holding the PrintableString "secret".
  EXPECT_EQ(hex(der), "301506092a864886f70d0109073108130673656372657" "4");
  ERR_clear_error();
  // A SNILS needs eleven digits, so "123" is refused. The list must still hold its two earlier
  // attributes afterwards.
  EXPECT_EQ(X509_ATTRIBUTES_add(attrs, NID_SNILS, "123", 0, V_ASN1_NUMERICSTRING, 0), 0);
  std::vector<QueueEntry> q = drain_queue();
  ASSERT_GE(q.size(), 2u);
  EXPECT_EQ(q[q.size() - 2].func, X509_F_X509_ATTRIBUTES_ADD);
  EXPECT_EQ(q.back().func, X509_F_X509_ATTRIBUTES_ADD);
  EXPECT_EQ(q.back().reason, X509_R_ADD_FAILED);
  EXPECT_EQ(stack_num(attrs), 2);
  stack_pop_free(attrs, X509_ATTRIBUTE_free);
}

// ---- One-line form ----

const char kSubject[] =
    "/CN=Иванов Иван Иванович/O=ООО \"Ромашка\"/L=Москва/C=RU/INN=007712345678/OGRN=1027700132195/SNILS=12345678901";
// The text of kSubject as it looks with code 0: each Cyrillic letter is its CP1251 byte written as
// \xNN, for example И as \xC8, while ASCII, quotes and spaces included, stays as it is.
const char kSubjectCode0[] =
    "/CN=\\xC8\\xE2\\xE0\\xED\\xEE\\xE2 \\xC8\\xE2\\xE0\\xED \\xC8\\xE2\\xE0\\xED\\xEE\\xE2\\xE8\\xF7"
    "/O=\\xCE\\xCE\\xCE \"\\xD0\\xEE\\xEC\\xE0\\xF8\\xEA\\xE0\"/L=\\xCC\\xEE\\xF1\\xEA\\xE2\\xE0"
    "/C=RU/INN=007712345678/OGRN=1027700132195/SNILS=12345678901";

struct OnelineCase {
  const char* file;
  const char* utf8;
};

// The UTF8String and BMPString forms of one subject share their expected text, since the output
// depends on the letters and not on how they are stored. The postal row shows three lines run
// together.
const OnelineCase kOnelineCases[] = {
    {"subject_utf8.der", kSubject},
    {"subject_bmp.der", kSubject},
    {"subject_multi.der", "/CN=Тест/OU=Отдел кадров/O=Org/C=RU/INN=007712345678"},
    {"postal.der", "/CN=Postal Test/postalAddress=12 Main StreetMoscowRussia 101000"},
    {"nonder.der", "/CN=Zed/C=RU"},
};

// OutSet already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class Oneline : public OutSet, public ::testing::WithParamInterface<OnelineCase> {};

TEST_P(Oneline, EveryOutputCode) {
  const OnelineCase& c = GetParam();
  NamePtr n(test::decode_name(test::fixture(c.file)));
  ASSERT_NE(n, nullptr);
  // One UTF-8 text per file is the reference for all codes; iconv turns it into each target set,
  // so the expected bytes do not come from the library's own conversion tables.
  X509_NAME_set_outsymset(SYMSET_UTF8);
  EXPECT_EQ(oneline(n.get()), c.utf8);
  X509_NAME_set_outsymset(SYMSET_CP1251);
  EXPECT_EQ(oneline(n.get()), cp1251(c.utf8));
  X509_NAME_set_outsymset(SYMSET_UCS2BE);  // escapes as code 5, no conversion: CP1251
  EXPECT_EQ(oneline(n.get()), cp1251(c.utf8));
  X509_NAME_set_outsymset(SYMSET_KOI8R);
  EXPECT_EQ(oneline(n.get()), iconv_from_utf8(c.utf8, "KOI8-R"));
  X509_NAME_set_outsymset(SYMSET_CP866);
  EXPECT_EQ(oneline(n.get()), iconv_from_utf8(c.utf8, "CP866"));
}

INSTANTIATE_TEST_SUITE_P(Files, Oneline, ::testing::ValuesIn(kOnelineCases), [](const auto& i) {
  std::string s = i.param.file;
  return s.substr(0, s.find('.'));
});

TEST_F(OutSet, CodeZeroEscapesEveryByteOutsideAscii) {
  NamePtr n(test::decode_name(test::fixture("subject_utf8.der")));
  ASSERT_NE(n, nullptr);
  X509_NAME_set_outsymset(SYMSET_NONE);
  EXPECT_EQ(oneline(n.get()), kSubjectCode0);
  // libcrypto escapes the UTF-8 bytes, not CP1251 ones, so only ASCII names agree; see below.
}

TEST_F(OutSet, BmpCommonNameUnderCodesFiveAndZero) {
  NamePtr n(X509_NAME_new());
  ASSERT_EQ(X509_NAME_add(n.get(), NID_CN, cp1251("Тест").c_str(), 0, V_ASN1_BMPSTRING, 0), 1);
  // The request for BMPString is honoured, so the stored value has two bytes per letter. The
  // escapes below still show one CP1251 byte per letter: Т is D2, not 04 22.
  EXPECT_EQ(X509_NAME_get_entry(n.get(), 0)->value->type, V_ASN1_BMPSTRING);
  X509_NAME_set_outsymset(SYMSET_UTF8);
  EXPECT_EQ(oneline(n.get()), "/CN=Тест");
  X509_NAME_set_outsymset(SYMSET_NONE);
  EXPECT_EQ(oneline(n.get()), "/CN=\\xD2\\xE5\\xF1\\xF2");
}

TEST_F(OutSet, CodesOneToThreeKeepTheLettersOfTheExceptions) {
  // Ё (A8), « (AB), ё (B8), № (B9), » (BB) are written as they are; € (88), § (A7) escaped.
  NamePtr n(X509_NAME_new());
  // The last byte, C0, is the ordinary letter А, there to show that normal letters pass unescaped
  // next to the exceptions.
  const std::string v = "\xA8\xAB\xB8\xB9\xBB\x88\xA7\xC0";
  // The strict flag makes the add fail if T61String were not usable, so the bytes are certain to
  // be stored under the type asked for.
  ASSERT_EQ(X509_NAME_add(n.get(), NID_CN, v.c_str(), 0, V_ASN1_T61STRING, X509_RULE_STRICT), 1);
  X509_NAME_set_outsymset(SYMSET_CP1251);
  EXPECT_EQ(oneline(n.get()), "/CN=\xA8\xAB\xB8\xB9\xBB\\x88\\xA7\xC0");
  X509_NAME_set_outsymset(SYMSET_UTF8);
  // With UTF-8 as the output set, all eight bytes are converted and none is escaped, including the
  // two that CP1251 output escapes.
  EXPECT_EQ(oneline(n.get()), "/CN=Ё«ё№»€§А");
}

// Control bytes are escaped under every code: a NUL no longer cuts the text.
TEST_F(OutSet, ControlBytesAreEscapedUnderCodesFourAndFive) {
  NamePtr n(X509_NAME_new());
  // The explicit length of 6 carries the embedded NUL into the value. The literal is split before
  // "c" because a hex escape would otherwise take it as another digit.
  X509_NAME_ENTRY* e = X509_NAME_ENTRY_create_by_NID(nullptr, NID_CN, V_ASN1_UTF8STRING,
                                                     reinterpret_cast<const unsigned char*>("a\0b\x1f\x7f" "c"), 6);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(X509_NAME_add_entry(n.get(), e, -1, 0), 1);
  // The name holds its own copy, so this entry is freed here.
  X509_NAME_ENTRY_free(e);
  ASSERT_EQ(X509_NAME_add(n.get(), NID_C, "RU", 0, V_ASN1_PRINTABLESTRING, 0), 1);
  // The braces turn the named codes into int so that the list has one element type with the plain
  // 7.
  for (int code : {int{SYMSET_UCS2BE}, int{SYMSET_UTF8}, 7}) {
    X509_NAME_set_outsymset(code);
    EXPECT_EQ(oneline(n.get()), "/CN=a\\x00b\\x1F\\x7Fc/C=RU") << code;
  }
}

TEST_F(OutSet, CallerBuffer) {
  NamePtr n(X509_NAME_new());
  ASSERT_EQ(X509_NAME_add(n.get(), NID_CN, "abcdefgh", 0, V_ASN1_PRINTABLESTRING, 0), 1);  // "/CN=abcdefgh": 12
  ASSERT_EQ(X509_NAME_add(n.get(), NID_C, "RU", 0, V_ASN1_PRINTABLESTRING, 0), 1);
  char buf[32];
  std::memset(buf, 'Z', sizeof buf);
  // Entries are written whole or not at all: the first needs 12 characters and a NUL, so a buffer
  // of 10 gets an empty string. The call still returns buf, and the caller gets no sign that text
  // was dropped.
  EXPECT_EQ(X509_NAME_oneline(n.get(), buf, 10), buf);
  EXPECT_STREQ(buf, "");
  std::memset(buf, 'Z', sizeof buf);
  // 13 is exactly the first entry plus the NUL, so the country is left out. With 18, which is 12 +
  // 5 + 1, both entries fit.
  EXPECT_EQ(X509_NAME_oneline(n.get(), buf, 13), buf);
  EXPECT_STREQ(buf, "/CN=abcdefgh");
  EXPECT_EQ(X509_NAME_oneline(n.get(), buf, 18), buf);
  EXPECT_STREQ(buf, "/CN=abcdefgh/C=RU");
  // "NO X509_NAME" ends within the buffer too.
  std::memset(buf, 'Z', sizeof buf);
  // The text for a null name is cut at the character, unlike entries: 5 bytes hold "NO X" and the
  // NUL.
  EXPECT_EQ(X509_NAME_oneline(nullptr, buf, 5), buf);
  EXPECT_STREQ(buf, "NO X");
  MallocPtr<char> own(X509_NAME_oneline(nullptr, nullptr, 0));
  EXPECT_STREQ(own.get(), "NO X509_NAME");
  // len below 1 writes nothing and fails.
  ERR_clear_error();
  std::memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(X509_NAME_oneline(n.get(), buf, 0), nullptr);
  EXPECT_EQ(X509_NAME_oneline(nullptr, buf, -1), nullptr);
  EXPECT_EQ(buf[0], 'Z');
  std::vector<QueueEntry> q = drain_queue();
  // One record for each of the two refused calls.
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].lib, ERR_LIB_X509);
  EXPECT_EQ(q[0].func, X509_F_X509_NAME_ONELINE);
  EXPECT_EQ(q[0].reason, ERR_R_MALLOC_FAILURE);
}

TEST_F(OutSet, ConvertedTextMustFitTheCallerBuffer) {
  // Two Cyrillic letters fit as CP1251 bytes (6 characters) but not as UTF-8 (8 bytes).
  NamePtr n(X509_NAME_new());
  ASSERT_EQ(X509_NAME_add(n.get(), NID_CN, "\xC0\xC1", 0, V_ASN1_T61STRING, 0), 1);
  char buf[8];
  X509_NAME_set_outsymset(SYMSET_UTF8);
  ERR_clear_error();
  // A text that outgrows the buffer during conversion fails with null; it is not shortened, unlike
  // entries that do not fit before conversion.
  EXPECT_EQ(X509_NAME_oneline(n.get(), buf, 8), nullptr);
  std::vector<QueueEntry> q = drain_queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].func, X509_F_X509_NAME_ONELINE);
  // "/CN=" and two letters of two bytes each make 8, and the NUL makes 9, the smallest buffer that
  // works.
  char big[9];
  EXPECT_STREQ(X509_NAME_oneline(n.get(), big, 9), "/CN=АБ");
}

TEST_F(OutSet, OwnBufferGrowsAndUnregisteredLabelsAreDotted) {
  NamePtr n(X509_NAME_new());
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(X509_NAME_add(n.get(), 107, std::string(40, static_cast<char>('a' + i)).c_str(), 0,
                            V_ASN1_PRINTABLESTRING, 0),
              1);
  X509_NAME_ENTRY* e = X509_NAME_get_entry(n.get(), 0);
  // The entry owns its object, so the old one is freed before the replacement goes in; the new one
  // is freed together with the name.
  ASN1_OBJECT_free(e->object);
  // The argument 1 makes the text be read as a dotted OID only. No name is registered for it, so
  // the label falls back to the numbers.
  e->object = OBJ_txt2obj("1.2.3.4.5.6", 1);
  const std::string s = oneline(n.get());
  // Eight values of 40 characters, seven labels of 13 and the dotted label of 13 give 424
  // characters, so the text is compared at a length that a fixed small buffer would not reach.
  EXPECT_EQ(s.size(), 8u * 40 + 7 * std::strlen("/description=") + std::strlen("/1.2.3.4.5.6="));
  EXPECT_EQ(s.rfind("/1.2.3.4.5.6=aaaa", 0), 0u);
}

// At code 0 names built alike in both libraries read alike in libcrypto's
// one-line form (GeneralString groups of four included).
TEST_F(OutSet, CodeZeroMatchesLibcrypto) {
  // The GeneralString rows probe the groups of four. With the first three bytes of each group
  // zero, only the fourth is shown, giving A, B and \xC0. A nonzero byte in another column brings
  // out all eight bytes, and a length of 3 is not grouped at all.
  const struct {
    int nid;
    int type;
    std::string value;
  } kEntries[] = {
      {NID_CN, V_ASN1_PRINTABLESTRING, "Test CA"},
      {NID_C, V_ASN1_PRINTABLESTRING, "RU"},
      {15, V_ASN1_T61STRING, cp1251("Москва")},
      {17, V_ASN1_IA5STRING, "org@example ~"},
      {18, V_ASN1_GENERALSTRING, std::string("\0\0\0A\0\0\0B\0\0\0\xC0", 12)},
      {18, V_ASN1_GENERALSTRING, std::string("\0\0\1A\0\0\0B", 8)},
      {18, V_ASN1_GENERALSTRING, std::string("abc", 3)},
      {NID_INN, V_ASN1_NUMERICSTRING, "007712345678"},
      {NID_OGRN, V_ASN1_NUMERICSTRING, "1027700132195"},
      {NID_SNILS, V_ASN1_NUMERICSTRING, "12345678901"},
      {NID_CN, V_ASN1_T61STRING, std::string("tab\there\x7f", 9)},
  };
  NamePtr n(X509_NAME_new());
  ::X509_NAME* ln = ::X509_NAME_new();
  for (const auto& e : kEntries) {
    // Both libraries copy an added entry through DER, which no GeneralString
    // passes (neither value decoder takes one): such entries go in as
    // T61String and take their type afterwards, in both names alike.
    const int add_type = e.type == V_ASN1_GENERALSTRING ? V_ASN1_T61STRING : e.type;
    X509_NAME_ENTRY* ne = X509_NAME_ENTRY_create_by_NID(
        nullptr, e.nid, add_type, reinterpret_cast<const unsigned char*>(e.value.data()), static_cast<int>(e.value.size()));
    ASSERT_NE(ne, nullptr);
    // The name takes a copy. ne is still needed for its object on the next line and is freed only
    // after that.
    ASSERT_EQ(X509_NAME_add_entry(n.get(), ne, -1, 0), 1);
    ::ASN1_OBJECT* o = OBJ_to_openssl(ne->object);
    X509_NAME_ENTRY_free(ne);
    ASSERT_EQ(::X509_NAME_add_entry_by_OBJ(ln, o, add_type, reinterpret_cast<const unsigned char*>(e.value.data()),
                                           static_cast<int>(e.value.size()), -1, 0),
              1);
    ::ASN1_OBJECT_free(o);
    // Entries are appended one by one to both names, so the same last index addresses the matching
    // entry in each.
    const int last = X509_NAME_entry_count(n.get()) - 1;
    X509_NAME_get_entry(n.get(), last)->value->type = e.type;
    ::X509_NAME_ENTRY_get_data(::X509_NAME_get_entry(ln, last))->type = e.type;
  }
  // Allocated by libcrypto because the buffer is null, and so released with OPENSSL_free.
  char* theirs = ::X509_NAME_oneline(ln, nullptr, 0);
  X509_NAME_set_outsymset(SYMSET_NONE);
  EXPECT_EQ(oneline(n.get()), theirs);
  ::OPENSSL_free(theirs);
  ::X509_NAME_free(ln);
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

// The rows of the attribute rules name the registry entries they mean.
TEST(NameText, RuleNidsAreTheAttributesOfTheirOids) {
  // Ties the bare NID numbers used by the rules to their OIDs. If the registry were renumbered, a
  // rule would silently apply to another attribute; the OID comparison catches that.
  const struct {
    int nid;
    const char* oid;
    int max;  // longest text the rule takes
  } kRows[] = {
      {13, "2.5.4.3", 64},      {14, "2.5.4.6", 2},        {15, "2.5.4.7", 128},
      {16, "2.5.4.8", 128},     {17, "2.5.4.10", 64},      {18, "2.5.4.11", 64},
      {48, "1.2.840.113549.1.9.1", 255},                   {49, "1.2.840.113549.1.9.2", 255},
      {54, "1.2.840.113549.1.9.7", 255},                   {99, "2.5.4.42", 128},
      {100, "2.5.4.4", 128},    {101, "2.5.4.43", 5},      {105, "2.5.4.5", 64},
      {106, "2.5.4.12", 64},    {107, "2.5.4.13", 1024},   {221, "2.5.4.9", 128},
      {222, "2.5.4.16", 180},   {223, "2.5.4.65", 128},    {334, "1.2.643.3.131.1.1", 12},
      {335, "2.5.4.44", 3},     {336, "2.5.4.46", 64},     {337, "0.9.2342.19200300.100.1.25", 255},
      {338, "1.2.643.3.141.1.1", 10},                      {339, "1.2.643.3.141.1.2", 4},
      {341, "1.2.643.100.1", 13}, {342, "1.2.643.100.3", 11}, {345, "1.2.643.100.5", 15},
  };
  for (const auto& r : kRows) {
    char text[64];
    // The last argument asks for the dotted form even where the object has a name, which is what
    // the table lists.
    ASSERT_GT(OBJ_obj2txt(text, sizeof text, OBJ_nid2obj(r.nid), 1), 0) << r.nid;
    EXPECT_STREQ(text, r.oid) << r.nid;
    // Digits fit every list; the bounds are inclusive.
    const std::string fits(static_cast<size_t>(r.max), '1');
    // One character over the limit. For the country row, "11" must pass and "111" must fail. Only
    // the upper bound is probed here; texts that are too short are among the kFixCases rows.
    const std::string over(static_cast<size_t>(r.max) + 1, '1');
    // The first call may replace this with another type from the attribute's list, and the second
    // call then starts from that choice. The failure of the longer text is thus due to its length
    // and not to its type.
    int type = V_ASN1_NUMERICSTRING;
    EXPECT_EQ(X509_ATTRIBUTE_fix_type(r.nid, &type, fits.c_str(), -1, 0), 1) << r.nid;
    EXPECT_EQ(X509_ATTRIBUTE_fix_type(r.nid, &type, over.c_str(), -1, 0), 0) << r.nid;
    // The refused text leaves records in the error queue, cleared here so that they do not pile up
    // over the rows or reach the next test.
    ERR_clear_error();
  }
}

}  // namespace
}  // namespace vorna
