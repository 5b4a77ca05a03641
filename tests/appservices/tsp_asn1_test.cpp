// Time-stamp structures: imprint digests against the GOST engine's and
// libcrypto's, the DER forms against libcrypto's RFC 3161 reader, the rules
// of the readers (versions, millis and micros, tags, tolerated forms), bad
// and truncated input, read-only input, nonces, failure bits and UTF-8 status
// strings.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "appservices/tsp_asn1.hpp"
#include "core/charset.hpp"
#include "core/err_str.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "tests/appservices/tsp_support.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::Code;
using test::codes;
using test::hex;
using test::unhex;

constexpr char kHello[] = "hello";

// A row finds its expected digest in one of two ways: a non-null peer computes it with libcrypto
// at run time, otherwise the hex literal in expected is used.
struct DigestCase {
  const char* name;
  const char* oid;       // "" for the toolkit's own GOST R 34.11-94
  const char* expected;  // hex of the imprint of "hello"; "" for libcrypto's digest
  const ::EVP_MD* (*peer)();
  bool null_params;
};

// GOST values: `printf hello | openssl dgst -md_gost94|-md_gost12_256|-md_gost12_512` with the engine.
const DigestCase kDigests[] = {
    {"cp94", "1.2.643.2.2.9", "92ea6ddbaf40020df3651f278fd7151217a24aa8d22ebd2519cfd4d89e6450ea", nullptr, true},
    {"streebog256", "1.2.643.7.1.1.2.2", "3fb0700a41ce6e41413ba764f98bf2135ba6ded516bea2fae8429cc5bdd46d6d", nullptr,
     true},
    {"streebog512", "1.2.643.7.1.1.2.3",
     "8df414260966beb7b34d920763079e15df1f63297eb3dd4311e8b585d4bf2f5923214f1dfed3fdee4aaf018330a12acde0efcc338eb529"
     "22f3e571212d42c8de",
     nullptr, true},
    {"sha1", "1.3.14.3.2.26", "", &::EVP_sha1, false},
    {"sha224", "2.16.840.1.101.3.4.2.4", "", &::EVP_sha224, false},
    {"sha256", "2.16.840.1.101.3.4.2.1", "", &::EVP_sha256, false},
    {"sha384", "2.16.840.1.101.3.4.2.2", "", &::EVP_sha384, false},
    {"sha512", "2.16.840.1.101.3.4.2.3", "", &::EVP_sha512, false},
    {"md5", "1.2.840.113549.2.5", "", &::EVP_md5, false},
};

class TspImprint : public ::testing::TestWithParam<DigestCase> {};

