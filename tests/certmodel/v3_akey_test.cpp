// Key identifier extensions: both authority key identifier forms, the values
// made from issuer certificates and configuration texts, subject key
// identifiers.
#include <gtest/gtest.h>

#include "certmodel/v3_akey.hpp"
#include "certmodel/v3ext_list.hpp"
#include "certmodel/x509v3_lib.hpp"
#include "tests/certmodel/v3ext_util.hpp"

namespace vorna::test {
namespace {

using AkidPtr = Ptr<AUTHORITY_KEYID, AUTHORITY_KEYID_free>;

// Decodes with the current or the deprecated reader and hands ownership of the result to the
// caller. On success the cursor has to stand at the end of the input, so a decoder that leaves
// trailing bytes unread fails the test. A null result is returned without an expectation, which
// lets callers test for refusal.
AUTHORITY_KEYID* decode_akid(const Bytes& der, bool old = false) {
  HeapCopy c(der);
  const unsigned char* p = c.data();
  AUTHORITY_KEYID* a = old ? d2i_AUTHORITY_KEYID_old(nullptr, &p, c.size()) : d2i_AUTHORITY_KEYID(nullptr, &p, c.size());
  if (a != nullptr) {
    EXPECT_EQ(p, c.data() + c.size());
  }
  return a;
}

// The CA's subjectKeyIdentifier bytes.
Bytes ski_of(X509* x) {
  // Starting at -1 makes the search include the extension at index 0. A negative index means there
  // is none, and the result is then empty.
  const int i = X509_get_ext_by_NID(x, NID_subjectKeyIdentifier, -1);
  if (i < 0) return {};
  ::ASN1_STRING* s = static_cast<::ASN1_STRING*>(X509V3_EXT_d2i(X509_get_ext(x, i)));
  // The bytes are copied out because the decoded string is freed on the next line.
  Bytes b = s != nullptr ? Bytes(s->data, s->data + s->length) : Bytes();
  vorna::ASN1_STRING_free(s);
  return b;
}

TEST(AuthorityKeyId, EngineValueReencodesAndMatchesTheCa) {
  CertPtr ca(v3_cert("ca.pem"));
  ASSERT_NE(ca, nullptr);
  const Bytes der = v3_fixture("aki_cfg.der");
  AkidPtr a(decode_akid(der));
  ASSERT_NE(a, nullptr);
  // The exact comparison also covers the order and length forms of the fields, which the field
  // checks below cannot see.
  EXPECT_EQ(der_of(a.get(), i2d_AUTHORITY_KEYID), der);
  ASSERT_NE(a->keyid, nullptr);
  EXPECT_EQ(Bytes(a->keyid->data, a->keyid->data + a->keyid->length), ski_of(ca.get()));
  ASSERT_EQ(stack_num(a->issuer), 1);
  EXPECT_EQ(stack_value(a->issuer, 0)->type, GEN_DIRNAME);
  ASSERT_NE(a->serial, nullptr);
  // The serial's content bytes 01 02 read big-endian give 258, the same number that the text form
  // prints as 01:02.
  EXPECT_EQ(::ASN1_INTEGER_get(a->serial), 0x0102);
}

// openssl's bytes for authorityKeyIdentifier=keyid,issuer:always and
// =keyid,issuer against the same CA.
TEST(AuthorityKeyId, ConfigurationGivesOpensslBytes) {
  CertPtr ca(v3_cert("ca.pem"));
  ASSERT_NE(ca, nullptr);
  X509V3_CTX ctx;
  // The CA goes in the issuer place, the only certificate these options read. Flags of 0 leave
  // test mode off, so a missing issuer would be an error.
  X509V3_set_ctx(&ctx, ca.get(), nullptr, nullptr, nullptr, nullptr, 0, 0);
  // A null value is an option without a setting. "always" on issuer makes the name and serial
  // appear even though the key identifier was found; the second list lacks it, and b->issuer stays
  // null.
  CONF_VALUES* l = conf_list({{"keyid", nullptr}, {"issuer", "always"}});
  AkidPtr a(v2i_AUTHORITY_KEYID(nullptr, &ctx, l));
  // The list goes before the result is used, so the built value must not point into it.
  conf_free(l);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(hex(der_of(a.get(), i2d_AUTHORITY_KEYID)), hex(v3_fixture("aki_cfg.der")));
  l = conf_list({{"keyid", nullptr}, {"issuer", nullptr}});
  AkidPtr b(v2i_AUTHORITY_KEYID(nullptr, &ctx, l));
  conf_free(l);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->issuer, nullptr);
  EXPECT_EQ(hex(der_of(b.get(), i2d_AUTHORITY_KEYID)), hex(v3_fixture("aki.der")));
  // The text form.
  std::vector<std::string> lines = conf_lines(i2v_AUTHORITY_KEYID(nullptr, a.get(), nullptr));
  ASSERT_EQ(lines.size(), 3u);
  // Nine characters cover "keyid=" and the first byte, "55:". The whole identifier is already
  // covered by the byte comparison above.
  EXPECT_EQ(lines[0].substr(0, 9), "keyid=55:");
  EXPECT_EQ(lines[1], "DirName=C=RU, O=Vorna Test, CN=Vorna Test CA");
  EXPECT_EQ(lines[2], "serial=01:02");
}

TEST(AuthorityKeyId, ConfigurationErrors) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0);
  CONF_VALUES* l = conf_list({{"keyid", "always"}});
  EXPECT_EQ(v2i_AUTHORITY_KEYID(nullptr, &ctx, l), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_X509V3, X509V3_F_V2I_AUTHORITY_KEYID, X509V3_R_NO_ISSUER_CERTIFICATE}}));
  // The context still has no issuer, but the test flag turns the same list from an error into an
  // empty value: tag 30 of a SEQUENCE and length 00.
  ctx.flags = CTX_TEST;
  AkidPtr empty(v2i_AUTHORITY_KEYID(nullptr, &ctx, l));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(hex(der_of(empty.get(), i2d_AUTHORITY_KEYID)), "3000");
  conf_free(l);
  l = conf_list({{"serial", nullptr}});
  EXPECT_EQ(v2i_AUTHORITY_KEYID(nullptr, &ctx, l), nullptr);
  conf_free(l);
  auto e = entries();
  // Exactly one entry can be expected because codes() above emptied the queue and the test-mode
  // call added nothing. The entry's data names the option that was refused.
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].reason, X509V3_R_UNKNOWN_OPTION);
  EXPECT_EQ(e[0].data, "name=serial");
  // keyid:always against an issuer without a subjectKeyIdentifier.
  CertPtr ca(v3_cert("ca.pem"));
  // Deleting detaches the extension and passes it to the caller, who frees it. Only this in-memory
  // certificate changes, and the checks below all rely on its missing identifier.
  X509_EXTENSION_free(X509_delete_ext(ca.get(), X509_get_ext_by_NID(ca.get(), NID_subjectKeyIdentifier, -1)));
  X509V3_set_ctx(&ctx, ca.get(), nullptr, nullptr, nullptr, nullptr, 0, 0);
  l = conf_list({{"keyid", "always"}});
  EXPECT_EQ(v2i_AUTHORITY_KEYID(nullptr, &ctx, l), nullptr);
  conf_free(l);
  EXPECT_EQ(codes(),
            (std::vector<Code>{{ERR_LIB_X509V3, X509V3_F_V2I_AUTHORITY_KEYID, X509V3_R_UNABLE_TO_GET_ISSUER_KEYID}}));
  // Plain keyid falls back to issuer and serial.
  l = conf_list({{"keyid", nullptr}, {"issuer", nullptr}});
  // Here issuer has no "always", yet name and serial are filled in because the optional keyid
  // yielded nothing. Compare b in the test above, where a found keyid suppressed them.
  AkidPtr fb(v2i_AUTHORITY_KEYID(nullptr, &ctx, l));
  conf_free(l);
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(fb->keyid, nullptr);
  EXPECT_EQ(stack_num(fb->issuer), 1);
  EXPECT_NE(fb->serial, nullptr);
}

