// Signer attributes: replacing and appending, several values read as one,
// the toolkit's attributes and the ESS signing certificate, checked against
// libcrypto's SHA-1 and the engine's digest of the certificate.
#include "messages/pk7_attr.hpp"

#include <gtest/gtest.h>

#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "certmodel/x509_cmp.hpp"
#include "certmodel/x509_name.hpp"
#include "tests/messages/pk7_fixtures.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"

namespace vorna::test {
// Builds signer infos in memory, puts signed and unsigned attributes on them through the PKCS7
// calls and reads them back by typed getters or from the stacks themselves. One test starts
// instead from a stored engine message. Expected values are short DER strings or digests worked
// out separately, so a wrong slot, order or type shows up as a different hex string. Calls with
// null arguments come last in a test, after the error queue has been emptied, because the expected
// queue is compared entry by entry.
inline namespace pk7_attr {
namespace {

::ASN1_STRING* raw(const Bytes& b) {
  ::ASN1_STRING* s = ::ASN1_STRING_type_new(V_ASN1_SEQUENCE);
  ::ASN1_STRING_set(s, b.data(), static_cast<int>(b.size()));
  // No test frees this string. The ASN1_TYPE or attribute it is handed to takes it over.
  return s;
}
::ASN1_STRING* octets(const Bytes& b) {
  ::ASN1_STRING* s = ::ASN1_OCTET_STRING_new();
  ::ASN1_OCTET_STRING_set(s, b.data(), static_cast<int>(b.size()));
  // Ownership passes on as with raw, so a fresh string is needed for every add.
  return s;
}
// Works from the stored length and not a terminator, so zero bytes inside a value are shown too.
std::string hex_of(const ::ASN1_STRING* s) { return hex(s->data, static_cast<size_t>(s->length)); }
// Keeps stack order, which lets a test tell a replacement in place from a removal followed by an
// append.
std::vector<int> nids(const Stack<X509_ATTRIBUTE>* sk) {
  std::vector<int> out;
  for (int i = 0; i < stack_num(sk); ++i) out.push_back(OBJ_obj2nid(stack_value(sk, i)->object));
  return out;
}

TEST(Pk7Attr, SameNidReplacedInPlaceMultipleAppended) {
  SignerPtr si(PKCS7_SIGNER_INFO_new());
  ASSERT_EQ(PKCS7_add_signed_attribute(si.get(), NID_signingTime, V_ASN1_OCTET_STRING, octets({1})), 1);
  ASSERT_EQ(PKCS7_add_signed_attribute(si.get(), NID_messageDigest, V_ASN1_OCTET_STRING, octets({2})), 1);
  // The type is already at index 0, so its value goes from 01 to 03 there. The order stays
  // signingTime, messageDigest and no third entry appears.
  ASSERT_EQ(PKCS7_add_signed_attribute(si.get(), NID_signingTime, V_ASN1_OCTET_STRING, octets({3})), 1);
  EXPECT_EQ(nids(si->auth_attr), (std::vector<int>{NID_signingTime, NID_messageDigest}));
  EXPECT_EQ(hex_of(PKCS7_get_signed_attribute(si.get(), NID_signingTime)->value.asn1_string), "03");
  // Takes the bare attribute stack and not the signer, and picks the messageDigest value out of
  // it.
  EXPECT_EQ(hex_of(PKCS7_digest_from_attributes(si->auth_attr)), "02");

  ASSERT_EQ(PKCS7_add_attribute(si.get(), NID_id_aa_timeStampToken, V_ASN1_OCTET_STRING, octets({4})), 1);
  ASSERT_EQ(PKCS7_add_attribute_mult(si.get(), NID_id_aa_timeStampToken, V_ASN1_OCTET_STRING, octets({5})), 1);
  // The plain add replaces the first match even when there are several: 04, 05 becomes 06, 05. The
  // value appended by the _mult call stays.
  ASSERT_EQ(PKCS7_add_attribute(si.get(), NID_id_aa_timeStampToken, V_ASN1_OCTET_STRING, octets({6})), 1);
  Stack<ASN1_TYPE>* all = PKCS7_get_attributes(si.get(), NID_id_aa_timeStampToken);
  ASSERT_EQ(stack_num(all), 2);
  EXPECT_EQ(hex_of(stack_value(all, 0)->value.asn1_string), "06");
  EXPECT_EQ(hex_of(stack_value(all, 1)->value.asn1_string), "05");
  // si is encoded further down, so releasing this list must leave the signer's own attributes
  // intact.
  PKCS7_attribute_values_free(all);
  // A signer without attributes gives a null list and not an empty one.
  EXPECT_EQ(PKCS7_get_attributes(SignerPtr(PKCS7_SIGNER_INFO_new()).get(), NID_id_aa_timeStampToken), nullptr);

  // The set functions copy.
  SignerPtr other(PKCS7_SIGNER_INFO_new());
  ASSERT_EQ(PKCS7_set_signed_attributes(other.get(), si->auth_attr), 1);
  ASSERT_EQ(PKCS7_set_attributes(other.get(), si->unauth_attr), 1);
  // Different element pointers with equal encodings prove a deep copy. With shared elements both
  // signers would free the same attributes at the end of the test.
  EXPECT_NE(stack_value(other->auth_attr, 0), stack_value(si->auth_attr, 0));
  EXPECT_EQ(der_bytes(&i2d_PKCS7_SIGNER_INFO, const_cast<const PKCS7_SIGNER_INFO*>(other.get())),
            der_bytes(&i2d_PKCS7_SIGNER_INFO, const_cast<const PKCS7_SIGNER_INFO*>(si.get())));
}

TEST(Pk7Attr, SeveralValuesReadAsOneSequenceAndEncodeAsBefore) {
  SignerPtr si(PKCS7_SIGNER_INFO_new());
  ASSERT_EQ(PKCS7_add_signed_attribute(si.get(), NID_signatureComment, V_ASN1_OCTET_STRING, octets({0xAA})), 1);
  // Borrowed from si. The test edits the attribute through it, and later reads change the same
  // object.
  X509_ATTRIBUTE* a = stack_value(si->auth_attr, 0);
  for (unsigned char v : {0xBB, 0xCC}) {
    ASN1_TYPE* t = ASN1_TYPE_new();
    ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, octets({v}));
    // The value is pushed straight into the set, because another add call would replace the
    // attribute or append a new one. The set owns t from here.
    ASSERT_TRUE(stack_push(a->value.set, t));
  }
  // Taken before the first read, since that read rewrites the attribute in memory.
  const Bytes before = der_bytes(&i2d_PKCS7_SIGNER_INFO, const_cast<const PKCS7_SIGNER_INFO*>(si.get()));
  ASN1_TYPE* v = PKCS7_get_signed_attribute(si.get(), NID_signatureComment);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->type, V_ASN1_SEQUENCE);
  // The three encodings 0401aa, 0401bb and 0401cc are joined into nine content bytes. No outer 30
  // 09 header is added, although the type says SEQUENCE.
  EXPECT_EQ(hex_of(v->value.asn1_string), "0401aa0401bb0401cc");
  // The getter has merged the set of three into one value inside the signer. The encoding compared
  // next must not change, or a signature over these attributes would stop matching.
  EXPECT_EQ(stack_num(a->value.set), 1);
  EXPECT_EQ(der_bytes(&i2d_PKCS7_SIGNER_INFO, const_cast<const PKCS7_SIGNER_INFO*>(si.get())), before);

  // A bare single value is no value set; an empty set gives nothing.
  a->single = 1;
  // Saved first, because OPENSSL_sk_free releases the container and leaves its elements alive.
  // Without this pointer the value would be lost.
  ASN1_TYPE* only = stack_value(a->value.set, 0);
  ::OPENSSL_sk_free(sk_raw(a->value.set));
  a->value.single = only;
  EXPECT_EQ(PKCS7_get_signed_attribute(si.get(), NID_signatureComment), nullptr);
  a->single = 0;
  // Back to the set form with a new empty set. After that the attribute no longer refers to the
  // old value, so the test frees it by hand.
  a->value.set = stack_new<ASN1_TYPE>();
  ASN1_TYPE_free(only);
  EXPECT_EQ(PKCS7_get_signed_attribute(si.get(), NID_signatureComment), nullptr);
}

TEST(Pk7Attr, IndexContinuesAfterTheMatch) {
  // Starts null. The first add creates the stack through the pointer, so there is no signer to
  // free it and the test does so at the end.
  Stack<X509_ATTRIBUTE>* sk = nullptr;
  ASSERT_EQ(add_attribute(&sk, NID_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data), 1), 1);
  ASSERT_EQ(add_attribute(&sk, NID_messageDigest, V_ASN1_OCTET_STRING, octets({1}), 1), 1);
  // With 1 as last argument a second contentType is appended at index 2, where a replacing add
  // would have overwritten index 0.
  ASSERT_EQ(add_attribute(&sk, NID_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_signedData), 1), 1);
  // Starting from 1 passes over the match at index 0. The search finds the one at 2 and writes
  // that index back to i.
  int i = 1;
  ASN1_TYPE* t = _get_attribute(sk, NID_contentType, &i);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(i, 2);
  EXPECT_EQ(OBJ_obj2nid(t->value.object), NID_signedData);
  // Three equals the number of attributes, so nothing is left to search and the result is null.
  i = 3;
  EXPECT_EQ(_get_attribute(sk, NID_contentType, &i), nullptr);
  // With two contentType attributes present the first one decides.
  EXPECT_EQ(OBJ_obj2nid(PKCS7_content_type_from_attributes(sk)), NID_pkcs7_data);
  EXPECT_EQ(X509_ATTRIBUTE_get(sk, NID_signingTime), nullptr);
  stack_pop_free(sk, X509_ATTRIBUTE_free);
}