// Hashes "hello" in two pieces, then in one piece on the same object without a second init, and
// lets libcrypto parse the encoding to see how the algorithm parameters were written.
TEST_P(TspImprint, DigestParametersAndRestart) {
  const DigestCase& c = GetParam();
  test::MiPtr mi(MESSAGE_IMPRINT_new());
  ASSERT_EQ(MESSAGE_IMPRINT_init(mi.get(), c.oid), 1);
  ASSERT_EQ(MESSAGE_IMPRINT_update(mi.get(), "hel", 3), 1);
  ASSERT_EQ(MESSAGE_IMPRINT_update(mi.get(), "lo", 2), 1);
  ASSERT_EQ(MESSAGE_IMPRINT_final(mi.get()), 1);
  std::string want = c.expected;
  if (c.peer != nullptr) {
    unsigned char md[64];
    unsigned int n = 0;
    ASSERT_EQ(::EVP_Digest(kHello, 5, md, &n, c.peer(), nullptr), 1);
    want = hex(md, n);
  }
  EXPECT_EQ(hex(test::take(&MESSAGE_IMPRINT_get_hashed_message, mi.get())), want);
  // The identifier is expected with its terminating zero counted in the length: "1.3.14.3.2.26"
  // has 13 characters and is compared as 14 bytes.
  EXPECT_EQ(test::text_of(test::take(&MESSAGE_IMPRINT_get_hash_algorithm, mi.get())), std::string(c.oid) + '\0');
  // The digest runs afresh after final.
  ASSERT_EQ(MESSAGE_IMPRINT_update(mi.get(), kHello, 5), 1);
  ASSERT_EQ(MESSAGE_IMPRINT_final(mi.get()), 1);
  EXPECT_EQ(hex(test::take(&MESSAGE_IMPRINT_get_hashed_message, mi.get())), want);
  // NULL parameters for the GOST digests, none for the others.
  const Bytes der = test::take(&MESSAGE_IMPRINT_encode, mi.get());
  const unsigned char* p = der.data();
  ::TS_MSG_IMPRINT* peer = ::d2i_TS_MSG_IMPRINT(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(peer, nullptr);
  const ::X509_ALGOR* alg = ::TS_MSG_IMPRINT_get_algo(peer);
  // libcrypto reports absent parameters as type -1 and an explicit NULL as V_ASN1_NULL, so the
  // starting value 0 matches neither.
  int ptype = 0;
  ::X509_ALGOR_get0(nullptr, &ptype, nullptr, alg);
  EXPECT_EQ(ptype, c.null_params ? V_ASN1_NULL : -1);
  ::TS_MSG_IMPRINT_free(peer);
}

INSTANTIATE_TEST_SUITE_P(Digests, TspImprint, ::testing::ValuesIn(kDigests),
                         [](const auto& i) { return std::string(i.param.name); });

// Checks the length of this digest, 32 bytes, and not its value. The dotted text is made from the
// object table because init takes the algorithm as text.
TEST(TspImprint, OwnGostHashUnderThePrivateArc) {
  char text[256];
  ASSERT_GT(OBJ_obj2txt(text, sizeof text, OBJ_nid2obj(NID_RUS_HASH), 1), 0);
  test::MiPtr mi(MESSAGE_IMPRINT_new());
  ASSERT_EQ(MESSAGE_IMPRINT_init(mi.get(), text), 1);
  ASSERT_EQ(MESSAGE_IMPRINT_update(mi.get(), kHello, 5), 1);
  ASSERT_EQ(MESSAGE_IMPRINT_final(mi.get()), 1);
  EXPECT_EQ(test::take(&MESSAGE_IMPRINT_get_hashed_message, mi.get()).size(), 32u);
}

// The comparison gives -1 both for two different imprints and for one that cannot be compared; the
// error queue is what tells these cases apart.
TEST(TspImprint, RefusalsAndComparison) {
  test::MiPtr mi(MESSAGE_IMPRINT_new());
  // The checks compare the whole queue, so leftovers must go first. Later checks expect a single
  // entry without another clear, and so rely on codes() emptying the queue as it reads it.
  ERR_clear_error();
  EXPECT_EQ(MESSAGE_IMPRINT_update(mi.get(), "a", 1), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_TSP, TSP_F_MESSAGE_IMPRINT_UPDATE, TSP_R_ILLEGAL_STATE}}));
  // Exact text only: names and leading zeros are refused.
  for (const char* bad : {"sha256", "1.2.643.2.2.09", "1.2.643.2.2.10"}) {
    EXPECT_EQ(MESSAGE_IMPRINT_init(mi.get(), bad), 0) << bad;
    EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_TSP, TSP_F_MESSAGE_IMPRINT_INIT, TSP_R_UNKNOWN_DIGEST_ALGORITHM}}));
  }
  // The first buffer has the length of a SHA-1 digest, the second the 32 bytes of GOST R 34.11-94;
  // set has to measure the hash against the algorithm.
  const Bytes h20(20, 0xAB), h32(32, 0xAB);
  EXPECT_EQ(MESSAGE_IMPRINT_set(mi.get(), "1.2.643.2.2.9", h20.data(), 20), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_TSP, TSP_F_MESSAGE_IMPRINT_SET, TSP_R_INVALID_DIGEST_LENGTH}}));
  ASSERT_EQ(MESSAGE_IMPRINT_set(mi.get(), "1.2.643.2.2.9", h32.data(), 32), 1);

  test::MiPtr other(MESSAGE_IMPRINT_new());
  ASSERT_EQ(MESSAGE_IMPRINT_set(other.get(), "1.2.643.2.2.9", h32.data(), 32), 1);
  EXPECT_EQ(MESSAGE_IMPRINT_cmp(mi.get(), other.get()), 0);
  Bytes h2 = h32;
  h2[31] ^= 1;
  ASSERT_EQ(MESSAGE_IMPRINT_set(other.get(), nullptr, h2.data(), 32), 1);
  EXPECT_EQ(MESSAGE_IMPRINT_cmp(mi.get(), other.get()), -1);
  ASSERT_EQ(MESSAGE_IMPRINT_set(other.get(), "1.2.643.7.1.1.2.2", h32.data(), 32), 1);
  EXPECT_EQ(MESSAGE_IMPRINT_cmp(mi.get(), other.get()), -1);
  test::MiPtr empty(MESSAGE_IMPRINT_new());
  EXPECT_EQ(MESSAGE_IMPRINT_cmp(mi.get(), empty.get()), -1);
  // The queue holds this one entry, which also shows that the two mismatches before it queued
  // nothing.
  EXPECT_EQ(codes(), (std::vector<Code>{{ERR_LIB_TSP, TSP_F_MESSAGE_IMPRINT_CMP, TSP_R_ILLEGAL_STATE}}));
}

