// Alternative names copied from subjects and issuers, and the texts of
// library 34.
#include <gtest/gtest.h>

#include "certmodel/v3_genn.hpp"
#include "certmodel/x509_req.hpp"
#include "certmodel/x509_name_text.hpp"
#include "certmodel/x509v3_lib.hpp"
#include "core/err_str.hpp"
#include "tests/certmodel/v3ext_util.hpp"

namespace vorna::test {
namespace {

// Gives one "type=value" line for each name, in stack order, which lets the tests compare content
// and order together. The names stay with the caller.
std::vector<std::string> names_text(GENERAL_NAMES* g) { return conf_lines(i2v_GENERAL_NAMES(nullptr, g, nullptr)); }

TEST(AltNames, EmailCopyTakesEveryEmailAddressInOrder) {
  CertPtr ee(v3_cert("ee.der"));
  ASSERT_NE(ee, nullptr);
  // A second emailAddress at the front of the subject.
  ASSERT_EQ(X509_NAME_add(ee->cert_info->subject, NID_Email, "first@example.org", 0, V_ASN1_IA5STRING, 0), 1);
  // The added entry lands at the end, so it is detached and put in again at index 0. That makes
  // the subject order differ from the order of adding: first@ now precedes ee@.
  X509_NAME_ENTRY* last = X509_NAME_delete_entry(ee->cert_info->subject, X509_NAME_entry_count(ee->cert_info->subject) - 1);
  X509_NAME_add_entry(ee->cert_info->subject, last, 0, 0);
  // X509_NAME_add_entry stores its own copy, so the detached entry still has to be freed.
  X509_NAME_ENTRY_free(last);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, nullptr, ee.get(), nullptr, nullptr, nullptr, 0, 0);
  // One list serves all four contexts below and is freed at the end; a conversion must leave it
  // unchanged.
  CONF_VALUES* l = conf_list({{"email", "copy"}, {"DNS", "d.example"}});
  GensPtr g(vorna::v2i_subject_alt(nullptr, &ctx, l));
  ASSERT_NE(g, nullptr);
  // The copied addresses stand where the copy option stood, ahead of the DNS name that follows it
  // in the list.
  EXPECT_EQ(names_text(g.get()), (std::vector<std::string>{"email=first@example.org", "email=ee@example.org",
                                                           "DNS=d.example"}));
  // From a request's subject when there is no certificate.
  Ptr<X509_REQ, X509_REQ_free> req(X509_REQ_new());
  ASSERT_NE(req, nullptr);
  X509_NAME_add(req->req_info->subject, NID_Email, "req@example.org", 0, V_ASN1_IA5STRING, 0);
  // The subject certificate is null here, so the address can only come from the request.
  X509V3_set_ctx(&ctx, nullptr, nullptr, req.get(), nullptr, nullptr, 0, 1);
  GensPtr r(vorna::v2i_subject_alt(nullptr, &ctx, l));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(names_text(r.get()), (std::vector<std::string>{"email=req@example.org", "DNS=d.example"}));
  // Test mode adds nothing for the copy; no subject at all fails.
  X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, nullptr, CTX_TEST, 0);
  GensPtr t(vorna::v2i_subject_alt(nullptr, &ctx, l));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(names_text(t.get()), (std::vector<std::string>{"DNS=d.example"}));
  X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0);
  // Same list and same empty context as the test-mode call, but with flags 0 the missing subject
  // becomes an error and the DNS name is not returned on its own.
  EXPECT_EQ(vorna::v2i_subject_alt(nullptr, &ctx, l), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_X509V3, X509V3_F_COPY_EMAIL, X509V3_R_NO_SUBJECT_DETAILS}}));
  conf_free(l);
}

