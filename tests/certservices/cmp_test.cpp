// Management message bodies: hand-built DER of every structure read from
// read-only memory and written back byte for byte, the refusals with their
// queue entries, and the message object's attributes, requests, encoding and
// view.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "certmodel/x509_cmp.hpp"
#include "certmodel/x509_name.hpp"
#include "certmodel/x509_name_text.hpp"
#include "certservices/cmp.hpp"
#include "core/obj_mac.hpp"
#include "keystore/pkcs10_make.hpp"
#include "tests/certservices/ro_memory.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/lock_recorder.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna {
namespace {

using test::Bytes;
using CmpPtr = test::Ptr<CMP, CMP_free>;
using BufPtr = test::Ptr<BUFFER, BUFFER_free>;
using DataPtr = test::Ptr<CMP_PKI_DATA, CMP_PKI_DATA_free>;
using RespPtr = test::Ptr<CMP_RESPONSE_BODY, CMP_RESPONSE_BODY_free>;
using NamePtr = test::Ptr<X509_NAME, X509_NAME_free>;
using KeyPtr = test::Ptr<PKEY, PKEY_free>;

// Builds one DER element by putting tag and length before the content. Below 128 bytes the length
// is one byte, up to 255 it is 81 nn, and above that 82 hi lo: 200 bytes give 81 c8 and 300 give
// 82 01 2c. Content must stay within 65535 bytes, as no longer length form is written.
Bytes tlv(unsigned char tag, const Bytes& content) {
  Bytes out{tag};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }
Bytes h(const char* s) { return test::unhex(s); }

// id-cmc arc member n, as an OBJECT IDENTIFIER element.
Bytes cmc(unsigned char n) {
  Bytes o = h("06082b060105050707");
  o.push_back(n);
  return o;
}
// Body part id, type and a SET of values, in that order. bpid goes in as a single INTEGER byte, so
// it must be below 0x80 to read as positive. The values are passed already encoded and may be
// several elements joined by cat.
Bytes attr(unsigned char bpid, unsigned char type, const Bytes& values) {
  return tlv(0x30, cat({tlv(0x02, {bpid}), cmc(type), tlv(0x31, values)}));
}
const Bytes kEmpty = h("3000");
// A PKIData must show all four lists, so an omitted argument still comes out as the two bytes 30
// 00. Each argument is the joined content of its list, without the list's own header.
Bytes pki_data(const Bytes& controls, const Bytes& reqs = {}, const Bytes& cms = {}, const Bytes& other = {}) {
  return tlv(0x30, cat({tlv(0x30, controls), tlv(0x30, reqs), tlv(0x30, cms), tlv(0x30, other)}));
}
// A ResponseBody has three lists instead of four because it has no place for requests. With
// nothing in them the result is 30 06 30 00 30 00 30 00.
Bytes response(const Bytes& controls, const Bytes& cms = {}, const Bytes& other = {}) {
  return tlv(0x30, cat({tlv(0x30, controls), tlv(0x30, cms), tlv(0x30, other)}));
}
// One relative name holding one commonName as UTF8String, which is the smallest useful X.509 name.
Bytes name_der(const char* cn) {
  return tlv(0x30, tlv(0x31, tlv(0x30, cat({h("0603550403"), tlv(0x0C, text(cn))}))));
}
Bytes gentime(const char* t) { return tlv(0x18, text(t)); }

// A structurally complete certification request (the signature is not
// checked by the codec).
Bytes cert_request() {
  const Bytes alg = tlv(0x30, cat({h("06092a864886f70d010101"), h("0500")}));
  // The BIT STRING starts with 00 for no unused bits and then wraps SEQUENCE { INTEGER 0 }. It has
  // the shape of key data without being a usable RSA key, so this request suits codec tests only.
  const Bytes spki = tlv(0x30, cat({alg, tlv(0x03, h("003003020100"))}));
  // Version 0, subject, key and an empty [0] attribute list form the signed part. The same
  // algorithm element then serves as signature algorithm, and the signature is a BIT STRING with a
  // single zero byte.
  return tlv(0x30, cat({tlv(0x30, cat({h("020100"), name_der("req"), spki, h("a000")})), alg, h("03020000")}));
}

// Encodes in the usual two passes: a null output asks for the length, the second call writes and
// moves p forward. Both passes must agree and p must end exactly at the end of the buffer. Any
// disagreement yields empty bytes, which then fail the caller's comparison.
template <class T>
Bytes der_of(int (*i2d)(T*, unsigned char**), T* x) {
  const int n = i2d(x, nullptr);
  if (n <= 0) return {};
  Bytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  if (i2d(x, &p) != n || p != out.data() + n) return {};
  return out;
}

struct Case {
  // Becomes the suffix of the test name, so it must be unique in its list and hold only letters,
  // digits or underscores.
  const char* name;
  int type;  // 251 PKIData, 252 ResponseBody
  Bytes der;
};

// Status 2 for body part 1 with the text "ok". The closing INTEGER 2 is the fail info; the decoder
// can tell it from pend info only by its tag.
const Bytes kStatusFail = attr(1, 1, tlv(0x30, cat({h("020102"), tlv(0x30, h("020101")), tlv(0x0C, text("ok")),
                                                    h("020102")})));
// Status 3 for body part 1 without text. The last element is a SEQUENCE of token and time, so it
// must be taken as pend info and not as fail info.
const Bytes kStatusPend =
    attr(1, 1, tlv(0x30, cat({h("020103"), tlv(0x30, h("020101")),
                              tlv(0x30, cat({h("020107"), gentime("20260101000000Z")}))})));

// The order matters: ValuesAreTypedByTheirAttribute picks entries 8, 11, 12 and 13 by index, so
// new cases belong at the end.
std::vector<Case> round_trip_cases() {
  const Bytes revoke = tlv(0x30, cat({name_der("ca"), h("020105"), h("0a0101"), gentime("20250102030405Z"),
                                      tlv(0x04, text("abc")), tlv(0x0C, text("x"))}));
  const Bytes ext = tlv(0x30, cat({h("0603551d13"), tlv(0x04, h("3000"))}));
  return {
      {"TransactionId", 251, h("301d3015301302010106082b06010505070705310402020102300030003000")},
      {"StatusWithFailInfo", 252, response(kStatusFail)},
      {"StatusWithPendInfo", 252, response(kStatusPend)},
      {"StatusPendTokenAsOctets", 252,
       response(attr(1, 1, tlv(0x30, cat({h("020103"), tlv(0x30, h("020101")),
                                          tlv(0x30, cat({h("04020102"), gentime("20260101000000Z")}))}))))},
      {"StatusBare", 252, response(attr(1, 1, tlv(0x30, cat({h("020100"), tlv(0x30, h("020101"))}))))},
      {"RevokeRequest", 251, pki_data(attr(2, 0x11, revoke))},
      {"RevokeRequestMinimal", 251,
       pki_data(attr(2, 0x11, tlv(0x30, cat({name_der("ca"), h("02020080"), h("0a0100")}))))},
      {"AddExtensions", 251, pki_data(attr(3, 8, tlv(0x30, cat({h("020101"), tlv(0x30, h("020102020103")),
                                                               tlv(0x30, ext)}))))},
      {"UnknownAttributeAsAny", 251, pki_data(attr(4, 2, cat({tlv(0x0C, text("abc")), h("0500")})))},
      {"Nonces", 252, response(cat({attr(5, 6, h("04020102")), attr(5, 7, h("0400"))}))},
      {"RegAndResponseInfo", 251, pki_data(cat({attr(6, 0x12, h("0401aa")), attr(6, 0x13, h("0401bb"))}))},
      {"TaggedCertificationRequest", 251,
       pki_data({}, tlv(0xA0, cat({h("020101"), cert_request()})))},
      {"TaggedRequestMessage", 251, pki_data({}, h("a109300502010030008000"))},
      {"ContentInfoAndOtherMsg", 251,
       pki_data({}, {}, tlv(0x30, cat({h("020103"), tlv(0x30, cat({h("06092a864886f70d010701"),
                                                                   tlv(0xA0, h("0400"))}))})),
                tlv(0x30, cat({h("020104"), h("06032a0304"), h("040100")})))},
  };
}

// Decodes the bytes from read-only pages; NULL unless all of them were used.
void* decode_ro(int type, const Bytes& der) {
  test::ReadOnly ro(der);
  const unsigned char* p = ro.data();
  void* r = type == 251 ? static_cast<void*>(d2i_CMP_PKI_DATA(nullptr, &p, ro.size()))
                        : static_cast<void*>(d2i_CMP_RESPONSE_BODY(nullptr, &p, ro.size()));
  // A decoder that succeeds but stops early also counts as a refusal here. The body is freed first
  // so that this path does not leak.
  if (r != nullptr && p != ro.data() + ro.size()) {
    type == 251 ? CMP_PKI_DATA_free(static_cast<CMP_PKI_DATA*>(r))
                : CMP_RESPONSE_BODY_free(static_cast<CMP_RESPONSE_BODY*>(r));
    return nullptr;
  }
  return r;
}

// type must be the one the body was decoded with, because the pointer is untyped and the cast is
// not checked.
Bytes encode(int type, void* body) {
  return type == 251 ? der_of(&i2d_CMP_PKI_DATA, static_cast<CMP_PKI_DATA*>(body))
                     : der_of(&i2d_CMP_RESPONSE_BODY, static_cast<CMP_RESPONSE_BODY*>(body));
}

void body_free(int type, void* body) {
  type == 251 ? CMP_PKI_DATA_free(static_cast<CMP_PKI_DATA*>(body))
              : CMP_RESPONSE_BODY_free(static_cast<CMP_RESPONSE_BODY*>(body));
}

class CmpRoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(CmpRoundTrip, DecodesFromReadOnlyMemoryAndEncodesTheSameBytes) {
  const Case& c = GetParam();
  void* body = decode_ro(c.type, c.der);
  ASSERT_NE(body, nullptr) << test::codes().size();
  // The body is encoded after its input has gone out of scope. Decoding the output once more shows
  // that it is readable in its own right and that a second round changes nothing.
  const Bytes out = encode(c.type, body);
  body_free(c.type, body);
  EXPECT_EQ(test::hex(out), test::hex(c.der));
  void* again = decode_ro(c.type, out);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(test::hex(encode(c.type, again)), test::hex(c.der));
  body_free(c.type, again);
}

INSTANTIATE_TEST_SUITE_P(Bodies, CmpRoundTrip, ::testing::ValuesIn(round_trip_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CmpCodec, ValuesAreTypedByTheirAttribute) {
  const auto cases = round_trip_cases();
  // Two status values in one body show that the type of the last field is chosen per value and not
  // once for the whole message.
  RespPtr r(static_cast<CMP_RESPONSE_BODY*>(decode_ro(252, response(cat({kStatusFail, kStatusPend})))));
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(stack_num(r->controlSequence), 2);
  auto* fail_info = static_cast<CMP_STATUS_INFO*>(stack_value(stack_value(r->controlSequence, 0)->attrValues, 0));
  EXPECT_EQ(fail_info->other_type, CMP_OTHER_INFO_FAIL);
  EXPECT_EQ(::ASN1_INTEGER_get(static_cast<::ASN1_INTEGER*>(fail_info->other)), 2);
  auto* pend = static_cast<CMP_STATUS_INFO*>(stack_value(stack_value(r->controlSequence, 1)->attrValues, 0));
  EXPECT_EQ(pend->other_type, CMP_OTHER_INFO_PEND);
  // Only the decoding is checked here; the bytes of this entry are compared in the round trip
  // tests.
  DataPtr d(static_cast<CMP_PKI_DATA*>(decode_ro(251, cases[13].der)));
  ASSERT_NE(d, nullptr);
  DataPtr tr(static_cast<CMP_PKI_DATA*>(decode_ro(251, cases[11].der)));
  ASSERT_NE(tr, nullptr);
  EXPECT_EQ(stack_value(tr->reqSequence, 0)->type, CMP_TAGGED_REQUEST_TCR);
  DataPtr crm(static_cast<CMP_PKI_DATA*>(decode_ro(251, cases[12].der)));
  ASSERT_NE(crm, nullptr);
  EXPECT_EQ(stack_value(crm->reqSequence, 0)->type, CMP_TAGGED_REQUEST_CRM);
  EXPECT_EQ(static_cast<CRMF_CERT_REQ_MSG*>(stack_value(crm->reqSequence, 0)->value)->pop_type, CRMF_POP_RA_VERIFIED);
  DataPtr any(static_cast<CMP_PKI_DATA*>(decode_ro(251, cases[8].der)));
  ASSERT_NE(any, nullptr);
  // An attribute type without a structure of its own falls back to the generic ASN.1 method. Its
  // values, a UTF8String and a NULL, may then differ in type within one set.
  EXPECT_EQ(stack_value(any->controlSequence, 0)->meth, ASN1_TYPE_asn1_meth());
  EXPECT_EQ(stack_num(stack_value(any->controlSequence, 0)->attrValues), 2);
}

// One input that must be refused. The middle element of the wanted code names the decoder that has
// to complain, which pins down how deep the decoding got before it stopped.
struct Bad {
  const char* name;
  int type;
  Bytes der;
  test::Code want;  // an entry the failure queues
};

std::vector<Bad> bad_cases() {
  const Bytes ok = h("301d3015301302010106082b06010505070705310402020102300030003000");
  // The outer header still promises 29 content bytes and only 28 remain. The next case reaches the
  // same mismatch from the other side, with 30 promised and 29 present.
  Bytes truncated(ok.begin(), ok.end() - 1);
  Bytes longer = ok;
  longer[1] += 1;
  Bytes wrong = ok;
  wrong[0] = 0x31;
  Bytes trailing = ok;
  // The outer length is raised with the two added bytes, so the NULL lies inside the body, after
  // the fourth list. Appending it outside would test only leftover input, which the decoder may
  // leave unread.
  trailing[1] += 2;
  trailing.insert(trailing.end(), {0x05, 0x00});
  Bytes deep;
  // Forty nested indefinite-length sequences, each closed by its own end-of-contents pair. The
  // value is balanced, so the refusal cannot come from a missing terminator.
  for (int i = 0; i < 40; ++i) deep.insert(deep.end(), {0x30, 0x80});
  for (int i = 0; i < 40; ++i) deep.insert(deep.end(), {0x00, 0x00});
  return {
      {"TaggedRequestTwo", 251, pki_data({}, h("a2053003020100")), {13, ASN1_F_D2I_CMP_TAGGED_REQUEST, 4}},
      {"Truncated", 251, truncated, {13, ASN1_F_D2I_CMP_PKI_DATA, 8}},
      {"LengthBeyondInput", 251, longer, {13, ASN1_F_D2I_CMP_PKI_DATA, 8}},
      {"WrongOuterTag", 251, wrong, {13, ASN1_F_D2I_CMP_PKI_DATA, 7}},
      {"TrailingInBody", 251, trailing, {13, ASN1_F_D2I_CMP_PKI_DATA, 8}},
      {"MissingSequence", 252, h("300430003000"), {13, ASN1_F_D2I_CMP_RESPONSE_BODY, 4}},
      {"ValuesNotASet", 251, pki_data(tlv(0x30, cat({h("020101"), cmc(5), tlv(0x30, h("020101"))}))),
       {13, ASN1_F_D2I_CMP_TAGGED_ATTRIBUTE, 4}},
      {"StatusWithoutBodyList", 252, response(attr(1, 1, tlv(0x30, h("020100")))), {13, ASN1_F_D2I_CMP_STATUS_INFO, 4}},
      {"TooDeep", 251, pki_data(attr(4, 2, deep)), {13, ASN1_F_D2I_CMP_TAGGED_ATTRIBUTE, 4}},
      {"RevokeWithoutReason", 251, pki_data(attr(2, 0x11, tlv(0x30, cat({name_der("ca"), h("020105")})))),
       {13, ASN1_F_D2I_CMP_REVOKE_REQUEST, 4}},
      {"PendInfoWithoutTime", 252,
       response(attr(1, 1, tlv(0x30, cat({h("020103"), tlv(0x30, h("020101")), tlv(0x30, h("020107"))})))),
       {13, ASN1_F_D2I_CMP_PEND_INFO, 4}},
      {"ExplicitRequestMessage", 251, pki_data({}, h("a10b3009300502010030008000")),
       {13, ASN1_F_D2I_CMP_TAGGED_REQUEST, 4}},
  };
}

class CmpBad : public ::testing::TestWithParam<Bad> {};

// decode_ro also returns NULL when a decoder succeeds but leaves input over, so NULL alone proves
// little. The wanted queue entry shows that the decoder itself refused.
TEST_P(CmpBad, RefusedWithTheStructuresEntry) {
  // Reading the codes empties the queue, so this call drops whatever earlier tests left behind.
  test::codes();
  EXPECT_EQ(decode_ro(GetParam().type, GetParam().der), nullptr);
  const auto q = test::codes();
  ASSERT_FALSE(q.empty());
  bool found = false;
  // The entry may stand anywhere in the queue, since its position is not part of what is tested.
  for (const auto& c : q) found = found || c == GetParam().want;
  EXPECT_TRUE(found) << std::get<1>(q.front()) << "/" << std::get<2>(q.front()) << " first of " << q.size();
}

INSTANTIATE_TEST_SUITE_P(Bodies, CmpBad, ::testing::ValuesIn(bad_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CmpCodec, PrefixesOfARichBodyNeverDecode) {
  const Bytes der = pki_data(cat({kStatusFail, attr(2, 0x11, tlv(0x30, cat({name_der("ca"), h("020105"), h("0a0101")})))}),
                             cat({tlv(0xA0, cat({h("020101"), cert_request()})), h("a109300502010030008000")}));
  // The full body has to decode first; otherwise the refusals below could come from a mistake in
  // the hand-built bytes instead of the cut.
  DataPtr whole(static_cast<CMP_PKI_DATA*>(decode_ro(251, der)));
  ASSERT_NE(whole, nullptr);
  for (size_t n = 0; n + 1 < der.size(); ++n) EXPECT_EQ(decode_ro(251, Bytes(der.begin(), der.begin() + static_cast<long>(n))), nullptr) << n;
  // Drops the entries queued by the many refusals so that they do not reach the next test.
  test::codes();
}

// ---- The message object ----

Bytes buffer_bytes(const BUFFER* b) { return b == nullptr ? Bytes{} : Bytes(b->data, b->data + b->length); }

NamePtr name(const char* cn) {
  NamePtr n(X509_NAME_new());
  if (n) X509_NAME_add(n.get(), NID_CN, cn, -1, V_ASN1_UTF8STRING, 0);
  return n;
}

// The result is borrowed: it belongs to c and is gone once the attribute is replaced or c is
// freed.
CMP_TATTR* attribute(const CMP* c, int i) { return stack_value(c->attributes, i); }

TEST(Cmp, TransactionIdEncodesAsThePositiveInteger) {
  CmpPtr c(CMP_new());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->type, 0);
  const unsigned char id[] = {0x01, 0x02};
  BufPtr b(BUFFER_fill(id, 2));
  // b stays owned by the test, which frees it at the end, so the setter must not take it over. Raw
  // bytes 01 02 come out as 02 02 01 02.
  ASSERT_EQ(CMP_set_trans_id(c.get(), 1, b.get()), 1);
  BufPtr der(CMP_get(c.get(), 251));
  ASSERT_NE(der, nullptr);
  EXPECT_EQ(test::hex(buffer_bytes(der.get())), "301d3015301302010106082b06010505070705310402020102300030003000");
  // CMP_get does more than return bytes: it records the requested type and leaves the body it
  // built on the object.
  EXPECT_EQ(c->type, 251);
  EXPECT_NE(c->body, nullptr);
  CmpPtr back(CMP_read(der->data, der->length, 251));
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(stack_num(back->attributes), 1);
  EXPECT_EQ(attribute(back.get(), 0)->nid, NID_transactionId);
  EXPECT_EQ(attribute(back.get(), 0)->body_part_id, 1);
  EXPECT_EQ(test::hex(buffer_bytes(static_cast<BUFFER*>(attribute(back.get(), 0)->value))), "0102");
}

TEST(Cmp, DefaultTransactionIdReplacesTheFirst) {
  test::RandScope rand;
  CmpPtr c(CMP_new());
  const unsigned char info[] = {0xaa};
  BufPtr reg(BUFFER_fill(info, 1));
  // Three calls in a row show the replacing rule: the id of body part 1 is removed and the new one
  // is appended, so regInfo moves from index 1 to index 0.
  ASSERT_EQ(CMP_set_default_trans_id(c.get(), 1), 1);
  ASSERT_EQ(CMP_add_reg_info(c.get(), 2, reg.get()), 1);
  ASSERT_EQ(CMP_set_default_trans_id(c.get(), 3), 1);
  ASSERT_EQ(stack_num(c->attributes), 2);
  EXPECT_EQ(attribute(c.get(), 0)->nid, NID_regInfo);
  EXPECT_EQ(attribute(c.get(), 1)->nid, NID_transactionId);
  EXPECT_EQ(attribute(c.get(), 1)->body_part_id, 3);
  const BUFFER* id = static_cast<BUFFER*>(attribute(c.get(), 1)->value);
  ASSERT_EQ(id->length, 4);
  // The id is random but its top bit must be clear; then its four bytes can serve as a positive
  // INTEGER without an extra zero byte.
  EXPECT_LT(id->data[0], 0x80);
  BufPtr der(CMP_get(c.get(), 252));
  ASSERT_NE(der, nullptr);
  RespPtr r(static_cast<CMP_RESPONSE_BODY*>(decode_ro(252, buffer_bytes(der.get()))));
  ASSERT_NE(r, nullptr);
  auto* v = static_cast<::ASN1_INTEGER*>(stack_value(stack_value(r->controlSequence, 1)->attrValues, 0));
  EXPECT_FALSE(v->type & 0x100);  // positive
  // Shorter is allowed because DER drops leading zero bytes: a random id 00 12 34 56 is encoded in
  // three.
  EXPECT_LE(v->length, 4);
}

TEST(Cmp, ReplacingAnAttributeKeepsTheTransactionId) {
  CmpPtr c(CMP_new());
  const unsigned char id[] = {0x01, 0x02}, a[] = {0xaa}, b[] = {0xbb};
  BufPtr idb(BUFFER_fill(id, 2)), ab(BUFFER_fill(a, 1)), bb(BUFFER_fill(b, 1));
  ASSERT_EQ(CMP_set_trans_id(c.get(), 1, idb.get()), 1);
  // The last argument asks for replacement of an attribute with the same nid. Here there is none
  // yet, so the value is simply added; the next call finds it and puts bb in place of aa, leaving
  // the transaction id alone.
  ASSERT_EQ(CMP_add_octet_string(c.get(), 2, NID_regInfo, ab.get(), 1), 1);
  ASSERT_EQ(CMP_add_octet_string(c.get(), 3, NID_regInfo, bb.get(), 1), 1);
  ASSERT_EQ(stack_num(c->attributes), 2);
  EXPECT_EQ(attribute(c.get(), 0)->nid, NID_transactionId);
  EXPECT_EQ(attribute(c.get(), 1)->nid, NID_regInfo);
  EXPECT_EQ(test::hex(buffer_bytes(static_cast<BUFFER*>(attribute(c.get(), 1)->value))), "bb");
  // Without the flag another one is appended.
  ASSERT_EQ(CMP_add_octet_string(c.get(), 4, NID_regInfo, ab.get(), 0), 1);
  EXPECT_EQ(stack_num(c->attributes), 3);
}

TEST(Cmp, StatusFailInfoAndCyrillicText) {
  CmpPtr c(CMP_new());
  // "Привет" in CP1251.
  const char* cp1251 = "\xcf\xf0\xe8\xe2\xe5\xf2";
  // The arguments after the body part id are status, the body part reported on, CP1251 text and
  // fail info. In the next call a null text and a fail info of -1 mean that both optional fields
  // are left out.
  ASSERT_EQ(CMP_add_status_info(c.get(), 1, 2, 7, cp1251, 2), 1);
  ASSERT_EQ(CMP_add_status_info(c.get(), 1, 0, 8, nullptr, -1), 1);
  BufPtr der(CMP_get(c.get(), 252));
  ASSERT_NE(der, nullptr);
  const std::string hx = test::hex(buffer_bytes(der.get()));
  // Inside the message the text is UTF-8, so six CP1251 bytes become twelve. Reading it back must
  // convert it to CP1251 again, as the comparison with cp1251 below checks.
  const std::string status1 = test::hex(tlv(0x30, cat({h("020102"), tlv(0x30, h("020107")),
                                                       tlv(0x0C, h("d09fd180d0b8d0b2d0b5d182")), h("020102")})));
  const std::string status2 = test::hex(tlv(0x30, cat({h("020100"), tlv(0x30, h("020108"))})));
  EXPECT_NE(hx.find(status1), std::string::npos) << hx;
  // 31 0a is a SET of ten bytes, exactly the size of status2. The match therefore proves that
  // nothing follows the body list, which a search for status2 alone would not.
  EXPECT_NE(hx.find("310a" + status2), std::string::npos) << hx;
  CmpPtr back(CMP_read(der->data, der->length, 252));
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(stack_num(back->attributes), 2);
  auto* s1 = static_cast<CMP_STATUS*>(attribute(back.get(), 0)->value);
  auto* s2 = static_cast<CMP_STATUS*>(attribute(back.get(), 1)->value);
  EXPECT_EQ(s1->status, 2);
  EXPECT_EQ(s1->body_part, 7);
  EXPECT_EQ(s1->fail_info, 2);
  ASSERT_NE(s1->text, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s1->text->data), static_cast<size_t>(s1->text->length)), cp1251);
  EXPECT_EQ(s2->fail_info, -1);
  EXPECT_EQ(s2->text, nullptr);
}

