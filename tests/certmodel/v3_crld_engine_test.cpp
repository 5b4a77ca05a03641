// The engine's certificate with distribution points, access descriptions,
// name constraints, no-check, key usage period, biometric info and directory
// attributes, and its CRL with reasons, hold codes, invalidity dates, a CRL
// number and an issuing distribution point: every value decodes under its
// method and re-encodes to openssl's bytes (the issuing distribution point
// gains its false flags), and our values from the same configuration equal
// them.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "certmodel/v3_crld.hpp"
#include "certmodel/v3_crlent.hpp"
#include "certmodel/v3_info.hpp"
#include "certmodel/v3_ncons.hpp"
#include "certmodel/v3ext_add.hpp"
#include "certmodel/v3ext_list.hpp"
#include "certmodel/x509_crl.hpp"
#include "certmodel/x509v3_lib.hpp"
#include "tests/certmodel/v3ext_util.hpp"
#include "tests/certmodel/x509_cert_util.hpp"

namespace vorna::test {
namespace {

using CrlPtr = Ptr<X509_CRL, X509_CRL_free>;
using ListPtr = Ptr<V3EXTS, V3EXTS_free>;

// Reads a fixture from the v3_crld directory under VORNA_TEST_DATA.
Bytes crld_file(const char* name) { return read_file(std::string(VORNA_TEST_DATA) + "/v3_crld/" + name); }

// The decoder moves p, not b, so the full size is passed once. The caller owns the certificate,
// and a null result is left for the caller to assert on.
X509* crld_cert(const char* name) {
  const Bytes b = crld_file(name);
  const unsigned char* p = b.data();
  return d2i_X509(nullptr, &p, static_cast<long>(b.size()));
}

// The content of the extension's OCTET STRING without that string's own tag and length, which is
// the encoding the method's d2i expects.
Bytes value_bytes(const X509_EXTENSION* e) { return Bytes(e->value->data, e->value->data + e->value->length); }

// Decodes the value with its method and encodes it again.
Bytes reencode(const X509_EXTENSION* e, int nid) {
  const X509V3_EXT_METHOD* m = X509V3_EXT_get_nid(nid);
  // ASSERT macros need a void function, so each null check is an EXPECT followed by an early
  // return of empty bytes.
  EXPECT_NE(m, nullptr) << nid;
  if (m == nullptr) return {};
  const Bytes v = value_bytes(e);
  const unsigned char* p = v.data();
  void* x = m->d2i(nullptr, &p, static_cast<long>(v.size()));
  EXPECT_NE(x, nullptr) << nid;
  if (x == nullptr) return {};
  // The decoder has to consume the whole value; bytes left over would otherwise go unnoticed when
  // only the re-encoding is compared.
  EXPECT_EQ(p, v.data() + v.size());
  // Called with null, i2d only measures. The second call writes and advances w, so out keeps the
  // start of the buffer.
  Bytes out(static_cast<size_t>(m->i2d(x, nullptr)));
  unsigned char* w = out.data();
  m->i2d(x, &w);
  MemBio text;
  // A method may have no i2r. Where it has one, only its success is checked here and the text is
  // dropped.
  if (m->i2r != nullptr) {
    EXPECT_EQ(m->i2r(m, x, text.b, 4), 1) << nid;
  }
  // The value's type is known only to its method, so the same method has to free it.
  m->ext_free(x);
  return out;
}

// The search starts after index -1, so it finds the first extension of that type. The result
// belongs to the certificate and must not be freed or outlive it.
X509_EXTENSION* cert_ext(X509* x, int nid) { return X509_get_ext(x, X509_get_ext_by_NID(x, nid, -1)); }

// T is deduced from both arguments and has to agree, so the value and its encoder cannot be
// mismatched.
template <class T>
Bytes ours(T* v, int (*i2d)(T*, unsigned char**)) {
  return der_of(v, i2d);
}

TEST(V3CrldEngine, CertificateValuesReencode) {
  CertPtr x(crld_cert("ee.der"));
  ASSERT_NE(x, nullptr);
  for (int nid : {103, 201, 206, 207, 204, 418, 84, 340, 220}) {
    // Each extension is borrowed from x, which keeps its original bytes for the comparison after
    // reencode has freed its own decoded copy.
    X509_EXTENSION* e = cert_ext(x.get(), nid);
    ASSERT_NE(e, nullptr) << nid;
    EXPECT_EQ(hex(reencode(e, nid)), hex(value_bytes(e))) << nid;
  }
}

TEST(V3CrldEngine, OurValuesEqualOpensslBytes) {
  CertPtr x(crld_cert("ee.der"));
  ASSERT_NE(x, nullptr);
  // freshestCRL = URI:... through the configuration reader.
  CONF_VALUES* l = conf_list({{"URI", "http://crl.example.org/delta.crl"}});
  const X509V3_EXT_METHOD* m = X509V3_EXT_get_nid(201);
  // v2i returns an untyped pointer, so the cast has to match the method. The configuration list is
  // freed before the value is used, so the value must not depend on it.
  Ptr<CRL_DIST_POINTS, CRL_DIST_POINTS_free> fresh(static_cast<CRL_DIST_POINTS*>(m->v2i(m, nullptr, l)));
  conf_free(l);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(hex(ours(fresh.get(), i2d_CRL_DIST_POINTS)), hex(value_bytes(cert_ext(x.get(), 201))));
  // The CRL distribution points: a URI, and a URI with two reasons.
  Ptr<CRL_DIST_POINTS, CRL_DIST_POINTS_free> dps(CRL_DIST_POINTS_new());
  DIST_POINT* dp = DIST_POINT_new();
  ASSERT_EQ(DIST_POINT_fullname_add(dp, GEN_KIND_URI, "http://crl.example.org/ca.crl"), 1);
  // The push takes the address of the pointer because it takes over the point and clears the
  // caller's pointer. That is why dp can be reused for the next point.
  ASSERT_EQ(DIST_POINT_push(dps.get(), &dp), 1);
  dp = DIST_POINT_new();
  ASSERT_EQ(DIST_POINT_fullname_add(dp, GEN_KIND_URI, "http://crl2.example.org/ca.crl"), 1);
  // Mask bit n stands for named bit n of the BIT STRING: 0x6 is bits 1 and 2, encoded as 60 with
  // five unused bits.
  ASSERT_EQ(DIST_POINT_reasons_set(dp, 0x6), 1);
  ASSERT_EQ(DIST_POINT_push(dps.get(), &dp), 1);
  EXPECT_EQ(hex(ours(dps.get(), i2d_CRL_DIST_POINTS)), hex(value_bytes(cert_ext(x.get(), 103))));
  Ptr<INFO_ACCESS, INFO_ACCESS_free> aia(INFO_ACCESS_new());
  // The order of the two adds matters: the descriptions form a sequence, and the bytes are
  // compared with openssl's order.
  ASSERT_EQ(INFO_ACCESS_add(aia.get(), "OCSP", GEN_KIND_URI, "http://ocsp.example.org/"), 1);
  ASSERT_EQ(INFO_ACCESS_add(aia.get(), "caIssuers", GEN_KIND_URI, "http://ca.example.org/ca.cer"), 1);
  EXPECT_EQ(hex(ours(aia.get(), i2d_INFO_ACCESS)), hex(value_bytes(cert_ext(x.get(), 206))));
  Ptr<NAME_CONSTRAINTS, NAME_CONSTRAINTS_free> nc(NAME_CONSTRAINTS_new());
  // The last argument chooses the list: 1 adds to the permitted subtrees, 0 to the excluded ones.
  ASSERT_EQ(NAME_CONSTRAINTS_add(nc.get(), GEN_KIND_DNS, ".example.org", 1), 1);
  ASSERT_EQ(NAME_CONSTRAINTS_add(nc.get(), GEN_KIND_EMAIL, "bad.example.org", 0), 1);
  EXPECT_EQ(hex(ours(nc.get(), i2d_NAME_CONSTRAINTS)), hex(value_bytes(cert_ext(x.get(), 204))));
}

// Our reader takes a relative name only as a whole Name inside its tag, while the standard puts
// the bare set there. The certificate itself still decodes, because extension values stay plain
// octets until a method reads them.
TEST(V3CrldEngine, StandardRelativeNameRefused) {
  CertPtr x(crld_cert("relname.der"));
  ASSERT_NE(x, nullptr);
  X509_EXTENSION* e = cert_ext(x.get(), 103);
  ASSERT_NE(e, nullptr);
  ERR_clear_error();
  EXPECT_EQ(X509V3_EXT_d2i(e), nullptr);
  // One value that cannot be decoded refuses the whole list; it is not skipped.
  ListPtr parsed(V3EXT_X509_EXTENSIONS_parse(x.get()));
  EXPECT_EQ(parsed, nullptr);
  EXPECT_FALSE(entries().empty());
}

TEST(V3CrldEngine, CrlValuesReencodeAndMatchOurs) {
  const Bytes der = crld_file("crl.der");
  const unsigned char* p = der.data();
  CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_NE(crl, nullptr);
  // crlNumber 4660 from the crlnumber file.
  X509_EXTENSION* num = X509_CRL_get_ext(crl.get(), X509_CRL_get_ext_by_NID(crl.get(), 88, -1));
  ASSERT_NE(num, nullptr);
  EXPECT_EQ(hex(reencode(num, 88)), hex(value_bytes(num)));
  Ptr<::ASN1_INTEGER, ::ASN1_INTEGER_free> n(CRL_NUMBER_new());
  // 4660 is 0x1234, so the value encodes as 02 02 12 34.
  ASSERT_EQ(CRL_NUMBER_set_word(n.get(), 4660), 1);
  EXPECT_EQ(hex(ours(n.get(), i2d_ASN1_INTEGER)), hex(value_bytes(num)));
  // The issuing distribution point: openssl leaves false flags out, ours come back with them.
  X509_EXTENSION* idp = X509_CRL_get_ext(crl.get(), X509_CRL_get_ext_by_NID(crl.get(), 213, -1));
  ASSERT_NE(idp, nullptr);
  Ptr<ISSUING_DIST_POINT, ISSUING_DIST_POINT_free> mine(ISSUING_DIST_POINT_new());
  ASSERT_EQ(ISSUING_DIST_POINT_fullname_add(mine.get(), GEN_KIND_URI, "http://crl.example.org/ca.crl"), 1);
  ASSERT_EQ(ISSUING_DIST_POINT_flags_set(mine.get(), 1), 1);
  // 0x12 sets bits 1 and 4, which gives the content byte 48 with three unused bits.
  ASSERT_EQ(ISSUING_DIST_POINT_reasons_set(mine.get(), 0x12), 1);
  EXPECT_EQ(hex(reencode(idp, 213)), hex(ours(mine.get(), i2d_ISSUING_DIST_POINT)));
  // Shows that openssl's bytes really differ, so the equality above comes from the added false
  // flags and not from identical input.
  EXPECT_NE(hex(value_bytes(idp)), hex(ours(mine.get(), i2d_ISSUING_DIST_POINT)));
  // Entries: reasons 1, 8, 6 with holdInstructionCallIssuer, 1 with an invalidity date.
  Stack<X509_REVOKED>* rev = crl->crl->revoked;
  ASSERT_EQ(stack_num(rev), 4);
  // Indexed by entry position, so it relies on the count of four asserted above and on the order
  // in the CRL.
  const long reasons[] = {1, 8, 6, 1};
  for (int i = 0; i < 4; ++i) {
    X509_REVOKED* r = stack_value(rev, i);
    X509_EXTENSION* e = X509_REVOKED_get_ext(r, X509_REVOKED_get_ext_by_NID(r, 141, -1));
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(hex(reencode(e, 141)), hex(value_bytes(e)));
    Ptr<::ASN1_ENUMERATED, ::ASN1_STRING_free> code(REASON_CODE_new());
    ASSERT_EQ(REASON_CODE_set(code.get(), reasons[i]), 1);
    EXPECT_EQ(hex(ours(code.get(), i2d_ASN1_ENUMERATED)), hex(value_bytes(e))) << i;
  }
  X509_REVOKED* held = stack_value(rev, 2);
  X509_EXTENSION* hold = X509_REVOKED_get_ext(held, X509_REVOKED_get_ext_by_NID(held, 214, -1));
  ASSERT_NE(hold, nullptr);
  EXPECT_EQ(hex(reencode(hold, 214)), hex(value_bytes(hold)));
  X509_REVOKED* comp = stack_value(rev, 3);
  X509_EXTENSION* inv = X509_REVOKED_get_ext(comp, X509_REVOKED_get_ext_by_NID(comp, 142, -1));
  ASSERT_NE(inv, nullptr);
  EXPECT_EQ(hex(reencode(inv, 142)), hex(value_bytes(inv)));
  Ptr<::ASN1_STRING, ::ASN1_STRING_free> t(INVALIDITY_DATE_new());
  struct tm when{};
  // tm_year counts from 1900 and tm_mon from 0, so 124, 2, 5 and 12 give 20240305120000Z; the
  // zeroed fields supply minutes and seconds.
  when.tm_year = 124;
  when.tm_mon = 2;
  when.tm_mday = 5;
  when.tm_hour = 12;
  ASSERT_EQ(INVALIDITY_DATE_set(t.get(), &when), 1);
  // The unary plus turns the lambda into a plain function pointer; template deduction would not do
  // that conversion by itself.
  EXPECT_EQ(hex(ours(t.get(), +[](::ASN1_STRING* s, unsigned char** pp) { return i2d_ASN1_GENERALIZEDTIME(s, pp); })),
            hex(value_bytes(inv)));
}

}  // namespace
}  // namespace vorna::test