TEST(AltNames, IssuerCopyMovesTheIssuersSubjectAltName) {
  CertPtr ee(v3_cert("ee.der"));  // as the issuer: it has a SAN of eight names
  CertPtr ca(v3_cert("ca.pem"));  // no SAN
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ee.get(), nullptr, nullptr, nullptr, nullptr, 0, 0);
  CONF_VALUES* l = conf_list({{"URI", "http://x/"}, {"issuer", "copy"}});
  GensPtr g(vorna::v2i_issuer_alt(nullptr, &ctx, l));
  ASSERT_NE(g, nullptr);
  // The URI from the list plus the eight names of the issuer's subjectAltName.
  EXPECT_EQ(stack_num(g.get()), 9);
  X509V3_set_ctx(&ctx, ca.get(), nullptr, nullptr, nullptr, nullptr, 0, 0);
  GensPtr none(vorna::v2i_issuer_alt(nullptr, &ctx, l));
  ASSERT_NE(none, nullptr);
  // An issuer without the extension is no error: the copy adds nothing and the URI remains. Only a
  // missing issuer, tried next, fails.
  EXPECT_EQ(stack_num(none.get()), 1);
  X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0);
  EXPECT_EQ(vorna::v2i_issuer_alt(nullptr, &ctx, l), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_X509V3, X509V3_F_COPY_ISSUER, X509V3_R_NO_ISSUER_DETAILS}}));
  // An issuer whose SAN does not decode.
  X509_EXTENSION* san = X509_get_ext(ee.get(), X509_get_ext_by_NID(ee.get(), NID_subjectAltName, -1));
  // Changes the outer tag from 30, SEQUENCE, to 31, SET, while the extension stays present. This
  // damages ee in memory, so it has to follow the checks that need its names.
  san->value->data[0] = 0x31;
  X509V3_set_ctx(&ctx, ee.get(), nullptr, nullptr, nullptr, nullptr, 0, 0);
  EXPECT_EQ(vorna::v2i_issuer_alt(nullptr, &ctx, l), nullptr);
  auto c = codes();
  ASSERT_FALSE(c.empty());
  // Only the last entry is compared, because the failed decoding may leave entries of its own
  // before it.
  EXPECT_EQ(c.back(), (Code{ERR_LIB_X509V3, X509V3_F_COPY_ISSUER, X509V3_R_ISSUER_DECODE_ERROR}));
  conf_free(l);
}

TEST(AltNames, CopyDirectoryNames) {
  CertPtr ee(v3_cert("ee.der"));
  GensPtr g(GENERAL_NAMES_new());
  // 1 copies the subject and 0 the issuer. Each call appends, so the names come out in call order.
  ASSERT_EQ(GENERAL_NAMES_copy_dn(g.get(), ee.get(), 1), 1);
  ASSERT_EQ(GENERAL_NAMES_copy_dn(g.get(), ee.get(), 0), 1);
  EXPECT_EQ(names_text(g.get()), (std::vector<std::string>{"DirName=C=RU, CN=End Entity, Email=ee@example.org",
                                                           "DirName=C=RU, O=Vorna Test, CN=Vorna Test CA"}));
  // A missing certificate is reported under the function code of the issuer copy.
  EXPECT_EQ(GENERAL_NAMES_copy_dn(g.get(), nullptr, 0), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_X509V3, X509V3_F_COPY_ISSUER, X509V3_R_NO_ISSUER_DETAILS}}));
}

TEST(X509V3Texts, LoadedTexts) {
  // The function part is 0, since a reason text is found by library and reason alone; the function
  // lookups below leave the reason 0 in the same way.
  EXPECT_STREQ(ERR_reason_error_string(ERR_PACK(ERR_LIB_X509V3, 0, X509V3_R_BAD_IP_ADDRESS)), "bad ip address");
  EXPECT_STREQ(ERR_reason_error_string(ERR_PACK(ERR_LIB_X509V3, 0, X509V3_R_UNABLE_TO_GET_ISSUER_KEYID)),
               "unable to get issuer keyid");
  EXPECT_STREQ(ERR_func_error_string(ERR_PACK(ERR_LIB_X509V3, X509V3_F_X509V3_EXT_ADD_ALIAS, 0)),
               "X509V3_EXT_add_alias");
  EXPECT_STREQ(ERR_func_error_string(ERR_PACK(ERR_LIB_X509V3, X509V3_F_V2I_GENERAL_NAME, 0)), "v2i_GENERAL_NAME");
  // The toolkit's own codes print with the library text and numbers.
  EXPECT_EQ(ERR_func_error_string(ERR_PACK(ERR_LIB_X509V3, X509V3_F_V3EXT_PUSH, 0)), nullptr);
  char buf[256];
  ERR_error_string(ERR_PACK(ERR_LIB_X509V3, X509V3_F_V3EXT_PUSH, X509V3_R_DUPLICATE_EXTENSION), buf);
  // Library 34 is 22 in the top eight bits, function 138 is 08A in the next twelve, and reason 144
  // is 090 in the last twelve. Codes without a text are printed as decimal numbers.
  EXPECT_STREQ(buf, "error:2208A090:X509 V3 routines:func(138) :reason(144)");
}

}  // namespace
}  // namespace vorna::test
