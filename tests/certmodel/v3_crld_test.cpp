// Distribution points, CRL entry values and numbers, name constraints,
// information access, directory attributes, biometric info, the key usage
// period and OCSP no-check: vectors, setters, printers and hostile input.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "certmodel/v3_crld.hpp"
#include "certmodel/v3_crlent.hpp"
#include "certmodel/v3_dirattr.hpp"
#include "certmodel/v3_info.hpp"
#include "certmodel/v3_ncons.hpp"
#include "certmodel/v3_pkey_period.hpp"
#include "certmodel/x509_name_text.hpp"
#include "core/a_time.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "publickey/names.hpp"
#include "tests/certmodel/v3ext_util.hpp"

namespace vorna::test {
namespace {

using DpPtr = Ptr<DIST_POINT, DIST_POINT_free>;
using DpsPtr = Ptr<CRL_DIST_POINTS, CRL_DIST_POINTS_free>;
using DpnPtr = Ptr<DIST_POINT_NAME, DIST_POINT_NAME_free>;
using IdpPtr = Ptr<ISSUING_DIST_POINT, ISSUING_DIST_POINT_free>;
using NcPtr = Ptr<NAME_CONSTRAINTS, NAME_CONSTRAINTS_free>;
using IaPtr = Ptr<INFO_ACCESS, INFO_ACCESS_free>;
using PkupPtr = Ptr<PKEY_USAGE_PERIOD, PKEY_USAGE_PERIOD_free>;
using TypePtr = Ptr<ASN1_TYPE, ASN1_TYPE_free>;
using BioPtr = Ptr<BIOMETRIC_INFO, BIOMETRIC_INFO_free>;
using BdPtr = Ptr<BIOMETRIC_DATA, BIOMETRIC_DATA_free>;
using SdaPtr = Ptr<SUBJECT_DIRECTORY_ATTRIBUTES, SUBJECT_DIRECTORY_ATTRIBUTES_free>;
using StrPtr = Ptr<::ASN1_STRING, ::ASN1_STRING_free>;
using ObjPtr = Ptr<ASN1_OBJECT, ASN1_OBJECT_free>;
using NamePtr = Ptr<X509_NAME, X509_NAME_free>;

// Lets a vector be written as a hex header followed by its readable text.
std::string text_hex(const std::string& s) { return hex(s.data(), s.size()); }

// Also checks how far the decoder moved the input pointer: to the end on success, not at all on
// failure. Vectors with trailing bytes therefore do not suit it. The caller owns the result.
template <class T>
T* decode_all(T* (*d2i)(T**, const unsigned char**, long), const Bytes& b) {
  const unsigned char* p = b.data();
  T* v = d2i(nullptr, &p, static_cast<long>(b.size()));
  if (v != nullptr) {
    EXPECT_EQ(p, b.data() + b.size());
  } else {
    EXPECT_EQ(p, b.data());
  }
  return v;
}

// The method's text of the value at indent.
std::string method_text(int nid, void* v, int indent, int* ret = nullptr) {
  const X509V3_EXT_METHOD* m = X509V3_EXT_get_nid(nid);
  EXPECT_NE(m, nullptr);
  MemBio out;
  // Calls i2r without a null check, so it suits only methods that print this way. The text is
  // returned even when printing fails, which lets a test look at partial output through ret.
  const int r = m->i2r(m, v, out.b, indent);
  if (ret != nullptr) *ret = r;
  return out.text();
}

// One common name as a UTF8String; "A" gives the 14 bytes 30 0c 31 0a 30 08 06 03 55 04 03 0c 01
// 41. The caller owns the name.
X509_NAME* cn_name(const char* cn) {
  X509_NAME* n = X509_NAME_new();
  EXPECT_EQ(X509_NAME_add(n, NID_CN, cn, 0, V_ASN1_UTF8STRING, 0), 1);
  return n;
}

// Takes calendar values and shifts them to the struct's bases: year 2024 becomes 124 and month 3
// becomes 2.
struct tm tm_of(int y, int mo, int d, int h, int mi, int s) {
  struct tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return t;
}

// Matches library, function and reason together at any position, so tests that use it do not
// depend on how many entries were queued.
bool has_entry(const std::vector<Entry>& es, int lib, int func, int reason) {
  for (const Entry& e : es)
    if (e.lib == lib && e.func == func && e.reason == reason) return true;
  return false;
}

// ---- The standard set ----

TEST(V3StdSet, AllFortyTwoRegistered) {
  const int nids[] = {72,  73,  74,  75,  76,  77,  78,  85,  86,  343, 87,  71,  83,  126,
                      82,  90,  328, 84,  88,  143, 141, 89,  103, 200, 201, 202, 203, 204,
                      220, 140, 215, 142, 214, 213, 206, 207, 304, 306, 340, 344, 418, 421};
  // Ties the list to the count in the test's name, so a number added or dropped by mistake stops
  // the build.
  static_assert(sizeof nids / sizeof nids[0] == 42);
  for (int nid : nids) {
    const X509V3_EXT_METHOD* m = X509V3_EXT_get_nid(nid);
    ASSERT_NE(m, nullptr) << nid;
    // A lookup that landed on a neighbouring method would still be non-null, so the method's own
    // number is compared too.
    EXPECT_EQ(m->ext_nid, nid);
  }
  for (int nid : {103, 201, 213, 204, 340, 143})
    EXPECT_EQ(X509V3_EXT_get_nid(nid)->ext_flags & X509V3_EXT_MULTILINE, X509V3_EXT_MULTILINE) << nid;
  // Compares addresses: both distribution point methods must share the one reason flag table, and
  // the reason code method must use its own.
  EXPECT_EQ(X509V3_EXT_get_nid(103)->usr_data, reason_flag_table);
  EXPECT_EQ(X509V3_EXT_get_nid(213)->usr_data, reason_flag_table);
  EXPECT_EQ(X509V3_EXT_get_nid(141)->usr_data, crl_reasons);
}

// ---- Distribution points ----

TEST(V3Crld, OneUriVector) {
  DpPtr dp(DIST_POINT_new());
  ASSERT_EQ(DIST_POINT_fullname_add(dp.get(), GEN_KIND_URI, "http://c.example/a.crl"), 1);
  const std::string uri = text_hex("http://c.example/a.crl");  // 22 bytes
  // The lengths nest outwards: 22 bytes of text are 16 in hex, the URI with its header is 24 (18),
  // the full name 26 (1a) and the point's content 28 (1c).
  EXPECT_EQ(hex(der_of(dp.get(), i2d_DIST_POINT)), "301ca01aa0188616" + uri);
  DpsPtr list(CRL_DIST_POINTS_new());
  // Ownership has to leave the smart pointer before the push, since the list takes the point over
  // and clears raw; otherwise it would be freed twice.
  DIST_POINT* raw = dp.release();
  ASSERT_EQ(DIST_POINT_push(list.get(), &raw), 1);
  EXPECT_EQ(raw, nullptr);
  // The given indent applies to the heading, and each nested level adds two spaces. A single point
  // gets no number.
  EXPECT_EQ(method_text(103, list.get(), 4),
            "    Distribution Point:\n      Full Name:\n        URI: http://c.example/a.crl\n");
}

// The two forms are alternatives, so setting one has to drop the other. The Name for A is 14 bytes
// (0e) inside a1, which makes 16 (10) inside a0 and 18 (12) in the sequence.
TEST(V3Crld, RelativeNameReplacesFullName) {
  DpPtr dp(DIST_POINT_new());
  ASSERT_EQ(DIST_POINT_fullname_add(dp.get(), GEN_KIND_URI, "http://x/"), 1);
  NamePtr n(cn_name("A"));
  ASSERT_EQ(DIST_POINT_relativename_set(dp.get(), n.get()), 1);
  EXPECT_EQ(dp->distpoint->fullname, nullptr);
  // A0 L A1 L 30 L (the whole Name)
  EXPECT_EQ(hex(der_of(dp.get(), i2d_DIST_POINT)), "3012a010a10e300c310a300806035504030c0141");
  const Bytes der = der_of(dp.get(), i2d_DIST_POINT);
  DpPtr back(decode_all(d2i_DIST_POINT, der));
  ASSERT_NE(back, nullptr);
  ASSERT_NE(back->distpoint->relativename, nullptr);
  // Our reader has to accept the whole Name form that our writer produces, and give back the same
  // bytes.
  EXPECT_EQ(der_of(back.get(), i2d_DIST_POINT), der);
}

TEST(V3Crld, ReasonsBits) {
  DpPtr dp(DIST_POINT_new());
  // Bits 0 and 1 become the top two bits of the byte, c0, with six unused bits; the content is
  // therefore 06 c0 under tag 81.
  ASSERT_EQ(DIST_POINT_reasons_set(dp.get(), 0x3), 1);
  EXPECT_EQ(hex(der_of(dp.get(), i2d_DIST_POINT)), "3004810206c0");
  // 0x200 is bit 9, beyond the last reason at bit 8. The call succeeds, but nothing remains to
  // store, so the earlier reasons are removed.
  ASSERT_EQ(DIST_POINT_reasons_set(dp.get(), 0x200), 1);
  EXPECT_EQ(dp->reasons, nullptr);
  // 0x102 is bits 1 and 8, the lowest and highest reasons that print here. The point has no name,
  // so the output starts at the reasons.
  ASSERT_EQ(DIST_POINT_reasons_set(dp.get(), 0x102), 1);
  DpsPtr list(CRL_DIST_POINTS_new());
  DIST_POINT* raw = dp.release();
  ASSERT_EQ(DIST_POINT_push(list.get(), &raw), 1);
  EXPECT_EQ(method_text(103, list.get(), 0), "Reasons:\n  Key Compromise, AA Compromise\n");
}

TEST(V3Crld, EmptyReasonsPrintZeroAfterHeading) {
  // 30 03 81 01 00: a reasons BIT STRING with no bit.
  DpsPtr list(decode_all(d2i_CRL_DIST_POINTS, unhex("3005300381 0100")));
  ASSERT_NE(list, nullptr);
  // Starts at -1 so that the 0 checked below must have come from the printer.
  int r = -1;
  // The heading is written before the empty bit string is noticed, so the text holds the heading
  // although the call reports 0.
  EXPECT_EQ(method_text(103, list.get(), 2, &r), "  Reasons:\n");
  EXPECT_EQ(r, 0);
}

TEST(V3Crld, NumberedPointsAndIssuer) {
  DpsPtr list(CRL_DIST_POINTS_new());
  // Two points are needed to see the numbering; a single point prints without it.
  for (const char* u : {"http://a/", "http://b/"}) {
    DIST_POINT* dp = DIST_POINT_new();
    ASSERT_EQ(DIST_POINT_fullname_add(dp, GEN_KIND_URI, u), 1);
    ASSERT_EQ(DIST_POINT_push(list.get(), &dp), 1);
  }
  NamePtr n(cn_name("CA"));
  // Index 1 is the second point. It is borrowed from the list, so it is changed in place, and only
  // that point prints an issuer.
  ASSERT_EQ(DIST_POINT_crl_issuer_add_dn(stack_value(list.get(), 1), n.get()), 1);
  EXPECT_EQ(method_text(103, list.get(), 0),
            "[1]\nDistribution Point:\n  Full Name:\n    URI: http://a/\n"
            "[2]\nDistribution Point:\n  Full Name:\n    URI: http://b/\nCRL Issuer:\n  DirName: CN=CA\n");
  const Bytes der = der_of(list.get(), i2d_CRL_DIST_POINTS);
  DpsPtr back(decode_all(d2i_CRL_DIST_POINTS, der));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(der_of(back.get(), i2d_CRL_DIST_POINTS), der);
}

TEST(V3Crld, ConfigurationReader) {
  CONF_VALUES* l = conf_list({{"URI", "http://c/1.crl"}, {"URI", "http://c/2.crl"}});
  const X509V3_EXT_METHOD* m = X509V3_EXT_get_nid(103);
  // The context may be null here because plain URI values refer to no section or certificate.
  DpsPtr list(static_cast<CRL_DIST_POINTS*>(m->v2i(m, nullptr, l)));
  conf_free(l);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(stack_num(list.get()), 2);
  // Each URI line becomes a point of its own; they are not gathered as two names in one point.
  EXPECT_EQ(stack_num(stack_value(list.get(), 1)->distpoint->fullname), 1);
  // The first line is valid and the second is not, so this checks that a late failure refuses the
  // whole value and does not return the first point alone.
  l = conf_list({{"URI", "http://c/1.crl"}, {"bogus", "x"}});
  ERR_clear_error();
  EXPECT_EQ(m->v2i(m, nullptr, l), nullptr);
  conf_free(l);
  EXPECT_FALSE(entries().empty());
}

TEST(V3Idp, EmptyVectorAndFlags) {
  IdpPtr idp(ISSUING_DIST_POINT_new());
  // All four flags are written even when false, three bytes each: 12 bytes, 0c. The distribution
  // point and the reasons are left out when absent, so tag 83 does not appear.
  EXPECT_EQ(hex(der_of(idp.get(), i2d_ISSUING_DIST_POINT)), "300c810100820100840100850100");
  ASSERT_EQ(ISSUING_DIST_POINT_flags_set(idp.get(), 0xF), 1);
  // Setting flags replaces the earlier ones: after 0xF, the mask 4 leaves only onlyattr set. True
  // is held as 255, which is also the byte written.
  ASSERT_EQ(ISSUING_DIST_POINT_flags_set(idp.get(), 4), 1);
  EXPECT_EQ(idp->onlyuser, 0);
  EXPECT_EQ(idp->onlyCA, 0);
  EXPECT_EQ(idp->indirectCRL, 0);
  EXPECT_EQ(idp->onlyattr, 255);
  EXPECT_EQ(hex(der_of(idp.get(), i2d_ISSUING_DIST_POINT)), "300c8101008201008401008501ff");
}

TEST(V3Idp, OmittedFlagsReadFalseAndComeBack) {
  // openssl's form: the distribution point and onlyContainsUserCerts only.
  const Bytes der = unhex("3012a00da00b8609687474703a2f2f782f8101ff");
  IdpPtr idp(decode_all(d2i_ISSUING_DIST_POINT, der));
  ASSERT_NE(idp, nullptr);
  // The flag keeps the byte that was read, and flags missing from the input become 0. Writing the
  // three missing ones adds nine bytes, so the length goes from 12 to 1b in hex, 18 to 27.
  EXPECT_EQ(idp->onlyuser, 0xff);
  EXPECT_EQ(idp->onlyCA, 0);
  EXPECT_EQ(hex(der_of(idp.get(), i2d_ISSUING_DIST_POINT)),
            "301ba00da00b8609687474703a2f2f782f8101ff820100840100850100");
  // False flags are not printed, so only onlyContainsUserCerts appears between the name and the
  // reasons.
  ASSERT_EQ(ISSUING_DIST_POINT_reasons_set(idp.get(), 0x2), 1);
  EXPECT_EQ(method_text(213, idp.get(), 1),
            " Distribution Point:\n   Full Name:\n     URI: http://x/\n onlyContainsUserCerts\n"
            " onlySomeReasons:\n   Key Compromise\n");
}

// One encoded name choice on its own, without the point around it, and whether it must decode.
struct DpnCase {
  const char* name;
  const char* der;
  bool ok;
  int reason;  // of the entry of function 277 when refused (0: any)
};

class V3DpnDecode : public ::testing::TestWithParam<DpnCase> {};

TEST_P(V3DpnDecode, Table) {
  const DpnCase& c = GetParam();
  ERR_clear_error();
  const Bytes b = unhex(c.der);
  // The copy shows that the decoder leaves its input unchanged; decode_all checks only the
  // pointer, not the bytes.
  const Bytes copy = b;
  DpnPtr n(decode_all(d2i_DIST_POINT_NAME, b));
  EXPECT_EQ(b, copy);
  EXPECT_EQ(n != nullptr, c.ok);
  const auto es = entries();
  // A specific reason is demanded only where the table gives one; every refused case must still
  // leave some entry.
  if (!c.ok && c.reason != 0) {
    EXPECT_TRUE(has_entry(es, ERR_LIB_ASN1, ASN1_F_D2I_DIST_POINT_NAME, c.reason));
  }
  if (!c.ok) {
    EXPECT_FALSE(es.empty());
  }
}

// The relative name must be a whole Name, tag 30, so the bare set with tag 31 fails. With
// indefinite length a1 80 the closing 00 00 is required. The truncated case declares seven bytes
// of URI and has six.
INSTANTIATE_TEST_SUITE_P(
    Cases, V3DpnDecode,
    ::testing::Values(DpnCase{"FullName", "a0098607687474703a2f2f", true, 0},
                      DpnCase{"RelativeWholeName", "a10e300c310a300806035504030c0141", true, 0},
                      DpnCase{"RelativeIndefinite", "a180300c310a300806035504030c01410000", true, 0},
                      DpnCase{"RelativeIndefiniteNoEnd", "a180300c310a300806035504030c0141", false, 0},
                      DpnCase{"StandardBareSet", "a10c310a300806035504030c0141", false, 0},
                      DpnCase{"BadTag", "a2098607687474703a2f2f", false, ASN1_R_BAD_TAG},
                      DpnCase{"Empty", "", false, ASN1_R_BAD_TAG},
                      DpnCase{"Truncated", "a0098607687474703a2f", false, 0},
                      DpnCase{"OverLong", "a0ff8607687474703a2f2f", false, 0}),
    [](const ::testing::TestParamInfo<DpnCase>& i) { return std::string(i.param.name); });

// ---- CRL entry values ----

TEST(V3CrlReason, TableAndRefusals) {
  // An ASN1_ENUMERATED is an ASN1_STRING in libcrypto, so the string's pointer type can hold and
  // free it.
  StrPtr e(REASON_CODE_new());
  ERR_clear_error();
  // Reason 7 is a gap inside the table, while -1 and 11 lie just outside its range of 0 to 10; all
  // three are refused.
  EXPECT_EQ(REASON_CODE_set(e.get(), 7), 0);
  auto es = entries();
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].func, X509V3_F_REASON_CODE_SET);
  EXPECT_EQ(es[0].reason, X509V3_R_EXTENSION_VALUE_ERROR);
  EXPECT_EQ(REASON_CODE_set(e.get(), -1), 0);
  EXPECT_EQ(REASON_CODE_set(e.get(), 11), 0);
  ERR_clear_error();
  const X509V3_EXT_METHOD* m = X509V3_EXT_get_nid(141);
  ASSERT_EQ(REASON_CODE_set(e.get(), 8), 1);
  EXPECT_EQ(hex(der_of(e.get(), i2d_ASN1_ENUMERATED)), "0a0108");
  // i2s returns an allocated string which the caller has to free.
  char* s = m->i2s(m, e.get());
  EXPECT_STREQ(s, "Remove From CRL");
  ::OPENSSL_free(s);
  // The library's own setter does not consult our table, so it can store 11. The printer then
  // falls back to the decimal number because no name matches.
  ASSERT_EQ(::ASN1_ENUMERATED_set(e.get(), 11), 1);
  s = m->i2s(m, e.get());
  EXPECT_STREQ(s, "11");
  ::OPENSSL_free(s);
  ASSERT_EQ(REASON_CODE_set(e.get(), 1), 1);
  s = m->i2s(m, e.get());
  EXPECT_STREQ(s, "Key Compromise");
  ::OPENSSL_free(s);
}

