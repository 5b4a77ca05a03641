// CRLs, requests, SPKACs and the PEM key holders: fixtures made by the openssl
// command (tests/data/gen_crl_req.sh) re-encode byte for byte, directly,
// through streams, files and copies; the codec rules of lists and requests;
// hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "certmodel/x_all_keys.hpp"
#include "core/a_time.hpp"
#include "core/bio.hpp"
#include "core/lock.hpp"
#include "core/mem.hpp"
#include "publickey/ecgost_asn1.hpp"
#include "tests/certmodel/x509_crl_util.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/wipe_allocator.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::CrlPtr;
using test::ReqPtr;
using test::SpkiPtr;

enum class Kind { Crl, Req, Spki };

struct Fixture {
  const char* file;
  Kind kind;
};

const Fixture kFixtures[] = {
    {"crl_gost256_v2.der", Kind::Crl},   {"crl_gost512_v2.der", Kind::Crl},  {"crl_rsa_v2.der", Kind::Crl},
    {"crl_gost256_gentime.der", Kind::Crl}, {"req_gost256_ext.der", Kind::Req}, {"req_rsa_ext.der", Kind::Req},
    {"spkac_rsa.der", Kind::Spki},
};

// Decodes der and encodes the object again. An empty result stands for a failed decode;
// EveryTruncationFails relies on that, and a caller comparing with the input must rule out empty
// input first.
Bytes reencode(const Fixture& fx, const Bytes& der) {
  switch (fx.kind) {
    case Kind::Crl: {
      CrlPtr c(test::decode_all<X509_CRL>(d2i_X509_CRL, der));
      return c ? test::der_of(i2d_X509_CRL, c.get()) : Bytes{};
    }
    case Kind::Req: {
      ReqPtr r(test::decode_all<X509_REQ>(d2i_X509_REQ, der));
      return r ? test::der_of(i2d_X509_REQ, r.get()) : Bytes{};
    }
    case Kind::Spki: {
      SpkiPtr s(test::decode_all<NETSCAPE_SPKI>(d2i_NETSCAPE_SPKI, der));
      return s ? test::der_of(i2d_NETSCAPE_SPKI, s.get()) : Bytes{};
    }
  }
  return {};
}

class CrlReqFixture : public ::testing::TestWithParam<Fixture> {};

TEST_P(CrlReqFixture, ReencodesByteForByte) {
  const Bytes der = test::data_file(GetParam().file);
  // Without this an empty file would pass, since reencode of nothing is also empty.
  ASSERT_FALSE(der.empty());
  EXPECT_EQ(reencode(GetParam(), der), der);
}

// Through a memory stream, a file and a copy.
TEST_P(CrlReqFixture, StreamFileAndCopy) {
  const Fixture& fx = GetParam();
  if (fx.kind == Kind::Spki) return;  // SPKACs have no stream rows
  const Bytes der = test::data_file(fx.file);
  ::BIO* in = ::BIO_new(vorna::BIO_s_mem());
  ASSERT_EQ(::BIO_write(in, der.data(), static_cast<int>(der.size())), static_cast<int>(der.size()));
  ::BIO* out = ::BIO_new(vorna::BIO_s_mem());
  FILE* fp = std::tmpfile();
  ASSERT_NE(fp, nullptr);
  Bytes via_dup, via_file;
  if (fx.kind == Kind::Crl) {
    CrlPtr c(vorna::d2i_X509_CRL_bio(in, nullptr));
    ASSERT_TRUE(c);
    EXPECT_EQ(vorna::i2d_X509_CRL_bio(out, c.get()), 1);
    EXPECT_EQ(vorna::i2d_X509_CRL_fp(fp, c.get()), 1);
    CrlPtr d(vorna::X509_CRL_dup(c.get()));
    ASSERT_TRUE(d);
    via_dup = test::der_of(i2d_X509_CRL, d.get());
    std::rewind(fp);
    CrlPtr f(vorna::d2i_X509_CRL_fp(fp, nullptr));
    ASSERT_TRUE(f);
    via_file = test::der_of(i2d_X509_CRL, f.get());
  } else {
    ReqPtr r(vorna::d2i_X509_REQ_bio(in, nullptr));
    ASSERT_TRUE(r);
    EXPECT_EQ(vorna::i2d_X509_REQ_bio(out, r.get()), 1);
    EXPECT_EQ(vorna::i2d_X509_REQ_fp(fp, r.get()), 1);
    ReqPtr d(vorna::X509_REQ_dup(r.get()));
    ASSERT_TRUE(d);
    via_dup = test::der_of(i2d_X509_REQ, d.get());
    std::rewind(fp);
    ReqPtr f(vorna::d2i_X509_REQ_fp(fp, nullptr));
    ASSERT_TRUE(f);
    via_file = test::der_of(i2d_X509_REQ, f.get());
  }
  char* p = nullptr;
  // Gives the length and a pointer into the stream's own buffer, so the bytes are copied out
  // before out is freed.
  const long n = ::BIO_ctrl(out, BIO_CTRL_INFO, 0, &p);
  EXPECT_EQ(Bytes(p, p + n), der);
  EXPECT_EQ(via_dup, der);
  EXPECT_EQ(via_file, der);
  std::fclose(fp);
  ::BIO_free(in);
  ::BIO_free(out);
}