TEST(AuthorityKeyId, SetFromIssuer) {
  AkidPtr a(AUTHORITY_KEYID_new());
  // Without an issuer the call still succeeds on an existing object: it fills no field and leaves
  // the request in flags, 3 plus a bit of value 8, which makes 11.
  EXPECT_EQ(AUTHORITY_KEYID_set(a.get(), nullptr, 3), 1);
  EXPECT_EQ(a->flags, 11);
  EXPECT_EQ(a->keyid, nullptr);
  EXPECT_EQ(a->issuer, nullptr);
  EXPECT_EQ(a->serial, nullptr);
  // A null target fails and leaves two entries, the specific reason first and the general one
  // after it. The failure at the end of this test has the same pair.
  EXPECT_EQ(AUTHORITY_KEYID_set(nullptr, nullptr, 1), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_X509V3, X509V3_F_AUTHORITY_KEYID_SET, X509V3_R_NO_ISSUER_CERTIFICATE},
                                        {ERR_LIB_X509V3, X509V3_F_AUTHORITY_KEYID_SET, X509V3_R_FAILED}}));
  CertPtr ca(v3_cert("ca.pem"));
  // Value 1 asks for the key identifier and value 2 for issuer name and serial, so 3 gives the
  // same bytes as the configuration with "issuer:always".
  ASSERT_EQ(AUTHORITY_KEYID_set(a.get(), ca.get(), 3), 1);
  EXPECT_EQ(hex(der_of(a.get(), i2d_AUTHORITY_KEYID)), hex(v3_fixture("aki_cfg.der")));
  // With bit 2 the issuer's issuerAltName names follow (the CA has none).
  ASSERT_EQ(AUTHORITY_KEYID_set(a.get(), ca.get(), 6), 1);
  // The previous call had filled keyid, so null here shows that a new call replaces the old
  // contents and does not merge with them. 6 is 2 plus 4, without the 1 for keyid.
  EXPECT_EQ(a->keyid, nullptr);
  EXPECT_EQ(stack_num(a->issuer), 1);
  X509_EXTENSION_free(X509_delete_ext(ca.get(), X509_get_ext_by_NID(ca.get(), NID_subjectKeyIdentifier, -1)));
  EXPECT_EQ(AUTHORITY_KEYID_set(a.get(), ca.get(), 1), 0);
  EXPECT_EQ(codes(),
            (std::vector<Code>{{ERR_LIB_X509V3, X509V3_F_AUTHORITY_KEYID_SET, X509V3_R_UNABLE_TO_GET_ISSUER_KEYID},
                               {ERR_LIB_X509V3, X509V3_F_AUTHORITY_KEYID_SET, X509V3_R_FAILED}}));
}

