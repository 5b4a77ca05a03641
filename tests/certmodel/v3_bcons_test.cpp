// Basic constraints, key usage and certificate type bits, extended key
// usage, the Netscape text strings, the template name and the signing-tool
// extensions: vectors, configuration pairs, setters, text and hostile input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "certmodel/v3_bcons.hpp"
#include "certmodel/v3_istool.hpp"
#include "core/charset.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "tests/certmodel/v3ext_util.hpp"

namespace vorna::test {
namespace {

using BconsPtr = Ptr<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;
using StrPtr = Ptr<::ASN1_STRING, ::ASN1_STRING_free>;
using EkuPtr = Ptr<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>;
using IstPtr = Ptr<ISSUER_SIGN_TOOL, ISSUER_SIGN_TOOL_free>;

// Frees a string returned by an i2s function when the scope ends, also after a failed ASSERT. Keep
// one holder per pointer, since a copy would free the same block twice.
struct OsslText {
  char* p;
  ~OsslText() { ::OPENSSL_free(p); }
};

Bytes str_bytes(const ::ASN1_STRING* s) { return Bytes(s->data, s->data + s->length); }

// Process-wide character sets for one test, restored after.
struct Charsets {
  // These initialisers run before the constructor body, so they capture the sets in force before
  // the setters replace them.
  int in = X509_NAME_get_insymset(), out = X509_NAME_get_outsymset();
  Charsets(int i, int o) {
    X509_NAME_set_insymset(i);
    X509_NAME_set_outsymset(o);
  }
  ~Charsets() {
    X509_NAME_set_insymset(in);
    X509_NAME_set_outsymset(out);
  }
};

// Decodes into a new value, which the caller owns, and checks that the reader stopped exactly at
// the end of the input. A null result passes through without a failure of its own, so callers must
// assert on it.
template <class T>
T* decode(T* (*d2i)(T**, const unsigned char**, long), const Bytes& b) {
  const unsigned char* p = b.data();
  T* v = d2i(nullptr, &p, static_cast<long>(b.size()));
  if (v != nullptr) {
    EXPECT_EQ(p, b.data() + b.size());
  }
  return v;
}

// ---- basicConstraints ----

TEST(V3Bcons, SetterVectors) {
  // The value a is carried through the whole test, so later vectors depend on what earlier calls
  // stored in it.
  BconsPtr a(BASIC_CONSTRAINTS_new());
  ASSERT_EQ(BASIC_CONSTRAINTS_set(a.get(), 1, -1), 1);
  EXPECT_EQ(a->ca, 255);
  EXPECT_EQ(hex(der_of(a.get(), i2d_BASIC_CONSTRAINTS)), "30030101ff");
  BconsPtr b(BASIC_CONSTRAINTS_new());
  // A path length given without the CA flag is ignored: b is new, so the 5 leaves no trace, and
  // the false flag is the default and is left out too. What remains is the empty sequence.
  ASSERT_EQ(BASIC_CONSTRAINTS_set(b.get(), 0, 5), 1);
  EXPECT_EQ(hex(der_of(b.get(), i2d_BASIC_CONSTRAINTS)), "3000");
  ASSERT_EQ(BASIC_CONSTRAINTS_set(a.get(), 1, 3), 1);
  EXPECT_EQ(hex(der_of(a.get(), i2d_BASIC_CONSTRAINTS)), "30060101ff020103");
  // The 7 is dropped because the flag is 0, but the 3 stored by the previous call is still there:
  // the encoding loses 0101ff and keeps 020103.
  ASSERT_EQ(BASIC_CONSTRAINTS_set(a.get(), 0, 7), 1);  // path length kept
  EXPECT_EQ(hex(der_of(a.get(), i2d_BASIC_CONSTRAINTS)), "3003020103");
  EXPECT_EQ(BASIC_CONSTRAINTS_set(nullptr, 1, 1), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_X509V3, X509V3_F_BASIC_CONSTRAINTS_SET, X509V3_R_FAILED}}));
}