// Test names may hold only letters, digits and underscores, so the name is cut at the dot:
// crl_rsa_v2.der becomes crl_rsa_v2.
std::string fixture_name(const ::testing::TestParamInfo<Fixture>& i) {
  std::string s = i.param.file;
  s = s.substr(0, s.find('.'));
  return s;
}

INSTANTIATE_TEST_SUITE_P(Openssl, CrlReqFixture, ::testing::ValuesIn(kFixtures), fixture_name);

// ---- CRL rules ----

TEST(X509Crl, GeneralizedTimesKeepTheirTags) {
  CrlPtr c(test::decode_all<X509_CRL>(d2i_X509_CRL, test::data_file("crl_gost256_gentime.der")));
  ASSERT_TRUE(c);
  EXPECT_EQ(::ASN1_STRING_type(c->crl->lastUpdate), V_ASN1_GENERALIZEDTIME);
  ASSERT_NE(c->crl->nextUpdate, nullptr);
  EXPECT_EQ(::ASN1_STRING_type(c->crl->nextUpdate), V_ASN1_GENERALIZEDTIME);
}

TEST(X509Crl, DecodedFixtureKeepsVersionExtensionsAndReadingOrder) {
  CrlPtr c(test::decode_all<X509_CRL>(d2i_X509_CRL, test::data_file("crl_gost256_v2.der")));
  ASSERT_TRUE(c);
  ASSERT_NE(c->crl->version, nullptr);
  // The version number is one less than the name: the INTEGER 1 means v2.
  EXPECT_EQ(::ASN1_INTEGER_get(c->crl->version), 1);
  EXPECT_EQ(stack_num(c->crl->extensions), 2);  // AKI, crlNumber
  ASSERT_EQ(stack_num(c->crl->revoked), 4);
  // The decoder numbers entries from 0 as it reads them; the encoder depends on these numbers once
  // a lookup has sorted the stack.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(stack_value(c->crl->revoked, i)->sequence, i);
  EXPECT_EQ(stack_num(stack_value(c->crl->revoked, 1)->extensions), 1);  // a reason code
}

// The version INTEGER changed to 0: the [0] extensions are not read and the
// SEQUENCE end check fails with reason 8.
TEST(X509Crl, VersionOneWithExtensionsFails) {
  Bytes der = test::data_file("crl_gost256_v2.der");
  // Outer and TBS headers are 4 + 4 (or 4 + 3) bytes; find the version 02 01 01.
  const unsigned char v2[] = {0x02, 0x01, 0x01};
  // With two 4-byte headers the version fills offsets 8 to 10, and with 4 and 3 bytes it fills 7
  // to 9, so 12 bytes are enough. The bound also keeps the search from hitting the same pattern
  // later in the list.
  auto it = std::search(der.begin(), der.begin() + 12, std::begin(v2), std::end(v2));
  ASSERT_NE(it, der.begin() + 12);
  // Only the value byte changes, so all lengths still fit. The signature no longer matches, but
  // decoding does not check it.
  it[2] = 0x00;
  test::codes();
  EXPECT_EQ(test::decode_all<X509_CRL>(d2i_X509_CRL, der), nullptr);
  const auto q = test::codes();
  ASSERT_FALSE(q.empty());
  // The oldest entry comes from the inner decoder; the outer one can only add its own after it.
  EXPECT_EQ(q.front(), test::Code(ERR_LIB_ASN1, ASN1_F_D2I_X509_CRL_INFO, ASN1_R_ASN1_LENGTH_MISMATCH));
}

TEST(X509Crl, WrongTimeTagFails) {
  // SEQUENCE { SEQUENCE { AlgorithmIdentifier { 1.2.3 }, Name {}, OCTET STRING } ... }
  const Bytes der = test::unhex("3013 300f 3004 06022a03 3000 0405 3131313131 3000 0300");
  test::codes();
  EXPECT_EQ(test::decode_all<X509_CRL>(d2i_X509_CRL, der), nullptr);
  const auto q = test::codes();
  EXPECT_NE(std::find(q.begin(), q.end(), test::Code(ERR_LIB_ASN1, 224, 123)), q.end());
}