TEST(V3CrlHold, NamesAndRefusals) {
  // The name becomes 1.2.840.10040.2.2, where 840 encodes as 86 48 and 10040 as ce 38.
  ObjPtr o(HOLD_INSTRUCTION_CODE_new("holdInstructionCallIssuer"));
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(hex(der_of(o.get(), +[](ASN1_OBJECT* x, unsigned char** pp) { return i2d_ASN1_OBJECT(x, pp); })), "06072a8648ce380202");
  // The line begins with an equals sign because the entry has a value but no name.
  EXPECT_EQ(conf_lines(i2v_hold_inst(nullptr, o.get(), nullptr)),
            std::vector<std::string>{"=Hold Instruction Call Issuer"});
  ERR_clear_error();
  EXPECT_EQ(HOLD_INSTRUCTION_CODE_new("noSuchHoldCode"), nullptr);
  // The inner lookup reports first and the outer call second, so the order of the entries matters.
  // entries() also empties the queue, which is why the next count starts again at one.
  auto es = entries();
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[0].func, X509V3_F_V2I_GENERAL_NAME);
  EXPECT_EQ(es[0].reason, X509V3_R_BAD_OBJECT);
  EXPECT_EQ(es[1].func, X509V3_F_R2I_CERTPOL);
  EXPECT_EQ(es[1].reason, X509V3_R_INVALID_OBJECT_IDENTIFIER);
  // A null name is refused before any lookup, hence the single entry.
  EXPECT_EQ(HOLD_INSTRUCTION_CODE_new(nullptr), nullptr);
  es = entries();
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].reason, X509V3_R_INVALID_OBJECT_IDENTIFIER);
}

