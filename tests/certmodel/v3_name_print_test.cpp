// One-line name printing and string values in the output character set.
#include <gtest/gtest.h>

#include "certmodel/v3_name_print.hpp"
#include "certmodel/x509_name_text.hpp"
#include "core/charset.hpp"
#include "tests/certmodel/v3ext_util.hpp"

namespace vorna::test {
namespace {

// Saves the output character set before each test and restores it afterwards. TearDown runs even
// when an ASSERT leaves the test early, so the tests can change the setting freely.
class NamePrint : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = X509_NAME_get_outsymset(); }
  void TearDown() override { X509_NAME_set_outsymset(saved_); }
  int saved_ = 0;
};

struct Ent {
  int nid;
  int type;
  const char* value;
  int set;  // -1 joins the previous RDN
};

// Builds a name from the entries in order; the caller owns it. Values are passed with length -1,
// so they end at the first zero byte and cannot contain one.
X509_NAME* make_name(std::initializer_list<Ent> ents) {
  X509_NAME* n = X509_NAME_new();
  for (const Ent& e : ents) {
    X509_NAME_ENTRY* ne = X509_NAME_ENTRY_create_by_NID(nullptr, e.nid, e.type,
                                                         reinterpret_cast<const unsigned char*>(e.value), -1);
    EXPECT_NE(ne, nullptr);
    // Location -1 appends. Set -1 puts the entry into the RDN before it, and 0 opens a new one.
    // The name stores a copy, which is why ne is freed right after.
    EXPECT_EQ(X509_NAME_add_entry(n, ne, -1, e.set == -1 ? -1 : 0), 1);
    X509_NAME_ENTRY_free(ne);
  }
  return n;
}

// Returns whatever was written, even if printing failed; a test that cares about the return code
// has to pass rc.
std::string printed(const X509_NAME* n, int indent = 0, int* rc = nullptr) {
  MemBio m;
  const int r = X509_NAME_print(m.b, n, indent);
  if (rc != nullptr) *rc = r;
  return m.text();
}

TEST_F(NamePrint, RdnsAndMultiValuedRdn) {
  Ptr<X509_NAME, X509_NAME_free> n(make_name({{NID_C, V_ASN1_PRINTABLESTRING, "RU", 0},
                                              {NID_O, V_ASN1_PRINTABLESTRING, "A", 0},
                                              {NID_OU, V_ASN1_PRINTABLESTRING, "B", -1}}));
  // RDNs are separated by a comma and a space, values within one RDN by a bare plus. The indent
  // comes once, in front, and is written even for a name without entries.
  EXPECT_EQ(printed(n.get()), "C=RU, O=A+OU=B");
  EXPECT_EQ(printed(n.get(), 3), "   C=RU, O=A+OU=B");
  Ptr<X509_NAME, X509_NAME_free> empty(X509_NAME_new());
  EXPECT_EQ(printed(empty.get(), 2), "  ");
}

struct QuoteCase {
  const char* label;
  const char* value;
  const char* text;
};

// NamePrint already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class NameQuoting : public NamePrint, public ::testing::WithParamInterface<QuoteCase> {};

TEST_P(NameQuoting, Value) {
  Ptr<X509_NAME, X509_NAME_free> n(make_name({{NID_CN, V_ASN1_T61STRING, GetParam().value, 0}}));
  EXPECT_EQ(printed(n.get()), GetParam().text);
}

// Quotes appear for a special character, a space at either end or two spaces in a row; a single
// inner space or an empty value gets none. Nothing inside is escaped: a"b prints as "a"b", so the
// output is meant for reading and cannot be parsed back reliably.
INSTANTIATE_TEST_SUITE_P(
    Values, NameQuoting,
    ::testing::Values(QuoteCase{"plain", "a b", "CN=a b"}, QuoteCase{"comma", "a,b", "CN=\"a,b\""},
                      QuoteCase{"plus", "a+b", "CN=\"a+b\""}, QuoteCase{"equals", "a=b", "CN=\"a=b\""},
                      QuoteCase{"quote_unescaped", "a\"b", "CN=\"a\"b\""}, QuoteCase{"newline", "a\nb", "CN=\"a\nb\""},
                      QuoteCase{"angle", "<a>", "CN=\"<a>\""}, QuoteCase{"hash", "#a", "CN=\"#a\""},
                      QuoteCase{"semicolon", "a;b", "CN=\"a;b\""}, QuoteCase{"backslash", "a\\b", "CN=\"a\\b\""},
                      QuoteCase{"leading_space", " a", "CN=\" a\""}, QuoteCase{"trailing_space", "a ", "CN=\"a \""},
                      QuoteCase{"two_spaces", "a  b", "CN=\"a  b\""}, QuoteCase{"empty", "", "CN="}),
    [](const ::testing::TestParamInfo<QuoteCase>& i) { return std::string(i.param.label); });

TEST_F(NamePrint, UnknownAttributePrintsDottedOid) {
  Ptr<X509_NAME, X509_NAME_free> n(X509_NAME_new());
  ASN1_OBJECT* o = OBJ_txt2obj("1.2.3.4.5", 1);
  X509_NAME_ENTRY* ne = X509_NAME_ENTRY_create_by_OBJ(nullptr, o, V_ASN1_PRINTABLESTRING,
                                                      reinterpret_cast<const unsigned char*>("v"), 1);
  ASSERT_NE(ne, nullptr);
  X509_NAME_add_entry(n.get(), ne, -1, 0);
  X509_NAME_ENTRY_free(ne);
  ASN1_OBJECT_free(o);
  // With no short name to print, the attribute type falls back to its dotted number.
  EXPECT_EQ(printed(n.get()), "1.2.3.4.5=v");
}