TEST(AuthorityKeyId, IssuerAltNamesAppendedWithBit2) {
  // The end-entity certificate has an issuerAltName of two names.
  CertPtr ee(v3_cert("ee.der"));
  ASSERT_NE(ee, nullptr);
  AkidPtr a(AUTHORITY_KEYID_new());
  ASSERT_EQ(AUTHORITY_KEYID_set(a.get(), ee.get(), 6), 1);
  // One directory name made from the certificate's issuer field, then the two alternative names at
  // indexes 1 and 2 in their own order.
  ASSERT_EQ(stack_num(a->issuer), 3);
  EXPECT_EQ(stack_value(a->issuer, 1)->type, GEN_EMAIL);
  EXPECT_EQ(stack_value(a->issuer, 2)->type, GEN_URI);
}

TEST(AuthorityKeyId, DeprecatedFormByteForByte) {
  // keyid, the issuer Name in [1], serial.
  const Bytes der = unhex("301f 8002aabb a114 3112 3010 0603550403 1309 4465707265636174 65 820105");
  Bytes fixed = der;
  // Sets the outer length to the bytes that follow the two-byte header: 31 bytes in all give 29,
  // or 1d. The parts add up to that: 4 for keyid, 22 for the Name and 3 for the serial.
  fixed[1] = static_cast<unsigned char>(der.size() - 2);
  AkidPtr a(decode_akid(fixed, true));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a->issuer_old, nullptr);
  // The two forms keep the issuer in separate fields, so code that reads issuer sees nothing in a
  // value decoded from the deprecated form.
  EXPECT_EQ(a->issuer, nullptr);
  EXPECT_EQ(der_of(a.get(), i2d_AUTHORITY_KEYID_old), fixed);
  // The current form refuses a Name where GeneralNames stand.
  ERR_clear_error();
  // Inside [1] the first tag is 31, a SET, while each GeneralName has to start with a
  // context-specific tag.
  EXPECT_EQ(decode_akid(fixed, false), nullptr);
  EXPECT_FALSE(codes().empty());
}

