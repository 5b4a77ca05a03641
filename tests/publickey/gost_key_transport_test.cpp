// GostR3410-KeyTransport values written by the GOST engine (pkeyutl and cms
// -encrypt) decode and re-encode byte for byte; hand-built forms cover the
// optional parts and the refused maskKey.
#include "publickey/gost_key_transport.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna::test {
namespace {

using KT = Ptr<PKCS7_CP_KEY_TRANSPORT, PKCS7_CP_KEY_TRANSPORT_free>;

// A file that cannot be opened yields an empty result, not an error, so EngineKeyTransport asserts
// that the bytes are not empty before it decodes them.
Bytes read_fixture(const std::string& name) {
  std::ifstream f(std::string(VORNA_TEST_DATA) + "/p7/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Calls i2d twice: with a null output for the length, then into a buffer of exactly that size. The
// second call must return the same length and advance p by it. A broken contract gives an empty
// result, which then fails the comparison with the expected DER.
template <class T>
Bytes encode(const T* v, int (*i2d)(const T*, unsigned char**)) {
  const int n = i2d(v, nullptr);
  if (n <= 0) return {};
  Bytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  if (i2d(v, &p) != n || p != out.data() + n) return {};
  return out;
}

class EngineKeyTransport : public ::testing::TestWithParam<const char*> {};

TEST_P(EngineKeyTransport, DecodesAndReencodesByteForByte) {
  const Bytes der = read_fixture(GetParam());
  ASSERT_FALSE(der.empty());
  HeapCopy in(der);
  const unsigned char* p = in.data();
  KT kt(d2i_PKCS7_CP_KEY_TRANSPORT(nullptr, &p, in.size()));
  ASSERT_NE(kt, nullptr) << ::testing::PrintToString(codes());
  // The decoder must advance p past the whole input, so no trailing bytes stay unread.
  EXPECT_EQ(p, in.data() + in.size());
  EXPECT_EQ(::ASN1_STRING_length(kt->key->encrypted_key), 32);
  EXPECT_EQ(::ASN1_STRING_length(kt->key->mac), 4);
  EXPECT_EQ(::ASN1_STRING_length(kt->params->ukm), 8);
  ASSERT_NE(kt->params->cipher, nullptr);
  ASSERT_NE(kt->params->ephem_key, nullptr);
  EXPECT_EQ(encode(kt.get(), i2d_PKCS7_CP_KEY_TRANSPORT), der);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EngineKeyTransport,
                         ::testing::Values("kt_pkeyutl_g01a.der", "kt_pkeyutl_g256a.der", "kt_pkeyutl_g512a.der",
                                           "kt_cms_g01a.der", "kt_cms_g256a.der", "kt_cms_g256tca.der",
                                           "kt_cms_g512a.der"),
                         [](const auto& info) {
                           // Turns the file name into a test name by dropping "kt_" (3 characters)
                           // and ".der" (4). "kt_pkeyutl_g01a.der" has 19 characters, so substr(3,
                           // 12) gives "pkeyutl_g01a". The underscore then becomes X, because
                           // GoogleTest advises against underscores in test names.
                           std::string s = info.param;
                           s = s.substr(3, s.size() - 7);
                           for (char& c : s)
                             if (c == '_') c = 'X';
                           return s;
                         });

// Hand-built pieces: encrypted key (32 x 11), MAC, S-box set OID, UKM.
const std::string kEncKey = "3028 0420" + std::string(64, '1') + "0404 AABBCCDD";
// Tag, length and 7 content bytes make 9 bytes. With the 10 of kUkm that is 19, the 0x13 behind
// the A0 and 30 tags in the cases below.
const std::string kOid = "0607 2A850302021F01";
const std::string kUkm = "0408 0102030405060708";

struct Case {
  const char* name;
  std::string hex;
  bool ok;
  int func;    // function of the first entry when it fails
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HandBuilt : public ::testing::TestWithParam<Case> {};

// Runs accepted and refused inputs through one decode. A refused input must return null and leave
// a queue whose first entry names the function that found the fault and whose last names the outer
// decoder.
TEST_P(HandBuilt, DecodesOrFails) {
  const Case& c = GetParam();
  const Bytes der = unhex(c.hex);
  HeapCopy in(der);
  const unsigned char* p = in.data();
  KT kt(d2i_PKCS7_CP_KEY_TRANSPORT(nullptr, &p, in.size()));
  // Checked ahead of the branch, so the input must stay unmodified on success and on failure
  // alike.
  EXPECT_EQ(in.bytes(), der);
  if (!c.ok) {
    EXPECT_EQ(kt, nullptr);
    const auto q = codes();
    ASSERT_FALSE(q.empty());
    EXPECT_EQ(std::get<0>(q.front()), 13);
    EXPECT_EQ(std::get<1>(q.front()), c.func);
    EXPECT_EQ(std::get<1>(q.back()), ASN1_F_D2I_PKCS7_CP_KEY_TRANSPORT);
    return;
  }
  ASSERT_NE(kt, nullptr) << ::testing::PrintToString(codes());
  // params is dereferenced even for NoParameters, so the decoder has to supply that structure when
  // the input has none, and the encoder still has to leave it out again.
  EXPECT_EQ(kt->params->ephem_key, nullptr);
  EXPECT_EQ(encode(kt.get(), i2d_PKCS7_CP_KEY_TRANSPORT), der);
}

// Lengths are worked out by hand: kEncKey is 42 bytes (2A), and the parameters add 2 + 19, which
// makes 63 (3F). Truncated keeps these lengths but drops the last UKM byte, so the outer length
// already runs past the input. ParametersUnderSequenceTag changes just the tag, A0 to 30.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandBuilt,
    ::testing::Values(
        Case{"NoParameters", "302A" + kEncKey, true, 0},
        Case{"NoEphemeralKey", "303F" + kEncKey + "A013" + kOid + kUkm, true, 0},
        Case{"MaskKeyRefused", "302C 302A 0420" + std::string(64, '1') + "8000 0404 AABBCCDD", false,
             ASN1_F_D2I_ASN1_BYTES},
        Case{"Truncated", "303F" + kEncKey + "A013" + kOid + "0408 01020304050607", false,
             ASN1_F_D2I_PKCS7_CP_KEY_TRANSPORT},
        Case{"ParametersUnderSequenceTag", "303F" + kEncKey + "3013" + kOid + kUkm, false,
             ASN1_F_D2I_PKCS7_CP_TRANSPORT_PARAMS}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GostKeyTransport, NewValueEncodesWithParametersAndEphemeralKeyAsContextZero) {
  const Bytes kt256 = read_fixture("kt_pkeyutl_g256a.der");
  HeapCopy in(kt256);
  const unsigned char* p = in.data();
  KT src(d2i_PKCS7_CP_KEY_TRANSPORT(nullptr, &p, in.size()));
  ASSERT_NE(src, nullptr);

  KT kt(PKCS7_CP_KEY_TRANSPORT_new());
  ASSERT_NE(kt, nullptr);
  ASSERT_NE(kt->key->encrypted_key, nullptr);
  ASSERT_NE(kt->params->ukm, nullptr);
  EXPECT_EQ(kt->params->cipher, nullptr);
  EXPECT_EQ(kt->params->ephem_key, nullptr);
  // Move the decoded parts over one by one: the new value writes the same bytes.
  std::swap(kt->key, src->key);
  // The parts are swapped, not copied, so each keeps exactly one owner: the empty ones move to src
  // and are freed with it.
  std::swap(kt->params->cipher, src->params->cipher);
  std::swap(kt->params->ephem_key, src->params->ephem_key);
  std::swap(kt->params->ukm, src->params->ukm);
  const Bytes out = encode(kt.get(), i2d_PKCS7_CP_KEY_TRANSPORT);
  EXPECT_EQ(out, kt256);
  ASSERT_GT(out.size(), 60u);
  // The parameters follow the outer header and the 42-byte key structure. A short header takes 2
  // bytes, which puts their tag at 44; a length in the 81 form takes 3, which puts it at 45.
  EXPECT_EQ(out[out[1] == 0x81 ? 45 : 44], 0xA0);
}

TEST(GostKeyTransport, TlsFormReadsTheSecondValueAndNeverWritesIt) {
  const std::string kt = "302A" + kEncKey;
  // 44 bytes of key transport plus the 6-byte second SEQUENCE make 50 (32). Re-encoding must
  // shrink the outer length to 44 (2C).
  const Bytes der = unhex("3032" + kt + "3004 0202 0102");
  HeapCopy in(der);
  const unsigned char* p = in.data();
  Ptr<TLS_CP_KEY_TRANSPORT, TLS_CP_KEY_TRANSPORT_free> tls(d2i_TLS_CP_KEY_TRANSPORT(nullptr, &p, in.size()));
  ASSERT_NE(tls, nullptr) << ::testing::PrintToString(codes());
  ASSERT_NE(tls->other, nullptr);
  EXPECT_EQ(encode(tls.get(), i2d_TLS_CP_KEY_TRANSPORT), unhex("302C" + kt));

  const Bytes only = unhex("302C" + kt);
  HeapCopy in2(only);
  p = in2.data();
  tls.reset(d2i_TLS_CP_KEY_TRANSPORT(nullptr, &p, in2.size()));
  ASSERT_NE(tls, nullptr);
  EXPECT_EQ(tls->other, nullptr);
}

TEST(GostKeyTransport, DecodeIntoGivenValueKeepsItOnFailure) {
  KT kt(PKCS7_CP_KEY_TRANSPORT_new());
  ASSERT_NE(kt, nullptr);
  // slot is a second pointer to the value kt owns. If the failing decoder freed or replaced it, kt
  // would later free a dead object.
  PKCS7_CP_KEY_TRANSPORT* slot = kt.get();
  const Bytes bad = unhex("3003 0201 00");
  const unsigned char* p = bad.data();
  EXPECT_EQ(d2i_PKCS7_CP_KEY_TRANSPORT(&slot, &p, static_cast<long>(bad.size())), nullptr);
  EXPECT_EQ(slot, kt.get());
  EXPECT_EQ(p, bad.data());
  // Empties the error queue so the expected failure is not seen by a later test.
  codes();
}

}  // namespace
}  // namespace vorna::test