// DER asks for ff in a true BOOLEAN, yet the reader accepts 01 and the writer must give it back
// unchanged, so a decoded extension re-encodes to the bytes it came from. The text form shows this
// nonzero byte as TRUE.
TEST(V3Bcons, BooleanByteKeptAndText) {
  BconsPtr a(decode(d2i_BASIC_CONSTRAINTS, unhex("30060101010201ff")));  // BOOLEAN 01, pathlen -1
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->ca, 1);
  EXPECT_EQ(hex(der_of(a.get(), i2d_BASIC_CONSTRAINTS)), "30060101010201ff");
  EXPECT_EQ(conf_lines(i2v_BASIC_CONSTRAINTS(&v3_bcons, a.get(), nullptr)),
            (std::vector<std::string>{"CA=TRUE", "pathlen=-1"}));
  // Decoding into the same value keeps nothing the input lacks.
  const Bytes empty = unhex("3000");
  // Passing the address of an existing pointer makes d2i refill that object instead of allocating
  // one. The flag has to fall back to 0 and the old path length has to go, or the first input
  // would show through the second. The variable same is only an alias; a stays the owner.
  const unsigned char* p = empty.data();
  BASIC_CONSTRAINTS* same = a.get();
  ASSERT_EQ(d2i_BASIC_CONSTRAINTS(&same, &p, 2), a.get());
  EXPECT_EQ(a->ca, 0);
  EXPECT_EQ(a->pathlen, nullptr);
  BconsPtr e(decode(d2i_BASIC_CONSTRAINTS, unhex("3000")));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(conf_lines(i2v_BASIC_CONSTRAINTS(&v3_bcons, e.get(), nullptr)), (std::vector<std::string>{"CA=FALSE"}));
}

TEST(V3Bcons, ConfigurationPairs) {
  CONF_VALUES* l = conf_list({{"CA", "true"}, {"pathlen", "0"}});
  BconsPtr a(v2i_BASIC_CONSTRAINTS(&v3_bcons, nullptr, l));
  // The reader does not take over the list. It is freed before the assertion so that a failed
  // ASSERT, which leaves the test, does not leak it.
  conf_free(l);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(hex(der_of(a.get(), i2d_BASIC_CONSTRAINTS)), "30060101ff020100");
  l = conf_list({{"CA", "true"}, {"pathlength", "2"}});
  EXPECT_EQ(v2i_BASIC_CONSTRAINTS(&v3_bcons, nullptr, l), nullptr);
  conf_free(l);
  auto e = entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].func, X509V3_F_V2I_BASIC_CONSTRAINTS);
  EXPECT_EQ(e[0].reason, X509V3_R_INVALID_NAME);
  EXPECT_EQ(e[0].data, "section:,name:pathlength,value:2");
  l = conf_list({{"CA", "maybe"}});
  EXPECT_EQ(v2i_BASIC_CONSTRAINTS(&v3_bcons, nullptr, l), nullptr);
  conf_free(l);
  e = entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].func, X509V3_F_V2I_BASIC_CONSTRAINTS);
  EXPECT_EQ(e[0].data, "section:,name:CA,value:maybe");
}

// ---- Bit strings ----

