// A ContentInfo whose content is an OCTET STRING under a structured type is
// held as raw octets: no function that reads the type's record may take the
// octets for one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/err.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "messages/cms.hpp"
#include "messages/cms_read.hpp"
#include "messages/p7_asn1.hpp"
#include "messages/pk7_dec.hpp"
#include "messages/pk7_doit.hpp"
#include "messages/pk7_lib.hpp"
#include "messages/pk7_recip.hpp"
#include "messages/pkcs12.hpp"
#include "publickey/names.hpp"
#include "tests/messages/pk7_fixtures.hpp"

namespace vorna::test {
namespace {

using CmsPtr = Ptr<CMS, CMS_free>;

// ContentInfo { type, [0] OCTET STRING "raw octets" }.
Bytes raw_message(int nid) {
  // The OIDs used here take 11 bytes with their header, well within the buffer.
  unsigned char oid[32];
  unsigned char* w = oid;
  const int olen = i2d_ASN1_OBJECT(OBJ_nid2obj(nid), &w);
  const std::string body = "raw octets";
  const auto n = static_cast<unsigned char>(body.size());
  // The 4 counts the two headers after the OID: [0] and OCTET STRING, 2 bytes each. With an
  // 11-byte OID and 10 octets the length is 25 = 0x19. Lengths are written as a single byte, so
  // the total must stay below 128.
  Bytes out = {0x30, static_cast<unsigned char>(olen + 4 + n)};
  for (int i = 0; i < olen; ++i) out.push_back(oid[i]);
  // For 10 octets this gives A0 0C 04 0A.
  for (unsigned char c : {static_cast<unsigned char>(0xA0), static_cast<unsigned char>(n + 2),
                          static_cast<unsigned char>(0x04), n})
    out.push_back(c);
  for (char c : body) out.push_back(static_cast<unsigned char>(c));
  return out;
}

P7Ptr decode(const Bytes& der) {
  const unsigned char* p = der.data();
  return P7Ptr(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
}

// The parameter is the NID of the structured type that the octets are put under.
class RawContent : public ::testing::TestWithParam<int> {};

TEST_P(RawContent, RecordReadersRefuseTheOctets) {
  ERR_clear_error();
  const Bytes der = raw_message(GetParam());
  P7Ptr p7 = decode(der);
  ASSERT_NE(p7, nullptr);
  ASSERT_NE(p7->flags & PKCS7_FLAG_RAW_CONTENT, 0u);
  // The message still carries its type, but no record of that type. Code that is about to use a
  // member of d as a record has to go by this result, not by the type.
  EXPECT_EQ(p7_record_type(p7.get()), NID_undef);

  EXPECT_EQ(PKCS7_get_signer_infos(p7.get()), nullptr);
  EXPECT_EQ(PKCS7_set_cipher(p7.get(), vorna::EVP_get_cipherbyname(OBJ_nid2sn(NID_RUS_GAMMAR))), 0);
  // The inner message is valid, as is the certificate below, so a refusal can only be due to the
  // raw content of p7.
  P7Ptr inner(PKCS7_new());
  ASSERT_EQ(PKCS7_set_type(inner.get(), NID_pkcs7_data), 1);
  EXPECT_EQ(PKCS7_set_content(p7.get(), inner.get()), 0);
  CertPtr cert = p7_cert("g256a");
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(PKCS7_add_certificate(p7.get(), cert.get()), 0);
  EXPECT_EQ(PKCS7_dataInit(p7.get(), nullptr), nullptr);
  EXPECT_EQ(PKCS7_dataDecode(p7.get(), nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
  PKCS7_SIGNER_INFO* si = PKCS7_SIGNER_INFO_new();
  EXPECT_EQ(PKCS7_signatureVerify(nullptr, p7.get(), si, nullptr), 0);
  EXPECT_EQ(PKCS7_add_signer(p7.get(), si), 0);
  // The signer was refused, so it still belongs to the test and is freed here.
  PKCS7_SIGNER_INFO_free(si);
  EXPECT_EQ(PKCS12_unpack_p7encdata(p7.get(), "secret", -1), nullptr);

  // The octets still encode back as they came.
  Bytes again(static_cast<size_t>(i2d_PKCS7_DER(p7.get(), nullptr)));
  unsigned char* w = again.data();
  // Also shows that none of the refused calls above changed the message.
  ASSERT_EQ(i2d_PKCS7_DER(p7.get(), &w), static_cast<int>(der.size()));
  EXPECT_EQ(again, der);
  // The refusals leave errors in the queue; they are cleared so that later tests do not meet them.
  ERR_clear_error();
}

TEST_P(RawContent, MessageObjectReadsNoRecord) {
  const Bytes der = raw_message(GetParam());
  CmsPtr cms(CMS_new());
  CMS_set_flags(cms.get(), CMS_FLAG_DER_ONLY);
  ASSERT_EQ(CMS_update(cms.get(), der.data(), static_cast<int>(der.size())), 1);
  EXPECT_EQ(CMS_get_type(cms.get()), 0);
  // -1 means there is no signer list to count, which differs from a list with 0 signers.
  EXPECT_EQ(CMS_get_signer_info_num(cms.get()), -1);
  ERR_clear_error();
}

TEST_P(RawContent, NewTypeReplacesTheOctetsWithARecord) {
  P7Ptr p7 = decode(raw_message(GetParam()));
  ASSERT_NE(p7, nullptr);
  // Encoding moves the type aside; a new type must bring it back.
  ASSERT_GT(i2d_PKCS7(p7.get(), nullptr), 0);
  ASSERT_EQ(PKCS7_set_type(p7.get(), NID_signedData), 1);
  // The flag must go together with the octets; if it stayed, the new record would be taken for raw
  // content.
  EXPECT_EQ(p7->flags & PKCS7_FLAG_RAW_CONTENT, 0u);
  EXPECT_EQ(p7_record_type(p7.get()), NID_signedData);
  // A fresh record has a signer list, even if empty, where the raw message gave null.
  ASSERT_NE(PKCS7_get_signer_infos(p7.get()), nullptr);
  Bytes out(static_cast<size_t>(i2d_PKCS7_DER(p7.get(), nullptr)));
  unsigned char* w = out.data();
  ASSERT_GT(i2d_PKCS7_DER(p7.get(), &w), 0);
  // Reading the output back shows that a real record was written, not the old octets under a new
  // type.
  P7Ptr back = decode(out);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(p7_record_type(back.get()), NID_signedData);
}

// A ContentInfo with its type alone has no record either.
TEST(ContentlessMessage, RecordReadersRefuseIt) {
  ERR_clear_error();
  // A SEQUENCE of 11 bytes that holds just the signedData OID, with no [0] after it. The type
  // alone must not make the functions below expect a record.
  const Bytes der = {0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
  P7Ptr p7 = decode(der);
  ASSERT_NE(p7, nullptr);
  EXPECT_EQ(p7_record_type(p7.get()), NID_undef);
  CertPtr cert = p7_cert("g256a");
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(PKCS7_add_certificate(p7.get(), cert.get()), 0);
  P7Ptr inner(PKCS7_new());
  ASSERT_EQ(PKCS7_set_type(inner.get(), NID_pkcs7_data), 1);
  EXPECT_EQ(PKCS7_set_content(p7.get(), inner.get()), 0);
  EXPECT_EQ(PKCS7_set_cipher(p7.get(), vorna::EVP_get_cipherbyname(OBJ_nid2sn(NID_RUS_GAMMAR))), 0);
  ERR_clear_error();
}

// Covers the types whose content is a structure. Plain data is left out, because an OCTET STRING
// is its regular content.
INSTANTIATE_TEST_SUITE_P(Types, RawContent,
                         ::testing::Values(NID_signedData, NID_envelopedData, NID_signedAndEnvelopedData,
                                           NID_digestedData, NID_encryptedData),
                         [](const ::testing::TestParamInfo<int>& i) { return std::string(OBJ_nid2sn(i.param)); });

}  // namespace
}  // namespace vorna::test