TEST(V3CrlInvdate, SetAndPrint) {
  StrPtr t(INVALIDITY_DATE_new());
  const struct tm when = tm_of(2024, 3, 5, 12, 0, 0);
  ASSERT_EQ(INVALIDITY_DATE_set(t.get(), &when), 1);
  // Built with the explicit length, so the check does not depend on a terminating zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t->data), t->length), "20240305120000Z");
  EXPECT_EQ(hex(der_of(t.get(), +[](::ASN1_STRING* x, unsigned char** pp) { return vorna::i2d_ASN1_GENERALIZEDTIME(x, pp); })), "180f" + text_hex("20240305120000Z"));
  // This method adds the indent but no line end. A one-digit day is padded with a space, which
  // gives two spaces after the month.
  EXPECT_EQ(method_text(142, t.get(), 2), "  Mar  5 12:00:00 2024 GMT");
  // A null target and a null time are both refused with 0.
  EXPECT_EQ(INVALIDITY_DATE_set(nullptr, &when), 0);
  EXPECT_EQ(INVALIDITY_DATE_set(t.get(), nullptr), 0);
}

// Raw time text with the printed form and return value expected for it.
struct TimeCase {
  const char* name;
  const char* text;
  const char* printed;
  int ret;
};

class V3GenTimePrint : public ::testing::TestWithParam<TimeCase> {};