TEST(V3Bitst, KeyUsageSetOnlySets) {
  // Bit n of the mask sets named bit n, counted from the top of the first octet. 0x161 has bits 0,
  // 5, 6 and 8: 80, 04 and 02 make 86 in the first octet, bit 8 makes 80 in the second, and 7 bits
  // stay unused.
  StrPtr ku(KEY_USAGE_new());
  ASSERT_EQ(KEY_USAGE_set(ku.get(), 0x161), 1);
  EXPECT_EQ(hex(der_of(ku.get(), i2d_ASN1_BIT_STRING)), "03030786" "80");
  // A zero mask succeeds and clears nothing, so repeated calls accumulate bits.
  ASSERT_EQ(KEY_USAGE_set(ku.get(), 0), 1);
  EXPECT_EQ(hex(der_of(ku.get(), i2d_ASN1_BIT_STRING)), "0303078680");
  EXPECT_EQ(conf_lines(i2v_ASN1_BIT_STRING(&v3_key_usage, ku.get(), nullptr)),
            (std::vector<std::string>{"Digital Signature=", "Certificate Sign=", "CRL Sign=", "Decipher Only="}));
  StrPtr ns(NETSCAPE_CERT_TYPE_new());
  ASSERT_EQ(NETSCAPE_CERT_TYPE_set(ns.get(), 0x1FF), 1);  // bit 8 is not a certificate type
  EXPECT_EQ(hex(der_of(ns.get(), i2d_ASN1_BIT_STRING)), "030200ff");
  EXPECT_EQ(KEY_USAGE_set(nullptr, 1), 0);
  EXPECT_EQ(NETSCAPE_CERT_TYPE_set(nullptr, 1), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_X509V3, X509V3_F_KEY_USAGE_SET, X509V3_R_FAILED},
                                        {ERR_LIB_X509V3, X509V3_F_NETSCAPE_CERT_TYPE_SET, X509V3_R_FAILED}}));
}

struct BitNameCase {
  const char* label;
  const char* name;
  const char* der;  // empty: refused with 137
};

class V3BitNames : public ::testing::TestWithParam<BitNameCase> {};

TEST_P(V3BitNames, ShortOrLongName) {
  const auto& c = GetParam();
  CONF_VALUES* l = conf_list({{c.name, nullptr}});
  StrPtr bs(v2i_ASN1_BIT_STRING(&v3_key_usage, nullptr, l));
  conf_free(l);
  if (c.der[0] == '\0') {
    EXPECT_EQ(bs, nullptr);
    auto e = entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].func, X509V3_F_V2I_ASN1_BIT_STRING);
    EXPECT_EQ(e[0].reason, X509V3_R_UNKNOWN_BIT_STRING_ARGUMENT);
    EXPECT_EQ(e[0].data, std::string("section:,name:") + c.name + ",value:");
    return;
  }
  ASSERT_NE(bs, nullptr);
  EXPECT_EQ(hex(der_of(bs.get(), i2d_ASN1_BIT_STRING)), c.der);
}

// digitalSignature is bit 0: one octet 80 with 7 unused bits. Certificate Sign is bit 5: 04 with 2
// unused bits. decipherOnly is bit 8 and needs a second octet, 0080. DigitalSignature matches
// neither the short nor the long spelling, so it is refused.
INSTANTIATE_TEST_SUITE_P(Names, V3BitNames,
                         ::testing::Values(BitNameCase{"ShortName", "digitalSignature", "03020780"},
                                           BitNameCase{"LongName", "Digital Signature", "03020780"},
                                           BitNameCase{"JoinedName", "DigitalSignature", ""},
                                           BitNameCase{"DecipherOnly", "decipherOnly", "0303070080"},
                                           BitNameCase{"CertSignLong", "Certificate Sign", "03020204"}),
                         [](const auto& i) { return std::string(i.param.label); });

TEST(V3Bitst, NetscapeTypeTableAndPaddingKept) {
  // The converter is the same one key usage goes through; the method passed in decides which names
  // are known. client is bit 0, S/MIME bit 2 and objCA bit 7, so 80, 20 and 01 make a1 with no
  // unused bits.
  CONF_VALUES* l = conf_list({{"client", nullptr}, {"S/MIME", nullptr}, {"objCA", nullptr}});
  StrPtr bs(v2i_ASN1_BIT_STRING(&v3_nscert, nullptr, l));
  conf_free(l);
  ASSERT_NE(bs, nullptr);
  EXPECT_EQ(hex(der_of(bs.get(), i2d_ASN1_BIT_STRING)), "030200a1");
  EXPECT_EQ(conf_lines(i2v_ASN1_BIT_STRING(&v3_nscert, bs.get(), nullptr)),
            (std::vector<std::string>{"SSL Client=", "S/MIME=", "Object Signing CA="}));
  // A decoded value keeps its unused-bits count and padding as read.
  StrPtr d(decode(d2i_ASN1_BIT_STRING, unhex("0303078681")));
  // The count 07 leaves only the top bit of 81 in use; the low 1 is padding, which DER wants as
  // zero. Clearing it would make the output differ from the input.
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(hex(der_of(d.get(), i2d_ASN1_BIT_STRING)), "0303078681");
}