TEST(Pk7Attr, SignatureCommentAndSignatureValue) {
  SignerPtr si(PKCS7_SIGNER_INFO_new());
  ASSERT_EQ(PKCS7_add_signature_comment(si.get(), "Approved", 0, V_ASN1_UTF8STRING), 1);
  // The length 4 cuts the text to "Seen". The call also replaces the earlier comment and its
  // string type, which is why one attribute remains.
  ASSERT_EQ(PKCS7_add_signature_comment(si.get(), "Seen by the clerk", 4, V_ASN1_PRINTABLESTRING), 1);
  EXPECT_EQ(stack_num(si->auth_attr), 1);
  ::ASN1_STRING* c = PKCS7_get_signature_comment(si.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->type, V_ASN1_PRINTABLESTRING);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(c->data), static_cast<size_t>(c->length)), "Seen");

  ::ASN1_OCTET_STRING_set(si->enc_digest, reinterpret_cast<const unsigned char*>("\x01\x02\x03"), 3);
  // The buffer belongs to the caller and is freed apart from the signer. The comment string above
  // is borrowed and must not be freed.
  BUFFER* sig = PKCS7_get_signature_value(si.get());
  ASSERT_NE(sig, nullptr);
  EXPECT_EQ(hex(sig->data, static_cast<size_t>(sig->length)), "010203");
  BUFFER_free(sig);

  // Empties the queue so that the comparison below sees just the three null calls.
  codes();
  EXPECT_EQ(PKCS7_add_signature_comment(nullptr, "x", 1, V_ASN1_UTF8STRING), 0);
  EXPECT_EQ(PKCS7_get_signature_value(nullptr), nullptr);
  EXPECT_EQ(PKCS7_get_signature_comment(nullptr), nullptr);
  // One entry per call, in call order. The middle number differs with the function called, the
  // last is the same for these null arguments.
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 148, 12}, {33, 156, 12}, {33, 159, 12}}));
}