TEST_P(V3GenTimePrint, Table) {
  StrPtr t(::ASN1_STRING_type_new(V_ASN1_GENERALIZEDTIME));
  // The text is stored as it stands with no check of its form, so malformed times reach the
  // printer; -1 means the length is taken from the terminating zero.
  ASSERT_EQ(::ASN1_STRING_set(t.get(), GetParam().text, -1), 1);
  MemBio out;
  EXPECT_EQ(vorna::ASN1_GENERALIZEDTIME_print(out.b, t.get()), GetParam().ret);
  EXPECT_EQ(out.text(), GetParam().printed);
}

// Seconds may be missing and a fraction is dropped. GMT is printed only when the text ends in Z.
// Eleven digits, month 13 or a letter among the minutes give the fixed error text and 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, V3GenTimePrint,
    ::testing::Values(TimeCase{"Full", "20240305120000Z", "Mar  5 12:00:00 2024 GMT", 1},
                      TimeCase{"NoSeconds", "205001011200Z", "Jan  1 12:00:00 2050 GMT", 1},
                      TimeCase{"FractionDropped", "20500101120000.25Z", "Jan  1 12:00:00 2050 GMT", 1},
                      TimeCase{"NoZone", "20491231235959", "Dec 31 23:59:59 2049", 1},
                      TimeCase{"Short", "20240305120", "Bad time value", 0},
                      TimeCase{"Month13", "20241305120000Z", "Bad time value", 0},
                      TimeCase{"NotDigits", "2024030512a0Z", "Bad time value", 0}),
    [](const ::testing::TestParamInfo<TimeCase>& i) { return std::string(i.param.name); });