// A request with a SHA-256 imprint of "hello".
test::ReqPtr sha256_request() {
  test::ReqPtr req(TIME_STAMP_REQ_new());
  test::MiPtr mi(MESSAGE_IMPRINT_new());
  MESSAGE_IMPRINT_init(mi.get(), "2.16.840.1.101.3.4.2.1");
  MESSAGE_IMPRINT_update(mi.get(), kHello, 5);
  MESSAGE_IMPRINT_final(mi.get());
  const Bytes der = test::take(&MESSAGE_IMPRINT_encode, mi.get());
  TIME_STAMP_REQ_set_message_imprint(req.get(), der.data(), static_cast<int>(der.size()));
  return req;
}

// Compares the smallest request byte by byte, then one with policy, nonce and certReq through
// libcrypto's reader, and last through the toolkit's own decoder, whose re-encoding must give the
// same bytes again.
TEST(TspRequest, EncodesAsLibcryptoReadsIt) {
  test::ReqPtr req = sha256_request();
  // No certReq, no extensions (an existing empty list writes nothing either).
  req->extensions = stack_new<X509_EXTENSION>();
  Bytes der = test::take(&TIME_STAMP_REQ_encode, req.get());
  // The imprint takes 49 bytes: its header announces 0x2f, 47, made of 13 for the algorithm
  // identifier and 34 for the 32-byte hash with its header.
  const std::string imprint = "302f300b0609608648016503040201" "0420" +
                              std::string("2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  // The length 0x34 is 52: three bytes of version and 49 of imprint. A false certReq is the
  // default value, and DER leaves default values out.
  EXPECT_EQ(hex(der), "3034020101" + imprint);

  ASSERT_EQ(TIME_STAMP_REQ_set_policy(req.get(), "1.2.3.4.5", -1), 1);
  // The top bit of the first byte is set. As a DER INTEGER these eight bytes would be negative, so
  // the encoder has to put a zero octet before them.
  const unsigned char nonce[] = {0x80, 1, 2, 3, 4, 5, 6, 7};
  ASSERT_EQ(TIME_STAMP_REQ_set_nonce(req.get(), nonce, 8), 1);
  ASSERT_EQ(TIME_STAMP_REQ_set_cert_req(req.get(), 7), 1);
  der = test::take(&TIME_STAMP_REQ_encode, req.get());
  const unsigned char* p = der.data();
  ::TS_REQ* peer = ::d2i_TS_REQ(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(::TS_REQ_get_version(peer), 1);
  EXPECT_EQ(::TS_REQ_get_cert_req(peer), 1);
  char pol[64];
  ::OBJ_obj2txt(pol, sizeof pol, ::TS_REQ_get_policy_id(peer), 1);
  EXPECT_STREQ(pol, "1.2.3.4.5");
  const ::ASN1_INTEGER* n = ::TS_REQ_get_nonce(peer);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(hex(n->data, static_cast<size_t>(n->length)), "8001020304050607");
  ::TS_REQ_free(peer);

  // Read back: the nonce's content octets carry a leading zero.
  test::ReqPtr back(TIME_STAMP_REQ_decode(der.data(), static_cast<int>(der.size())));
  ASSERT_TRUE(back);
  EXPECT_EQ(hex(test::take(&TIME_STAMP_REQ_get_nonce, back.get())), "008001020304050607");
  EXPECT_EQ(test::text_of(test::take(&TIME_STAMP_REQ_get_policy, back.get())), "1.2.3.4.5");
  int cr = 0;
  long v = 0;
  EXPECT_EQ(TIME_STAMP_REQ_get_cert_req(back.get(), &cr), 1);
  EXPECT_EQ(TIME_STAMP_REQ_get_version(back.get(), &v), 1);
  EXPECT_EQ(cr, 1);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(hex(test::take(&TIME_STAMP_REQ_encode, back.get())), hex(der));
}

// Requested bits become whole bytes within limits, checked as upper bounds: 8 bits are raised to 8
// bytes, 100 bits give 12, and 1000 bits are capped at 32.
TEST(TspRequest, NonceSizesWithoutGenerator) {
  test::ReqPtr req = sha256_request();
  struct {
    int bits;
    size_t bytes;
  } rows[] = {{8, 8}, {64, 8}, {100, 12}, {1000, 32}, {256, 32}};
  for (const auto& r : rows) {
    ASSERT_EQ(TIME_STAMP_REQ_use_nonce(req.get(), r.bits), 1);
    Bytes c = test::take(&TIME_STAMP_REQ_get_nonce, req.get());
    // A nonce whose first byte has its top bit set comes back one byte longer, led by a zero.
    // Otherwise no zero is added, and leading zero bytes drop out, so only an upper bound holds.
    if (c.size() == r.bytes + 1) {
      EXPECT_EQ(c[0], 0);
      EXPECT_NE(c[1] & 0x80, 0);
    } else {
      EXPECT_LE(c.size(), r.bytes) << r.bits;
    }
  }
  // With a generator running: exactly the asked number of bits at most.
  {
    test::RandScope rnd;
    for (const auto& r : rows) {
      ASSERT_EQ(TIME_STAMP_REQ_use_nonce(req.get(), r.bits), 1) << r.bits;
      EXPECT_LE(test::take(&TIME_STAMP_REQ_get_nonce, req.get()).size(), r.bits == 100 ? 14u : r.bytes + 1);
    }
  }
  // Fresh bytes every time.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(TIME_STAMP_REQ_use_nonce(req.get(), 64), 1);
    seen.insert(hex(test::take(&TIME_STAMP_REQ_get_nonce, req.get())));
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Hand-made DER for the reader rules.
Bytes tlv(unsigned char tag, const Bytes& c) {
  // Contents under 128 bytes get a one-byte length, longer ones 0x81 and a length byte: 130 bytes
  // are announced as 81 82. That form ends at 255, so callers must stay within it.
  Bytes out{tag};
  if (c.size() < 0x80) {
    out.push_back(static_cast<unsigned char>(c.size()));
  } else {
    out.push_back(0x81);
    out.push_back(static_cast<unsigned char>(c.size()));
  }
  out.insert(out.end(), c.begin(), c.end());
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kImprint = unhex("302f300b0609608648016503040201" "0420" "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
const Bytes kGenTime = tlv(0x18, Bytes{'2', '0', '2', '6', '1', '2', '2', '8', '0', '7', '3', '0', '0', '0', 'Z'});

Bytes tst_info(const Bytes& version, const Bytes& tail) {
  return tlv(0x30, cat({version, unhex("06032a0304"), kImprint, unhex("020105"), kGenTime, tail}));
}

struct ReadCase {
  const char* name;
  Bytes der;
  int which;      // 0 request, 1 TSTInfo, 2 accuracy
  bool accepted;
  Code first;     // first queue entry of a refusal
};

std::vector<ReadCase> read_cases() {
  const Bytes v1 = unhex("020101"), v2 = unhex("020102");
  const Bytes name = unhex("3010310e300c060355040313055453412031");  // CN=TSA 1
  const Bytes tsa_def = tlv(0xA0, tlv(0xA4, name));
  // The same field in BER's indefinite form: length byte 80, then the content up to two zero
  // octets. DER does not allow it, yet the reader must take it.
  Bytes tsa_indef = cat({unhex("a080"), tlv(0xA4, name), unhex("0000")});
  const Bytes whole = tst_info(v1, {});
  // The header still announces 77 bytes of content, but only 74 are left.
  const Bytes cut(whole.begin(), whole.end() - 3);
  // Version 2 is refused in a request but read in a TSTInfo. In an accuracy, 80 and 81 are the
  // implicit tags of millis and micros: 020101 800203e7 810164 is 1 second, 999 millis and 100
  // micros, while 03e8, 1000, is over the limit and zero is accepted. The tag a0 wraps a whole
  // INTEGER instead of replacing its tag, and is refused for that.
  return {
      {"request_v1", tlv(0x30, cat({v1, kImprint})), 0, true, {}},
      {"request_v2", tlv(0x30, cat({v2, kImprint})), 0, false, {ERR_LIB_ASN1, TSP_F_D2I_TIME_STAMP_REQ, 13}},
      {"request_ext_empty_a0", tlv(0x30, cat({v1, kImprint, unhex("a000")})), 0, true, {}},
      {"request_ext_primitive_80", tlv(0x30, cat({v1, kImprint, unhex("8000")})), 0, false,
       {ERR_LIB_ASN1, TSP_F_D2I_TIME_STAMP_REQ, 8}},
      {"request_truncated", Bytes(kImprint.begin(), kImprint.begin() + 10), 0, false,
       {ERR_LIB_ASN1, TSP_F_D2I_TIME_STAMP_REQ, 8}},
      {"tst_v2_read", tst_info(v2, {}), 1, true, {}},
      {"tst_tsa_definite", tst_info(v1, tsa_def), 1, true, {}},
      {"tst_tsa_indefinite", tst_info(v1, tsa_indef), 1, true, {}},
      {"tst_ordering_nonce", tst_info(v1, unhex("0101ff020900ff00000000000001")), 1, true, {}},
      {"tst_ext_a1_empty", tst_info(v1, unhex("a100")), 1, true, {}},
      {"tst_truncated", cut, 1, false,
       {ERR_LIB_ASN1, TSP_F_D2I_TST_INFO, 8}},
      {"accuracy_all", tlv(0x30, unhex("020101800203e7810164")), 2, true, {}},
      {"accuracy_millis_0", tlv(0x30, unhex("800100")), 2, true, {}},
      {"accuracy_millis_1000", tlv(0x30, unhex("800203e8")), 2, false, {ERR_LIB_ASN1, TSP_F_D2I_ACCURACY, 13}},
      {"accuracy_micros_1000", tlv(0x30, unhex("810203e8")), 2, false, {ERR_LIB_ASN1, TSP_F_D2I_ACCURACY, 13}},
      {"accuracy_millis_constructed", tlv(0x30, unhex("a003020101")), 2, false,
       {ERR_LIB_ASN1, ASN1_F_D2I_ASN1_BYTES, ASN1_R_BAD_TAG}},
  };
}

class TspRead : public ::testing::TestWithParam<ReadCase> {};

// Copies the row into a page that is then made read-only, and reads it with the d2i function that
// which selects. A write by a reader would end the test process with a fault rather than go
// unnoticed.
TEST_P(TspRead, RulesOfTheReaders) {
  const ReadCase& c = GetParam();
  // Read-only input: the readers never write into it.
  const size_t page = 4096;
  void* m = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  std::memcpy(m, c.der.data(), c.der.size());
  ASSERT_EQ(::mprotect(m, page, PROT_READ), 0);
  const unsigned char* p = static_cast<const unsigned char*>(m);
  const long n = static_cast<long>(c.der.size());
  ERR_clear_error();
  bool ok = false;
  if (c.which == 0) {
    TIME_STAMP_REQ* r = d2i_TIME_STAMP_REQ(nullptr, &p, n);
    ok = r != nullptr;
    TIME_STAMP_REQ_free(r);
  } else if (c.which == 1) {
    TST_INFO* t = d2i_TST_INFO(nullptr, &p, n);
    ok = t != nullptr;
    if (ok) {
      EXPECT_EQ(i2d_TST_INFO(t, nullptr) > 0, true);
    }
    TST_INFO_free(t);
  } else {
    ACCURACY* a = d2i_ACCURACY(nullptr, &p, n);
    ok = a != nullptr;
    ACCURACY_free(a);
  }
  // The codes are copied out and the page is released before the ASSERT checks below, which can
  // leave the function early.
  const std::vector<Code> q = codes();
  ::munmap(m, page);
  EXPECT_EQ(ok, c.accepted);
  if (!c.accepted) {
    ASSERT_FALSE(q.empty());
    // The oldest entry is the one nearest the cause; entries added by outer layers follow it.
    EXPECT_EQ(q.front(), c.first);
  } else {
    EXPECT_TRUE(q.empty()) << std::get<0>(q.empty() ? Code{} : q.front()) << "," << std::get<1>(q.empty() ? Code{} : q.front()) << "," << std::get<2>(q.empty() ? Code{} : q.front()) << " n=" << q.size();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, TspRead, ::testing::ValuesIn(read_cases()),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(TspRead, AccuracyWritesImplicitTagsAndReadsThemBack) {
  const Bytes der = tlv(0x30, unhex("020101800203e7810164"));
  const unsigned char* p = der.data();
  ACCURACY* a = d2i_ACCURACY(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(a, nullptr);
  Bytes out(static_cast<size_t>(i2d_ACCURACY(a, nullptr)));
  unsigned char* w = out.data();
  i2d_ACCURACY(a, &w);
  EXPECT_EQ(hex(out), hex(der));
  ACCURACY_free(a);
}

// Decoding goes beyond syntax: the imprint's algorithm must be known and its hash must have the
// right length. A refusal shows in two places, the last-error value and the error queue, and both
// are checked.
TEST(TspRead, RequestDecodeChecksTheImprintDigest) {
  // The first row has a version but no imprint. The other two are well formed and both carry a
  // one-byte hash; the unknown algorithm must still be reported as such, so it is judged before
  // the length.
  struct {
    const char* name;
    Bytes der;
    int64_t last_error;
    int reason;
  } rows[] = {
      // The decoder's own entry is queued before the soft set, which then
      // records the internal-error code, as every soft set over a queue does.
      {"garbage", unhex("3003020101ff"), LAST_ERROR_INTERNAL, TSP_R_NESTED_ASN1_ERROR},
      {"unknown_oid", tlv(0x30, cat({unhex("020101"), tlv(0x30, cat({unhex("3006060429010203"), unhex("0401aa")}))})),
       LAST_ERROR_UNKNOWN_ALGORITHM, TSP_R_UNKNOWN_DIGEST_ALGORITHM},
      {"short_hash", tlv(0x30, cat({unhex("020101"), tlv(0x30, cat({unhex("300b0609608648016503040201"), unhex("0401aa")}))})),
       LAST_ERROR_INTERNAL, TSP_R_INVALID_DIGEST_LENGTH},
  };
  for (const auto& r : rows) {
    ERR_clear_error();
    // The last error is kept apart from the queue and needs its own reset, or the previous row's
    // value could pass for this one's.
    ERR_set_last_error(LAST_ERROR_NONE);
    EXPECT_EQ(TIME_STAMP_REQ_decode(r.der.data(), static_cast<int>(r.der.size())), nullptr) << r.name;
    EXPECT_EQ(ERR_get_last_error(), r.last_error) << r.name;
    const std::vector<Code> q = codes();
    ASSERT_FALSE(q.empty());
    EXPECT_EQ(q.back(), Code(ERR_LIB_TSP, TSP_F_TIME_STAMP_REQ_DECODE, r.reason)) << r.name;
  }
}

// After the fields, this checks the rule that ties the token to the status: a rejection must have
// none and a granted response needs one. The rule is applied by decode; set_token and encode
// accept either pairing, which is how the refused inputs are made here.
TEST(TspResponse, StatusFailInfoAndTokenRules) {
  test::RespPtr resp(TIME_STAMP_RESP_new());
  ASSERT_EQ(TIME_STAMP_RESP_set_status(resp.get(), TSP_STATUS_REJECTION), 1);
  ASSERT_EQ(TIME_STAMP_RESP_set_fail_info(resp.get(), TSP_FAIL_SYSTEM_FAILURE), 1);
  ASSERT_EQ(TIME_STAMP_RESP_add_status_string(resp.get(), "busy", -1), 1);
  const Bytes der = test::take(&TIME_STAMP_RESP_encode, resp.get());
  // libcrypto reads the same status, text and bit.
  const unsigned char* p = der.data();
  ::TS_RESP* peer = ::d2i_TS_RESP(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(peer, nullptr);
  ::TS_STATUS_INFO* si = ::TS_RESP_get_status_info(peer);
  EXPECT_EQ(::ASN1_INTEGER_get(::TS_STATUS_INFO_get0_status(si)), 2);
  // Bit n of the mask is bit n of the BIT STRING: 0x2000000 is 1 shifted left by 25, and libcrypto
  // finds bit 25 set.
  EXPECT_EQ(::ASN1_BIT_STRING_get_bit(::TS_STATUS_INFO_get0_failure_info(si), 25), 1);
  EXPECT_EQ(::sk_ASN1_UTF8STRING_num(::TS_STATUS_INFO_get0_text(si)), 1);
  ::TS_RESP_free(peer);

  test::RespPtr back(TIME_STAMP_RESP_decode(der.data(), static_cast<int>(der.size())));
  ASSERT_TRUE(back);
  uint32_t mask = 0;
  long status = -1;
  EXPECT_EQ(TIME_STAMP_RESP_get_fail_info(back.get(), &mask), 1);
  EXPECT_EQ(TIME_STAMP_RESP_get_status(back.get(), &status), 1);
  EXPECT_EQ(mask, 0x2000000u);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(test::take(&TIME_STAMP_RESP_get_token, back.get()).size(), 0u);

  // Status 2 with a token, status 0 without one.
  const Bytes token = unhex("300b06092a864886f70d010701");
  ASSERT_EQ(TIME_STAMP_RESP_set_token(resp.get(), token.data(), static_cast<int>(token.size())), 1);
  Bytes bad = test::take(&TIME_STAMP_RESP_encode, resp.get());
  ERR_clear_error();
  EXPECT_EQ(TIME_STAMP_RESP_decode(bad.data(), static_cast<int>(bad.size())), nullptr);
  EXPECT_EQ(codes().back(), Code(ERR_LIB_TSP, TSP_F_TIME_STAMP_RESP_DECODE, TSP_R_UNEXPECTED_TOKEN));
  test::RespPtr granted(TIME_STAMP_RESP_new());
  bad = test::take(&TIME_STAMP_RESP_encode, granted.get());
  EXPECT_EQ(hex(bad), "3005300302010" "0");
  EXPECT_EQ(TIME_STAMP_RESP_decode(bad.data(), static_cast<int>(bad.size())), nullptr);
  EXPECT_EQ(codes().back(), Code(ERR_LIB_TSP, TSP_F_TIME_STAMP_RESP_DECODE, TSP_R_MISSING_TOKEN));
}

TEST(TspResponse, FailInfoBitsRoundTrip) {
  // The masks include the empty one, bits 0 and 31 alone, the full one and a mix of bits 0, 2, 5,
  // 13, 15, 16, 17 and 25. They pass through setter and getter, not through DER.
  for (uint32_t mask : {0u, 1u, 0x8000u, 0x2000000u, 0x80000000u, 0xFFFFFFFFu, 0x0203A025u}) {
    test::RespPtr resp(TIME_STAMP_RESP_new());
    ASSERT_EQ(TIME_STAMP_RESP_set_fail_info(resp.get(), mask), 1);
    // Starts at 1, so that the mask 0 passes only if the getter really writes it.
    uint32_t out = 1;
    ASSERT_EQ(TIME_STAMP_RESP_get_fail_info(resp.get(), &out), 1);
    EXPECT_EQ(out, mask);
  }
}

// Cyrillic text handed in as CP1251 and as UTF-8 is stored as UTF-8 and
// comes out in either output set.
TEST(TspResponse, StatusStringsAreUtf8) {
  const std::string utf8 = "\xd0\x9e\xd1\x82\xd0\xba\xd0\xb0\xd0\xb7";  // "Отказ"
  const std::string cp1251 = "\xce\xf2\xea\xe0\xe7";
  // The two character sets belong to no object and outlast the test, so the old values are kept
  // here and put back at the end.
  const int in0 = X509_NAME_get_insymset(), out0 = X509_NAME_get_outsymset();
  for (int in : {SYMSET_CP1251, SYMSET_UTF8}) {
    X509_NAME_set_insymset(in);
    test::RespPtr resp(TIME_STAMP_RESP_new());
    ASSERT_EQ(TIME_STAMP_RESP_set_status(resp.get(), 2), 1);
    const std::string& given = in == SYMSET_CP1251 ? cp1251 : utf8;
    ASSERT_EQ(TIME_STAMP_RESP_add_status_string(resp.get(), given.data(), static_cast<int>(given.size())), 1);
    ASSERT_EQ(TIME_STAMP_RESP_add_status_string(resp.get(), "x", 1), 1);
    const Bytes der = test::take(&TIME_STAMP_RESP_encode, resp.get());
    EXPECT_NE(hex(der).find(hex(Bytes(utf8.begin(), utf8.end()))), std::string::npos);
    test::RespPtr back(TIME_STAMP_RESP_decode(der.data(), static_cast<int>(der.size())));
    ASSERT_TRUE(back);
    for (int out : {SYMSET_CP1251, SYMSET_UTF8}) {
      X509_NAME_set_outsymset(out);
      const std::string want = out == SYMSET_CP1251 ? cp1251 : utf8;
      int n = 0;
      // Without a buffer the getter stores the length, and the second call fills a string of
      // exactly that size. The length depends on the output set, 5 bytes for CP1251 and 10 for
      // UTF-8, and counts no terminator.
      ASSERT_EQ(TIME_STAMP_RESP_get_status_string(back.get(), nullptr, &n, 0), 1);
      std::string s(static_cast<size_t>(n), '\0');
      ASSERT_EQ(TIME_STAMP_RESP_get_status_string(back.get(), s.data(), &n, 0), 1);
      EXPECT_EQ(s, want);
      EXPECT_EQ(test::text_of(test::take(&TIME_STAMP_RESP_get_status_strings, back.get())),
                want + "\nx" + std::string(1, '\0'));
      // Only the strings 0 and 1 exist. An index past the end succeeds with length 0, and n starts
      // at 5 to show that it is overwritten.
      n = 5;
      EXPECT_EQ(TIME_STAMP_RESP_get_status_string(back.get(), s.data(), &n, 7), 1);
      EXPECT_EQ(n, 0);
    }
  }
  X509_NAME_set_insymset(in0);
  X509_NAME_set_outsymset(out0);
}

// n goes in as the buffer size and comes out as the size needed: a new response takes 7 bytes, 30
// 05 30 03 02 01 00, and 4 are offered.
TEST(TspResponse, ShortBufferReportsTheLength) {
  test::RespPtr resp(TIME_STAMP_RESP_new());
  unsigned char buf[4];
  int n = sizeof buf;
  EXPECT_EQ(TIME_STAMP_RESP_encode(resp.get(), buf, &n), 0);
  EXPECT_EQ(n, 7);
}

TEST(TspErrors, TextsOfLibrary80) {
  ERR_load_TSP_strings();
  EXPECT_STREQ(ERR_func_error_string(ERR_PACK(ERR_LIB_TSP, TSP_F_D2I_MESSAGE_IMPRINT, 0)), "d2i_MESAGE_IMPRINT");
  EXPECT_STREQ(ERR_func_error_string(ERR_PACK(ERR_LIB_TSP, TSP_F_X509_CHECK_TSA_EXTENSIONS, 0)),
               "X509_check_tsa_extensions");
  EXPECT_STREQ(ERR_func_error_string(ERR_PACK(ERR_LIB_TSP, 177, 0)), "TIME_STAMP_TOKEN_verify");
  EXPECT_STREQ(ERR_reason_error_string(ERR_PACK(ERR_LIB_TSP, 0, TSP_R_MISSING_TOKEN)), "missing token");
  EXPECT_STREQ(ERR_reason_error_string(ERR_PACK(ERR_LIB_TSP, 0, TSP_R_INVALID_VALUE)), "invalid parameter");
}

// Two processes started together, without the PSE generator: their nonces
// come from the operating system and share nothing.
TEST(TspNonce, TwoChildProcessesShareNone) {
  // A starting gate: each child blocks on reading one byte from go until the parent has forked
  // both and writes two.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<int> outs;
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    int fd[2];
    ASSERT_EQ(::pipe(fd), 0);
    // Both children start from a copy of the parent's memory, so a random state kept in the
    // process would give them the same nonces.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fd[0]);
      char c;
      // The exit codes name the failed step: 2 the gate, 3 the nonce, 4 the pipe. Using _exit
      // skips the exit handlers and buffered output inherited from the parent.
      if (::read(go[0], &c, 1) != 1) ::_exit(2);
      TIME_STAMP_REQ* req = TIME_STAMP_REQ_new();
      for (int i = 0; i < 1000; ++i) {
        unsigned char b[16] = {0};
        int n = sizeof b;
        if (TIME_STAMP_REQ_use_nonce(req, 64) != 1 || TIME_STAMP_REQ_get_nonce(req, b, &n) != 1) ::_exit(3);
        // A record is always 17 bytes: the length, the nonce and zeros after it. The fixed size
        // lets the parent cut the stream into nonces, and a pipe does not split a write this
        // small.
        unsigned char rec[17] = {static_cast<unsigned char>(n)};
        std::memcpy(rec + 1, b, static_cast<size_t>(n));
        if (::write(fd[1], rec, sizeof rec) != static_cast<ssize_t>(sizeof rec)) ::_exit(4);
      }
      ::_exit(0);
    }
    ::close(fd[1]);
    // The parent's copy of the write end was closed just above. Left open, it would keep the reads
    // below from seeing the end of the stream, and the next child would inherit it too.
    outs.push_back(fd[0]);
    kids.push_back(pid);
  }
  ASSERT_EQ(::write(go[1], "gg", 2), 2);
  std::set<std::string> all;
  size_t total = 0;
  for (int fd : outs) {
    unsigned char rec[17];
    // The pipes are drained before the children are waited for: a child writes 17000 bytes in all,
    // and one blocked on a full pipe would not exit.
    while (::read(fd, rec, sizeof rec) == static_cast<ssize_t>(sizeof rec)) {
      all.insert(hex(rec + 1, rec[0]));
      ++total;
    }
    ::close(fd);
  }
  for (pid_t p : kids) {
    int st = -1;
    ::waitpid(p, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  ::close(go[0]);
  ::close(go[1]);
  // The total shows that no record was lost; only then does the size of the set prove that no
  // nonce repeats, within a child or between the two.
  EXPECT_EQ(total, 2000u);
  EXPECT_EQ(all.size(), 2000u);
}

}  // namespace
}  // namespace vorna