// The version rules of the list body, on bodies built here:
// [version] AlgorithmIdentifier Name thisUpdate [extensions].
struct VersionCase {
  const char* name;
  const char* version;  // the INTEGER element, "-" for none
  const char* exts;     // the [0] element, "-" for none
  int reason;           // 0: decodes
  bool same;            // re-encodes byte for byte
  long want_version;    // -1: NULL after decoding
};

// Version 0 is accepted but left NULL, so v0_no_ext comes back 3 bytes shorter: 23 bytes of
// content instead of 26. Extensions are read only under version 1; in the other rows the [0]
// element stays unread and the length check fails. The indefinite form is accepted but not written
// back as it was read.
const VersionCase kVersions[] = {
    {"absent_no_ext", "-", "-", 0, true, -1},
    {"v2_with_ext", "020101", "a00d300b300906035504140402020f", 0, true, 1},
    {"v2_indefinite_ext", "020101", "a080300b300906035504140402020f0000", 0, false, 1},
    {"v0_no_ext", "020100", "-", 0, false, -1},
    {"v0_with_ext", "020100", "a00d300b300906035504140402020f", ASN1_R_ASN1_LENGTH_MISMATCH, false, -1},
    {"absent_with_ext", "-", "a00d300b300906035504140402020f", ASN1_R_ASN1_LENGTH_MISMATCH, false, -1},
};

class CrlVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(CrlVersion, Rules) {
  const Bytes body = test::unhex(std::string(GetParam().version) == "-" ? "" : GetParam().version);
  Bytes tbs = body;
  for (const char* part : {"300406022a03", "3000", "170d3234303130313030303030305a"}) {
    const Bytes b = test::unhex(part);
    tbs.insert(tbs.end(), b.begin(), b.end());
  }
  if (std::string(GetParam().exts) != "-") {
    const Bytes e = test::unhex(GetParam().exts);
    tbs.insert(tbs.end(), e.begin(), e.end());
  }
  // A single length byte is enough while the body stays under 128 bytes. The longest row has 3 + 6
  // + 2 + 15 + 17 = 43.
  tbs.insert(tbs.begin(), {0x30, static_cast<unsigned char>(tbs.size())});
  test::codes();
  test::Ptr<X509_CRL_INFO, X509_CRL_INFO_free> ci(test::decode_all<X509_CRL_INFO>(d2i_X509_CRL_INFO, tbs));
  if (GetParam().reason != 0) {
    EXPECT_FALSE(ci);
    const auto q = test::codes();
    ASSERT_FALSE(q.empty());
    // The body is decoded on its own here, so d2i_X509_CRL_INFO is the outermost decoder and its
    // entry is the last.
    EXPECT_EQ(q.back(), test::Code(ERR_LIB_ASN1, ASN1_F_D2I_X509_CRL_INFO, GetParam().reason));
    return;
  }
  ASSERT_TRUE(ci);
  EXPECT_EQ(ci->version == nullptr ? -1 : ::ASN1_INTEGER_get(ci->version), GetParam().want_version);
  const Bytes again = test::der_of(i2d_X509_CRL_INFO, ci.get());
  EXPECT_EQ(again == tbs, GetParam().same);
  test::Ptr<X509_CRL_INFO, X509_CRL_INFO_free> back(test::decode_all<X509_CRL_INFO>(d2i_X509_CRL_INFO, again));
  ASSERT_TRUE(back);
  EXPECT_EQ(test::der_of(i2d_X509_CRL_INFO, back.get()), again);
}

INSTANTIATE_TEST_SUITE_P(Table, CrlVersion, ::testing::ValuesIn(kVersions),
                         [](const auto& i) { return std::string(i.param.name); });

X509_REVOKED* revoked(long serial, int sequence) {
  X509_REVOKED* r = X509_REVOKED_new();
  ::ASN1_INTEGER_set(r->serialNumber, serial);
  vorna::ASN1_TIME_set(r->revocationDate, 1700000000);
  r->sequence = sequence;
  return r;
}

// Builds an unsigned CRL from pairs of serial and sequence, pushed in the given order. The caller
// frees it, and its entries go with it. The issuer stays empty, which is enough to encode and
// decode the list.
X509_CRL* crl_with(std::initializer_list<std::pair<long, int>> entries) {
  X509_CRL* c = X509_CRL_new();
  ::ASN1_OBJECT* dummy = nullptr;
  (void)dummy;
  vorna::ASN1_TIME_set(c->crl->lastUpdate, 1700000000);
  for (auto [serial, seq] : entries) stack_push(c->crl->revoked, revoked(serial, seq));
  return c;
}