// ---- extendedKeyUsage ----

TEST(V3Extku, PairsSetterAndText) {
  // A pair's value is looked up when there is one and its name otherwise, so {"x", "clientAuth"}
  // adds clientAuth and x is ignored. The length 1d is 29 bytes: 10, 9 and 10 for the three
  // identifiers.
  CONF_VALUES* l = conf_list({{"serverAuth", nullptr}, {"1.2.643.2.2.34.6", nullptr}, {"x", "clientAuth"}});
  EkuPtr eku(v2i_ext_ku(&v3_ext_ku, nullptr, l));
  conf_free(l);
  ASSERT_NE(eku, nullptr);
  EXPECT_EQ(hex(der_of(eku.get(), i2d_ext_ku)), "301d06082b0601050507030106072a850302022206" "06082b06010505070302");
  EXPECT_EQ(conf_lines(i2v_ext_ku(&v3_ext_ku, eku.get(), nullptr)),
            (std::vector<std::string>{"=TLS Web Server Authentication", "=1.2.643.2.2.34.6",
                                      "=TLS Web Client Authentication"}));
  ASSERT_EQ(EXTENDED_KEY_USAGE_add(eku.get(), "emailProtection"), 1);
  EXPECT_EQ(stack_num(eku.get()), 4);
  // A refused name adds nothing: the list still holds 4 after both failures. Reading the codes
  // also empties the queue, so the second failure is counted on its own.
  EXPECT_EQ(EXTENDED_KEY_USAGE_add(eku.get(), "no such usage"), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_X509V3, X509V3_F_V2I_EXT_KU, X509V3_R_INVALID_OBJECT_IDENTIFIER},
                                        {ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, X509V3_R_INVALID_OBJECT_IDENTIFIER}}));
  // A registered name without an identifier could not be encoded.
  EXPECT_EQ(EXTENDED_KEY_USAGE_add(eku.get(), "AES-192-CFB1"), 0);
  EXPECT_EQ(codes().size(), 2u);
  EXPECT_EQ(stack_num(eku.get()), 4);
  l = conf_list({{"usage", "bogus"}});
  EXPECT_EQ(v2i_ext_ku(&v3_ext_ku, nullptr, l), nullptr);
  conf_free(l);
  auto e = entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].data, "section:,name:usage,value:bogus");
}

// ---- Text strings ----

TEST(V3Ia5, NetscapeStrings) {
  StrPtr s(NETSCAPE_IA5STRING_new("http://crl.example.org/"));
  ASSERT_NE(s, nullptr);
  // The text has 23 characters, 17 in hexadecimal, after the IA5String tag 16. The expected
  // content is taken from s itself, so this proves only the header; the text is checked through
  // i2s below.
  EXPECT_EQ(hex(der_of(s.get(), i2d_ASN1_IA5STRING)), "1617" + hex(Bytes(s->data, s->data + 23)));
  OsslText t{i2s_ASN1_IA5STRING(&v3_ns_ia5_list[6], s.get())};
  EXPECT_STREQ(t.p, "http://crl.example.org/");
  // Empty text makes a real value of length zero, but its printed form is null and no error is
  // queued, so a null from i2s does not by itself mean failure.
  StrPtr empty(s2i_ASN1_IA5STRING(&v3_ns_ia5_list[6], nullptr, ""));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(i2s_ASN1_IA5STRING(&v3_ns_ia5_list[6], empty.get()), nullptr);
  EXPECT_EQ(NETSCAPE_IA5STRING_new(nullptr), nullptr);
  EXPECT_EQ(s2i_ASN1_IA5STRING(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_X509V3, X509V3_F_NETSCAPE_IA5STRING_NEW, X509V3_R_INTERNAL_ERROR},
                                        {ERR_LIB_X509V3, X509V3_F_NETSCAPE_IA5STRING_NEW,
                                         X509V3_R_INVALID_NULL_ARGUMENT}}));
  // The rows run in identifier order from 72 to 78, which is why index 6 above is row 78. The -1
  // row ends the table.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(v3_ns_ia5_list[i].ext_nid, 72 + i);
  EXPECT_EQ(v3_ns_ia5_list[7].ext_nid, -1);
}