TEST(Cmp, ReadLeavesUnlistedAttributesInTheBody) {
  // pendInfo, a senderNonce and identification beside a status.
  const Bytes der = response(cat({kStatusPend, attr(5, 6, h("04020102")), attr(5, 2, tlv(0x0C, text("id")))}));
  test::ReadOnly ro(der);
  CmpPtr c(CMP_read(ro.data(), static_cast<int>(ro.size()), 252));
  ASSERT_NE(c, nullptr) << test::codes().size();
  // Only the status becomes an attribute of the message object. The nonce and the identification
  // stay reachable through the body, whose control list still has all three entries.
  ASSERT_EQ(stack_num(c->attributes), 1);
  auto* s = static_cast<CMP_STATUS*>(attribute(c.get(), 0)->value);
  EXPECT_EQ(s->status, 3);
  // Pend info has no field checked here; what matters is that it is not mistaken for fail info, so
  // the value stays at -1.
  EXPECT_EQ(s->fail_info, -1);
  ASSERT_NE(c->body, nullptr);
  EXPECT_EQ(stack_num(static_cast<CMP_RESPONSE_BODY*>(c->body)->controlSequence), 3);
  // CMP_read leaves the message as sole owner of the decoded body. This differs from CMP_split on
  // a body the caller holds, where the count goes to 2.
  EXPECT_EQ(static_cast<CMP_RESPONSE_BODY*>(c->body)->references, 1);
}