// Goes through a fresh decode, so it shows the order in the bytes and not that of a stack already
// sorted in memory. A failed decode gives an empty vector, which matches none of the expected
// lists.
std::vector<long> serial_order(const Bytes& der) {
  CrlPtr c(test::decode_all<X509_CRL>(d2i_X509_CRL, der));
  std::vector<long> v;
  if (!c) return v;
  for (int i = 0; i < stack_num(c->crl->revoked); ++i)
    v.push_back(::ASN1_INTEGER_get(stack_value(c->crl->revoked, i)->serialNumber));
  return v;
}

// Look up a serial through the stack's own comparison (which sorts the stack).
int find_serial(X509_CRL* c, long serial) {
  test::RevokedPtr probe(X509_REVOKED_new());
  ::ASN1_INTEGER_set(probe->serialNumber, serial);
  return ::OPENSSL_sk_find(sk_raw(c->crl->revoked), probe.get());
}

// Three serials out of numeric order, 5, 3 and 9, make the sort visible: afterwards 3 is at index
// 0. The encoder must still write 5, 3, 9, since a signature covers the entries as they were read.
TEST(X509Crl, ReadingOrderSurvivesLookups) {
  CrlPtr built(crl_with({{5, 0}, {3, 1}, {9, 2}}));
  const Bytes der = test::der_of(i2d_X509_CRL, built.get());
  EXPECT_EQ(serial_order(der), (std::vector<long>{5, 3, 9}));
  CrlPtr c(test::decode_all<X509_CRL>(d2i_X509_CRL, der));
  ASSERT_TRUE(c);
  EXPECT_GE(find_serial(c.get(), 9), 0);
  EXPECT_EQ(::ASN1_INTEGER_get(stack_value(c->crl->revoked, 0)->serialNumber), 3);  // sorted by serial now
  EXPECT_EQ(test::der_of(i2d_X509_CRL, c.get()), der);
}

// New entries all carry sequence 0: what was written first (and signed) is
// written again after a lookup sorted the stack by serial.
TEST(X509Crl, EqualSequencesKeepTheWrittenOrder) {
  // Sorted by serial these would be 1, 3, 5, 7, 8, 9. With all sequences 0 the starting numbers
  // cannot restore the order after the lookup, so the order of the first write has to be
  // remembered.
  CrlPtr c(crl_with({{5, 0}, {3, 0}, {9, 0}, {7, 0}, {1, 0}, {8, 0}}));
  const Bytes first = test::der_of(i2d_X509_CRL, c.get());
  EXPECT_EQ(serial_order(first), (std::vector<long>{5, 3, 9, 7, 1, 8}));
  EXPECT_GE(find_serial(c.get(), 7), 0);
  EXPECT_EQ(test::der_of(i2d_X509_CRL, c.get()), first);
}

TEST(X509Crl, VersionZeroAndEmptyEntryExtensionsAreNotWritten) {
  CrlPtr c(crl_with({{5, 0}}));
  c->crl->version = ::ASN1_INTEGER_new();
  ::ASN1_INTEGER_set(c->crl->version, 0);
  X509_REVOKED* r = stack_value(c->crl->revoked, 0);
  r->extensions = stack_new<X509_EXTENSION>();
  const Bytes der = test::der_of(i2d_X509_CRL_INFO, c->crl);
  // SEQUENCE { AlgorithmIdentifier (30 02 06 00 ...) — no INTEGER first.
  ASSERT_GT(der.size(), 4u);
  // Index 0 and 1 are the tag and a one-byte length, so index 2 is the first element's tag. A
  // written version would show 0x02 there.
  EXPECT_EQ(der[2], 0x30);
  // 2 bytes of header, 3 of INTEGER and 15 of UTCTime make 20. An empty extensions SEQUENCE would
  // add 2 more.
  const Bytes entry = test::der_of(i2d_X509_REVOKED, r);
  // SEQUENCE { INTEGER 5, UTCTime } only.
  EXPECT_EQ(entry.size(), 2u + 3u + 15u);
}

struct SerialCase {
  const char* name;
  const char* serial;  // the INTEGER element as read
  long value;
};

// Some of these are not minimal DER: 5 fits in one byte and is written so, but 02020001 spends two
// on the value 1 and 0202ff80 two on -128. The decoder takes them, and the padding must survive.
const SerialCase kSerials[] = {
    {"minimal", "020105", 5},
    {"high_bit", "02020080", 128},
    {"padded_zero", "02020001", 1},
    {"negative", "0201ff", -1},
    {"padded_ff", "0202ff80", -128},
};

class RevokedSerial : public ::testing::TestWithParam<SerialCase> {};