TEST(Pk7Attr, TimeStampTokensReadInOrderUpToTheFirstBadValue) {
  SignerPtr si(PKCS7_SIGNER_INFO_new());
  EXPECT_EQ(PKCS7_get_time_stamp_tokens(si.get()), nullptr);
  // Each token is a complete five-byte DER SEQUENCE around one INTEGER, 1, 2 or 3, so the last
  // byte tells which one was read.
  const Bytes t1 = unhex("3003020101"), t2 = unhex("3003020102"), t3 = unhex("3003020103");
  ASSERT_EQ(PKCS7_add_time_stamp_token(si.get(), t1.data(), 5), 1);
  ASSERT_EQ(PKCS7_add_time_stamp_token(si.get(), t2.data(), 5), 1);
  // An OCTET STRING stands where a token SEQUENCE is expected. It sits third, with a good token
  // after it, to show that reading stops and does not skip.
  ASSERT_EQ(PKCS7_add_attribute_mult(si.get(), NID_id_aa_timeStampToken, V_ASN1_OCTET_STRING, octets({9})), 1);
  ASSERT_EQ(PKCS7_add_time_stamp_token(si.get(), t3.data(), 5), 1);
  stack_st_BUFFER* all = PKCS7_get_time_stamp_tokens(si.get());
  // t1 and t2 come back. t3 is stored behind the bad value and is not reached, yet the tokens
  // already read are kept.
  ASSERT_EQ(sk_BUFFER_num(all), 2);
  EXPECT_EQ(hex(sk_BUFFER_value(all, 0)->data, 5), "3003020101");
  EXPECT_EQ(hex(sk_BUFFER_value(all, 1)->data, 5), "3003020102");
  sk_BUFFER_pop_free(all, BUFFER_free);
  BUFFER* first = PKCS7_get_time_stamp_token(si.get());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(hex(first->data, 5), "3003020101");
  BUFFER_free(first);

  EXPECT_EQ(PKCS7_get_content_time_stamp(si.get()), nullptr);
  ASSERT_EQ(PKCS7_add_content_time_stamp(si.get(), t2.data(), 5), 1);
  // The content time stamp is a signed attribute and is replaced, unlike the tokens above, which
  // pile up. One attribute is left and it holds t3.
  ASSERT_EQ(PKCS7_add_content_time_stamp(si.get(), t3.data(), 5), 1);
  EXPECT_EQ(stack_num(si->auth_attr), 1);
  BUFFER* cts = PKCS7_get_content_time_stamp(si.get());
  ASSERT_NE(cts, nullptr);
  EXPECT_EQ(hex(cts->data, 5), "3003020103");
  BUFFER_free(cts);

  codes();
  EXPECT_EQ(PKCS7_add_time_stamp_token(nullptr, t1.data(), 5), 0);
  EXPECT_EQ(PKCS7_get_time_stamp_token(nullptr), nullptr);
  EXPECT_EQ(PKCS7_get_time_stamp_tokens(nullptr), nullptr);
  // Here the signer is valid and the token pointer is null, which is refused with the same reason
  // as a null signer.
  EXPECT_EQ(PKCS7_add_content_time_stamp(si.get(), nullptr, 5), 0);
  EXPECT_EQ(PKCS7_get_content_time_stamp(nullptr), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 151, 12}, {33, 152, 12}, {33, 153, 12}, {33, 157, 12}, {33, 158, 12}}));
}