TEST_F(NamePrint, CyrillicInOutputSets) {
  // "Тест" in CP1251 as a PrintableString's bytes, and in UTF-8 as a UTF8String.
  const char cp1251[] = "\xD2\xE5\xF1\xF2";
  const char utf8[] = "\xD0\xA2\xD0\xB5\xD1\x81\xD1\x82";
  // The same word is stored twice: the PrintableString bytes are read as CP1251, the UTF8String as
  // UTF-8. Both must come out identical in each output set.
  Ptr<X509_NAME, X509_NAME_free> n(make_name({{NID_CN, V_ASN1_PRINTABLESTRING, cp1251, 0},
                                              {NID_O, V_ASN1_UTF8STRING, utf8, 0}}));
  X509_NAME_set_outsymset(SYMSET_UTF8);
  EXPECT_EQ(printed(n.get()), std::string("CN=") + utf8 + ", O=" + utf8);
  X509_NAME_set_outsymset(SYMSET_CP1251);
  EXPECT_EQ(printed(n.get()), std::string("CN=") + cp1251 + ", O=" + cp1251);
  X509_NAME_set_outsymset(SYMSET_KOI8R);
  EXPECT_EQ(printed(n.get()), "CN=\xF4\xC5\xD3\xD4, O=\xF4\xC5\xD3\xD4");
  X509_NAME_set_outsymset(SYMSET_CP866);
  EXPECT_EQ(printed(n.get()), "CN=\x92\xA5\xE1\xE2, O=\x92\xA5\xE1\xE2");
  X509_NAME_set_outsymset(SYMSET_UCS2BE);
  // Starts at -1, so the 0 checked below can only come from the print call. UCS-2 is not accepted
  // as an output set for a printed name.
  int rc = -1;
  printed(n.get(), 0, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_X509, X509_F_X509_NAME_PRINT, ERR_R_INTERNAL_ERROR}}));
}

TEST_F(NamePrint, StringValues) {
  MemBio m;
  const unsigned char oct[] = {0x00, 0xAB, 0x10};
  EXPECT_EQ(BIO_write_asn1_string(m.b, V_ASN1_OCTET_STRING, oct, 3), 1);
  // Octets print as two hex digits and a space each, the last one included.
  EXPECT_EQ(m.text(), "00 AB 10 ");
  MemBio bmp;
  const unsigned char u[] = {0x04, 0x22, 0x00, 0x41};  // "ТA" in UCS-2
  EXPECT_EQ(BIO_write_asn1_string_ex(bmp.b, V_ASN1_BMPSTRING, u, 4, SYMSET_UTF8), 1);
  // The literal is split because A is a hex digit and would otherwise extend the \xA2 escape.
  // U+0422 becomes d0 a2, and U+0041 stays one byte.
  EXPECT_EQ(bmp.text(), "\xD0\xA2" "A");
  MemBio none;
  EXPECT_EQ(BIO_write_asn1_string(none.b, V_ASN1_OCTET_STRING, oct, 0), 1);
  EXPECT_EQ(none.text(), "");
  // BIO_write_attr: NULL text writes nothing, a NULL stream and code 4 fail.
  EXPECT_EQ(BIO_write_attr(none.b, nullptr, 3, SYMSET_UTF8), 1);
  EXPECT_EQ(BIO_write_attr(nullptr, "a", 1, SYMSET_UTF8), 0);
  // Covers both calls above: a null stream returns 0 without an error entry, unlike the
  // unsupported character set below.
  EXPECT_TRUE(codes().empty());
  EXPECT_EQ(BIO_write_attr(none.b, "a", 1, SYMSET_UCS2BE), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_X509, X509_F_X509_NAME_PRINT, ERR_R_INTERNAL_ERROR}}));
  EXPECT_EQ(none.text(), "");
}

TEST_F(NamePrint, PostalAddressLinesJoined) {
  const Bytes der = [] {
    std::ifstream f(std::string(VORNA_TEST_DATA) + "/names/postal.der", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }();
  // A file that could not be opened also reads as empty, so this catches a missing fixture.
  ASSERT_FALSE(der.empty());
  const unsigned char* p = der.data();
  Ptr<X509_NAME, X509_NAME_free> n(d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_NE(n, nullptr);
  // Points into n and must not be freed. If several entries had postal lines, the last would be
  // used.
  const X509_NAME_ENTRY* ne = nullptr;
  for (int i = 0; i < X509_NAME_entry_count(n.get()); ++i)
    if (X509_NAME_get_entry(n.get(), i)->postal != nullptr) ne = X509_NAME_get_entry(n.get(), i);
  ASSERT_NE(ne, nullptr);
  std::string lines;
  for (int i = 0; i < stack_num(ne->postal); ++i) {
    const ::ASN1_STRING* s = stack_value(ne->postal, i);
    // The stored length is used because ASN.1 string data need not end in a zero byte.
    lines.append(reinterpret_cast<const char*>(s->data), static_cast<size_t>(s->length));
  }
  // The lines are expected one after another with no separator between them.
  EXPECT_NE(printed(n.get()).find("postalAddress=" + lines), std::string::npos) << printed(n.get());
}

}  // namespace
}  // namespace vorna::test