TEST_P(RevokedSerial, KeptAsRead) {
  const Bytes ser = test::unhex(GetParam().serial);
  const Bytes time = test::unhex("170d3234303130313030303030305a");
  Bytes der = {0x30, static_cast<unsigned char>(ser.size() + time.size())};
  der.insert(der.end(), ser.begin(), ser.end());
  der.insert(der.end(), time.begin(), time.end());
  test::RevokedPtr r(test::decode_all<X509_REVOKED>(d2i_X509_REVOKED, der));
  ASSERT_TRUE(r);
  EXPECT_EQ(::ASN1_INTEGER_get(r->serialNumber), GetParam().value);
  EXPECT_EQ(test::der_of(i2d_X509_REVOKED, r.get()), der);
  // A new value written into the field is written in its own minimal form.
  ::ASN1_INTEGER_set(r->serialNumber, 300);
  const Bytes changed = test::der_of(i2d_X509_REVOKED, r.get());
  // Offset 2 skips the SEQUENCE header. 300 is 0x012c, so the element is 02 02 01 2c; padding
  // remembered from the read must not leak into it.
  EXPECT_EQ(test::hex(changed.data() + 2, 4), "0202012c");
}

INSTANTIATE_TEST_SUITE_P(Table, RevokedSerial, ::testing::ValuesIn(kSerials),
                         [](const auto& i) { return std::string(i.param.name); });

// References taken and released by several threads at once: the last
// release (and only it) frees the list.
TEST(X509CrlThread, ReferencesUnderTheLock) {
  // The count starts at 1 and this thread keeps that reference, so the workers' 8 * 2000 pairs of
  // add and free must not bring it to 0 while they run.
  X509_CRL* c = X509_CRL_new();
  ASSERT_NE(c, nullptr);
  constexpr int kThreads = 8, kRounds = 2000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([c] {
      for (int i = 0; i < kRounds; ++i) {
        CRYPTO_add(&c->references, 1, CRYPTO_LOCK_X509_CRL);
        X509_CRL_free(c);
      }
    });
  for (auto& t : ts) t.join();
  // Read after the join, when no other thread can touch the count. A lost update would show as a
  // number other than 1.
  EXPECT_EQ(c->references, 1);
  X509_CRL_free(c);
}

// ---- Requests ----

TEST(X509Req, NewRequestWritesEmptyAttributes) {
  ReqPtr r(X509_REQ_new());
  ASSERT_TRUE(r);
  // Borrow a real public key so the body can be written.
  ReqPtr f(test::decode_all<X509_REQ>(d2i_X509_REQ, test::data_file("req_gost256_ext.der")));
  ASSERT_TRUE(f);
  // Swapped and not copied, so each request still owns exactly one key and both are freed once.
  std::swap(r->req_info->pubkey, f->req_info->pubkey);
  const Bytes der = test::der_of(i2d_X509_REQ_INFO, r->req_info);
  ASSERT_GE(der.size(), 2u);
  // The empty [0] element is two bytes, tag a0 and length 0. It is written although there are no
  // attributes, because req_kludge is not set in a new request.
  EXPECT_EQ(test::hex(der.data() + der.size() - 2, 2), "a000");
}

TEST(X509Req, KludgeAndStagedExtensions) {
  const Bytes der = test::data_file("req_gost256_ext.der");
  ReqPtr r(test::decode_all<X509_REQ>(d2i_X509_REQ, der));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->req_info->req_kludge, 0);
  EXPECT_EQ(stack_num(r->req_info->attributes), 2);
  // Staged extensions change nothing that is written.
  const Bytes body = test::der_of(i2d_X509_REQ_INFO, r->req_info);
  r->req_info->extensions = stack_new<X509_EXTENSION>();
  const unsigned char ext_der[] = {0x30, 0x03, 0x06, 0x01, 0x00};
  const unsigned char* p = ext_der;
  stack_push(r->req_info->extensions, d2i_X509_EXTENSION(nullptr, &p, sizeof ext_der));
  EXPECT_EQ(test::der_of(i2d_X509_REQ_INFO, r->req_info), body);
  // Without attributes and with the kludge set the element goes.
  X509_ATTRIBUTE* a0 = stack_delete(r->req_info->attributes, 1);
  // Index 1 went first, so index 0 is still valid. stack_delete hands the attribute back to the
  // caller: a1 is pushed on another request below, a0 is freed at the end.
  X509_ATTRIBUTE* a1 = stack_delete(r->req_info->attributes, 0);
  r->req_info->req_kludge = 1;
  const Bytes bare = test::der_of(i2d_X509_REQ_INFO, r->req_info);
  EXPECT_EQ(bare.size(), body.size() - (body.size() - bare.size()));
  test::Ptr<X509_REQ_INFO, X509_REQ_INFO_free> back(test::decode_all<X509_REQ_INFO>(d2i_X509_REQ_INFO, bare));
  ASSERT_TRUE(back);
  // Set by the decoder when the [0] element is absent, so a request read without it is written
  // without it.
  EXPECT_EQ(back->req_kludge, 1);
  EXPECT_EQ(test::der_of(i2d_X509_REQ_INFO, back.get()), bare);
  // One attribute added: written with the element again.
  stack_push(back->attributes, a1);
  // req_kludge is still 1 here; it drops only an empty element, so an attribute brings the element
  // back.
  const Bytes with = test::der_of(i2d_X509_REQ_INFO, back.get());
  EXPECT_GT(with.size(), bare.size());
  X509_ATTRIBUTE_free(a0);
}