struct TemplateCase {
  const char* label;
  const char* text;
  int type;
  const char* der;  // empty: refused
};

class V3Template : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(V3Template, TypeChecked) {
  const auto& c = GetParam();
  StrPtr s(V3EXT_STRING_new(c.text, c.type));
  if (c.der[0] == '\0') {
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_X509V3, X509V3_F_V3EXT_STRING_NEW, X509V3_R_INTERNAL_ERROR}}));
    return;
  }
  ASSERT_NE(s, nullptr);
  // The tag written here comes from the value's own type, so one encoder covers the three accepted
  // types and decoding can restore the type.
  const Bytes der = der_of(s.get(), i2d_ASN1_PRINTABLE);
  EXPECT_EQ(hex(der), c.der);
  StrPtr back(decode(d2i_ASN1_PRINTABLE, der));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->type, c.type);
  OsslText t{i2s_ASN1_STRING(&v3_ms_certtype, back.get())};
  EXPECT_STREQ(t.p, c.text);
}

// User as a BMPString is four characters of two bytes, hence length 08. 12a fails because a
// NumericString has no letters, while the last case fails on the type asked for, not on its text.
INSTANTIATE_TEST_SUITE_P(Types, V3Template,
                         ::testing::Values(TemplateCase{"Bmp", "User", V_ASN1_BMPSTRING, "1e080055007300650072"},
                                           TemplateCase{"Utf8", "Admin", V_ASN1_UTF8STRING, "0c0541646d696e"},
                                           TemplateCase{"Numeric", "123", V_ASN1_NUMERICSTRING, "1203313233"},
                                           TemplateCase{"NumericRefused", "12a", V_ASN1_NUMERICSTRING, ""},
                                           TemplateCase{"OctetRefused", "x", V_ASN1_OCTET_STRING, ""}),
                         [](const auto& i) { return std::string(i.param.label); });

TEST(V3Template, TextSlots) {
  // The slot function builds an OCTET STRING, the very type V3EXT_STRING_new refuses, so the two
  // ways of making a value are not interchangeable.
  StrPtr s(s2i_ASN1_STRING(&v3_ms_certtype, nullptr, "Machine"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->type, V_ASN1_OCTET_STRING);
  EXPECT_EQ(s2i_ASN1_STRING(&v3_ms_certtype, nullptr, nullptr), nullptr);
  EXPECT_EQ(V3EXT_STRING_new(nullptr, V_ASN1_UTF8STRING), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_X509V3, X509V3_F_S2I_ASN1_STRING, X509V3_R_INVALID_NULL_ARGUMENT},
                                        {ERR_LIB_X509V3, X509V3_F_V3EXT_STRING_NEW, X509V3_R_INTERNAL_ERROR}}));
  StrPtr empty(V3EXT_STRING_new("", V_ASN1_UTF8STRING));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(i2s_ASN1_STRING(&v3_ms_certtype, empty.get()), nullptr);
}

// ---- Signing tools ----

// "Средство" in CP1251, KOI8-R and UTF-8.
const char kToolCp1251[] = "\xD1\xF0\xE5\xE4\xF1\xF2\xE2\xEE";
const char kToolKoi8[] = "\xF3\xD2\xC5\xC4\xD3\xD4\xD7\xCF";
const char kToolUtf8[] = "\xD0\xA1\xD1\x80\xD0\xB5\xD0\xB4\xD1\x81\xD1\x82\xD0\xB2\xD0\xBE";