TEST(V3CrlNumber, SettersAndPrint) {
  StrPtr v(CRL_NUMBER_new());
  ASSERT_EQ(CRL_NUMBER_set_word(v.get(), 4660), 1);
  // 4660 is 0x1234; the number prints as hex byte pairs joined by colons, not in decimal.
  EXPECT_EQ(method_text(88, v.get(), 0), "CRL Number: 12:34");
  EXPECT_EQ(hex(der_of(v.get(), i2d_ASN1_INTEGER)), "02021234");
  EXPECT_EQ(CRL_NUMBER_set_word(v.get(), -1), 0);
  EXPECT_EQ(CRL_NUMBER_set_word(nullptr, 1), 0);
  // The top bit is set, so the encoding needs a leading 00 to stay positive: four content bytes,
  // 00 80 00 01. The printed form shows only the three bytes given.
  const unsigned char big[] = {0x80, 0x00, 0x01};
  // Both extensions hold a plain INTEGER, so the same object can take the value of either one; the
  // setter replaces the old value.
  ASSERT_EQ(DELTA_CRL_INDICATOR_set(v.get(), big, 3), 1);
  EXPECT_EQ(hex(der_of(v.get(), i2d_ASN1_INTEGER)), "020400800001");
  EXPECT_EQ(method_text(140, v.get(), 2), "  Base CRL Number: 80:00:01");
  EXPECT_EQ(CRL_NUMBER_set(v.get(), nullptr, 1), 0);
  // For zero the method prints its label with no digits after it and still reports 1, while the
  // integer printer called directly writes nothing and returns 0.
  ASSERT_EQ(CRL_NUMBER_set_word(v.get(), 0), 1);
  int r = -1;
  EXPECT_EQ(method_text(88, v.get(), 0, &r), "CRL Number: ");
  EXPECT_EQ(r, 1);
  MemBio out;
  EXPECT_EQ(ASN1_INTEGER_bio_print(out.b, v.get()), 0);
  EXPECT_EQ(out.text(), "");
}

// ---- Name constraints ----

TEST(V3Ncons, DnsSubtreeVectorAndPrint) {
  NcPtr nc(NAME_CONSTRAINTS_new());
  ASSERT_EQ(NAME_CONSTRAINTS_add(nc.get(), GEN_KIND_DNS, ".example.org", 1), 1);
  // The name has 12 bytes (0c), the subtree 14 (0e), the permitted list 16 (10) and the whole 18
  // (12).
  EXPECT_EQ(hex(der_of(nc.get(), i2d_NAME_CONSTRAINTS)), "3012a010300e820c" + text_hex(".example.org"));
  ERR_clear_error();
  EXPECT_EQ(NAME_CONSTRAINTS_add(nc.get(), 3, "x", 0), 0);
  EXPECT_TRUE(has_entry(entries(), ERR_LIB_X509V3, X509V3_F_R2I_CERTPOL, X509V3_R_INVALID_OBJECT_IDENTIFIER));
  // A refused add must not leave an empty excluded list behind, nor disturb the permitted one.
  EXPECT_EQ(nc->excludedSubtrees, nullptr);
  EXPECT_EQ(stack_num(nc->permittedSubtrees), 1);
  NamePtr n(cn_name("Bad"));
  ASSERT_EQ(NAME_CONSTRAINTS_add_dn(nc.get(), n.get(), 0), 1);
  EXPECT_EQ(method_text(204, nc.get(), 4),
            "    Permitted Subtrees:\n      DNS: .example.org\n    Excluded Subtrees:\n      DirName: CN=Bad\n");
}

TEST(V3Ncons, MinimumZeroKeptAndLinesAtBaseIndent) {
  // permitted DNS "a" with minimum 0 and maximum 5
  const Bytes der = unhex("300da00b3009820161800100810105");
  NcPtr nc(decode_all(d2i_NAME_CONSTRAINTS, der));
  ASSERT_NE(nc, nullptr);
  // A minimum of 0 is the default and could be left out, but it was present in the input, so it
  // has to be kept for the bytes to match.
  EXPECT_EQ(der_of(nc.get(), i2d_NAME_CONSTRAINTS), der);
  // The name is indented two spaces below its heading, but the minimum and maximum lines return to
  // the heading's indent.
  EXPECT_EQ(method_text(204, nc.get(), 2), "  Permitted Subtrees:\n    DNS: a\n  Minimum: 0\n  Maximum: 5\n");
}