TEST(Cmp, SplitRefusals) {
  // Text outside CP1251, two values of a held type, an empty bodyList.
  const std::vector<Bytes> bodies = {
      response(attr(1, 1, tlv(0x30, cat({h("020100"), tlv(0x30, h("020101")), tlv(0x0C, h("e697a5"))})))),
      response(attr(1, 5, h("020101020102"))),
      response(attr(1, 1, tlv(0x30, cat({h("020100"), h("3000")})))),
  };
  for (const Bytes& der : bodies) {
    test::codes();
    EXPECT_EQ(CMP_read(der.data(), static_cast<int>(der.size()), 252), nullptr);
    const auto q = test::codes();
    ASSERT_GE(q.size(), 2u);
    EXPECT_EQ(q[q.size() - 2], test::Code(66, CADB_F_CMP_SPLIT, 66));
    EXPECT_EQ(q.back(), test::Code(66, CADB_F_CMP_READ, 66));
  }
  // Another type, a decoding failure.
  const Bytes ok = response({});
  // An unknown type is turned away before any decoding, so exactly one entry is queued.
  EXPECT_EQ(CMP_read(ok.data(), static_cast<int>(ok.size()), 7), nullptr);
  EXPECT_EQ(test::codes(), std::vector<test::Code>{test::Code(66, CADB_F_CMP_READ, 66)});
  // Three lists read as a PKIData, which needs four, fail in the decoder. The next-to-last entry
  // is then from the reading step and not from the split.
  EXPECT_EQ(CMP_read(ok.data(), static_cast<int>(ok.size()), 251), nullptr);
  const auto q = test::codes();
  ASSERT_GE(q.size(), 2u);
  EXPECT_EQ(q[q.size() - 2], test::Code(66, CADB_F_CMP_READ_BIO, 13));
  EXPECT_EQ(CMP_read(nullptr, 3, 251), nullptr);
  EXPECT_EQ(CMP_split(nullptr, 251), nullptr);
}