TEST(V3Istool, SubjectToolCharsets) {
  // The sets differ, so the text has to be converted on the way in and again on the way out.
  // Passing bytes through, or using one set for both directions, would fail a comparison below.
  Charsets cs(SYMSET_CP1251, SYMSET_KOI8R);
  StrPtr s(V3EXT_UTF8STRING_new(kToolCp1251));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->type, V_ASN1_UTF8STRING);
  EXPECT_EQ(str_bytes(s.get()), Bytes(kToolUtf8, kToolUtf8 + 16));
  EXPECT_EQ(hex(der_of(s.get(), i2d_ASN1_UTF8STRING)).substr(0, 4), "0c10");
  OsslText t{i2s_ASN1_UTF8STRING(&v3_subject_sign_tool, s.get())};
  EXPECT_STREQ(t.p, kToolKoi8);
  // The configuration text is UTF-8 whatever the input set.
  StrPtr c(s2i_ASN1_UTF8STRING(&v3_subject_sign_tool, nullptr, kToolUtf8));
  ASSERT_NE(c, nullptr);
  // Both routes must meet in the same stored bytes. If the configuration reader applied the input
  // set, it would take the UTF-8 bytes for CP1251 letters and convert them again.
  EXPECT_EQ(str_bytes(c.get()), str_bytes(s.get()));
  StrPtr empty(V3EXT_UTF8STRING_new(""));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(i2s_ASN1_UTF8STRING(&v3_subject_sign_tool, empty.get()), nullptr);
  EXPECT_EQ(V3EXT_UTF8STRING_new(nullptr), nullptr);
  EXPECT_EQ(s2i_ASN1_UTF8STRING(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_X509V3, X509V3_F_V3EXT_UTF8STRING_NEW, X509V3_R_INTERNAL_ERROR},
                                        {ERR_LIB_X509V3, X509V3_F_S2I_ASN1_UTF8STRING,
                                         X509V3_R_INVALID_NULL_ARGUMENT}}));
}

TEST(V3Istool, IssuerToolSetterAndText) {
  Charsets cs(SYMSET_UTF8, SYMSET_UTF8);
  IstPtr ist(ISSUER_SIGN_TOOL_new());
  ASSERT_NE(ist, nullptr);
  EXPECT_EQ(hex(der_of(ist.get(), i2d_ISSUER_SIGN_TOOL)), "30080c000c000c000c00");
  // The setter is all or nothing: "a" and "b" are usable, but the null third text makes the whole
  // call fail before any field is replaced.
  EXPECT_EQ(ISSUER_SIGN_TOOL_set(ist.get(), "a", "b", nullptr, "d"), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_X509V3, X509V3_F_ISSUER_SIGN_TOOL_SET, X509V3_R_INTERNAL_ERROR},
                                        {ERR_LIB_X509V3, X509V3_F_ISSUER_SIGN_TOOL_SET, X509V3_R_FAILED}}));
  EXPECT_EQ(ist->signTool->length, 0);  // nothing changed
  // 500 is above 127, the limit of the one-byte length, so this string's header becomes 0c8201f4
  // and the enclosing sequence needs a long length as well.
  const std::string long_text(500, 'x');
  ASSERT_EQ(ISSUER_SIGN_TOOL_set(ist.get(), long_text.c_str(), "CA tool", "cert 1", "cert 2"), 1);
  EXPECT_EQ(ist->signTool->length, 500);
  const Bytes der = der_of(ist.get(), i2d_ISSUER_SIGN_TOOL);
  IstPtr back(decode(d2i_ISSUER_SIGN_TOOL, der));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(str_bytes(back->signTool), Bytes(long_text.begin(), long_text.end()));
  EXPECT_EQ(der_of(back.get(), i2d_ISSUER_SIGN_TOOL), der);
  MemBio m;
  ASSERT_EQ(i2r_istool(&v3_issuer_sign_tool, back.get(), m.b, 2), 1);
  EXPECT_EQ(m.text(), "  signTool: " + long_text + "\n  cATool: CA tool\n  signToolCert: cert 1\n  cAToolCert: cert 2\n");
}

struct HostileCase {
  const char* label;
  const char* der;
  int func;  // the outermost entry's function
};

class V3Hostile : public ::testing::TestWithParam<HostileCase> {};