// ---- Information access ----

TEST(V3Info, AddVectorAndPrint) {
  IaPtr ia(AUTHORITY_INFO_ACCESS_new());
  ASSERT_EQ(AUTHORITY_INFO_ACCESS_add(ia.get(), "OCSP", GEN_KIND_URI, "http://o/"), 1);
  // The method identifier takes 10 bytes and the URI 11, together 21 (15 in hex), and the outer
  // sequence holds 23 (17).
  EXPECT_EQ(hex(der_of(ia.get(), i2d_INFO_ACCESS)), "3017301506082b060105050730018609687474703a2f2f6f2f");
  EXPECT_EQ(method_text(206, ia.get(), 2), "  Access Method: OCSP\n  Access Location:\n    URI: http://o/\n");
  ERR_clear_error();
  EXPECT_EQ(INFO_ACCESS_add(ia.get(), "noSuchMethod", GEN_KIND_URI, "http://o/"), 0);
  auto es = entries();
  // An unknown method name queues two entries, a null list only one. entries() empties the queue
  // in between, so the counts do not add up.
  EXPECT_EQ(es.size(), 2u);
  EXPECT_EQ(INFO_ACCESS_add(nullptr, "OCSP", GEN_KIND_URI, "http://o/"), 0);
  EXPECT_EQ(entries().size(), 1u);
  // Neither refused call may leave a half-built description in the list.
  EXPECT_EQ(stack_num(ia.get()), 1);
}

// ---- Key usage period and no-check ----

TEST(V3Pkup, SetterRulesAndVectors) {
  PkupPtr p(PKEY_USAGE_PERIOD_new());
  const struct tm a = tm_of(2024, 3, 5, 12, 0, 0), b = tm_of(2025, 3, 5, 12, 0, 0);
  // The end has to lie strictly after the start, so equal times fail as well as reversed ones. At
  // least one time is required, but either may be absent.
  EXPECT_EQ(PKEY_USAGE_PERIOD_set(p.get(), &a, &a), 0);
  EXPECT_EQ(PKEY_USAGE_PERIOD_set(p.get(), &b, &a), 0);
  EXPECT_EQ(PKEY_USAGE_PERIOD_set(p.get(), nullptr, nullptr), 0);
  ASSERT_EQ(PKEY_USAGE_PERIOD_set(p.get(), nullptr, &b), 1);
  EXPECT_EQ(p->notBefore, nullptr);
  // With only the end time set, the content is 81 0f and 15 characters, 17 bytes or 11 in hex.
  EXPECT_EQ(hex(der_of(p.get(), i2d_PKEY_USAGE_PERIOD)), "3011810f" + text_hex("20250305120000Z"));
  // Setting both times replaces the earlier state, in which notBefore was null.
  ASSERT_EQ(PKEY_USAGE_PERIOD_set(p.get(), &a, &b), 1);
  EXPECT_EQ(method_text(84, p.get(), 1),
            " Not Before: Mar  5 12:00:00 2024 GMT\n Not After:  Mar  5 12:00:00 2025 GMT\n");
  const Bytes der = der_of(p.get(), i2d_PKEY_USAGE_PERIOD);
  PkupPtr back(decode_all(d2i_PKEY_USAGE_PERIOD, der));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(der_of(back.get(), i2d_PKEY_USAGE_PERIOD), der);
}

TEST(V3Nocheck, NullOnly) {
  TypePtr t(OCSP_NOCHECK_new());
  EXPECT_EQ(hex(der_of(t.get(), i2d_asn1_null)), "0500");
  EXPECT_EQ(method_text(418, t.get(), 3), "   NULL");
  ERR_clear_error();
  // A well-formed INTEGER is still refused, because this decoder accepts NULL and nothing else.
  TypePtr i(decode_all(d2i_asn1_null, unhex("020101")));
  EXPECT_EQ(i, nullptr);
  EXPECT_TRUE(has_entry(entries(), ERR_LIB_ASN1, ASN1_F_D2I_ASN1_TYPE, ASN1_R_INVALID_PARAMETER));
  EXPECT_EQ(decode_all(d2i_asn1_null, unhex("05")), nullptr);
  EXPECT_TRUE(has_entry(entries(), ERR_LIB_ASN1, ASN1_F_D2I_ASN1_TYPE, ERR_R_MALLOC_FAILURE));
  TypePtr n(decode_all(d2i_asn1_null, unhex("0500")));
  ASSERT_NE(n, nullptr);
  // Changes the type behind the encoder's back; the value takes over the duplicated object. The
  // encoder must notice, return 0 and queue an entry instead of writing some other type.
  ASN1_TYPE_set(n.get(), V_ASN1_OBJECT, OBJ_dup(OBJ_nid2obj(NID_ocsp)));
  unsigned char buf[8];
  unsigned char* w = buf;
  EXPECT_EQ(i2d_asn1_null(n.get(), &w), 0);
  EXPECT_TRUE(has_entry(entries(), ERR_LIB_ASN1, ASN1_F_D2I_ASN1_TYPE, ASN1_R_WRONG_TYPE));
}

// ---- Biometric info ----

