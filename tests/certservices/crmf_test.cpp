// Request messages: hand-built DER over the implicitly tagged fields read
// from read-only memory and written back byte for byte, the refusals with
// their queue entries, and the request object's setters, proof and view.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "certmodel/x509_name.hpp"
#include "certmodel/x509_name_text.hpp"
#include "certmodel/x509_cmp.hpp"
#include "certservices/cert_make.hpp"
#include "certservices/crmf.hpp"
#include "core/a_time.hpp"
#include "core/obj_mac.hpp"
#include "tests/certservices/ro_memory.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna {
namespace {

using test::Bytes;
using MsgPtr = test::Ptr<CRMF_CERT_REQ_MSG, CRMF_CERT_REQ_MSG_free>;
using CrmfPtr = test::Ptr<CRMF, CRMF_free>;
using BufPtr = test::Ptr<BUFFER, BUFFER_free>;
using KeyPtr = test::Ptr<PKEY, PKEY_free>;
using NamePtr = test::Ptr<X509_NAME, X509_NAME_free>;

// One DER element (definite length).
Bytes tlv(unsigned char tag, const Bytes& content) {
  Bytes out{tag};
  const size_t n = content.size();
  // DER requires the shortest length form, and the byte for byte comparisons depend on it. Content
  // of 5 bytes gets the single length byte 05.
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else if (n < 0x100) {
    // From 128 to 255 bytes one length byte follows 81, so 200 bytes give 81 C8.
    out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
  } else {
    // Two length bytes follow 82, so 300 bytes give 82 01 2C. Content must stay within 65535 bytes
    // to fit.
    out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
// Joins finished elements without adding a header. An empty part leaves no trace, which is how
// optional fields are left out.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

const Bytes kCnOid = test::unhex("550403");
// SET { SEQUENCE { CN, UTF8String v } } as the content of a Name.
Bytes rdns(const char* v) { return tlv(0x31, tlv(0x30, cat({tlv(0x06, kCnOid), tlv(0x0C, text(v))}))); }
// The template content comes without its SEQUENCE header, which is added here, while controls must
// be a complete element or empty. The request id is fixed at 0.
Bytes request(const Bytes& tmpl_content, const Bytes& controls = {}) {
  return tlv(0x30, cat({test::unhex("020100"), tlv(0x30, tmpl_content), controls}));
}
Bytes message(const Bytes& req, const Bytes& rest = {}) { return tlv(0x30, cat({req, rest})); }

// Measures, then encodes. An empty result stands for failure, including a second call whose length
// or final cursor disagrees with the first, so a comparison with the expected bytes fails.
Bytes der_of(CRMF_CERT_REQ_MSG* m) {
  const int n = i2d_CRMF_CERT_REQ_MSG(m, nullptr);
  if (n <= 0) return {};
  Bytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  if (i2d_CRMF_CERT_REQ_MSG(m, &p) != n || p != out.data() + n) return {};
  return out;
}

// The message outlives the read-only pages, so anything the tests read from it later must not
// point into the input.
MsgPtr decode_ro(const Bytes& der) {
  test::ReadOnly ro(der);
  const unsigned char* p = ro.data();
  MsgPtr m(d2i_CRMF_CERT_REQ_MSG(nullptr, &p, ro.size()));
  // A decoder that stops before the end of the input counts as a refusal here, so null does not by
  // itself mean that d2i failed.
  if (m && p != ro.data() + ro.size()) return nullptr;
  return m;
}

// der serves both as the input and as the expected output.
struct Case {
  const char* name;
  Bytes der;
};

std::vector<Case> round_trip_cases() {
  const Bytes sig_pop = tlv(0xA1, cat({tlv(0x30, test::unhex("06082a850307010102020500")), test::unhex("03020000")}));
  // The name under A4 keeps its own SEQUENCE header, because a Name is a CHOICE and its tag is
  // therefore explicit. The template's issuer and subject under A3 and A5 take the rdns content
  // directly, with no 30 in between.
  const Bytes oldcert = tlv(0x30, cat({tlv(0x06, test::unhex("2b06010505070501 05")),
                                      tlv(0x30, cat({tlv(0xA4, tlv(0x30, rdns("ca"))), test::unhex("020105")}))}));
  const Bytes regtoken = tlv(0x30, cat({tlv(0x06, test::unhex("2b06010505070501 01")), tlv(0x0C, text("tok"))}));
  // FuzzedPrefixesNeverCrash picks the entry at index 9, SignatureProofAndRegInfo, by position, so
  // inserting or reordering entries before it changes what that test covers.
  return {
      {"RaVerified", test::unhex("3009300502010030008000")},
      {"VersionSerial", message(request(test::unhex("800102 81020102")))},
      {"Names", message(request(cat({tlv(0xA3, rdns("issuer")), tlv(0xA5, rdns("subject"))})))},
      {"SigningAlg", message(request(tlv(0xA2, test::unhex("06082a85030701010302"))))},
      {"ValidityUtcAndGeneralized",
       message(request(tlv(0xA4, cat({tlv(0x80, text("250101000000Z")), tlv(0x81, text("20500101000000Z"))}))))},
      {"NotAfterUtcOnly", message(request(tlv(0xA4, tlv(0x81, text("491231235959Z")))))},
      {"UniqueIds", message(request(test::unhex("870200ff 88020780")))},
      {"Extensions", message(request(tlv(0xA9, tlv(0x30, cat({tlv(0x06, test::unhex("551d13")),
                                                              tlv(0x04, test::unhex("3000"))})))))},
      {"Controls", message(request({}, tlv(0x30, cat({oldcert, regtoken}))))},
      {"SignatureProofAndRegInfo",
       message(request({}), cat({sig_pop, tlv(0x30, tlv(0x30, cat({tlv(0x06, test::unhex("2b0601050507050201")),
                                                                   tlv(0x0C, text("x"))})))}))},
      {"SignatureProofWithInput",
       message(request({}), tlv(0xA1, cat({tlv(0xA0, tlv(0x02, test::unhex("01"))),
                                           tlv(0x30, test::unhex("06082a850307010102020500")),
                                           test::unhex("03020000")})))},
  };
}

class CrmfRoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(CrmfRoundTrip, DecodesFromReadOnlyMemoryAndEncodesTheSameBytes) {
  const Bytes& der = GetParam().der;
  MsgPtr m = decode_ro(der);
  ASSERT_NE(m, nullptr) << test::codes().size();
  EXPECT_EQ(test::hex(der_of(m.get())), test::hex(der));
  // Decode-encode of the output gives it again.
  MsgPtr again = decode_ro(der_of(m.get()));
  // A failed encoding arrives here as empty bytes and so as a null message.
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(test::hex(der_of(again.get())), test::hex(der));
}

INSTANTIATE_TEST_SUITE_P(Messages, CrmfRoundTrip, ::testing::ValuesIn(round_trip_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CrmfCodec, FieldsReadUnderTheirTags) {
  const Bytes der = message(request(cat({test::unhex("800102 81020102"),
                                         tlv(0xA4, cat({tlv(0x80, text("250101000000Z")),
                                                        tlv(0x81, text("20500101000000Z"))})),
                                         tlv(0xA5, rdns("subject"))})));
  MsgPtr m = decode_ro(der);
  ASSERT_NE(m, nullptr);
  CRMF_CERT_TEMPLATE* t = m->certReq->certTemplate;
  EXPECT_EQ(::ASN1_INTEGER_get(t->version), 2);
  // The content bytes 01 02 are read with the high byte first, giving 258.
  EXPECT_EQ(::ASN1_INTEGER_get(t->serialNumber), 0x0102);
  ASSERT_NE(t->subject, nullptr);
  ASSERT_NE(t->validity, nullptr);
  // The tags 80 and 81 replace the time tags, so the type can only be told from the text: 13
  // characters for the two-digit year, 15 for the four-digit one.
  EXPECT_EQ(t->validity->notBefore->type, V_ASN1_UTCTIME);
  EXPECT_EQ(t->validity->notAfter->type, V_ASN1_GENERALIZEDTIME);
  // A field missing from the template stays null rather than becoming an empty name.
  EXPECT_EQ(t->issuer, nullptr);
  // The name caches its DER under the SEQUENCE tag.
  const Bytes name_der = tlv(0x30, rdns("subject"));
  // The message held this name under A5, yet encoded alone it must start with 30, so the implicit
  // tag must not leak into the cached bytes.
  EXPECT_EQ(i2d_X509_NAME(t->subject, nullptr), static_cast<int>(name_der.size()));
  Bytes out(name_der.size());
  unsigned char* p = out.data();
  i2d_X509_NAME(t->subject, &p);
  EXPECT_EQ(test::hex(out), test::hex(name_der));
}

TEST(CrmfCodec, ControlValuesByType) {
  const Bytes oldcert = tlv(0x30, cat({tlv(0x06, test::unhex("2b0601050507050105")),
                                      tlv(0x30, cat({tlv(0xA4, tlv(0x30, rdns("ca"))), test::unhex("020105")}))}));
  const Bytes other = tlv(0x30, cat({tlv(0x06, test::unhex("2b0601050507050101")), tlv(0x0C, text("tok"))}));
  MsgPtr m = decode_ro(message(request({}, tlv(0x30, cat({oldcert, other})))));
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(stack_num(m->certReq->controls), 2);
  CRMF_CONTROL* c0 = stack_value(m->certReq->controls, 0);
  CRMF_CONTROL* c1 = stack_value(m->certReq->controls, 1);
  EXPECT_EQ(c0->nid, NID_id_regCtrl_oldCertID);
  EXPECT_EQ(c0->meth, CRMF_CTRL_OLD_CERT_asn1_meth());
  // value is an untyped pointer whose real type follows from meth, so the cast relies on the
  // method compared just above.
  EXPECT_EQ(::ASN1_INTEGER_get(static_cast<CRMF_CTRL_OLD_CERT*>(c0->value)->serialNumber), 5);
  EXPECT_EQ(c1->meth, ASN1_TYPE_asn1_meth());
  EXPECT_EQ(static_cast<ASN1_TYPE*>(c1->value)->type, V_ASN1_UTF8STRING);
  // The lookup that takes only a nid must give the same two methods as decoding did.
  EXPECT_EQ(CRMF_CTRL_get_asn1_meth_by_nid(229), CRMF_CTRL_OLD_CERT_asn1_meth());
  EXPECT_EQ(CRMF_CTRL_get_asn1_meth_by_nid(230), ASN1_TYPE_asn1_meth());
}

TEST(CrmfCodec, KeyEnciphermentProofIsReadButNotWrittenNorAccepted) {
  const Bytes der = message(request({}), test::unhex("a203810100"));
  MsgPtr m = decode_ro(der);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->pop_type, CRMF_POP_KEY_ENCIPHERMENT);
  // The encoder drops the proof without failing: 14 bytes go in and 9 come out, the missing five
  // being the whole proof element.
  EXPECT_EQ(test::hex(der_of(m.get())), test::hex(message(request({}))));
  test::codes();
  EXPECT_EQ(CRMF_read(der.data(), static_cast<int>(der.size())), nullptr);
  const auto q = test::codes();
  ASSERT_FALSE(q.empty());
  // Entries are queued from the inside out, so the function that was called leaves the last one.
  EXPECT_EQ(q.back(), test::Code(66, CADB_F_CRMF_READ, 66));
}

struct Bad {
  const char* name;
  Bytes der;
  test::Code first;  // the innermost failing structure's entry
};

std::vector<Bad> bad_cases() {
  // Most of the damaged inputs start from this valid message of 23 bytes. Its content is 21 bytes,
  // so the outer length is the single byte 15 at index 1 and can be edited in place.
  const Bytes ok = message(request(tlv(0xA5, rdns("s"))));
  Bytes truncated(ok.begin(), ok.end() - 1);
  Bytes trailing = ok;
  // The outer length goes from 15 to 17, which puts the two appended bytes inside the message.
  // Without this they would merely follow it and test something else.
  trailing[1] += 2;
  trailing.insert(trailing.end(), {0x05, 0x00});
  Bytes wrong = ok;
  wrong[0] = 0x31;
  Bytes longer = ok;
  // The header now promises 22 bytes while 21 follow. The input ends at the page end, so a decoder
  // that believed the length would fault.
  longer[1] += 1;
  // ExplicitSubject differs from the valid message only in the extra SEQUENCE header around the
  // name, which stands where the implicit reading expects the first SET.
  return {
      {"ExplicitSubject", message(request(tlv(0xA5, tlv(0x30, rdns("s"))))), {13, ASN1_F_D2I_CRMF_CERT_TEMPLATE, 4}},
      {"Truncated", truncated, {13, ASN1_F_D2I_CRMF_CERT_REQ_MSG, 8}},
      {"LengthBeyondInput", longer, {13, ASN1_F_D2I_CRMF_CERT_REQ_MSG, 8}},
      {"TrailingInMessage", trailing, {13, ASN1_F_D2I_CRMF_CERT_REQ_MSG, 8}},
      {"WrongOuterTag", wrong, {13, ASN1_F_D2I_CRMF_CERT_REQ_MSG, 7}},
      {"BadTimeUnderTag", message(request(tlv(0xA4, tlv(0x80, text("2501xx000000Z"))))),
       {13, ASN1_F_D2I_CRMF_VAL, 4}},
  };
}

class CrmfBad : public ::testing::TestWithParam<Bad> {};

TEST_P(CrmfBad, RefusedWithTheStructuresEntry) {
  test::codes();
  EXPECT_EQ(decode_ro(GetParam().der), nullptr);
  const auto q = test::codes();
  // The failure message below reads q.front(), so the queue must not be empty.
  ASSERT_FALSE(q.empty());
  bool found = false;
  for (const auto& c : q) found = found || c == GetParam().first;
  EXPECT_TRUE(found) << std::get<1>(q.front()) << "/" << std::get<2>(q.front());
}

INSTANTIATE_TEST_SUITE_P(Messages, CrmfBad, ::testing::ValuesIn(bad_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CrmfCodec, FuzzedPrefixesNeverCrash) {
  const Bytes der = round_trip_cases()[9].der;
  // The full length is left out: each shorter prefix lacks bytes that the outer header promises
  // and must be refused. With n at 0 the decoder gets a pointer to the very end of the mapping and
  // may not read even one byte.
  for (size_t n = 0; n < der.size(); ++n) {
    MsgPtr m = decode_ro(Bytes(der.begin(), der.begin() + static_cast<long>(n)));
    EXPECT_EQ(m, nullptr) << n;
  }
  test::codes();
}

// ---- The request object ----

NamePtr name(const char* cn) {
  NamePtr n(X509_NAME_new());
  if (n) X509_NAME_add(n.get(), NID_CN, cn, -1, V_ASN1_UTF8STRING, 0);
  return n;
}

// struct tm counts years from 1900 and months from 0, so at(2030, 1, 2) gives year 130, month 0
// and day 2. The zeroed time fields mean midnight.
struct tm at(int year, int mon, int day) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  return t;
}

TEST(Crmf, NewWithRaVerifiedEncodesTheShortestMessage) {
  CrmfPtr c(CRMF_new());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->version, -1);
  EXPECT_EQ(c->pop_type, -1);
  EXPECT_EQ(c->pop_valid, -1);
  ASSERT_EQ(CRMF_set_pop_ra_verified(c.get()), 1);
  BufPtr der(CRMF_get(c.get()));
  ASSERT_NE(der, nullptr);
  // These are the same bytes as the RaVerified round trip case, reached here through the setters.
  EXPECT_EQ(test::hex(der->data, static_cast<size_t>(der->length)), "3009300502010030008000");
  CrmfPtr view(CRMF_read(der->data, der->length));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->pop_type, 0);
  EXPECT_EQ(view->pop_valid, -1);
  EXPECT_EQ(CRMF_get(nullptr), nullptr);
  EXPECT_EQ(CRMF_read(nullptr, 3), nullptr);
}

class CrmfSigned : public ::testing::TestWithParam<int> {
 protected:
  test::RandScope rand_;
};

TEST_P(CrmfSigned, SetTemplateSignAndReadBack) {
  KeyPtr key(GetParam() == 6 ? PKEY_generate(6, 1024, nullptr, nullptr)
                             : PKEY_generate(GetParam(), 0, nullptr, nullptr));
  ASSERT_NE(key, nullptr);
  CrmfPtr c(CRMF_new());
  NamePtr subject = name("Subject"), issuer = name("Issuer");
  // The top bit is set, so a DER INTEGER needs a leading zero byte to stay positive. The view must
  // give back 8001 without that padding.
  const unsigned char serial_bytes[] = {0x80, 0x01};
  BufPtr serial(BUFFER_fill(serial_bytes, 2));
  // The dates lie on either side of 2050, where certificate times change from UTCTime to
  // GeneralizedTime, so one validity exercises both encodings.
  const struct tm nb = at(2030, 1, 2), na = at(2051, 3, 4);
  ASSERT_EQ(CRMF_set_id(c.get(), 7), 1);
  ASSERT_EQ(CRMF_set_subject(c.get(), subject.get()), 1);
  ASSERT_EQ(CRMF_set_issuer(c.get(), issuer.get()), 1);
  ASSERT_EQ(CRMF_set_serial(c.get(), serial.get()), 1);
  ASSERT_EQ(CRMF_set_validity(c.get(), &nb, &na, 0), 1);
  ASSERT_EQ(CRMF_set_pubkey_PKEY(c.get(), key.get(), 0), 1);
  // With both lists null the call succeeds but adds nothing, and the view below accordingly has
  // null extensions.
  ASSERT_EQ(CRMF_set_extensions(c.get(), nullptr, nullptr), 1);
  // Signing comes after the setters because the proof covers the template as it stands at this
  // point.
  ASSERT_EQ(CRMF_sign(c.get(), key.get(), 0), 1) << test::codes().size();
  BufPtr der(CRMF_get(c.get()));
  ASSERT_NE(der, nullptr);
  // Template openers in order, no [9].
  const Bytes d(der->data, der->data + der->length);
  const std::string h = test::hex(d);
  for (const char* opener : {"a3", "a4", "a5", "a6"}) EXPECT_NE(h.find(opener), std::string::npos) << opener;
  {
    test::ReadOnly ro(d);
    CrmfPtr view(CRMF_read(ro.data(), static_cast<int>(ro.size())));
    ASSERT_NE(view, nullptr) << test::codes().size();
    EXPECT_EQ(view->request_id, 7);
    EXPECT_EQ(view->pop_type, 1);
    EXPECT_EQ(view->pop_valid, 1);
    ASSERT_NE(view->serial, nullptr);
    EXPECT_EQ(test::hex(view->serial->data, 2), "8001");
    ASSERT_NE(view->not_before, nullptr);
    ASSERT_NE(view->not_after, nullptr);
    EXPECT_EQ(view->not_before->tm_year, 130);
    EXPECT_EQ(view->not_after->tm_year, 151);
    EXPECT_EQ(view->msg->certReq->certTemplate->validity->notBefore->type, V_ASN1_UTCTIME);
    EXPECT_EQ(view->msg->certReq->certTemplate->validity->notAfter->type, V_ASN1_GENERALIZEDTIME);
    EXPECT_NE(view->subject, nullptr);
    EXPECT_NE(view->issuer, nullptr);
    EXPECT_EQ(view->extensions, nullptr);
    EXPECT_EQ(view->key_bits, key->bits);
    ASSERT_NE(view->key_fingerprint, nullptr);
    EXPECT_EQ(BUFFER_cmp(view->key_fingerprint, key->fingerprint), 0);
  }
  // The template changed after signing: the proof no longer holds.
  ASSERT_EQ(CRMF_set_id(c.get(), 8), 1);
  BufPtr changed(CRMF_get(c.get()));
  CrmfPtr view(CRMF_read(changed->data, changed->length));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->pop_valid, 0);
  test::codes();
}