TEST(Pk7Attr, CounterSignaturesInOrderFirstValueOfASetStopAtABadOne) {
  SignerPtr si(PKCS7_SIGNER_INFO_new());
  SignerPtr c1(PKCS7_SIGNER_INFO_new()), c2(PKCS7_SIGNER_INFO_new());
  ::ASN1_OCTET_STRING_set(c1->enc_digest, reinterpret_cast<const unsigned char*>("\x11"), 1);
  ::ASN1_OCTET_STRING_set(c2->enc_digest, reinterpret_cast<const unsigned char*>("\x22"), 1);
  EXPECT_EQ(PKCS7_get_counter_signatures(si.get()), nullptr);
  // The signer is not taken over: c1 and c2 remain owned by their pointers, and c1 is added a
  // second time below.
  ASSERT_EQ(PKCS7_add_counter_signature(si.get(), c1.get()), 1);
  ASSERT_EQ(PKCS7_add_counter_signature(si.get(), c2.get()), 1);
  EXPECT_EQ(nids(si->unauth_attr), (std::vector<int>{NID_countersignature, NID_countersignature}));
  // Tells the counter signers apart by their signature byte, 11 for c1 and 22 for c2.
  auto sig_of = [](Stack<PKCS7_SIGNER_INFO>* sk, int i) { return hex_of(stack_value(sk, i)->enc_digest); };
  Stack<PKCS7_SIGNER_INFO>* got = PKCS7_get_counter_signatures(si.get());
  ASSERT_EQ(stack_num(got), 2);
  EXPECT_EQ(sig_of(got, 0), "11");
  EXPECT_EQ(sig_of(got, 1), "22");
  stack_pop_free(got, PKCS7_SIGNER_INFO_free);

  // The first attribute gets c2 as a second value: only c1 is read from it.
  const Bytes d2 = der_bytes(&i2d_PKCS7_SIGNER_INFO, const_cast<const PKCS7_SIGNER_INFO*>(c2.get()));
  ASN1_TYPE* extra = ASN1_TYPE_new();
  ASN1_TYPE_set(extra, V_ASN1_SEQUENCE, raw(d2));
  ASSERT_TRUE(stack_push(stack_value(si->unauth_attr, 0)->value.set, extra));
  // A value that does not decode ends the reading.
  ASSERT_EQ(PKCS7_add_attribute_mult(si.get(), NID_countersignature, V_ASN1_SEQUENCE, raw(unhex("3000"))), 1);
  // Placed after the undecodable value. The attributes are now c1 with c2, c2, bad, c1, so the
  // expected result is c1, c2.
  ASSERT_EQ(PKCS7_add_counter_signature(si.get(), c1.get()), 1);
  got = PKCS7_get_counter_signatures(si.get());
  // Drops what the failed decoding may have queued, before the refusals below are compared.
  codes();
  ASSERT_EQ(stack_num(got), 2);
  EXPECT_EQ(sig_of(got, 0), "11");
  EXPECT_EQ(sig_of(got, 1), "22");
  stack_pop_free(got, PKCS7_SIGNER_INFO_free);

  EXPECT_EQ(PKCS7_add_counter_signature(si.get(), nullptr), 0);
  EXPECT_EQ(PKCS7_get_counter_signatures(nullptr), nullptr);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 154, 12}, {33, 155, 12}}));
}