TEST(V3Bio, GostHashHandwrittenSignature) {
  int nid = OBJ_sn2nid("RUS-HASH-CP");
  // Either digest will do: the second name is tried only when the first is not registered, and
  // both give 32 bytes.
  if (EVP_get_digestbyname(OBJ_nid2sn(nid)) == nullptr) nid = OBJ_sn2nid("RUS-HASH");
  ASSERT_NE(EVP_get_digestbyname(OBJ_nid2sn(nid)), nullptr);
  BdPtr bd(BIOMETRIC_DATA_new());
  ASSERT_EQ(BIOMETRIC_DATA_set_predefined_type(bd.get(), BIOMETRIC_HANDWRITTEN_SIGNATURE), 1);
  const unsigned char data[] = "signature image";
  // The size less one leaves the string's terminating zero out of the hash.
  ASSERT_EQ(BIOMETRIC_DATA_set_data(bd.get(), nid, data, sizeof data - 1), 1);
  EXPECT_EQ(bd->biometricDataHash->length, 32);
  BioPtr info(BIOMETRIC_INFO_new());
  BIOMETRIC_DATA* raw = bd.release();
  ASSERT_EQ(BIOMETRIC_DATA_push(info.get(), &raw), 1);
  const std::string t = method_text(340, info.get(), 0);
  EXPECT_NE(t.find("Biometric Data:\n  Type: Handwritten Signature\n  Hash Algorithm: "), std::string::npos) << t;
  // The searched text is 15 characters long: ten for the label, a line end and four spaces. That
  // is the offset added below, and the remainder runs to the end of the output, so the hash has to
  // be the last thing printed.
  const size_t h = t.find("Data Hash:\n    ");
  ASSERT_NE(h, std::string::npos);
  EXPECT_EQ(t.substr(h + 15).size(), 32u * 3);  // 32 hex pairs, 31 colons and the line end
  const Bytes der = der_of(info.get(), i2d_BIOMETRIC_INFO);
  BioPtr back(decode_all(d2i_BIOMETRIC_INFO, der));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(der_of(back.get(), i2d_BIOMETRIC_INFO), der);
}

TEST(V3Bio, DataIdDottedOnlyAndUri) {
  BdPtr bd(BIOMETRIC_DATA_new());
  ERR_clear_error();
  // A registered name is refused here although it names an object; only the dotted form is
  // accepted.
  EXPECT_EQ(BIOMETRIC_DATA_set_data_id(bd.get(), "commonName"), 0);
  EXPECT_TRUE(has_entry(entries(), ERR_LIB_X509V3, X509V3_F_BIOMETRIC_DATA_SET_DATA_ID, X509V3_R_INTERNAL_ERROR));
  ASSERT_EQ(BIOMETRIC_DATA_set_data_id(bd.get(), "1.2.3.4"), 1);
  ASSERT_EQ(BIOMETRIC_DATA_set_uri(bd.get(), "http://b/img"), 1);
  // The number names an attribute type and not a digest, so there is nothing to hash with.
  EXPECT_EQ(BIOMETRIC_DATA_set_data(bd.get(), NID_CN, nullptr, 0), 0);
  EXPECT_TRUE(has_entry(entries(), ERR_LIB_X509V3, X509V3_F_BIOMETRIC_DATA_SET_DATA, X509V3_R_INTERNAL_ERROR));
  BioPtr info(BIOMETRIC_INFO_new());
  BIOMETRIC_DATA* raw = bd.release();
  ASSERT_EQ(BIOMETRIC_DATA_push(info.get(), &raw), 1);
  // The push cleared raw, so it can hold the second item, which is needed for the numbering to
  // appear.
  raw = BIOMETRIC_DATA_new();
  // The setter accepts a predefined type it has no name for; the printer then calls it undefined.
  ASSERT_EQ(BIOMETRIC_DATA_set_predefined_type(raw, 7), 1);
  ASSERT_EQ(BIOMETRIC_DATA_push(info.get(), &raw), 1);
  const std::string t = method_text(340, info.get(), 0);
  EXPECT_NE(t.find("[1]\nBiometric Data:\n  Type: 1.2.3.4\n"), std::string::npos) << t;
  EXPECT_NE(t.find("  Source Data URI:\n    http://b/img\n[2]\n"), std::string::npos) << t;
  EXPECT_NE(t.find("  Type: Undefined type\n"), std::string::npos) << t;
  const Bytes der = der_of(info.get(), i2d_BIOMETRIC_INFO);
  BioPtr back(decode_all(d2i_BIOMETRIC_INFO, der));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(der_of(back.get(), i2d_BIOMETRIC_INFO), der);
}

// ---- Directory attributes ----

TEST(V3Sda, PrintForms) {
  const X509V3_EXT_METHOD* m = X509V3_EXT_get_nid(220);
  MemBio none;
  // The printer accepts a null value and gives it a text of its own, distinct from that of an
  // empty list below.
  m->i2r(m, nullptr, none.b, 2);
  EXPECT_EQ(none.text(), "  <No Attributes>\n");
  SdaPtr l(SUBJECT_DIRECTORY_ATTRIBUTES_new());
  EXPECT_EQ(method_text(220, l.get(), 2), "  <Empty Attributes>\n");
  ASSERT_EQ(SUBJECT_DIRECTORY_ATTRIBUTES_add_string(l.get(), NID_CN, "Ivan", 0, V_ASN1_UTF8STRING, 0), 1);
  // dateOfBirth (1.3.6.1.5.5.7.9.1) holding a GeneralizedTime, and an
  // attribute of an unregistered type without values.
  const Bytes more = unhex("3026301d06082b060105050709013111180f31393930303130313030303030305a30050601293100");
  Ptr<SUBJECT_DIRECTORY_ATTRIBUTES, SUBJECT_DIRECTORY_ATTRIBUTES_free> extra(decode_all(d2i_sda, more));
  ASSERT_NE(extra, nullptr);
  const std::string t = method_text(220, l.get(), 2);
  EXPECT_EQ(t, "  commonName: Ivan\n");
  const std::string u = method_text(220, extra.get(), 2);
  // The number is the tag in decimal: 24 is 18 in hex, GeneralizedTime, which this printer names
  // but does not decode.
  EXPECT_NE(u.find(": <Unsupported tag 24>\n"), std::string::npos) << u;
  // The identifier 06 01 29 is 1.1, since 29 in hex is 41, or 1 times 40 plus 1. It has no
  // registered name, so it prints dotted, and its set is empty.
  EXPECT_NE(u.find("1.1: <No Values>\n"), std::string::npos) << u;
}

