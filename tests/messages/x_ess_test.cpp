// The ESS signing-certificate value: the engine's signingCertificateV2 of a
// CAdES signature re-encodes byte for byte; version-1 and hand-built forms
// keep absent fields absent.
#include "messages/x_ess.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "messages/p7_asn1.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna::test {
inline namespace x_ess {
namespace {

using SC = Ptr<SIGNING_CERT, SIGNING_CERT_free>;

// Encodes in two passes: the first call, with a null output, gives the length, the second writes.
// p is a separate pointer because the encoder advances it. A failure, or a second length that
// differs from the first, gives an empty result.
Bytes encode(const SIGNING_CERT* v) {
  const int n = i2d_SIGNING_CERT(v, nullptr);
  if (n <= 0) return {};
  Bytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  if (i2d_SIGNING_CERT(v, &p) != n) return {};
  return out;
}

// On success the decoder must have consumed the input to its last byte, so trailing data fails the
// test. On failure null is returned and the position is not looked at.
SC decode(const Bytes& der) {
  HeapCopy in(der);
  const unsigned char* p = in.data();
  SC sc(d2i_SIGNING_CERT(nullptr, &p, in.size()));
  if (sc != nullptr) {
    EXPECT_EQ(p, in.data() + in.size());
  }
  return sc;
}

TEST(Ess, CadesSigningCertificateV2ReencodesByteForByte) {
  std::ifstream f(std::string(VORNA_TEST_DATA) + "/p7/sign_g256a_cades.der", std::ios::binary);
  const Bytes msg(std::istreambuf_iterator<char>(f), {});
  const unsigned char* p = msg.data();
  Ptr<PKCS7, PKCS7_free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(msg.size())));
  ASSERT_NE(p7, nullptr);
  PKCS7_SIGNER_INFO* si = stack_value(p7->d.sign->signer_info, 0);
  const ASN1_TYPE* value = nullptr;
  for (int i = 0; i < stack_num(si->auth_attr); ++i) {
    X509_ATTRIBUTE* a = stack_value(si->auth_attr, i);
    // An attribute keeps its value either directly or as the first element of a set, and the
    // single flag tells which of the two may be read.
    if (OBJ_obj2nid(a->object) == NID_id_aa_SigningCertificateV2)
      value = a->single ? a->value.single : stack_value(a->value.set, 0);
  }
  ASSERT_NE(value, nullptr);
  ASSERT_EQ(value->type, V_ASN1_SEQUENCE);
  // For a SEQUENCE the ASN1_TYPE string holds the complete encoding with tag and length, so it can
  // go to the decoder as it is and be compared with the new encoding.
  const Bytes der(value->value.asn1_string->data, value->value.asn1_string->data + value->value.asn1_string->length);
  SC sc = decode(der);
  ASSERT_NE(sc, nullptr) << ::testing::PrintToString(codes());
  ASSERT_EQ(stack_num(sc->cert_ids), 1);
  const ESS_CERT_ID* id = stack_value(sc->cert_ids, 0);
  ASSERT_NE(id->hash_alg, nullptr);  // the Streebog hash is not the DEFAULT
  EXPECT_EQ(::ASN1_STRING_length(id->hash), 32);
  EXPECT_NE(id->issuer_serial, nullptr);
  // The attribute is among the signed ones, so a single byte that changed on re-encoding would no
  // longer match the signature.
  EXPECT_EQ(encode(sc.get()), der);
}

// certHash of 4 bytes; IssuerSerial { GeneralNames { dNSName "a" }, 5 }.
const std::string kHash = "0404 01020304";
// The outer length 8 is 5 bytes of names (30 03 82 01 61, where 82 is the dNSName tag and 61 the
// letter a) plus 3 bytes for the integer 5.
const std::string kIssuerSerial = "3008 3003 820161 020105";
// SHA-256 is the default algorithm of the version-2 form. A row that spells it out shows that it
// is kept as read and not dropped on re-encoding.
const std::string kSha256 = "300B 0609 608648016503040201";

// The three flags tell which optional fields must be non-null after decoding; ids is the number of
// certificate identifiers.
struct EssCase {
  const char* name;
  std::string der;
  bool alg, issuer, policies;
  int ids;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of EssCase.
void PrintTo(const EssCase& c, std::ostream* os) { *os << c.name; }

class EssForms : public ::testing::TestWithParam<EssCase> {};

TEST_P(EssForms, KeepWhatIsThereAndNothingElse) {
  const EssCase& c = GetParam();
  const Bytes der = unhex(c.der);
  SC sc = decode(der);
  ASSERT_NE(sc, nullptr) << ::testing::PrintToString(codes());
  ASSERT_EQ(stack_num(sc->cert_ids), c.ids);
  const ESS_CERT_ID* id = stack_value(sc->cert_ids, 0);
  EXPECT_EQ(id->hash_alg != nullptr, c.alg);
  EXPECT_EQ(id->issuer_serial != nullptr, c.issuer);
  EXPECT_EQ(sc->policy_info != nullptr, c.policies);
  // Only the first identifier is looked at above; the full comparison here also covers the second
  // one and the order of the two.
  EXPECT_EQ(hex(encode(sc.get())), hex(der));
}

// The lengths nest. In Version1 the hash takes 6 bytes and the issuer with serial 10, which makes
// 0x10; each enclosing SEQUENCE adds 2, giving 0x12 and 0x14. The algorithm of Version2WithAlg
// adds 13 bytes, so its innermost length is 0x1D.
INSTANTIATE_TEST_SUITE_P(
    Forms, EssForms,
    ::testing::Values(EssCase{"Version1", "3014 3012 3010" + kHash + kIssuerSerial, false, true, false, 1},
                      EssCase{"Version2WithAlg", "3021 301F 301D" + kSha256 + kHash + kIssuerSerial, true, true, false, 1},
                      EssCase{"HashOnly", "300A 3008 3006" + kHash, false, false, false, 1},
                      EssCase{"TwoIdsInOrder", "3012 3010 3006 0404 AAAAAAAA 3006 0404 BBBBBBBB", false, false, false, 2},
                      EssCase{"WithPolicies", "3013 3008 3006" + kHash + "3007 3005 0603 2A0304", false, false, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ess, EmptyPolicyStackIsWrittenAndNewRecordsAreEmpty) {
  SC sc(SIGNING_CERT_new());
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ(sc->cert_ids, nullptr);
  EXPECT_EQ(sc->policy_info, nullptr);
  sc->cert_ids = stack_new<ESS_CERT_ID>();
  sc->policy_info = stack_new<POLICYINFO>();
  // A null policy stack is left out of the encoding but an empty one is written: 3004 encloses two
  // empty sequences, one for each stack.
  EXPECT_EQ(hex(encode(sc.get())), "30043000" "3000");
}

TEST(Ess, MissingCertsFail) {
  // An empty SEQUENCE is well formed, but the list of certificate identifiers is not optional.
  SC sc = decode(unhex("3000"));
  EXPECT_EQ(sc, nullptr);
  const auto q = codes();
  ASSERT_FALSE(q.empty());
  // The middle element of a Code is the function number. Only the last entry is compared, since
  // the ones before it come from the decoder's inner steps.
  EXPECT_EQ(std::get<1>(q.back()), ASN1_F_D2I_SIGNING_CERT);
}

}  // namespace
}  // namespace x_ess
}  // namespace vorna::test