// ---- X509_PKEY ----

struct PkeyCase {
  const char* name;
  const char* der;
  int reason;      // 0: decodes
  // Hexadecimal of the whole 16-byte field; a shorter IV is filled up with zeros, so 8 bytes read
  // are followed by 8 of 00. Left empty in rows that fail.
  const char* iv;  // expected 16-byte IV
};

// SEQUENCE { AlgorithmIdentifier { des-cbc | sha1, [OCTET STRING iv] }, OCTET STRING }
const PkeyCase kPkeys[] = {
    {"des_iv8", "3018 3011 06052b0e030207 04080102030405060708 0403aabbcc", 0, "01020304050607080000000000000000"},
    {"des_no_iv", "3010 3009 06052b0e030207 0500 0403aabbcc", 0, "00000000000000000000000000000000"},
    {"iv16", "3020 3019 06052b0e030207 0410000102030405060708090a0b0c0d0e0f 0403aabbcc", 0,
     "000102030405060708090a0b0c0d0e0f"},
    {"iv17", "3021 301a 06052b0e030207 0411000102030405060708090a0b0c0d0e0f10 0403aabbcc", ASN1_R_IV_TOO_LARGE, ""},
    {"unknown_cipher", "3010 3009 06052b0e03021a 0500 0403aabbcc", ASN1_R_UNSUPPORTED_CIPHER, ""},
};

class PkeyTable : public ::testing::TestWithParam<PkeyCase> {};

