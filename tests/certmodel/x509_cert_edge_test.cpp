// Edge cases of the certificate body codec (NULL names, unique identifiers,
// extensions in version 1, serial numbers kept as read, decoding into a given
// certificate), hostile input in exactly sized heap copies, and the records
// X509_EXTENSION, X509_EXTENSIONS and X509_PUBKEY.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "certmodel/x509.hpp"
#include "certmodel/x_all_x509.hpp"
#include "core/a_time.hpp"
#include "core/lock.hpp"
#include "tests/certmodel/x509_cert_util.hpp"
#include "tests/support/lock_recorder.hpp"
#include "tests/support/queue_codes.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::cat;
using test::Code;
using test::HeapCopy;
using test::tlv;
using test::unhex;
using test::X509Ptr;

// DER pieces of the 256-bit end-entity certificate.
struct Pieces {
  // Each member is a complete DER element, so elements can be joined in order without further
  // framing. exts alone carries an extra wrapper, the explicit [3] tag (0xA3) that a certificate
  // body puts around its extension list.
  Bytes alg, issuer, validity, subject, key, exts;
};

// The first i2d call only measures and the second writes. The write goes through the copy p
// because i2d moves the pointer it is given past the output. A length of zero or below gives an
// empty result.
template <class T, class F>
Bytes piece(T* obj, F i2d) {
  const int n = i2d(obj, nullptr);
  Bytes b(static_cast<size_t>(n > 0 ? n : 0));
  unsigned char* p = b.data();
  i2d(obj, &p);
  return b;
}

const Pieces& pieces() {
  // Built on the first call and shared by the tests after that, so the pieces must stay constant.
  // The decoded certificate is released when the lambda ends; the pieces are copies of its
  // encodings and do not point into it.
  static const Pieces p = [] {
    X509Ptr x(test::decode_cert(test::cert_file("ee256a.der")));
    X509_CINF* ci = x->cert_info;
    return Pieces{piece(ci->signature, i2d_X509_ALGOR), piece(ci->issuer, i2d_X509_NAME),
                  piece(ci->validity, i2d_X509_VAL),    piece(ci->subject, i2d_X509_NAME),
                  piece(ci->key, i2d_X509_PUBKEY),      tlv(0xA3, piece(ci->extensions, i2d_X509_EXTENSIONS))};
  }();
  return p;
}

// Version 1 is the DEFAULT value, so DER leaves the field out and the element is empty. kV0 spells
// the same version out as an explicit zero. The others follow the same form: a0 03 wraps 02 01 01
// for version 2, since the stored number is one less than the version.
const Bytes kV1{};
const Bytes kV2 = unhex("a003020101");
const Bytes kV3 = unhex("a003020102");
const Bytes kV0 = unhex("a003020100");
const Bytes kSerial = unhex("02022002");
const Bytes kNull = unhex("0500");
// Unique identifiers are implicitly tagged BIT STRINGs: 81 is [1] for the issuer and 82 is [2] for
// the subject. The first content byte counts unused bits, so 81 03 00 abcd holds the two bytes
// abcd.
const Bytes kUid1 = unhex("810300abcd");
const Bytes kUid2 = unhex("820200ef");
const Bytes kSig = unhex("0303000102");

// The outer algorithm repeats the one inside the body, while the signature is a two-byte filler.
// That is enough here because these tests decode and encode but do not verify.
Bytes cert_of(const Bytes& tbs) { return tlv(0x30, cat({tbs, pieces().alg, kSig})); }

// Puts the fields in the order a certificate body requires. An empty version or tail adds no
// bytes, so optional fields are left out by passing an empty value. tail takes whatever follows
// the key: identifiers, wrapped extensions or deliberately wrong bytes.
Bytes tbs_of(const Bytes& version, const Bytes& serial, const Bytes& issuer, const Bytes& subject,
             const Bytes& tail) {
  const Pieces& p = pieces();
  return tlv(0x30, cat({version, serial, p.alg, issuer, p.validity, subject, p.key, tail}));
}

// Looks through the whole queue because one failing decode leaves several entries, and the one of
// interest may come from an inner decoder rather than the outermost.
bool queue_has(const std::vector<Code>& q, Code c) {
  for (const Code& e : q)
    if (e == c) return true;
  return false;
}

struct BodyCase {
  // The label becomes the test's name, and the test also picks extra checks by it: a failing case
  // whose label starts with V1 must report a length mismatch in the body. Renaming a case can
  // therefore change what is checked.
  const char* label;
  Bytes version, issuer_sub;  // issuer_sub: 'i' NULL issuer, 's' NULL subject
  Bytes tail;
  bool ok;
  // False means that the bytes are not compared, as the encoder normalises the input; for a NULL
  // issuer the exact output is checked separately.
  bool same_bytes;  // re-encodes to the input
  // Used as a bit mask: bit 1 expects the issuer identifier and bit 2 the subject identifier,
  // hence 3 for both. For cases with ok false, neither this nor exts is looked at.
  int uids;         // 0 none, 1 issuerUID, 3 both
  int exts;
};