TEST(Cmp, RevokeRequestRoundTrip) {
  CmpPtr c(CMP_new());
  NamePtr issuer = name("Issuer");
  // The top bit is set, so the INTEGER needs a leading zero: 80 01 is written as 02 03 00 80 01.
  // Reading must strip that zero again to return 8001.
  const unsigned char serial[] = {0x80, 0x01};
  BufPtr sb(BUFFER_fill(serial, 2));
  struct tm when {};
  when.tm_year = 2031 - 1900;
  // Months count from 0 in struct tm, so this is February and the whole date is 20310203040000Z.
  when.tm_mon = 1;
  when.tm_mday = 3;
  when.tm_hour = 4;
  const char* comment = "\xee\xf2\xe7\xfb\xe2";  // "отзыв"
  ASSERT_EQ(CMP_add_rev_request(c.get(), 9, issuer.get(), sb.get(), 1, &when, "secret", comment), 1);
  // Issuer, serial and body part id repeat the first request, yet both are kept: revocation
  // requests are appended, not replaced. The null arguments must come back as null and not as
  // empty values.
  ASSERT_EQ(CMP_add_rev_request(c.get(), 9, issuer.get(), sb.get(), 4, nullptr, nullptr, nullptr), 1);
  BufPtr der(CMP_get(c.get(), 251));
  ASSERT_NE(der, nullptr);
  const std::string hx = test::hex(buffer_bytes(der.get()));
  EXPECT_NE(hx.find("0203008001" "0a0101" + test::hex(gentime("20310203040000Z")) + "0406" + test::hex(text("secret")) +
                    "0c0a" "d0bed182d0b7d18bd0b2"),
            std::string::npos)
      << hx;
  CmpPtr back(CMP_read(der->data, der->length, 251));
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(stack_num(back->attributes), 2);
  auto* r = static_cast<CMP_REVREQ*>(attribute(back.get(), 0)->value);
  EXPECT_EQ(X509_NAME_cmp(r->issuer, issuer.get()), 0);
  EXPECT_EQ(test::hex(buffer_bytes(r->serial)), "8001");
  EXPECT_EQ(r->reason, 1);
  ASSERT_NE(r->invalidity_date, nullptr);
  EXPECT_EQ(r->invalidity_date->tm_year, when.tm_year);
  EXPECT_EQ(r->invalidity_date->tm_hour, 4);
  EXPECT_EQ(test::hex(buffer_bytes(r->shared_secret)), test::hex(text("secret")));
  EXPECT_EQ(test::hex(buffer_bytes(r->comment)), test::hex(text(comment)));
  auto* r2 = static_cast<CMP_REVREQ*>(attribute(back.get(), 1)->value);
  EXPECT_EQ(r2->reason, 4);
  EXPECT_EQ(r2->invalidity_date, nullptr);
  EXPECT_EQ(r2->shared_secret, nullptr);
  EXPECT_EQ(r2->comment, nullptr);
}