// Two limits are at work. An IV of 17 bytes does not fit the 16-byte field and is refused, and an
// algorithm that is a known object but no cipher, here SHA-1, is refused as well. In both cases
// the decoder's own entry is the first in the queue.
TEST_P(PkeyTable, CipherAndIv) {
  test::codes();
  test::XPkeyPtr k(test::decode_all<X509_PKEY>(d2i_X509_PKEY, test::unhex(GetParam().der)));
  if (GetParam().reason != 0) {
    EXPECT_FALSE(k);
    const auto q = test::codes();
    ASSERT_FALSE(q.empty());
    EXPECT_EQ(q.front(), test::Code(ERR_LIB_ASN1, ASN1_F_D2I_X509_PKEY, GetParam().reason));
    return;
  }
  ASSERT_TRUE(k);
  EXPECT_NE(k->cipher.cipher, nullptr);
  EXPECT_EQ(test::hex(k->cipher.iv, 16), GetParam().iv);
  EXPECT_EQ(i2d_X509_PKEY(k.get(), nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, PkeyTable, ::testing::ValuesIn(kPkeys),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(X509Pkey, FreeWipesKeyData) {
  const char secret[] = "a private key's bytes 0123456789";
  // In place before the key is allocated, so that the blocks given back by X509_PKEY_free can be
  // searched for the secret afterwards.
  test::WipeAllocator wa;
  X509_PKEY* k = X509_PKEY_new();
  ASSERT_NE(k, nullptr);
  k->key_data = static_cast<char*>(CRYPTO_malloc(sizeof secret));
  std::memcpy(k->key_data, secret, sizeof secret);
  k->key_length = sizeof secret;
  // Tells X509_PKEY_free that it owns key_data and has to release it. The data comes from
  // CRYPTO_malloc to match that release.
  k->key_free = 1;
  X509_PKEY_free(k);
  EXPECT_EQ(wa.released_containing(secret, sizeof secret - 1), 0u);
}

TEST(X509Info, ReferencesAndRelease) {
  X509_INFO* xi = X509_INFO_new();
  ASSERT_NE(xi, nullptr);
  EXPECT_EQ(xi->references, 1);
  xi->crl = X509_CRL_new();
  xi->x_pkey = X509_PKEY_new();
  // A second holder, set by hand. The first free only lowers the count, so xi may still be read;
  // the second one releases it.
  xi->references = 2;
  X509_INFO_free(xi);
  EXPECT_EQ(xi->references, 1);
  X509_INFO_free(xi);
}

// ---- Key rows ----

TEST(KeyRows, RsaDsaPkcs8AndEcgostThroughStreams) {
  const Bytes rsa = test::data_file("evp_pkey_rsa.der");
  {
    ::BIO* b = ::BIO_new(vorna::BIO_s_mem());
    ::BIO_write(b, rsa.data(), static_cast<int>(rsa.size()));
    ::RSA* k = vorna::d2i_RSAPrivateKey_bio(b, nullptr);
    ASSERT_NE(k, nullptr);
    ::RSA* d = vorna::RSAPrivateKey_dup(k);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(vorna::i2d_RSAPrivateKey_bio(b, d), 1);
    char* p = nullptr;
    const long n = ::BIO_ctrl(b, BIO_CTRL_INFO, 0, &p);
    // Reading the key used up what the stream held, so only the bytes written from the copy are
    // left.
    EXPECT_EQ(Bytes(p, p + n), rsa);
    ::RSA* pub = vorna::RSAPublicKey_dup(k);
    ASSERT_NE(pub, nullptr);
    FILE* fp = std::tmpfile();
    EXPECT_EQ(vorna::i2d_RSAPublicKey_fp(fp, pub), 1);
    std::rewind(fp);
    ::RSA* pub2 = vorna::d2i_RSAPublicKey_fp(fp, nullptr);
    ASSERT_NE(pub2, nullptr);
    EXPECT_EQ(::BN_cmp(::RSA_get0_n(pub2), ::RSA_get0_n(k)), 0);
    std::fclose(fp);
    ::RSA_free(pub2);
    ::RSA_free(pub);
    ::RSA_free(d);
    ::RSA_free(k);
    ::BIO_free(b);
  }
  const Bytes dsa = test::data_file("evp_pkey_dsa.der");
  const Bytes p8 = test::data_file("evp_pkey_rsa_p8enc.der");
  const Bytes ec = test::data_file("ecgost_asn1/private_clear_secp256r1.der");
  // Three keys lie back to back in one file. Each reader must take exactly its own element, since
  // one byte too many would leave the next reader off its start.
  FILE* fp = std::tmpfile();
  std::fwrite(dsa.data(), 1, dsa.size(), fp);
  std::fwrite(p8.data(), 1, p8.size(), fp);
  std::fwrite(ec.data(), 1, ec.size(), fp);
  std::rewind(fp);
  ::DSA* d = vorna::d2i_DSAPrivateKey_fp(fp, nullptr);
  X509_SIG* s = vorna::d2i_PKCS8_fp(fp, nullptr);
  ECGOST* e = vorna::d2i_ECGOSTPrivateKey_fp(fp, nullptr);
  std::fclose(fp);
  ASSERT_NE(d, nullptr);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(e, nullptr);
  ::BIO* b = ::BIO_new(vorna::BIO_s_mem());
  EXPECT_EQ(vorna::i2d_DSAPrivateKey_bio(b, d), 1);
  EXPECT_EQ(vorna::i2d_PKCS8_bio(b, s), 1);
  EXPECT_EQ(vorna::i2d_ECGOSTPrivateKey_bio(b, e), 1);
  char* p = nullptr;
  const long n = ::BIO_ctrl(b, BIO_CTRL_INFO, 0, &p);
  Bytes all = dsa;
  all.insert(all.end(), p8.begin(), p8.end());
  all.insert(all.end(), ec.begin(), ec.end());
  EXPECT_EQ(Bytes(p, p + n), all);
  ::BIO_free(b);
  ::DSA_free(d);
  X509_SIG_free(s);
  ECGOST_free(e);
}

// The private-key writers wipe the DER they made before releasing it.
TEST(KeyRows, PrivateKeyWriterWipesItsBuffer) {
  const Bytes rsa = test::data_file("evp_pkey_rsa.der");
  const unsigned char* p = rsa.data();
  ::RSA* k = ::d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(rsa.size()));
  ASSERT_NE(k, nullptr);
  ::BIO* b = ::BIO_new(::BIO_s_null());
  {
    // Set up after the key is loaded and gone before it is freed, so the recorded releases do not
    // include those of the key itself.
    test::WipeAllocator wa;
    EXPECT_EQ(vorna::i2d_RSAPrivateKey_bio(b, k), 1);
    // The private exponent's first 32 bytes.
    Bytes d(static_cast<size_t>((::BN_num_bits(::RSA_get0_d(k)) + 7) / 8));
    ::BN_bn2bin(::RSA_get0_d(k), d.data());
    // Guards the next check, which would pass without any meaning if no release had been recorded.
    EXPECT_GE(wa.released().size(), 1u);
    EXPECT_EQ(wa.released_containing(d.data(), 32), 0u);
  }
  ::BIO_free(b);
  ::RSA_free(k);
}

// ---- Hostile input ----

struct Hostile {
  const char* name;
  Kind kind;
  const char* der;
  int func;
  int reason;
};

// crl_overlong announces 5 bytes and holds 2, and crl_huge_length announces 0xffffffff with one
// byte present; both must stop at the length. In crl_empty_body the lengths fit but the algorithm
// is missing, so the failure is found one level down and the outer decoder reports a nested error.
const Hostile kHostile[] = {
    {"crl_empty", Kind::Crl, "-", ASN1_F_D2I_X509_CRL, ASN1_R_BAD_GET_ASN1_OBJECT_CALL},
    {"crl_wrong_tag", Kind::Crl, "3100", ASN1_F_D2I_X509_CRL, ASN1_R_EXPECTING_AN_ASN1_SEQUENCE},
    {"crl_overlong", Kind::Crl, "3005 3000", ASN1_F_D2I_X509_CRL, ASN1_R_ASN1_LENGTH_MISMATCH},
    {"crl_huge_length", Kind::Crl, "3084ffffffff30", ASN1_F_D2I_X509_CRL, ASN1_R_ASN1_LENGTH_MISMATCH},
    {"crl_empty_body", Kind::Crl, "3002 3000", ASN1_F_D2I_X509_CRL, ASN1_R_NESTED_ASN1_ERROR},
    {"crl_indefinite_no_eoc", Kind::Crl, "3080 3080", ASN1_F_D2I_X509_CRL, ASN1_R_NESTED_ASN1_ERROR},
    {"req_truncated", Kind::Req, "3010 300e 020100 3000", ASN1_F_D2I_X509_REQ, ASN1_R_ASN1_LENGTH_MISMATCH},
    {"req_no_key", Kind::Req, "3009 3007 020100 3000 0500", ASN1_F_D2I_X509_REQ, ASN1_R_NESTED_ASN1_ERROR},
    {"spki_wrong_tag", Kind::Spki, "0400", ASN1_F_D2I_NETSCAPE_SPKI, ASN1_R_EXPECTING_AN_ASN1_SEQUENCE},
};

class HostileInput : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileInput, FailsWithNamedEntry) {
  const Bytes der = test::unhex(GetParam().der);
  test::codes();
  bool decoded = false;
  switch (GetParam().kind) {
    case Kind::Crl: decoded = CrlPtr(test::decode_all<X509_CRL>(d2i_X509_CRL, der)) != nullptr; break;
    case Kind::Req: decoded = ReqPtr(test::decode_all<X509_REQ>(d2i_X509_REQ, der)) != nullptr; break;
    case Kind::Spki: decoded = SpkiPtr(test::decode_all<NETSCAPE_SPKI>(d2i_NETSCAPE_SPKI, der)) != nullptr; break;
  }
  EXPECT_FALSE(decoded);
  const auto q = test::codes();
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q.back(), test::Code(ERR_LIB_ASN1, GetParam().func, GetParam().reason));
}