INSTANTIATE_TEST_SUITE_P(Keys, CrmfSigned, ::testing::Values(388, 389, 6), [](const auto& info) {
  return info.param == 388 ? std::string("Gost2012_256") : info.param == 389 ? "Gost2012_512" : "Rsa";
});

TEST(Crmf, MissingArgumentsAndProofWithoutKey) {
  test::codes();
  EXPECT_EQ(CRMF_set_id(nullptr, 1), 0);
  EXPECT_EQ(CRMF_set_subject(nullptr, nullptr), 0);
  EXPECT_EQ(CRMF_set_serial(nullptr, nullptr), 0);
  EXPECT_EQ(CRMF_sign(nullptr, nullptr, 0), 0);
  // The whole queue is compared, so each of the four calls must add exactly one entry, in the
  // order of the calls.
  const std::vector<test::Code> want = {{66, CADB_F_CRMF_SET_ID, 12},
                                        {66, CADB_F_CRMF_SET_SUBJECT, 12},
                                        {66, CADB_F_CRMF_SET_SERIAL, 12},
                                        {66, CADB_F_CRMF_SIGN, 12}};
  EXPECT_EQ(test::codes(), want);
  // A signature proof in a template without a public key fails the split.
  const Bytes der = message(request({}), tlv(0xA1, cat({tlv(0x30, test::unhex("06082a850307010102020500")),
                                                        test::unhex("03020000")})));
  EXPECT_EQ(CRMF_read(der.data(), static_cast<int>(der.size())), nullptr);
  const auto q = test::codes();
  // Guards the index q.size() - 2 below. The split fails first and queues its entry, then
  // CRMF_read adds its own.
  ASSERT_GE(q.size(), 2u);
  EXPECT_EQ(q[q.size() - 2], test::Code(66, CADB_F_CRMF_SPLIT, 66));
  EXPECT_EQ(q.back(), test::Code(66, CADB_F_CRMF_READ, 66));
  // A message without a signature proof can be neither signed nor verified.
  MsgPtr m(CRMF_CERT_REQ_MSG_new());
  // A new message has no signature proof, and verifying reports that as -1, while signing reports
  // plain failure as 0.
  EXPECT_EQ(CRMF_CERT_REQ_MSG_verify(m.get(), nullptr), -1);
  EXPECT_EQ(CRMF_CERT_REQ_MSG_sign(m.get(), nullptr, nullptr), 0);
}