TEST(Pk7Attr, SigningCertNamesTheCertificateBySha1IssuerAndSerial) {
  CertPtr cert = p7_cert("g256a");
  ASSERT_NE(cert, nullptr);
  // Must be the file of the certificate loaded above: its bytes are hashed here directly, while
  // X509_get_digest works from the parsed certificate.
  const Bytes der = p7_file("g256a.der");
  unsigned char sha1[20];
  ::SHA1(der.data(), der.size(), sha1);

  BUFFER* d = X509_get_digest(cert.get(), EVP_sha1());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(hex(d->data, static_cast<size_t>(d->length)), hex(sha1, sizeof sha1));
  BUFFER_free(d);

  SignerPtr si(PKCS7_SIGNER_INFO_new());
  ASSERT_EQ(PKCS7_add_signing_cert(si.get(), cert.get()), 1);
  // Adding twice must leave one attribute, since a signed attribute of the same type is replaced.
  ASSERT_EQ(PKCS7_add_signing_cert(si.get(), cert.get()), 1);
  EXPECT_EQ(nids(si->auth_attr), std::vector<int>{NID_id_aa_SigningCertificate});
  Ptr<SIGNING_CERT, SIGNING_CERT_free> sc(PKCS7_get_signing_cert(si.get()));
  ASSERT_NE(sc, nullptr);
  ASSERT_EQ(stack_num(sc->cert_ids), 1);
  EXPECT_EQ(sc->policy_info, nullptr);
  const ESS_CERT_ID* id = stack_value(sc->cert_ids, 0);
  // The version-1 form has no algorithm field because SHA-1 is implied. A null here therefore
  // tells version 1 from version 2.
  EXPECT_EQ(id->hash_alg, nullptr);
  EXPECT_EQ(hex_of(id->hash), hex(sha1, sizeof sha1));
  ASSERT_NE(id->issuer_serial, nullptr);
  ASSERT_EQ(stack_num(id->issuer_serial->issuer), 1);
  // The issuer is a list of general names, and it holds one entry, the directory name copied from
  // the certificate.
  const GENERAL_NAME* gn = stack_value(id->issuer_serial->issuer, 0);
  ASSERT_EQ(gn->type, GEN_DIRNAME);
  EXPECT_EQ(X509_NAME_cmp(gn->d.dirn, X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(::ASN1_INTEGER_cmp(id->issuer_serial->serial, X509_get_serialNumber(cert.get())), 0);

  codes();
  EXPECT_EQ(X509_get_digest(nullptr, EVP_sha1()), nullptr);
  EXPECT_EQ(PKCS7_add_signing_cert(si.get(), nullptr), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 149, 12}, {33, 150, 12}}));
}

TEST(Pk7Attr, SigningCertV2OfTheEngineIsReadBeforeV1) {
  P7Ptr p7 = p7_message("sign_g256a_cades.der");
  ASSERT_NE(p7, nullptr);
  // Borrowed from p7, which has to stay alive for the whole test.
  PKCS7_SIGNER_INFO* si = stack_value(p7->d.sign->signer_info, 0);
  // A version-1 attribute naming another certificate is passed over.
  ASSERT_EQ(PKCS7_add_signing_cert(si, p7_cert("rsa").get()), 1);
  Ptr<SIGNING_CERT, SIGNING_CERT_free> sc(PKCS7_get_signing_cert(si));
  ASSERT_NE(sc, nullptr);
  const ESS_CERT_ID* id = stack_value(sc->cert_ids, 0);
  // A set algorithm shows that the version-2 attribute was read, although a version-1 attribute is
  // now present as well.
  ASSERT_NE(id->hash_alg, nullptr);
  EXPECT_EQ(OBJ_obj2nid(id->hash_alg->algorithm), NID_GOST3411_12_256);
  // The checks above run without the engine. The digest comparison below needs it.
  if (!have_gost_engine()) VORNA_PEER_MISSING("openssl with the GOST engine");
  // With -r the output starts with the hash in hex, so its first 64 characters are the 32 digest
  // bytes. If the command fails the text is too short or different and the comparison fails.
  const std::string out = shell("openssl dgst -engine gost -md_gost12_256 -r " + p7_path("g256a.der") + " 2>/dev/null");
  EXPECT_EQ(hex_of(id->hash), out.substr(0, 64));
}

}  // namespace
}  // namespace pk7_attr
}  // namespace vorna::test