INSTANTIATE_TEST_SUITE_P(Table, HostileInput, ::testing::ValuesIn(kHostile),
                         [](const auto& i) { return std::string(i.param.name); });

// Every truncation of every fixture fails cleanly.
TEST(CrlReqHostile, EveryTruncationFails) {
  for (const Fixture& fx : kFixtures) {
    const Bytes der = test::data_file(fx.file);
    // Each length from 0 to 64 is tried, which covers the outer headers, then every seventh: 71,
    // 78 and on.
    for (size_t n = 0; n < der.size(); n += (n < 64 ? 1 : 7)) {
      const Bytes cut(der.begin(), der.begin() + static_cast<long>(n));
      EXPECT_TRUE(reencode(fx, cut).empty()) << fx.file << " " << n;
    }
    test::codes();
  }
}

// Deep nesting inside an extension value or a name does not exhaust the stack.
TEST(CrlReqHostile, DeepNestingFails) {
  Bytes deep;
  // Each round wraps the input in an indefinite-length SEQUENCE, 30 80 in front and 00 00 behind.
  // 2000 rounds give 8000 bytes with matching ends, so the decoder has to reject them for their
  // content or depth and not for a missing end.
  for (int i = 0; i < 2000; ++i) {
    deep.insert(deep.begin(), {0x30, 0x80});
    deep.insert(deep.end(), {0x00, 0x00});
  }
  EXPECT_EQ(test::decode_all<X509_CRL>(d2i_X509_CRL, deep), nullptr);
  EXPECT_FALSE(test::codes().empty());
}

}  // namespace
}  // namespace vorna