// ---- Hostile input ----

struct HostileCase {
  const char* name;
  int nid;
  const char* der;
};

class V3CrldHostile : public ::testing::TestWithParam<HostileCase> {};

// Goes through the method table, as an extension reader would. On failure the input pointer must
// stay where it was, the bytes must be unchanged and at least one error must be queued.
TEST_P(V3CrldHostile, FailsWithEntryAndKeepsInput) {
  const HostileCase& c = GetParam();
  const X509V3_EXT_METHOD* m = X509V3_EXT_get_nid(c.nid);
  ASSERT_NE(m, nullptr);
  Bytes b = unhex(c.der);
  const Bytes copy = b;
  ERR_clear_error();
  const unsigned char* p = b.data();
  void* v = m->d2i(nullptr, &p, static_cast<long>(b.size()));
  EXPECT_EQ(v, nullptr);
  // Releases a value that was wrongly accepted, so that a failing case does not also leak.
  if (v != nullptr) m->ext_free(v);
  EXPECT_EQ(p, b.data());
  EXPECT_EQ(b, copy);
  EXPECT_FALSE(entries().empty());
}

// Besides cut-off and overlong lengths, the cases cover endless nesting of open sequences, a
// two-byte BOOLEAN, an extra element after the last field, an INTEGER padded with a needless zero
// and a UTCTime, tag 17, where GeneralizedTime, tag 18, is required.
INSTANTIATE_TEST_SUITE_P(
    Cases, V3CrldHostile,
    ::testing::Values(HostileCase{"CrldTruncated", 103, "301a3018a016a0148612687474"},
                      HostileCase{"CrldOverLong", 103, "30ff3003810100"},
                      HostileCase{"CrldWrongTag", 103, "3103300181"},
                      HostileCase{"CrldTooDeep", 103, "3080308030803080308030803080308030803080308030803080308030803080308030803080308030803080308030803080308030803080308030803080308030803080308030803080308030803080"},
                      HostileCase{"IdpFlagLong", 213, "30048102ff00"},
                      HostileCase{"IdpTrailing", 213, "3005810100 0500"},
                      HostileCase{"NconsWrongTag", 204, "3004a2023000"},
                      HostileCase{"NconsMinConstructed", 204, "3009a0073005820161a000"},
                      HostileCase{"InfoNoLocation", 206, "300a3008060604010203 0405"},
                      HostileCase{"PkupWrongTag", 84, "3003820100"},
                      HostileCase{"BioNoHash", 340, "30083006020101300100"},
                      HostileCase{"SdaBadAttr", 220, "30043002 0500"},
                      HostileCase{"ReasonWrongTag", 141, "020101"},
                      HostileCase{"CrlNumberPadded", 88, "02020001"},
                      HostileCase{"HoldTruncated", 214, "0605 2a86"},
                      HostileCase{"InvdateWrongTag", 142, "170d3234303330353132303030305a"},
                      HostileCase{"NocheckInteger", 418, "020100"}),
    [](const ::testing::TestParamInfo<HostileCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vorna::test

namespace vorna::test {
namespace {

// SXNetID goes through libcrypto's own value and method.
TEST(V3Sxnet, LibcryptoMethodThroughAdapters) {
  const X509V3_EXT_METHOD* m = X509V3_EXT_get_nid(143);
  ASSERT_NE(m, nullptr);
  CONF_VALUES* l = conf_list({{"1", "Vorna"}});
  void* v = m->v2i(m, nullptr, l);
  conf_free(l);
  ASSERT_NE(v, nullptr);
  // The measuring call sets the buffer size, and the writing call must return the same length.
  const int n = m->i2d(v, nullptr);
  ASSERT_GT(n, 0);
  Bytes der(static_cast<size_t>(n));
  unsigned char* w = der.data();
  ASSERT_EQ(m->i2d(v, &w), n);
  // Version 0 comes first, then the list of identifiers with one pair: zone 1 as an INTEGER and
  // the user as five octets.
  EXPECT_EQ(hex(der), "3011020100300c300a0201010405566f726e61");
  MemBio out;
  EXPECT_EQ(m->i2r(m, v, out.b, 2), 1);
  EXPECT_NE(out.text().find("Zone: 1, User: Vorna"), std::string::npos) << out.text();
  // The value belongs to libcrypto's type, so it is released through the method and not with a
  // plain free.
  m->ext_free(v);
  const unsigned char* p = der.data();
  void* back = m->d2i(nullptr, &p, n);
  ASSERT_NE(back, nullptr);
  m->ext_free(back);
  // The header promises 16 bytes and only three follow, so the adapter has to report libcrypto's
  // refusal as null with an entry queued.
  const Bytes bad = unhex("3010020100");
  p = bad.data();
  ERR_clear_error();
  EXPECT_EQ(m->d2i(nullptr, &p, static_cast<long>(bad.size())), nullptr);
  EXPECT_FALSE(entries().empty());
}

}  // namespace
}  // namespace vorna::test
