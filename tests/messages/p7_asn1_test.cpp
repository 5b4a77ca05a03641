// The ContentInfo tree against messages of openssl and the GOST engine: each
// decodes, and ours and the original agree once openssl has read and written
// both; hand-built forms pin the edge cases of the codecs.
#include "messages/p7_asn1.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "core/lock.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna::test {
// Drives the ContentInfo codec with real messages and with short hand-built encodings. Each listed
// fixture is decoded, encoded and decoded again, while openssl rewrites both the original and our
// output, so that two encodings differing only in their length forms can be compared byte for
// byte. The edge table pairs an input with its exact output or with an error reason, and the
// remaining tests set flags, rebuild messages in memory or inspect fields directly. Output
// normally uses indefinite lengths (30 80 up to 00 00); record flags or the DER encoder switch to
// definite ones.
inline namespace p7_asn1 {
namespace {

using P7 = Ptr<PKCS7, PKCS7_free>;

Bytes fixture(const std::string& name) {
  std::ifstream f(std::string(VORNA_TEST_DATA) + "/p7/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The sizing pass and the writing pass must agree on the length, and the pointer must stop exactly
// at the end. Any disagreement gives empty bytes, which then fail the caller's comparison.
Bytes encode(PKCS7* p7, int (*i2d)(PKCS7*, unsigned char**) = i2d_PKCS7) {
  const int n = i2d(p7, nullptr);
  if (n <= 0) return {};
  Bytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  if (i2d(p7, &p) != n || p != out.data() + n) return {};
  return out;
}

P7 decode(const Bytes& der) {
  HeapCopy in(der);
  const unsigned char* p = in.data();
  P7 p7(d2i_PKCS7(nullptr, &p, in.size()));
  // Implicitly tagged fields are often read by patching the tag byte in place. Comparing the input
  // afterwards catches a decoder that does not put it back, on failed decodes as well.
  EXPECT_EQ(in.bytes(), der);
  if (p7 != nullptr) {
    // A successful decode has to consume everything, including the closing 00 00 pairs of
    // indefinite forms.
    EXPECT_EQ(p, in.data() + in.size());
  }
  return p7;
}

// The bytes openssl writes after reading a message.
Bytes openssl_cmsout(const Bytes& der) {
  // mkstemp replaces the X characters in place, so the name must be a writable array and not a
  // pointer to a literal.
  char in[] = "/tmp/vorna_p7_inXXXXXX";
  const int fd = mkstemp(in);
  if (fd < 0) return {};
  // A short write counts as failure, since openssl would otherwise judge a truncated message. The
  // result then stays empty and the code below still removes both files.
  const bool wrote = write(fd, der.data(), der.size()) == static_cast<ssize_t>(der.size());
  close(fd);
  const std::string out = std::string(in) + ".out";
  const std::string cmd = "openssl cms -cmsout -inform DER -outform DER -in " + std::string(in) + " -out " + out +
                          " 2>/dev/null";
  Bytes r;
  if (wrote && std::system(cmd.c_str()) == 0) {
    std::ifstream f(out, std::ios::binary);
    r.assign(std::istreambuf_iterator<char>(f), {});
  }
  std::remove(in);
  std::remove(out.c_str());
  return r;
}

struct Message {
  const char* file;
  int nid;
  // 1 when the signed data carries no inner content. That includes pure certificate or CRL
  // bundles, which sign nothing.
  int detached;
};

void PrintTo(const Message& c, std::ostream* os) { *os << c.file; }

class OpensslMessages : public ::testing::TestWithParam<Message> {};

TEST_P(OpensslMessages, DecodeAndReencodeAgreeWithOpenssl) {
  if (!command_works("openssl version")) VORNA_PEER_MISSING("openssl");
  const Message& m = GetParam();
  const Bytes der = fixture(m.file);
  ASSERT_FALSE(der.empty());
  P7 p7 = decode(der);
  ASSERT_NE(p7, nullptr) << ::testing::PrintToString(codes());
  EXPECT_EQ(OBJ_obj2nid(p7->type), m.nid);
  EXPECT_EQ(p7->detached, m.detached);
  const Bytes ours = encode(p7.get());
  ASSERT_FALSE(ours.empty());
  // 0x30 0x80 is a SEQUENCE of indefinite length, the default form here even though the input may
  // have used definite lengths.
  EXPECT_EQ(ours[0], 0x30);
  EXPECT_EQ(ours[1], 0x80);
  const Bytes theirs = openssl_cmsout(der);
  // Checked before the comparison, because two failed openssl runs would both give empty bytes and
  // count as equal.
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(openssl_cmsout(ours), theirs);
  // Our own bytes read back to the same encoding.
  P7 again = decode(ours);
  ASSERT_NE(again, nullptr);
  // The first encoding may differ from the fixture, but from then on decoding and encoding must
  // change nothing.
  EXPECT_EQ(encode(again.get()), ours);
}

// Makes a test name from the file name: the four characters of ".der" go and underscores, which
// gtest uses as separators, become X. "sign_g01a.der" turns into "signXg01a".
std::string message_name(const ::testing::TestParamInfo<Message>& info) {
  std::string s = info.param.file;
  s = s.substr(0, s.size() - 4);
  for (char& c : s)
    if (c == '_') c = 'X';
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, OpensslMessages,
    ::testing::Values(Message{"sign_g01a.der", NID_signedData, 0}, Message{"sign_g01a_detached.der", NID_signedData, 1},
                      Message{"sign_g256a.der", NID_signedData, 0},
                      Message{"sign_g256a_detached.der", NID_signedData, 1},
                      Message{"sign_g256a_cades.der", NID_signedData, 0},
                      Message{"sign_g256a_keyid.der", NID_signedData, 0},
                      Message{"sign_g256a_stream.der", NID_signedData, 0},
                      Message{"sign_g256tca.der", NID_signedData, 0},
                      Message{"sign_g256tca_detached.der", NID_signedData, 1},
                      Message{"sign_g512a.der", NID_signedData, 0}, Message{"sign_g512a_detached.der", NID_signedData, 1},
                      Message{"sign_rsa.der", NID_signedData, 0}, Message{"sign_rsa_detached.der", NID_signedData, 1},
                      Message{"env_g01a.der", NID_envelopedData, 0}, Message{"env_g256a.der", NID_envelopedData, 0},
                      Message{"env_g256tca.der", NID_envelopedData, 0}, Message{"env_g512a.der", NID_envelopedData, 0},
                      Message{"env_rsa_aes256.der", NID_envelopedData, 0},
                      Message{"env_rsa_des3.der", NID_envelopedData, 0}, Message{"encrypted.der", NID_encryptedData, 0},
                      Message{"digest.der", NID_digestedData, 0}, Message{"certs.der", NID_signedData, 1},
                      Message{"crl.der", NID_signedData, 1}),
    message_name);

TEST(P7Decode, PasswordRecipientIsSkippedBesideOurs) {
  P7 p7 = decode(fixture("env_rsa_pwri.der"));
  ASSERT_NE(p7, nullptr) << ::testing::PrintToString(codes());
  // The message also holds a password recipient, a kind the record does not keep. Reading drops it
  // instead of refusing the whole message, so one recipient remains.
  EXPECT_EQ(stack_num(p7->d.enveloped->recipientinfo), 1);
}

TEST(P7Decode, SignedDataKeepsCertificatesInListOrder) {
  P7 p7 = decode(fixture("certs.der"));
  ASSERT_NE(p7, nullptr);
  ASSERT_EQ(stack_num(p7->d.sign->cert), 3);
  // crl2pkcs7 wrote g256a, rsa, g512a; the encoding keeps that order.
  const Bytes ours = encode(p7.get());
  P7 again = decode(ours);
  ASSERT_NE(again, nullptr);
  for (int i = 0; i < 3; ++i) {
    Bytes a(static_cast<size_t>(i2d_X509(stack_value(p7->d.sign->cert, i), nullptr)));
    Bytes b(static_cast<size_t>(i2d_X509(stack_value(again->d.sign->cert, i), nullptr)));
    unsigned char* pa = a.data();
    unsigned char* pb = b.data();
    i2d_X509(stack_value(p7->d.sign->cert, i), &pa);
    i2d_X509(stack_value(again->d.sign->cert, i), &pb);
    EXPECT_EQ(a, b) << i;
  }
  // An absent CRL field stays null rather than becoming an empty stack.
  EXPECT_EQ(p7->d.sign->crl, nullptr);
}

// ---- Hand-built cases ----

const std::string kDataOid = "0609 2A864886F70D010701";
// Tag, length and nine content bytes make 11, as in kDataOid. The outer length 0x11 in the cases
// is these 11 plus the 6 bytes of A004 0402 ABCD.
const std::string kEnvOid = "0609 2A864886F70D010703";

struct Edge {
  const char* name;
  std::string in;
  std::string out;  // expected encoding; "" when decoding must fail
  int reason;       // a reason the queue must hold when it fails
};

void PrintTo(const Edge& c, std::ostream* os) { *os << c.name; }

class P7Edge : public ::testing::TestWithParam<Edge> {};

TEST_P(P7Edge, DecodesAsExpected) {
  const Edge& e = GetParam();
  const Bytes in = unhex(e.in);
  ERR_clear_error();  // only this decode's entries are judged
  P7 p7 = decode(in);
  if (e.out.empty()) {
    EXPECT_EQ(p7, nullptr);
    bool found = false;
    bool data = true;
    const char* file;
    int line;
    const char* text;
    int flags;
    // Reads the queue until it is empty, looking at every entry and not only at the one with the
    // expected reason.
    while (unsigned long c = ERR_get_error_line_data(&file, &line, &text, &flags)) {
      // Reason numbers repeat between libraries, so the library number has to match as well.
      if (ERR_GET_LIB(c) == 13 && ERR_GET_REASON(c) == e.reason) found = true;
      // Each entry must carry text that starts with "address=" and also names an offset; a single
      // entry without it fails the case.
      if (text == nullptr || std::string(text).rfind("address=", 0) != 0 ||
          std::string(text).find(" offset=") == std::string::npos)
        data = false;
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(data);
    return;
  }
  ASSERT_NE(p7, nullptr) << ::testing::PrintToString(codes());
  // Passing the expected text through unhex and hex removes its spaces, and comparing hex keeps a
  // mismatch readable.
  EXPECT_EQ(hex(encode(p7.get())), hex(unhex(e.out)));
}

// ChunkedData has a constructed string (24 80) with the pieces AB and CD, which are joined to 0402
// ABCD; its three 0000 pairs close the string, the [0] and the outer SEQUENCE. In the TstInfo case
// the six bytes 3004 0202 0102 are wrapped in an OCTET STRING and gain the header 04 06. Truncated
// announces 0x11 = 17 bytes, but only 11 + 2 + 3 = 16 follow.
INSTANTIATE_TEST_SUITE_P(
    Cases, P7Edge,
    ::testing::Values(
        Edge{"DetachedData", "3080" + kDataOid + "0000", "3080" + kDataOid + "0000", 0},
        Edge{"DefiniteData", "3011" + kDataOid + "A004 0402 ABCD", "3080" + kDataOid + "A080 0402 ABCD 0000 0000", 0},
        Edge{"ChunkedData", "3080" + kDataOid + "A080 2480 0401 AB 0401 CD 0000 0000 0000",
             "3080" + kDataOid + "A080 0402 ABCD 0000 0000", 0},
        Edge{"RawUnderEnveloped", "3011" + kEnvOid + "A004 0402 ABCD", "3080" + kEnvOid + "A080 0402 ABCD 0000 0000", 0},
        Edge{"ContentTagNotA0", "3011" + kDataOid + "8004 0402 ABCD", "", ASN1_R_BAD_PKCS7_CONTENT},
        Edge{"UnknownTypeNotOctets", "3012 060A 2A864886F70D01090101 A004 3002 0500", "", ASN1_R_BAD_PKCS7_TYPE},
        Edge{"PkiDataNotSequence", "3013 0608 2B06010505070C02 A007 0205 0102030405", "", ASN1_R_BAD_PKCS7_TYPE},
        Edge{"PkiDataKeptWhole", "3010 0608 2B06010505070C02 A004 3002 0500",
             "3080 0608 2B06010505070C02 A080 3002 0500 0000 0000", 0},
        Edge{"TstInfoSequenceIsWrappedInOctets", "3015 060B 2A864886F70D0109100104 A006 3004 0202 0102",
             "3080 060B 2A864886F70D0109100104 A080 0406 3004 0202 0102 0000 0000", 0},
        Edge{"MissingContentEnd", "3080" + kDataOid + "A080 0402 ABCD 0000", "", ASN1_R_MISSING_ASN1_EOS},
        Edge{"Truncated", "3011" + kDataOid + "A004 0402 AB", "", ASN1_R_ASN1_LENGTH_MISMATCH}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(P7Edge, RawContentMovesItsTypeAndEncodesTwiceTheSame) {
  P7 p7 = decode(unhex("3011" + kEnvOid + "A004 0402 ABCD"));
  ASSERT_NE(p7, nullptr);
  // An OCTET STRING stands where EnvelopedData belongs, so the content is kept as raw bytes and
  // marked by this flag instead of filling d.enveloped.
  EXPECT_NE(p7->flags & PKCS7_FLAG_RAW_CONTENT, 0u);
  const Bytes first = encode(p7.get());
  // Encoding changes the record here: the type moves to alt_type and type becomes null. Code that
  // looks at the type after encoding has to expect that, and the second encoding must work from
  // alt_type.
  EXPECT_EQ(p7->type, nullptr);
  ASSERT_NE(p7->alt_type, nullptr);
  EXPECT_EQ(OBJ_obj2nid(p7->alt_type), NID_envelopedData);
  EXPECT_EQ(encode(p7.get()), first);
  EXPECT_EQ(hex(encode(p7.get(), i2d_PKCS7_DER)), hex(unhex("3011" + kEnvOid + "A004 0402 ABCD")));
}

TEST(P7Edge, DetachedSignedIsDefiniteUnderItsFlagWithTheInnerInfoIndefinite) {
  P7 p7 = decode(fixture("sign_g256a_detached.der"));
  ASSERT_NE(p7, nullptr);
  ASSERT_EQ(p7->detached, 1);
  // The flag affects encoding only, so it is set between decoding and encoding.
  p7->flags |= PKCS7_FLAG_DER_DETACHED_SIGNED;
  const Bytes der = encode(p7.get());
  ASSERT_GT(der.size(), 40u);
  EXPECT_EQ(der[0], 0x30);
  EXPECT_NE(der[1], 0x80);
  const std::string h = hex(der);
  // Only the outer layers become definite. The ContentInfo inside the signed data keeps 30 80, its
  // type and the closing 0000.
  EXPECT_NE(h.find(hex(unhex("3080" + kDataOid + "0000"))), std::string::npos);
  EXPECT_EQ(openssl_cmsout(der), openssl_cmsout(fixture("sign_g256a_detached.der")));
}

TEST(P7Edge, EnvelopedIsDefiniteUnderItsFlag) {
  const Bytes orig = fixture("env_g256a.der");
  P7 p7 = decode(orig);
  ASSERT_NE(p7, nullptr);
  p7->flags |= PKCS7_FLAG_DER_ENVELOPED;
  const Bytes der = encode(p7.get());
  ASSERT_GT(der.size(), 4u);
  EXPECT_NE(der[1], 0x80);
  // The whole message is DER, as openssl writes it.
  EXPECT_EQ(hex(der), hex(orig));
}

TEST(P7Edge, EnvelopedUnprotectedAttributesReadButNotWritten) {
  P7 p7 = decode(fixture("env_rsa_aes256.der"));
  ASSERT_NE(p7, nullptr);
  // The encoding without the attributes serves as the expected result at the end.
  const Bytes plain = encode(p7.get());
  // The same message with a [1] attribute set appended to EnvelopedData.
  Bytes der = fixture("env_rsa_aes256.der");
  ASSERT_EQ(der[0], 0x30);
  // Rebuild: take our indefinite form and insert before the EnvelopedData end.
  P7 env = decode(plain);
  ASSERT_NE(env, nullptr);
  const int n = i2d_PKCS7_ENVELOPE(env->d.enveloped, nullptr);
  Bytes body(static_cast<size_t>(n));
  unsigned char* w = body.data();
  i2d_PKCS7_ENVELOPE(env->d.enveloped, &w);
  // body is 30 82 LL LL ...: grow the content by the attributes.
  ASSERT_EQ(body[1], 0x82);
  const Bytes attrs = unhex("A10F 300D 0603 550403 3106 0C04 74657374");
  // The attributes add 2 + 15 = 17 bytes. A content of 0x01F8 = 504 bytes, for example, would
  // become 521, written back as 02 09.
  const size_t len = (static_cast<size_t>(body[2]) << 8 | body[3]) + attrs.size();
  body[2] = static_cast<unsigned char>(len >> 8);
  body[3] = static_cast<unsigned char>(len);
  body.insert(body.end(), attrs.begin(), attrs.end());
  Bytes msg = unhex("3080" + kEnvOid + "A080");
  msg.insert(msg.end(), body.begin(), body.end());
  // Closes the [0] and the outer SEQUENCE, both opened with indefinite length above. EnvelopedData
  // itself has a definite length and needs no end mark.
  const Bytes tail = unhex("0000 0000");
  msg.insert(msg.end(), tail.begin(), tail.end());
  P7 with = decode(msg);
  ASSERT_NE(with, nullptr) << ::testing::PrintToString(codes());
  EXPECT_NE(with->d.enveloped->unprotected, nullptr);
  // The attributes were read into the record, yet the output equals the message without them, so a
  // round trip loses them.
  EXPECT_EQ(encode(with.get()), plain);
}

TEST(P7Edge, FortyLevelsDeepFail) {
  // digestedData nested in digestedData ... never reaches the end.
  std::string h;
  // Each round opens a ContentInfo, its [0] and a DigestedData with version 0 and an empty
  // algorithm, and closes none of them. The next round stands where the inner ContentInfo belongs,
  // so the decoder goes one level deeper each time.
  for (int i = 0; i < 40; ++i) h += "3080 0609 2A864886F70D010705 A080 3080 020100 3000";
  P7 p7 = decode(unhex(h));
  EXPECT_EQ(p7, nullptr);
  EXPECT_FALSE(codes().empty());
}

TEST(P7Decode, ReadOnlyInputDecodes) {
  // Implicitly tagged fields of every kind: certificates, CRLs, [0] sids,
  // attribute sets, chunked and encrypted contents.
  for (const char* name : {"sign_g256a_keyid.der", "sign_g256a_cades.der", "sign_g256a_stream.der", "crl.der",
                           "env_g256a.der", "env_rsa_pwri.der", "encrypted.der", "digest.der"}) {
    const Bytes der = fixture(name);
    const long page = sysconf(_SC_PAGESIZE);
    // Rounds up to whole pages, as mprotect works on pages. The added 1 keeps the size above zero,
    // and 4096 bytes on a 4096-byte page take two pages.
    const size_t size = (der.size() / page + 1) * page;
    void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    std::memcpy(m, der.data(), der.size());
    // The pages are writable only for the copy. From here on a decoder that changes a tag byte
    // faults at once, even if it would restore the byte later, which the comparison in decode
    // cannot notice.
    ASSERT_EQ(mprotect(m, size, PROT_READ), 0);
    const unsigned char* p = static_cast<const unsigned char*>(m);
    P7 p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_NE(p7, nullptr) << name;
    // The record is freed only at the end of the round, after its input has been unmapped, so it
    // must not keep pointers into the input.
    munmap(m, size);
  }
}

TEST(P7Decode, NewRecordDefaults) {
  P7 p7(PKCS7_new());
  ASSERT_NE(p7, nullptr);
  // A new record has the undefined object as its type, not a null pointer, so the type can be
  // queried before it is set.
  EXPECT_EQ(OBJ_obj2nid(p7->type), NID_undef);
  EXPECT_EQ(p7->references, 1);
  // The flags do not start at zero, so code that adds one should use |= as the tests above do; a
  // plain assignment would clear this bit.
  EXPECT_EQ(p7->flags, 0x400u);
  EXPECT_EQ(p7->d.ptr, nullptr);
  Ptr<PKCS7_SIGNED, PKCS7_SIGNED_free> s(PKCS7_SIGNED_new());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->cert, nullptr);
  EXPECT_EQ(s->crl, nullptr);
  // The digest list exists from the start and is empty, while the optional certificates and CRLs
  // are null until they are present. Code that walks them has to tell these two states apart.
  EXPECT_EQ(stack_num(s->md_algs), 0);
  ASSERT_NE(s->contents, nullptr);
}

}  // namespace
}  // namespace p7_asn1
}  // namespace vorna::test