TEST(Cmp, RequestsAreSharedIntoThePkiDataOnly) {
  test::RandScope rand;
  KeyPtr key(PKEY_generate(388, 0, nullptr, nullptr));
  ASSERT_NE(key, nullptr);
  NamePtr subject = name("Requester");
  PKCS10* p10 = PKCS10_make(subject.get(), key.get(), nullptr, 0, nullptr, nullptr, 0, 0);
  ASSERT_NE(p10, nullptr) << test::codes().size();
  CRMF* crmf = CRMF_new();
  ASSERT_NE(crmf, nullptr);
  ASSERT_EQ(CRMF_set_pubkey_PKEY(crmf, key.get(), 0), 1);
  ASSERT_EQ(CRMF_sign(crmf, key.get(), 0), 1);
  CmpPtr c(CMP_new());
  // The push takes the caller's reference and clears the pointer, so the test must not free p10
  // afterwards. CMP_push_CRMF follows the same rule.
  ASSERT_EQ(CMP_push_PKCS10(c.get(), 5, &p10), 1);
  EXPECT_EQ(p10, nullptr);
  ASSERT_EQ(CMP_push_CRMF(c.get(), &crmf), 1);
  EXPECT_EQ(crmf, nullptr);
  // A ResponseBody carries no request.
  BufPtr resp(CMP_get(c.get(), 252));
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(test::hex(buffer_bytes(resp.get())), "3006300030003000");
  BufPtr der(CMP_get(c.get(), 251));
  ASSERT_NE(der, nullptr);
  auto* body = static_cast<CMP_PKI_DATA*>(c->body);
  ASSERT_EQ(stack_num(body->reqSequence), 2);
  auto* view = static_cast<CMP_TCERTREQ*>(stack_value(c->requests, 0)->value);
  // One reference is held by the object's request list and one by the body, so the request is
  // shared and not copied.
  EXPECT_EQ(view->req->req->references, 2);
  EXPECT_EQ(der->data[0], 0x30);
  test::ReadOnly ro(buffer_bytes(der.get()));
  CmpPtr back(CMP_read(ro.data(), static_cast<int>(ro.size()), 251));
  ASSERT_NE(back, nullptr) << test::codes().size();
  ASSERT_EQ(stack_num(back->requests), 2);
  EXPECT_EQ(stack_value(back->requests, 0)->kind, CMP_TREQ_PKCS10);
  auto* tcr = static_cast<CMP_TCERTREQ*>(stack_value(back->requests, 0)->value);
  EXPECT_EQ(tcr->body_part_id, 5);
  // Reading also checks the requests: the PKCS10 signature and, below, the CRMF proof of
  // possession are verified with the key each request carries.
  EXPECT_EQ(tcr->req->signature_valid, 1);
  EXPECT_EQ(BUFFER_cmp(tcr->req->key_fingerprint, key->fingerprint), 0);
  EXPECT_EQ(stack_value(back->requests, 1)->kind, CMP_TREQ_CRMF);
  auto* view2 = static_cast<CRMF*>(stack_value(back->requests, 1)->value);
  EXPECT_EQ(view2->pop_type, 1);
  EXPECT_EQ(view2->pop_valid, 1);
  // The raVerified request alone gives the hand-built body.
  CmpPtr ra(CMP_new());
  CRMF* r = CRMF_new();
  ASSERT_EQ(CRMF_set_pop_ra_verified(r), 1);
  ASSERT_EQ(CMP_push_CRMF(ra.get(), &r), 1);
  BufPtr rader(CMP_get(ra.get(), 251));
  // The outer 13 is 19 bytes: 2 for the empty controls, 13 for the request list and 2 each for the
  // last two lists. The request inside is the a109 form decoded in the hand-built cases.
  EXPECT_EQ(test::hex(buffer_bytes(rader.get())), "30133000300ba1093005020100300080003000" "3000");
}