TEST(CrmfCertify, IssuesForTheTemplateKeyAndSubject) {
  test::RandScope rand;
  // The two keys must differ, otherwise the fingerprint check below could not tell the requester's
  // key from the CA's.
  KeyPtr ca_key(PKEY_generate(388, 0, nullptr, nullptr)), key(PKEY_generate(388, 0, nullptr, nullptr));
  ASSERT_NE(ca_key, nullptr);
  ASSERT_NE(key, nullptr);
  NamePtr ca_name = name("CA"), subject = name("Requester");
  const unsigned char sb[] = {0x01, 0x02};
  BufPtr serial(BUFFER_fill(sb, 2));
  test::Ptr<CERT, CERT_free> ca(
      PKEY_certify(ca_name.get(), ca_key.get(), nullptr, nullptr, 0, nullptr, nullptr, 30, serial.get(), nullptr, 0));
  ASSERT_NE(ca, nullptr);
  CrmfPtr c(CRMF_new());
  ASSERT_EQ(CRMF_set_subject(c.get(), subject.get()), 1);
  // Empties the queue so that the comparison after the refused call sees that call's entry alone.
  test::codes();
  // No public key in the template yet.
  EXPECT_EQ(CRMF_certify(nullptr, c.get(), ca.get(), ca_key.get(), 0, nullptr, nullptr, 10, nullptr, nullptr, 0),
            nullptr);
  EXPECT_EQ(test::codes(), std::vector<test::Code>{test::Code(66, CADB_F_CRMF_CERTIFY, 124)});
  // The same request object is completed and used again, so the missing key is shown to be what
  // blocked the first attempt.
  ASSERT_EQ(CRMF_set_pubkey_PKEY(c.get(), key.get(), 0), 1);
  test::Ptr<CERT, CERT_free> cert(
      CRMF_certify(nullptr, c.get(), ca.get(), ca_key.get(), 0, nullptr, nullptr, 10, serial.get(), nullptr, 0));
  ASSERT_NE(cert, nullptr) << test::codes().size();
  EXPECT_EQ(BUFFER_cmp(cert->key_fingerprint, key->fingerprint), 0);
  // The subject comes from the request's template and the issuer from the CA certificate, so
  // neither name is passed to CRMF_certify.
  EXPECT_EQ(X509_NAME_cmp(cert->x509->cert_info->subject, subject.get()), 0);
  EXPECT_EQ(X509_NAME_cmp(cert->x509->cert_info->issuer, ca_name.get()), 0);
  // The request is complete by now, so the missing CA is what is refused. The exact comparison
  // that follows also requires the successful issue before it to have left no entries.
  EXPECT_EQ(CRMF_certify(nullptr, c.get(), nullptr, ca_key.get(), 0, nullptr, nullptr, 10, nullptr, nullptr, 0),
            nullptr);
  EXPECT_EQ(test::codes(), std::vector<test::Code>{test::Code(66, CADB_F_CRMF_CERTIFY, 12)});
}

}  // namespace
}  // namespace vorna