// The expected function code also selects the decoder. A case with a new code needs its own branch
// here, or it falls through to the IA5String reader and tests the wrong type.
void* decode_any(int func, const Bytes& b) {
  const unsigned char* p = b.data();
  const long n = static_cast<long>(b.size());
  switch (func) {
    case ASN1_F_D2I_BASIC_CONSTRAINTS: return d2i_BASIC_CONSTRAINTS(nullptr, &p, n);
    case ASN1_F_D2I_ISSUER_SIGN_TOOL: return d2i_ISSUER_SIGN_TOOL(nullptr, &p, n);
    case ASN1_F_D2I_ASN1_SET: return d2i_ext_ku(nullptr, &p, n);
    default: return d2i_ASN1_IA5STRING(nullptr, &p, n);
  }
}

TEST_P(V3Hostile, FailsWithNamedEntry) {
  const auto& c = GetParam();
  const Bytes b = unhex(c.der);
  void* v = decode_any(c.func, b);
  EXPECT_EQ(v, nullptr);
  auto e = entries();
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e.back().lib, ERR_LIB_ASN1);
  EXPECT_EQ(e.back().func, c.func);
  EXPECT_NE(e.back().data.find("address="), std::string::npos);
}

// TruncatedBcons promises six bytes and has five. OverlongBcons has a five-byte length,
// 0101010101, far past the input. TrailingInBcons puts a NULL where only a path length may follow.
// IstoolPrintable has tag 13 on its third string instead of 0c. The two Eku cases hold an INTEGER
// and nested sequences in place of an object identifier.
INSTANTIATE_TEST_SUITE_P(
    Inputs, V3Hostile,
    ::testing::Values(HostileCase{"TwoByteBoolean", "30040102ffff", ASN1_F_D2I_BASIC_CONSTRAINTS},
                      HostileCase{"TruncatedBcons", "30060101ff0201", ASN1_F_D2I_BASIC_CONSTRAINTS},
                      HostileCase{"TrailingInBcons", "30050101ff0500", ASN1_F_D2I_BASIC_CONSTRAINTS},
                      HostileCase{"OverlongBcons", "30850101010101", ASN1_F_D2I_BASIC_CONSTRAINTS},
                      HostileCase{"IstoolPrintable", "300c0c01610c0162130163" "0c0164", ASN1_F_D2I_ISSUER_SIGN_TOOL},
                      HostileCase{"IstoolThreeStrings", "30090c01610c01620c0163", ASN1_F_D2I_ISSUER_SIGN_TOOL},
                      HostileCase{"IstoolFiveStrings", "300f0c01610c01620c01630c01640c0165",
                                  ASN1_F_D2I_ISSUER_SIGN_TOOL},
                      HostileCase{"EkuNotObject", "30030201" "01", ASN1_F_D2I_ASN1_SET},
                      HostileCase{"EkuDeep", "3004" "3002" "3000", ASN1_F_D2I_ASN1_SET},
                      HostileCase{"Ia5WrongTag", "0c0161", ASN1_F_D2I_ASN1_BYTES}),
    [](const auto& i) { return std::string(i.param.label); });

TEST(V3Rows, StandardRowsRegistered) {
  const int nids[] = {72, 73, 74, 75, 76, 77, 78, 343, 87, 71, 83, 126, 89, 200, 202, 203, 344, 421};
  for (int nid : nids) {
    const X509V3_EXT_METHOD* m = X509V3_EXT_get_nid(nid);
    ASSERT_NE(m, nullptr) << nid;
    EXPECT_EQ(m->ext_nid, nid);
  }
  EXPECT_EQ(X509V3_EXT_get_nid(126)->ext_flags & X509V3_EXT_MULTILINE, X509V3_EXT_MULTILINE);
  // The key usage and certificate type rows share their conversion functions, so this pointer is
  // what separates their names. Swapped tables would still convert, but with the wrong names.
  EXPECT_EQ(X509V3_EXT_get_nid(83)->usr_data, key_usage_type_table);
  EXPECT_EQ(X509V3_EXT_get_nid(71)->usr_data, ns_cert_type_table);
}

}  // namespace
}  // namespace vorna::test
