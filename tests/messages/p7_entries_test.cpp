// Signer and recipient entries: the subjectKeyIdentifier signer kept on
// re-encoding, signed attributes in DER set order, and the key-agreement
// recipient in its explicit and implicit forms.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "messages/p7_asn1.hpp"
#include "publickey/gost_key_transport.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna::test {
inline namespace p7_entries {
namespace {

using P7 = Ptr<PKCS7, PKCS7_free>;
using RI = Ptr<PKCS7_RECIP_INFO, PKCS7_RECIP_INFO_free>;

// A file that can't be opened yields an empty Bytes and no error of its own, so it only shows up
// later, when the caller checks the decoded result.
Bytes fixture(const std::string& name) {
  std::ifstream f(std::string(VORNA_TEST_DATA) + "/p7/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Encodes in two passes: the first call, without a buffer, measures, and the second writes.
// Failure in either pass, or a second length that differs from the first, gives an empty result,
// so callers read empty as "not encoded". T and Q are deduced separately so that a pointer to
// non-const may go to an encoder that takes a pointer to const.
template <class T, class Q>
Bytes encode(T* v, int (*i2d)(Q*, unsigned char**)) {
  const int n = i2d(v, nullptr);
  if (n <= 0) return {};
  Bytes out(static_cast<size_t>(n));
  // The encoder advances the pointer it is given, so it gets a copy and out keeps its start.
  unsigned char* p = out.data();
  if (i2d(v, &p) != n) return {};
  return out;
}

// The input copy dies on return while the PKCS7 lives on, so the decoded structure must not point
// into it.
P7 decode(const Bytes& der) {
  HeapCopy in(der);
  const unsigned char* p = in.data();
  return P7(d2i_PKCS7(nullptr, &p, in.size()));
}

// The signer is named by key identifier alone. The check goes down to the encoded bytes, because a
// writer that fell back to the empty issuer and serial would still give a well-formed entry.
TEST(SignerInfo, SubjectKeyIdentifierSidIsWrittenBack) {
  P7 p7 = decode(fixture("sign_g256a_keyid.der"));
  ASSERT_NE(p7, nullptr) << ::testing::PrintToString(codes());
  ASSERT_EQ(stack_num(p7->d.sign->signer_info), 1);
  PKCS7_SIGNER_INFO* si = stack_value(p7->d.sign->signer_info, 0);
  ASSERT_NE(si->subject_key_id, nullptr);
  EXPECT_EQ(::ASN1_STRING_length(si->subject_key_id), 20);
  // The issuer and serial stay at their empty defaults.
  EXPECT_EQ(i2d_X509_NAME(si->issuer_and_serial->issuer, nullptr), 2);
  const Bytes der = encode(si, i2d_PKCS7_SIGNER_INFO);
  // The slices below reach at most offset 4 + 25 = 29, so this bound keeps them inside the buffer.
  ASSERT_GT(der.size(), 30u);
  // Finds where the SEQUENCE content starts: the tag and the first length byte take 2, 0x81 adds
  // one more length byte and 0x82 adds two, hence 3 or 4.
  const size_t at = der[1] == 0x82 ? 4 : (der[1] == 0x81 ? 3 : 2);
  // 02 01 03 is the version, INTEGER 3; 80 14 is a primitive [0] of 0x14 = 20 bytes, the key
  // identifier itself.
  EXPECT_EQ(hex(Bytes(der.begin() + at, der.begin() + at + 5)), "0201038014");
  EXPECT_EQ(hex(Bytes(der.begin() + at + 5, der.begin() + at + 25)),
            hex(si->subject_key_id->data, static_cast<size_t>(si->subject_key_id->length)));
}

// DER orders the members of a SET OF by their encodings, so the order of the list in memory must
// not reach the output.
TEST(SignerInfo, SignedAttributesAreWrittenInSetOrder) {
  P7 p7 = decode(fixture("sign_g256a_cades.der"));
  ASSERT_NE(p7, nullptr);
  PKCS7_SIGNER_INFO* si = stack_value(p7->d.sign->signer_info, 0);
  // With fewer than two attributes the reversal would change nothing and the comparison would
  // prove nothing.
  ASSERT_GE(stack_num(si->auth_attr), 2);
  const Bytes before = encode(si, i2d_PKCS7_SIGNER_INFO);
  // Reverse the list: the encoding does not change.
  const int n = stack_num(si->auth_attr);
  // Swaps pairs from the outside in; with n = 3 only entries 0 and 2 change places and the middle
  // one stays.
  for (int i = 0; i < n / 2; ++i) {
    // Kept aside because the first set overwrites slot i. The swap only moves pointers, so the
    // list still holds each attribute once when it is freed.
    X509_ATTRIBUTE* a = stack_value(si->auth_attr, i);
    ::OPENSSL_sk_set(sk_raw(si->auth_attr), i, stack_value(si->auth_attr, n - 1 - i));
    ::OPENSSL_sk_set(sk_raw(si->auth_attr), n - 1 - i, a);
  }
  EXPECT_EQ(encode(si, i2d_PKCS7_SIGNER_INFO), before);
  // No signed attributes: no [0] field.
  stack_pop_free(si->auth_attr, &X509_ATTRIBUTE_free);
  // The old list has just been freed, so the field needs a new one before si is used again. It is
  // empty, not null, which is the case under test.
  si->auth_attr = stack_new<X509_ATTRIBUTE>();
  const Bytes bare = encode(si, i2d_PKCS7_SIGNER_INFO);
  EXPECT_LT(bare.size(), before.size());
  const unsigned char* p = bare.data();
  Ptr<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free> back(d2i_PKCS7_SIGNER_INFO(nullptr, &p, static_cast<long>(bare.size())));
  ASSERT_NE(back, nullptr);
  // Null, not an empty list: the field was left out, where an empty [0] would still have been
  // written.
  EXPECT_EQ(back->auth_attr, nullptr);
}

// A key-agreement entry: version 3, an originator key, a UKM, the wrapped
// key-encryption algorithm and one recipient encrypted key.
const std::string kAlg = "3008 0606 2A8503020213";
// BIT STRING of 3 bytes: no unused bits, then AB CD.
const std::string kBits = "0303 00ABCD";
// In order: [1] with an 8-byte OCTET STRING, the UKM; an algorithm of 0x12 = 18 bytes, its 8-byte
// OID followed by the 10 bytes of kAlg as parameter; and a list with one encrypted key, AA BB, for
// an empty issuer and serial 5. That makes 47 bytes. These strings are built from one another at
// start-up, so their order of definition matters.
const std::string kTail = "A10A 0408 0102030405060708"
                          "3012 0606 2A8503020262" + kAlg +
                          "300D 300B 3005 3000 020105 0402 AABB";
// The [1] tag stands in place of the SEQUENCE tag. Its length 0x45 = 69 is 3 for the version, 19
// for the originator and 47 for kTail; a change to any piece means redoing the enclosing lengths.
const std::string kImplicit = "A145 020103 A011 A10F" + kAlg + kBits + kTail;
// Here the SEQUENCE tag is kept inside [1], and the originator key has its own SEQUENCE too. The
// inner length is 3 + 21 + 47 = 71 = 0x47, and the outer one adds the 2-byte header: 0x49.
const std::string kExplicit = "A149 3047 020103 A013 A111 300F" + kAlg + kBits + kTail;

struct KariCase {
  const char* name;
  // Hex text with spaces, turned into bytes by the test.
  std::string der;
  int kind;
};

// GoogleTest finds this by argument lookup; without it a failing case would be printed as a dump
// of the object's bytes.
void PrintTo(const KariCase& c, std::ostream* os) { *os << c.name; }

class Kari : public ::testing::TestWithParam<KariCase> {};

TEST_P(Kari, ReadsOnceAndWritesTheSameForm) {
  const Bytes der = unhex(GetParam().der);
  HeapCopy in(der);
  const unsigned char* p = in.data();
  RI ri(d2i_PKCS7_RECIP_INFO(nullptr, &p, in.size()));
  ASSERT_NE(ri, nullptr) << ::testing::PrintToString(codes());
  EXPECT_EQ(ri->kind, GetParam().kind);
  EXPECT_EQ(stack_num(ri->rek), 1);
  ASSERT_NE(ri->originator, nullptr);
  ASSERT_NE(ri->ukm, nullptr);
  // The key-wrap algorithm sits where the parameters of the outer one would be. It is held parsed
  // in nested, and parameter stays null, so the two never hold the same value twice.
  ASSERT_NE(ri->key_enc_algor->nested, nullptr);
  EXPECT_EQ(ri->key_enc_algor->parameter, nullptr);
  // Both forms carry the same fields, so the writer has to keep to the form that was read: 71
  // bytes for the implicit one, 75 for the explicit.
  EXPECT_EQ(hex(encode(ri.get(), i2d_PKCS7_RECIP_INFO)), hex(der));
}

INSTANTIATE_TEST_SUITE_P(Forms, Kari,
                         ::testing::Values(KariCase{"Implicit", kImplicit, PKCS7_RECIP_KIND_STANDARD},
                                           KariCase{"Explicit", kExplicit, PKCS7_RECIP_KIND_EXPLICIT}),
                         [](const auto& info) { return std::string(info.param.name); });

// The standard entry only supplies the fields. The pseudo form has its own encoder and decoder, so
// the second encoding is compared with the first pseudo encoding and not with kImplicit.
TEST(RecipientInfo, PseudoKeyAgreementRoundTrip) {
  const Bytes der = unhex(kImplicit);
  const unsigned char* p = der.data();
  RI ri(d2i_PKCS7_RECIP_INFO(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_NE(ri, nullptr);
  const Bytes pseudo = encode(ri.get(), i2d_PKCS7_pseudo_KARI);
  ASSERT_FALSE(pseudo.empty());
  p = pseudo.data();
  RI back(d2i_PKCS7_pseudo_KARI(nullptr, &p, static_cast<long>(pseudo.size())));
  ASSERT_NE(back, nullptr) << ::testing::PrintToString(codes());
  EXPECT_EQ(back->kind, PKCS7_RECIP_KIND_PSEUDO);
  EXPECT_EQ(encode(back.get(), i2d_PKCS7_pseudo_KARI), pseudo);
}

TEST(RecipientInfo, BorrowedEncryptedKeyBelongsToItsEntry) {
  RI ri(PKCS7_RECIP_INFO_new());
  ASSERT_NE(ri, nullptr);
  // Version 3 goes with the key-agreement form; the entry would not be written as [1] with
  // another.
  ASSERT_EQ(::ASN1_INTEGER_set(ri->version, 3), 1);
  ASSERT_EQ(::ASN1_STRING_set(ri->enc_key, "\xAA\xBB", 2), 1);
  ri->kind = PKCS7_RECIP_KIND_EXPLICIT;
  // Any known OID will do here; the test does not look at the algorithms.
  ri->key_enc_algor->algorithm = OBJ_nid2obj(NID_pkcs7_data);
  ri->key_enc_algor->nested = X509_ALGOR_new();
  ASSERT_NE(ri->key_enc_algor->nested, nullptr);
  ri->key_enc_algor->nested->algorithm = OBJ_nid2obj(NID_pkcs7_data);
  ri->rek = stack_new<PKCS7_RECIP_ENC_KEY>();
  PKCS7_RECIP_ENC_KEY* rek = PKCS7_RECIP_ENC_KEY_new();
  ASSERT_NE(rek, nullptr);
  // From here the entry and ri point to the same two values. The borrowed mark tells that the
  // entry does not own them; without it, freeing ri would release them twice.
  rek->issuer_and_serial = ri->issuer_and_serial;
  rek->enc_key = ri->enc_key;
  rek->borrowed = 1;
  ASSERT_EQ(stack_push(ri->rek, rek), 1);
  const Bytes der = encode(ri.get(), i2d_PKCS7_RECIP_INFO);
  ASSERT_FALSE(der.empty());
  // 0xA1 is the constructed [1] tag of the key-agreement choice.
  EXPECT_EQ(der[0], 0xA1);
  const unsigned char* p = der.data();
  RI back(d2i_PKCS7_RECIP_INFO(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_NE(back, nullptr) << ::testing::PrintToString(codes());
  EXPECT_EQ(back->kind, PKCS7_RECIP_KIND_EXPLICIT);
  EXPECT_EQ(stack_num(back->rek), 1);
  // A decoded entry has values of its own, so nothing is borrowed and it frees them itself.
  EXPECT_EQ(stack_value(back->rek, 0)->borrowed, 0);
  // Freeing ri releases the shared values once (the sanitizers watch).
}

TEST(RecipientInfo, OtherVersionsAreNotWritten) {
  RI ri(PKCS7_RECIP_INFO_new());
  ASSERT_NE(ri, nullptr);
  ASSERT_EQ(::ASN1_INTEGER_set(ri->version, 2), 1);
  // A return of 0 is the encoder's failure, even when only the length is asked for.
  EXPECT_EQ(i2d_PKCS7_RECIP_INFO(ri.get(), nullptr), 0);
}

// A SEQUENCE entry is key transport; version 3 belongs to the [1]
// key-agreement form, so an entry read so could not be written back.
TEST(RecipientInfo, KeyTransportFormWithVersionThreeFails) {
  // version 3, issuerAndSerialNumber {Name {}, 5}, algorithm {1.2.3}, key 01.
  const Bytes der = unhex("3013 020103 3005 3000 020105 3004 06022a03 040101");
  // Leaves the queue empty, so that its first entry must come from the call below.
  ERR_clear_error();
  const unsigned char* p = der.data();
  RI ri(d2i_PKCS7_RECIP_INFO(nullptr, &p, static_cast<long>(der.size())));
  EXPECT_EQ(ri, nullptr);
  const auto q = codes();
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(std::get<1>(q.front()), ASN1_F_D2I_PKCS7_RECIP_INFO);
  EXPECT_EQ(std::get<2>(q.front()), ASN1_R_DECODING_ERROR);
  // Version 0 of the same entry reads.
  Bytes v0 = der;
  // Offset 4 is the version's value, after 30 13 and 02 01. The length stays the same, so the rest
  // of the entry remains valid and only the version decides.
  v0[4] = 0;
  p = v0.data();
  RI ok(d2i_PKCS7_RECIP_INFO(nullptr, &p, static_cast<long>(v0.size())));
  EXPECT_NE(ok, nullptr);
}

// The lengths add up (3 + 9 + 47 = 59 = 0x3B), so the entry is well formed and is refused for the
// choice of originator alone.
TEST(RecipientInfo, OriginatorAsIssuerAndSerialFails) {
  // [0] holding an issuerAndSerialNumber choice.
  const Bytes der = unhex("A13B 020103 A007 3005 3000 020105" + kTail);
  const unsigned char* p = der.data();
  RI ri(d2i_PKCS7_RECIP_INFO(nullptr, &p, static_cast<long>(der.size())));
  EXPECT_EQ(ri, nullptr);
  const auto q = codes();
  ASSERT_FALSE(q.empty());
  // The queue was not cleared beforehand, so the last entry is checked, not the first.
  EXPECT_EQ(std::get<1>(q.back()), ASN1_F_D2I_PKCS7_RECIP_INFO);
}

}  // namespace
}  // namespace p7_entries
}  // namespace vorna::test

namespace vorna::test {
// Reopens the same namespaces; within one source file the unnamed one is shared, so P7, fixture
// and decode from above can be used here.
inline namespace p7_entries {
namespace {

// The encrypted key octets are themselves a DER structure, so they are decoded a second time to
// reach the wrapped key and the ephemeral key.
TEST(RecipientInfo, GostRecipientCarriesTheEnginesKeyTransport) {
  P7 p7 = decode(fixture("env_g256a.der"));
  ASSERT_NE(p7, nullptr);
  ASSERT_EQ(stack_num(p7->d.enveloped->recipientinfo), 1);
  const PKCS7_RECIP_INFO* ri = stack_value(p7->d.enveloped->recipientinfo, 0);
  EXPECT_EQ(ri->kind, PKCS7_RECIP_KIND_STANDARD);
  const unsigned char* p = ri->enc_key->data;
  Ptr<PKCS7_CP_KEY_TRANSPORT, PKCS7_CP_KEY_TRANSPORT_free> kt(
      d2i_PKCS7_CP_KEY_TRANSPORT(nullptr, &p, ri->enc_key->length));
  ASSERT_NE(kt, nullptr) << ::testing::PrintToString(codes());
  EXPECT_EQ(::ASN1_STRING_length(kt->key->encrypted_key), 32);
  EXPECT_NE(kt->params->ephem_key, nullptr);
}

TEST(SignEnvelope, BuiltRecordRoundTrips) {
  P7 p7(PKCS7_new());
  ASSERT_NE(p7, nullptr);
  p7->type = OBJ_nid2obj(NID_signedAndEnvelopedData);
  // The type tells the encoder which member of d holds the record, so the two must be set to
  // match.
  p7->d.signed_and_enveloped = PKCS7_SIGN_ENVELOPE_new();
  ASSERT_NE(p7->d.signed_and_enveloped, nullptr);
  PKCS7_SIGN_ENVELOPE* se = p7->d.signed_and_enveloped;
  ASSERT_EQ(::ASN1_INTEGER_set(se->version, 1), 1);
  se->enc_data->algorithm->algorithm = OBJ_nid2obj(NID_pkcs7_data);
  // The encrypted content is optional, so it is created here by hand.
  se->enc_data->enc_data = ::ASN1_OCTET_STRING_new();
  ASSERT_EQ(::ASN1_STRING_set(se->enc_data->enc_data, "\x01\x02\x03", 3), 1);
  const Bytes der = encode(p7.get(), i2d_PKCS7);
  ASSERT_FALSE(der.empty());
  P7 back = decode(der);
  ASSERT_NE(back, nullptr) << ::testing::PrintToString(codes());
  EXPECT_EQ(OBJ_obj2nid(back->type), NID_signedAndEnvelopedData);
  // No certificates were set, and the absent field reads back as null, not as an empty list.
  EXPECT_EQ(back->d.signed_and_enveloped->cert, nullptr);
  EXPECT_EQ(encode(back.get(), i2d_PKCS7), der);
  // The encrypted content goes out primitive, as [0] 0x80.
  EXPECT_NE(hex(der).find("8003010203"), std::string::npos);
}

}  // namespace
}  // namespace p7_entries
}  // namespace vorna::test