// Extensions are accepted in any of the versions tried, version 1 included, but identifiers need
// version 2 or later. The empty wrapper a3 02 30 00 decodes to no extensions and is not expected
// to come back, because an empty list is not written.
std::vector<BodyCase> body_cases() {
  const Pieces& p = pieces();
  return {
      {"NullIssuer", kV3, {'i'}, p.exts, true, false, 0, 10},
      {"NullSubject", kV3, {'s'}, p.exts, true, false, 0, 10},
      {"V1WithExtensions", kV1, {}, p.exts, true, true, 0, 10},
      {"V1WithIssuerUid", kV1, {}, kUid1, false, false, 0, 0},
      {"V1ExplicitZeroWithUid", kV0, {}, kUid1, false, false, 0, 0},
      {"V2WithBothUids", kV2, {}, cat({kUid1, kUid2}), true, true, 3, 0},
      {"V3WithUidsAndExtensions", kV3, {}, cat({kUid1, kUid2, p.exts}), true, true, 3, 10},
      {"V3WithIssuerUidOnly", kV3, {}, cat({kUid1, p.exts}), true, true, 1, 10},
      {"V3ConstructedUid", kV3, {}, unhex("a1050303000102"), false, false, 0, 0},
      {"V3TruncatedUid", kV3, {}, unhex("810500ab"), false, false, 0, 0},
      {"V3UidsInWrongOrder", kV3, {}, cat({kUid2, kUid1}), false, false, 0, 0},
      {"V3EmptyExtensionWrapper", kV3, {}, unhex("a3023000"), true, false, 0, 0},
      {"V3TrailingGarbage", kV3, {}, unhex("0500"), false, false, 0, 0},
  };
}

class CertBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(CertBody, Decodes) {
  const BodyCase& c = GetParam();
  const Pieces& p = pieces();
  const bool null_iss = !c.issuer_sub.empty() && c.issuer_sub[0] == 'i';
  const bool null_sub = !c.issuer_sub.empty() && c.issuer_sub[0] == 's';
  // NULL (05 00) takes the place of a whole name, where a SEQUENCE would normally stand.
  const Bytes der =
      cert_of(tbs_of(c.version, kSerial, null_iss ? kNull : p.issuer, null_sub ? kNull : p.subject, c.tail));
  const Bytes before = der;
  ERR_clear_error();
  X509Ptr x(test::decode_cert(der));
  EXPECT_EQ(der, before);
  if (!c.ok) {
    EXPECT_EQ(x, nullptr);
    const auto q = test::codes();
    ASSERT_FALSE(q.empty());
    EXPECT_EQ(q.back(), Code(ERR_LIB_ASN1, ASN1_F_D2I_X509, ASN1_R_NESTED_ASN1_ERROR));
    // These inputs fail because bytes are left over at the end of the body, not because a field is
    // malformed. With the identifiers swapped, tag 82 is taken as the subject's, and the 81
    // element after it no longer has a field to go to.
    if (std::string(c.label).rfind("V1", 0) == 0 || std::string(c.label) == "V3TrailingGarbage" ||
        std::string(c.label) == "V3UidsInWrongOrder") {
      EXPECT_TRUE(queue_has(q, Code(ERR_LIB_ASN1, ASN1_F_D2I_X509_CINF, ASN1_R_ASN1_LENGTH_MISMATCH)))
          << ::testing::PrintToString(q);
    }
    return;
  }
  ASSERT_NE(x, nullptr) << ::testing::PrintToString(test::codes());
  X509_CINF* ci = x->cert_info;
  EXPECT_EQ(ci->issuerUID != nullptr, (c.uids & 1) != 0);
  EXPECT_EQ(ci->subjectUID != nullptr, (c.uids & 2) != 0);
  if (ci->issuerUID != nullptr) {
    EXPECT_EQ(test::hex(ci->issuerUID->data, 2), "abcd");
  }
  EXPECT_EQ(stack_num(ci->extensions), c.exts);
  const Bytes out = test::cert_der(x.get());
  if (c.same_bytes) {
    EXPECT_EQ(out, der);
  }
  if (null_iss) {
    EXPECT_EQ(X509_NAME_entry_count(ci->issuer), 0);
    // A NULL name is held as a name without entries, so it is written back as the empty SEQUENCE
    // 30 00 while the other fields keep their bytes.
    EXPECT_EQ(out, cert_of(tbs_of(c.version, kSerial, unhex("3000"), p.subject, c.tail)));
  }
  if (null_sub) {
    EXPECT_EQ(X509_NAME_entry_count(ci->subject), 0);
    ASSERT_NE(x->name, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Edge, CertBody, ::testing::ValuesIn(body_cases()),
                         [](const ::testing::TestParamInfo<BodyCase>& i) { return std::string(i.param.label); });

TEST(CertBodyEncode, UidsAreWrittenWhateverTheVersionAndEmptyExtensionsAreNot) {
  X509Ptr x(test::decode_cert(cert_of(tbs_of(kV1, kSerial, pieces().issuer, pieces().subject, {}))));
  ASSERT_NE(x, nullptr);
  X509_CINF* ci = x->cert_info;
  // The unused-bit count is derived from the trailing zero bits, as no explicit count is set on
  // the string. 0x5a is 01011010 and ends in one zero bit, so the expected element is 82 02 01 5a.
  const unsigned char bits[] = {0x5a};
  ci->subjectUID = ::ASN1_STRING_type_new(V_ASN1_BIT_STRING);
  ::ASN1_STRING_set(ci->subjectUID, bits, 1);
  // An allocated but empty stack must encode like an absent one, so no a3 wrapper appears in the
  // expected bytes.
  ci->extensions = stack_new<X509_EXTENSION>();
  const Bytes out = test::cert_der(x.get());
  EXPECT_EQ(out, cert_of(tbs_of(kV1, kSerial, pieces().issuer, pieces().subject, unhex("8202015a"))));
}

// Serial numbers: kept as read, libcrypto's value where it has one.
struct SerialCase {
  const char* label;
  const char* der;
  bool ok;
  // The value -2 is a marker that skips the comparison, used for the twenty-byte serial, which
  // does not fit in a long. A new case whose real value is -2 would go unchecked.
  long value;  // ASN1_INTEGER_get
};

// Negative serials are two's complement: ff7f is -129, and ffff00 is -256 with one redundant ff in
// front. In the last case the length of five takes in 01 and the first four bytes of the algorithm
// that follows, so the body breaks at the next field.
const SerialCase kSerials[] = {
    {"Five", "020105", true, 5},
    {"Padded", "02020001", true, 1},
    {"MinusOne", "0201ff", true, -1},
    {"PaddedMinusOne", "0202ffff", true, -1},
    {"Minimal128", "02020080", true, 128},
    {"MinusOneTwentyNine", "0202ff7f", true, -129},
    {"PaddedMinus256", "0203ffff00", true, -256},
    {"Zero", "020100", true, 0},
    {"TwentyBytes", "02147fffffffffffffffffffffffffffffffffffffff", true, -2},
    {"Empty", "0200", false, 0},
    {"Constructed", "2203020101", false, 0},
    {"WrongTag", "0a0101", false, 0},
    {"LongerThanInput", "020501", false, 0},
};

class CertSerial : public ::testing::TestWithParam<SerialCase> {};

// Padding that DER forbids must survive a round trip. For 02020001 the number reads as 1, yet the
// encoding has to keep the leading zero byte; normalising it would change the signed bytes of the
// certificate.
TEST_P(CertSerial, KeptAsRead) {
  const SerialCase& c = GetParam();
  const Pieces& p = pieces();
  const Bytes der = cert_of(tbs_of(kV3, unhex(c.der), p.issuer, p.subject, p.exts));
  ERR_clear_error();
  X509Ptr x(test::decode_cert(der));
  if (!c.ok) {
    EXPECT_EQ(x, nullptr);
    EXPECT_TRUE(queue_has(test::codes(), Code(ERR_LIB_ASN1, ASN1_F_D2I_X509_CINF, ASN1_R_NESTED_ASN1_ERROR)));
    return;
  }
  ASSERT_NE(x, nullptr) << ::testing::PrintToString(test::codes());
  EXPECT_EQ(test::cert_der(x.get()), der);
  if (c.value != -2) {
    EXPECT_EQ(::ASN1_INTEGER_get(x->cert_info->serialNumber), c.value);
  }
  // The serial alone through libcrypto's encoder gives the bytes read.
  unsigned char* out = nullptr;
  const int n = ::i2d_ASN1_INTEGER(x->cert_info->serialNumber, &out);
  EXPECT_EQ(test::hex(out, static_cast<size_t>(n)), c.der);
  ::OPENSSL_free(out);
}

INSTANTIATE_TEST_SUITE_P(Edge, CertSerial, ::testing::ValuesIn(kSerials),
                         [](const ::testing::TestParamInfo<SerialCase>& i) { return std::string(i.param.label); });

TEST(CertGiven, DecodingIntoACertificateReplacesItsFields) {
  const Pieces& p = pieces();
  const Bytes with_uids = cert_of(tbs_of(kV3, kSerial, p.issuer, p.subject, cat({kUid1, kUid2, p.exts})));
  X509Ptr x(test::decode_cert(with_uids));
  ASSERT_NE(x, nullptr);
  // Taken as a copy, because the next decode into x replaces the name string it comes from.
  const std::string first_name = x->name;
  // A 512-bit CA certificate (version 3, no identifiers): its bodies' fields
  // replace the old ones, the identifiers go as the version is above 1.
  const Bytes ca = test::cert_file("ca512.der");
  HeapCopy buf(ca);
  const unsigned char* q = buf.data();
  X509* given = x.get();
  // On success d2i returns the object passed in, so x remains the sole owner and nothing new has
  // to be released.
  ASSERT_EQ(d2i_X509(&given, &q, buf.size()), x.get());
  EXPECT_EQ(test::cert_der(x.get()), ca);
  EXPECT_EQ(x->cert_info->issuerUID, nullptr);
  EXPECT_NE(std::string(x->name), first_name);
  EXPECT_EQ(stack_num(x->cert_info->extensions), 3);

  // Version 1 input: the version goes, older identifiers stay.
  X509Ptr y(test::decode_cert(with_uids));
  // The input has neither identifiers nor extensions, yet the two are treated differently: the old
  // extension list is dropped, while the old identifiers remain because version 1 skips the step
  // that would clear them.
  const Bytes v1 = cert_of(tbs_of(kV1, kSerial, p.issuer, p.subject, {}));
  HeapCopy b1(v1);
  q = b1.data();
  given = y.get();
  ASSERT_EQ(d2i_X509(&given, &q, b1.size()), y.get());
  EXPECT_EQ(y->cert_info->version, nullptr);
  EXPECT_NE(y->cert_info->issuerUID, nullptr);
  EXPECT_NE(y->cert_info->subjectUID, nullptr);
  EXPECT_EQ(stack_num(y->cert_info->extensions), 0);

  // A failing decode leaves a given certificate (as far as decoded) alive.
  Bytes bad = ca;
  // The outer length now promises three bytes more than the buffer holds. On failure neither given
  // nor q may move, and y must still be releasable exactly once by its owner.
  bad.resize(bad.size() - 3);
  HeapCopy b2(bad);
  q = b2.data();
  given = y.get();
  ERR_clear_error();
  EXPECT_EQ(d2i_X509(&given, &q, b2.size()), nullptr);
  EXPECT_EQ(given, y.get());
  EXPECT_EQ(q, b2.data());
  // Drains the entries of the failure just provoked so that they do not reach a later check of the
  // queue.
  test::codes();
}

TEST(CertRecord, ReferencesAndTheMethodRecord) {
  X509* x = X509_new();
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->references, 1);
  EXPECT_EQ(x->name, nullptr);
  EXPECT_EQ(x->cert_info->version, nullptr);
  EXPECT_NE(x->cert_info->key, nullptr);
  // CRYPTO_add returns the new count, 2. The first X509_free then only drops a reference, which is
  // why x may still be read on the next line; the second one releases the record.
  EXPECT_EQ(CRYPTO_add(&x->references, 1, CRYPTO_LOCK_X509), 2);
  X509_free(x);
  EXPECT_EQ(x->references, 1);
  X509_free(x);
  X509_free(nullptr);
  EXPECT_EQ(i2d_X509(nullptr, nullptr), 0);
  EXPECT_EQ(i2d_X509_CINF(nullptr, nullptr), 0);
  const X509_ASN1_METHOD* m = X509_asn1_meth();
  EXPECT_EQ(m->i2d, &i2d_X509);
  EXPECT_EQ(m->d2i, &d2i_X509);
  EXPECT_EQ(m->create, &X509_new);
  EXPECT_EQ(m->destroy, &X509_free);
  // A new certificate has no validity times yet: it cannot be written until
  // they are set.
  X509Ptr e(X509_new());
  // An encoder that cannot write a required field returns -1, unlike the 0 it returns for a null
  // certificate. Callers that size a buffer from the result have to handle both.
  EXPECT_EQ(i2d_X509(e.get(), nullptr), -1);
  // The times are seconds since the epoch, so the validity runs for one day from the start of
  // 1970. Both strings belong to the certificate from here on and are released with it.
  e->cert_info->validity->notBefore = vorna::ASN1_TIME_set(nullptr, 0);
  e->cert_info->validity->notAfter = vorna::ASN1_TIME_set(nullptr, 86400);
  const int n = i2d_X509(e.get(), nullptr);
  ASSERT_GT(n, 0);
  Bytes der(static_cast<size_t>(n));
  unsigned char* w = der.data();
  EXPECT_EQ(i2d_X509(e.get(), &w), n);
  X509Ptr back(test::decode_cert(der));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(test::cert_der(back.get()), der);
}

// ---- hostile input ----

TEST(CertHostile, EveryTruncationFailsWithAnEntry) {
  const Bytes der = test::cert_file("ee256a.der");
  // Covers every length from empty input to one byte short of the whole certificate.
  for (size_t n = 0; n < der.size(); ++n) {
    Bytes cut(der.begin(), der.begin() + static_cast<long>(n));
    ERR_clear_error();
    // The copy has exactly n bytes, so a decoder that reads past the cut leaves the allocation,
    // where a memory checker can notice it.
    HeapCopy buf(cut);
    const unsigned char* p = buf.data();
    X509* x = d2i_X509(nullptr, &p, buf.size());
    EXPECT_EQ(x, nullptr) << n;
    X509_free(x);
    // A failed decode must leave the caller's pointer at the start, so that the caller can tell
    // that nothing was consumed.
    EXPECT_EQ(p, buf.data());
    const auto q = test::codes();
    ASSERT_FALSE(q.empty()) << n;
    EXPECT_EQ(std::get<0>(q.back()), ERR_LIB_ASN1);
    EXPECT_EQ(std::get<1>(q.back()), ASN1_F_D2I_X509);
  }
}

struct HostileCase {
  const char* label;
  Bytes der;
  int reason;  // of the outermost entry
};

std::vector<HostileCase> hostile_cases() {
  const Bytes good = test::cert_file("ee256a.der");
  Bytes wrong_tag = good;
  wrong_tag[0] = 0x31;
  Bytes long_len = good;
  // The certificate starts 30 82 hh ll, so index 3 is the low byte of the outer length. Adding one
  // claims a single byte more than the input has.
  long_len[3] = static_cast<unsigned char>(long_len[3] + 1);
  Bytes deep;
  // Two hundred nested SEQUENCEs of indefinite length, none of them closed. The decoder has to
  // give up with an error instead of following the nesting; deep_ext puts the same chain inside
  // the extension wrapper to reach it through another path.
  for (int i = 0; i < 200; ++i) deep.insert(deep.end(), {0x30, 0x80});
  Bytes deep_ext = cert_of(tbs_of(kV3, kSerial, pieces().issuer, pieces().subject, cat({{0xA3, 0x80}, deep})));
  // Four length bytes of ff claim 4294967295 bytes of content in a six-byte input, which tests the
  // length arithmetic as well as the bound.
  Bytes huge = unhex("3084ffffffff");
  return {
      {"WrongOuterTag", wrong_tag, ASN1_R_EXPECTING_AN_ASN1_SEQUENCE},
      {"LengthBeyondInput", long_len, ASN1_R_ASN1_LENGTH_MISMATCH},
      {"HugeLength", huge, ASN1_R_ASN1_LENGTH_MISMATCH},
      {"BadHeader", unhex("30"), ASN1_R_BAD_GET_ASN1_OBJECT_CALL},
      {"TooDeep", deep, ASN1_R_NESTED_ASN1_ERROR},
      {"TooDeepInExtensions", deep_ext, ASN1_R_NESTED_ASN1_ERROR},
      {"TrailingInside", tlv(0x30, cat({good, unhex("0500")})), ASN1_R_NESTED_ASN1_ERROR},
  };
}

class CertHostileTable : public ::testing::TestWithParam<HostileCase> {};

TEST_P(CertHostileTable, FailsWithTheNamedEntry) {
  ERR_clear_error();
  HeapCopy buf(GetParam().der);
  const unsigned char* p = buf.data();
  X509* x = d2i_X509(nullptr, &p, buf.size());
  EXPECT_EQ(x, nullptr);
  X509_free(x);
  const auto q = test::codes();
  ASSERT_FALSE(q.empty());
  // The last entry is the one added by the outermost decoder. When an inner decoder failed, its
  // reason is just the nested error, and the detail lies in the earlier entries.
  EXPECT_EQ(q.back(), Code(ERR_LIB_ASN1, ASN1_F_D2I_X509, GetParam().reason)) << ::testing::PrintToString(q);
}

INSTANTIATE_TEST_SUITE_P(Hostile, CertHostileTable, ::testing::ValuesIn(hostile_cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& i) { return std::string(i.param.label); });

// Input may use the indefinite form, but output is always definite. The header is exchanged for 30
// 80 and two zero bytes close the content, so encoding the result must give the original file
// again.
TEST(CertHostile, IndefiniteLengthsAreRead) {
  // The outer SEQUENCE in the indefinite form.
  const Bytes good = test::cert_file("ee256a.der");
  Asn1Header h;
  ASSERT_TRUE(asn1_read_header(good.data(), static_cast<long>(good.size()), &h));
  Bytes indef = {0x30, 0x80};
  indef.insert(indef.end(), good.begin() + h.hlen, good.end());
  indef.insert(indef.end(), {0x00, 0x00});
  X509Ptr x(test::decode_cert(indef));
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(test::cert_der(x.get()), good);
}

// ---- X509_EXTENSION and X509_EXTENSIONS ----

using ExtPtr = test::Ptr<X509_EXTENSION, X509_EXTENSION_free>;

TEST(CertExtension, CreateEncodeDecodeCopy) {
  ::ASN1_STRING* v = ::ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
  ::ASN1_STRING_set(v, unhex("30030101ff").data(), 5);
  // Any nonzero critical argument is stored as 1, which the 5 passed here shows. The encoding adds
  // up as 5 bytes of object, 3 of BOOLEAN and 7 of value, 15 in all, hence 30 0f.
  ExtPtr ex(vorna::X509_EXTENSION_create_by_NID(nullptr, NID_basicConstraints, 5, v));
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->critical, 1);
  const Bytes der = piece(ex.get(), i2d_X509_EXTENSION);
  EXPECT_EQ(test::hex(der), "300f0603551d130101ff040530030101ff");
  // libcrypto reads the same extension.
  const unsigned char* q = der.data();
  ::X509_EXTENSION* theirs = ::d2i_X509_EXTENSION(nullptr, &q, static_cast<long>(der.size()));
  ASSERT_NE(theirs, nullptr);
  EXPECT_EQ(::X509_EXTENSION_get_critical(theirs), 1);
  ::X509_EXTENSION_free(theirs);
  ExtPtr copy(X509_EXTENSION_dup(ex.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(piece(copy.get(), i2d_X509_EXTENSION), der);
  EXPECT_EQ(OBJ_obj2nid(copy->object), NID_basicConstraints);

  // Refilled in place by OBJ, not critical: no BOOLEAN.
  X509_EXTENSION* given = ex.get();
  // Passing no data keeps the value already in the record, so only the object and the critical
  // flag change. FALSE is the default and is left out: 5 bytes of object and 7 of value give 30
  // 0c.
  ASSERT_EQ(vorna::X509_EXTENSION_create_by_OBJ(&given, OBJ_nid2obj(NID_keyUsage), 0, nullptr), ex.get());
  EXPECT_EQ(test::hex(piece(ex.get(), i2d_X509_EXTENSION)), "300c0603551d0f040530030101ff");
  // The string stayed the test's own throughout, although two calls worked on an extension built
  // from it.
  vorna::ASN1_STRING_free(v);

  ERR_clear_error();
  EXPECT_EQ(vorna::X509_EXTENSION_create_by_NID(nullptr, 99999, 0, nullptr), nullptr);
  EXPECT_EQ(test::codes(), std::vector<Code>{Code(ERR_LIB_X509, X509_F_X509_EXTENSION_CREATE_BY_NID, X509_R_UNKNOWN_NID)});
}

// An explicit FALSE is accepted but not written back, so the outer length falls by three, from 0e
// to 0b. In the truncated case the outer length of ten is right, but the value header 04 03
// promises three bytes where none remain.
TEST(CertExtension, CodecEdges) {
  struct {
    const char* der;
    bool ok;
    int critical;
    const char* again;  // re-encoding, "" for the same bytes
  } cases[] = {
      {"300f0603551d130101ff040530030101ff", true, 1, ""},
      {"300b0603551d0f0404030207 80", true, 0, ""},
      {"300e0603551d0f0101000404030207 80", true, 0, "300b0603551d0f040403020780"},  // explicit FALSE
      {"300a0603551d0f0101ff0403", false, 0, ""},  // truncated value
      {"30070603551d0f0500", false, 0, ""},        // value not an OCTET STRING
      {"300b0603551d0f0102ffff0400", false, 0, ""}, // BOOLEAN of two bytes
  };
  for (const auto& c : cases) {
    std::string h = c.der;
    // The spaces in some table entries are only for reading and must go before the hex is decoded
    // and compared.
    h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
    const Bytes der = unhex(h);
    HeapCopy buf(der);
    const unsigned char* p = buf.data();
    ERR_clear_error();
    ExtPtr ex(d2i_X509_EXTENSION(nullptr, &p, buf.size()));
    ASSERT_EQ(ex != nullptr, c.ok) << h;
    if (!c.ok) {
      const auto q = test::codes();
      ASSERT_FALSE(q.empty());
      EXPECT_EQ(std::get<1>(q.back()), ASN1_F_D2I_X509_EXTENSION);
      continue;
    }
    EXPECT_EQ(ex->critical, c.critical);
    EXPECT_EQ(test::hex(piece(ex.get(), i2d_X509_EXTENSION)), *c.again ? c.again : h);
  }
}

TEST(CertExtensions, SequenceOfExtensionsAppendsToAGivenStack) {
  X509Ptr x(test::decode_cert(test::cert_file("ee256a.der")));
  ASSERT_NE(x, nullptr);
  const Bytes list = piece(x->cert_info->extensions, i2d_X509_EXTENSIONS);
  HeapCopy buf(list);
  const unsigned char* p = buf.data();
  X509_EXTENSIONS* sk = d2i_X509_EXTENSIONS(nullptr, &p, buf.size());
  ASSERT_NE(sk, nullptr);
  EXPECT_EQ(stack_num(sk), 10);
  EXPECT_EQ(piece(sk, i2d_X509_EXTENSIONS), list);
  p = buf.data();
  // Decoding into an existing list adds to it, so ten extensions become twenty. This differs from
  // decoding into a certificate, whose old extensions are replaced.
  ASSERT_EQ(d2i_X509_EXTENSIONS(&sk, &p, buf.size()), sk);
  EXPECT_EQ(stack_num(sk), 20);
  // A broken list leaves the given stack as far as read.
  Bytes cut = list;
  cut.resize(cut.size() - 2);
  cut[1] = static_cast<unsigned char>(cut[1]);
  HeapCopy b2(cut);
  p = b2.data();
  ERR_clear_error();
  // A failure does not release a list that the caller passed in: sk is still owned here and is
  // freed below.
  EXPECT_EQ(d2i_X509_EXTENSIONS(&sk, &p, b2.size()), nullptr);
  EXPECT_FALSE(test::codes().empty());
  X509_EXTENSIONS_free(sk);
  // Indefinite form.
  Bytes indef = {0x30, 0x80};
  Asn1Header h;
  ASSERT_TRUE(asn1_read_header(list.data(), static_cast<long>(list.size()), &h));
  indef.insert(indef.end(), list.begin() + h.hlen, list.end());
  indef.insert(indef.end(), {0, 0});
  HeapCopy b3(indef);
  p = b3.data();
  sk = d2i_X509_EXTENSIONS(nullptr, &p, b3.size());
  ASSERT_NE(sk, nullptr);
  // The pointer must also have passed the two closing zero bytes, otherwise a caller reading
  // further elements would start on them.
  EXPECT_EQ(p, b3.data() + b3.size());
  EXPECT_EQ(piece(sk, i2d_X509_EXTENSIONS), list);
  X509_EXTENSIONS_free(sk);
  EXPECT_EQ(i2d_X509_EXTENSIONS(nullptr, nullptr), 0);
}

// ---- X509_PUBKEY ----

using PubkeyPtr = test::Ptr<X509_PUBKEY, X509_PUBKEY_free>;

TEST(CertPubkey, EqualsLibcryptoAndDropsACachedKey) {
  for (const char* f : {"ca256a.der", "ca256b.der", "ca512.der", "carsa.der"}) {
    const Bytes der = test::cert_file(f);
    const unsigned char* q = der.data();
    ::X509* theirs = ::d2i_X509(nullptr, &q, static_cast<long>(der.size()));
    ASSERT_NE(theirs, nullptr) << f;
    unsigned char* spki = nullptr;
    const int n = ::i2d_X509_PUBKEY(::X509_get_X509_PUBKEY(theirs), &spki);
    ASSERT_GT(n, 0);
    // Copied out because libcrypto allocated the buffer and it is released before the comparison.
    const Bytes want(spki, spki + n);
    ::OPENSSL_free(spki);
    ::X509_free(theirs);

    X509Ptr x(test::decode_cert(der));
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(piece(x->cert_info->key, i2d_X509_PUBKEY), want) << f;
    HeapCopy buf(want);
    const unsigned char* p = buf.data();
    PubkeyPtr k(d2i_X509_PUBKEY(nullptr, &p, buf.size()));
    ASSERT_NE(k, nullptr);
    // Decoding keeps only the algorithm and the key bits; no key object is made at this point.
    EXPECT_EQ(k->pkey, nullptr);
    EXPECT_EQ(piece(k.get(), i2d_X509_PUBKEY), want);
    // A reused record loses its cached key.
    k->pkey = EVP_PKEY_new();
    p = buf.data();
    X509_PUBKEY* given = k.get();
    ASSERT_EQ(d2i_X509_PUBKEY(&given, &p, buf.size()), k.get());
    // The cached key belonged to the earlier contents. Keeping it would let a reused record hand
    // out a key that does not match its bits.
    EXPECT_EQ(k->pkey, nullptr);
  }
  PubkeyPtr empty(X509_PUBKEY_new());
  ASSERT_NE(empty, nullptr);
  // The empty record still encodes: an algorithm holding a one-byte object identifier (5 bytes in
  // all) and a BIT STRING without data (3 bytes), together the 8 that the header states.
  EXPECT_EQ(test::hex(piece(empty.get(), i2d_X509_PUBKEY)), "3008" "3003060100" "030100");
  EXPECT_EQ(i2d_X509_PUBKEY(nullptr, nullptr), 0);
  ERR_clear_error();
  // The outer lengths are consistent (2 + 3 = 5), so the failure has to come from the contents:
  // the algorithm is empty, and an OCTET STRING stands where the key's BIT STRING belongs.
  const Bytes bad = unhex("300530000401" "00");
  HeapCopy b(bad);
  const unsigned char* p = b.data();
  EXPECT_EQ(d2i_X509_PUBKEY(nullptr, &p, b.size()), nullptr);
  const auto q = test::codes();
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q.back(), Code(ERR_LIB_ASN1, ASN1_F_D2I_X509_PUBKEY, ASN1_R_NESTED_ASN1_ERROR));
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

// ---- locks ----

int lock30_levels(const test::LockRecorder& rec) {
  // Returns the deepest nesting of the ASN1 lock, not the number of times it was taken. Take,
  // take, release, release counts 1, 2, 1, 0 and gives 2, while two separate take and release
  // pairs give 1.
  int max = 0, held = 0;
  for (auto [mode, id] : rec.calls()) {
    if (id != CRYPTO_LOCK_ASN1) continue;
    held += (mode & CRYPTO_LOCK) ? 1 : -1;
    max = std::max(max, held);
  }
  return max;
}

// For versions above 1 the identifier step holds the lock even when no identifier is present,
// giving depth 1, and reading an identifier takes it once more, giving 2. The malformed identifier
// checks that the failing path also gives back what it took.
TEST(CertLocks, UniqueIdentifiersAreReadUnderLock30AndItIsFreeAfterwards) {
  const Pieces& p = pieces();
  struct {
    Bytes tail;
    bool ok;
    int levels;
  } cases[] = {
      {cat({kUid1, kUid2}), true, 2},
      {p.exts, true, 1},
      {unhex("810500ab"), false, 2},
  };
  for (const auto& c : cases) {
    const Bytes der = cert_of(tbs_of(kV3, kSerial, p.issuer, p.subject, c.tail));
    // Created after the input is built, so that only the decode is recorded. x is declared later
    // and is therefore released while the recorder still exists.
    test::LockRecorder rec;
    X509Ptr x(test::decode_cert(der));
    EXPECT_EQ(x != nullptr, c.ok);
    EXPECT_TRUE(rec.balanced());
    EXPECT_EQ(lock30_levels(rec), c.levels);
    test::codes();
  }
  // Version 1: the identifier step does not run.
  test::LockRecorder rec;
  X509Ptr x(test::decode_cert(cert_of(tbs_of(kV1, kSerial, p.issuer, p.subject, p.exts))));
  EXPECT_NE(x, nullptr);
  // The input has extensions but no version field, which shows that reading extensions alone does
  // not take this lock.
  EXPECT_EQ(rec.ids_taken().count(CRYPTO_LOCK_ASN1), 0u);
}

TEST(CertLocks, ReleaseTakesLock3AndTheHeldKeyLock10) {
  X509* x = test::decode_cert(test::cert_file("ee256a.der"));
  ASSERT_NE(x, nullptr);
  // The certificate owns this key, so releasing the certificate must drop the key's reference too,
  // under the key's own lock. The recorder starts afterwards and sees the release alone.
  x->pkey = EVP_PKEY_new();
  test::LockRecorder rec;
  X509_free(x);
  const std::set<int> ids = rec.ids_taken();
  EXPECT_EQ(ids.count(CRYPTO_LOCK_X509), 1u);
  EXPECT_EQ(ids.count(CRYPTO_LOCK_EVP_PKEY), 1u);
  EXPECT_TRUE(rec.balanced());
}

TEST(CertThreads, ReferencesTakenAndDroppedFromManyThreads) {
  X509* x = test::decode_cert(test::cert_file("ca256a.der"));
  ASSERT_NE(x, nullptr);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([x] {
      // Each round takes a reference before dropping one, and the main thread holds its own
      // throughout, so the count cannot reach zero inside the loop. A lost update among the 16000
      // pairs would show as a count other than 1 or as an early release.
      for (int i = 0; i < 2000; ++i) {
        CRYPTO_add(&x->references, 1, CRYPTO_LOCK_X509);
        X509_free(x);
      }
    });
  for (auto& t : ts) t.join();
  // The plain read is sound because all threads have been joined by now.
  EXPECT_EQ(x->references, 1);
  X509_free(x);
}

}  // namespace
}  // namespace vorna