TEST(Cmp, FailuresLeaveNoBodyAndReleaseValuesOnce) {
  CmpPtr c(CMP_new());
  const unsigned char id[] = {0x01};
  BufPtr b(BUFFER_fill(id, 1));
  ASSERT_EQ(CMP_set_trans_id(c.get(), 1, b.get()), 1);
  // A good body has to exist first, so that the failing call below can show that it drops the old
  // body instead of leaving stale data behind.
  BufPtr ok(CMP_get(c.get(), 251));
  ASSERT_NE(ok, nullptr);
  test::codes();
  EXPECT_EQ(CMP_get(c.get(), 7), nullptr);
  EXPECT_EQ(c->body, nullptr);
  EXPECT_EQ(CMP_get(nullptr, 251), nullptr);
  EXPECT_EQ(test::codes(), (std::vector<test::Code>{{66, CADB_F_CMP_GET, 12}, {66, CADB_F_CMP_GET, 12}}));
  // A push onto no object releases the value (once, which the sanitizers check).
  CRMF* crmf = CRMF_new();
  // The push consumes its argument even when it fails. Callers may therefore forget the pointer
  // after either outcome, and freeing it again would be a double free.
  EXPECT_EQ(CMP_push_CRMF(nullptr, &crmf), 0);
  EXPECT_EQ(crmf, nullptr);
  void* v = BUFFER_fill(id, 1);
  EXPECT_EQ(CMP_TATTR_push(nullptr, 1, NID_regInfo, &v, 0), 0);
  EXPECT_EQ(v, nullptr);
  // Status info is a structure and not an octet string, so its nid is refused here. The next call
  // fails for want of an issuer.
  EXPECT_EQ(CMP_add_octet_string(c.get(), 1, NID_cmcStatusInfo, b.get(), 0), 0);
  EXPECT_EQ(CMP_add_rev_request(c.get(), 1, nullptr, b.get(), 0, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(test::codes(), (std::vector<test::Code>{{66, CADB_F_CMP_PUSH_CRMF, 12},
                                                    {66, CADB_F_CMP_TATTR_PUSH, 12},
                                                    {66, CADB_F_CMP_ADD_OCTET_STRING, 12},
                                                    {66, CADB_F_CMP_ADD_REV_REQUEST, 12}}));
}

TEST(Cmp, BodyReferencesUnderLock28SharedRequestsUnderLock7) {
  CMP_PKI_DATA* d = CMP_PKI_DATA_new();
  ASSERT_NE(d, nullptr);
  {
    test::LockRecorder rec;
    CMP* c = CMP_split(d, 251);
    ASSERT_NE(c, nullptr);
    // The split shares the caller's body by raising its count. Freeing the message returns only
    // that one reference, so d stays valid for the test to free.
    EXPECT_EQ(d->references, 2);
    CMP_free(c);
    EXPECT_EQ(rec.ids_taken(), std::set<int>{CRYPTO_LOCK_CMS});
    EXPECT_TRUE(rec.balanced());
  }
  CMP_PKI_DATA_free(d);
  CmpPtr c(CMP_new());
  CRMF* r = CRMF_new();
  ASSERT_EQ(CMP_push_CRMF(c.get(), &r), 1);
  // Recording starts after the push, so only the locks taken by CMP_get are seen. Sharing the
  // request takes the request lock, while the newly built body takes no CMS lock.
  test::LockRecorder rec;
  BufPtr der(CMP_get(c.get(), 251));
  ASSERT_NE(der, nullptr);
  EXPECT_EQ(rec.ids_taken(), std::set<int>{CRYPTO_LOCK_X509_REQ});
  EXPECT_EQ(static_cast<CRMF*>(stack_value(c->requests, 0)->value)->msg->references, 2);
  EXPECT_TRUE(rec.balanced());
}

}  // namespace
}  // namespace vorna