TEST(AuthorityKeyId, HostileInputFails) {
  const Bytes der = v3_fixture("aki_cfg.der");
  // Tries each proper prefix, from empty input up to one byte short of the full value.
  for (size_t n = 0; n < der.size(); ++n) {
    EXPECT_EQ(decode_akid(Bytes(der.begin(), der.begin() + static_cast<long>(n))), nullptr) << n;
    auto c = codes();
    ASSERT_FALSE(c.empty()) << n;
    // The reason is taken from the entry itself, so only library and function are compared; the
    // reason may differ with the place of the cut.
    EXPECT_EQ(c.back(), (Code{ERR_LIB_ASN1, ASN1_F_D2I_AUTHORITY_KEYID, std::get<2>(c.back())})) << n;
  }
  // One defect each: a SET as the outer tag, an unknown field [4], a stray byte after keyid, a
  // cut-off name in [1], a serial claiming five bytes with one left, and a SEQUENCE where a
  // GeneralName must stand.
  for (const char* h : {"3103 800100", "3003 8401 00", "3005 80020000 00", "3003 a10100", "3003 8205 00", "3004 a1023000"}) {
    EXPECT_EQ(decode_akid(unhex(h)), nullptr) << h;
    EXPECT_FALSE(codes().empty()) << h;
  }
}

TEST(SubjectKeyId, TextForms) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, nullptr, CTX_TEST, 0);
  Ptr<::ASN1_STRING, SUBJECT_KEYID_free> t(s2i_skey_id(nullptr, &ctx, "hash"));
  ASSERT_NE(t, nullptr);
  // In test mode "hash" needs no key and gives an empty string without an error; the next call,
  // with no context at all, fails.
  EXPECT_EQ(t->length, 0);
  EXPECT_TRUE(codes().empty());
  EXPECT_EQ(s2i_skey_id(nullptr, nullptr, "hash"), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_X509V3, X509V3_F_S2I_SKEY_ID, X509V3_R_NO_PUBLIC_KEY}}));
  Ptr<::ASN1_STRING, SUBJECT_KEYID_free> h(s2i_skey_id(nullptr, nullptr, "AB:cd:01"));
  ASSERT_NE(h, nullptr);
  // The text belongs to the caller and is released with OPENSSL_free. Hex is read in either case
  // but printed in upper case, so "cd" returns as "CD".
  Ptr<char, FreeWith<[](char* p) { ::OPENSSL_free(p); }>{}> s(i2s_ASN1_OCTET_STRING(nullptr, h.get()));
  EXPECT_STREQ(s.get(), "AB:CD:01");
  EXPECT_EQ(s2i_skey_id(nullptr, nullptr, "xyz"), nullptr);
  EXPECT_FALSE(codes().empty());
  // "hash" of a certificate's key equals the engine's identifier.
  CertPtr ca(v3_cert("ca.pem"));
  // "hash" takes its key from the subject place, so the CA is passed there and not as the issuer.
  X509V3_set_ctx(&ctx, nullptr, ca.get(), nullptr, nullptr, nullptr, 0, 0);
  Ptr<::ASN1_STRING, SUBJECT_KEYID_free> k(s2i_skey_id(nullptr, &ctx, "hash"));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(Bytes(k->data, k->data + k->length), ski_of(ca.get()));
}

}  // namespace
}  // namespace vorna::test
