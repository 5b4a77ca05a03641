// DER of Diffie-Hellman parameters: the openssl command's output (fixture)
// read and written back byte for byte, the optional private-value length
// against libcrypto's own encoder, and bad inputs under function 136.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/asn1_frame.hpp"
#include "core/err.hpp"
#include "publickey/dh_asn1.hpp"
#include "tests/publickey/gosts_support.hpp"
#include "tests/support/hex.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::DhPtr;

// A file that cannot be opened gives an empty vector and no error, which is why the round-trip
// test asserts a size before it decodes.
Bytes fixture() {
  std::ifstream f(std::string(VORNA_TEST_DATA) + "/dh512_params.der", std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The first call, with a null output, only asks for the length; the second writes and must move
// the pointer by exactly that much. A refusal (0 or -1) becomes an empty vector.
Bytes encode(const DH* dh) {
  const int n = i2d_DHparams(dh, nullptr);
  if (n <= 0) return {};
  Bytes out(n);
  unsigned char* w = out.data();
  EXPECT_EQ(i2d_DHparams(dh, &w), n);
  EXPECT_EQ(w, out.data() + n);
  return out;
}

// Deleter for libcrypto's own DH. The leading :: keeps that type and its functions apart from the
// toolkit's names, which unqualified code in this namespace uses.
struct OsslDhFree {
  void operator()(::DH* d) const { ::DH_free(d); }
};

TEST(DhParams, OpensslOutputRoundTrips) {
  const Bytes der = fixture();
  // The 512-bit prime alone takes 64 bytes, so a shorter file cannot be the fixture.
  ASSERT_GT(der.size(), 60u);
  const unsigned char* p = der.data();
  DhPtr dh(d2i_DHparams(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_NE(dh, nullptr);
  // The decoder moves the cursor past what it consumed, so ending at the last byte shows that
  // nothing was left unread.
  EXPECT_EQ(p, der.data() + der.size());
  EXPECT_EQ(DH_size(dh.get()), 64);
  // Zero stands for an absent private-value length. The encoder must then leave the field out, or
  // the comparison below would find extra bytes.
  EXPECT_EQ(dh->length, 0);
  EXPECT_EQ(test::hex(encode(dh.get())), test::hex(der));
  // libcrypto reads the same numbers.
  const unsigned char* q = der.data();
  std::unique_ptr<::DH, OsslDhFree> theirs(::d2i_DHparams(nullptr, &q, static_cast<long>(der.size())));
  ASSERT_NE(theirs, nullptr);
  EXPECT_EQ(test::hex_of(dh->p), test::hex_of(::DH_get0_p(theirs.get())));
  EXPECT_EQ(test::hex_of(dh->g), test::hex_of(::DH_get0_g(theirs.get())));
}

// With a private-value length the encoding equals libcrypto's, and reads back.
TEST(DhParams, PrivateValueLengthAsLibcryptoWritesIt) {
  const Bytes der = fixture();
  const unsigned char* p = der.data();
  DhPtr dh(d2i_DHparams(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_NE(dh, nullptr);
  // 160 is 0xA0, whose top bit is set, so DER needs a leading zero byte: 02 02 00 A0. The
  // comparison with libcrypto covers that padding too.
  dh->length = 160;
  const Bytes ours = encode(dh.get());

  const unsigned char* q = der.data();
  std::unique_ptr<::DH, OsslDhFree> theirs(::d2i_DHparams(nullptr, &q, static_cast<long>(der.size())));
  ASSERT_NE(theirs, nullptr);
  ASSERT_EQ(::DH_set_length(theirs.get(), 160), 1);
  unsigned char* out = nullptr;
  // Given a null pointer, libcrypto allocates the buffer itself and leaves out at its start, so
  // the buffer must go back through OPENSSL_free.
  const int n = ::i2d_DHparams(theirs.get(), &out);
  ASSERT_GT(n, 0);
  EXPECT_EQ(test::hex(ours), test::hex(out, n));
  ::OPENSSL_free(out);

  const unsigned char* r = ours.data();
  DH* prev = DH_new();
  // Success replaces the object behind prev, and both pointers then name the same DH, so it is
  // freed once, through got.
  DH* got = d2i_DHparams(&prev, &r, static_cast<long>(ours.size()));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got, prev);  // the caller's object was replaced
  EXPECT_EQ(got->length, 160);
  DH_free(got);
}

TEST(DhParams, BadInputsFailUnderTheDecoder) {
  const Bytes der = fixture();
  Bytes trailing = der;  // one more INTEGER inside the SEQUENCE
  // The outer length byte grows by the six bytes appended next. The INTEGER 5 takes the place of
  // the optional private-value length, which the fixture lacks, and the INTEGER 7 is then one too
  // many.
  trailing[1] = static_cast<unsigned char>(trailing[1] + 6);
  for (unsigned char b : {0x02, 0x01, 0x05, 0x02, 0x01, 0x07}) trailing.push_back(b);
  Bytes wrong_tag = der;
  // 0x31 is the tag of a SET, where a SEQUENCE is 0x30.
  wrong_tag[0] = 0x31;
  Bytes zero_base = test::unhex("3006 020105 020100");
  // The byte fb has its top bit set, so as a DER INTEGER it is -5. The lengths are all correct,
  // and only the value can be refused.
  Bytes negative_prime = test::unhex("3006 0201fb 020102");
  struct Case {
    const char* name;
    Bytes in;
    int reason;
  } cases[] = {
      {"truncated", Bytes(der.begin(), der.end() - 1), ASN1_R_ASN1_LENGTH_MISMATCH},
      {"trailing", trailing, ASN1_R_ASN1_LENGTH_MISMATCH},
      {"wrong tag", wrong_tag, ASN1_R_EXPECTING_AN_ASN1_SEQUENCE},
      {"zero base", zero_base, ASN1_R_NESTED_ASN1_ERROR},
      {"negative prime", negative_prime, ASN1_R_NESTED_ASN1_ERROR},
      {"empty", {}, ASN1_R_BAD_GET_ASN1_OBJECT_CALL},
  };
  for (const Case& c : cases) {
    CADB_clear_error();
    // Decoding from a copy leaves c.in as the reference for the last check, that the input bytes
    // were not written to.
    const Bytes copy = c.in;
    const unsigned char* p = copy.data();
    DH* keep = nullptr;
    EXPECT_EQ(d2i_DHparams(&keep, &p, static_cast<long>(copy.size())), nullptr) << c.name;
    EXPECT_EQ(p, copy.data()) << c.name;
    EXPECT_EQ(keep, nullptr) << c.name;
    // The queue was emptied at the top of the loop, so this entry can only come from the current
    // case.
    const unsigned long e = ERR_get_error();
    EXPECT_EQ(ERR_GET_LIB(e), 13) << c.name;
    EXPECT_EQ(ERR_GET_FUNC(e), 136) << c.name;
    EXPECT_EQ(ERR_GET_REASON(e), c.reason) << c.name;
    EXPECT_EQ(copy, c.in) << c.name;
  }
}

// A null DH and a fresh one without p and g are refused alike, with -1 and the same error entry.
TEST(DhParams, EncoderRefusesMissingNumbers) {
  CADB_clear_error();
  EXPECT_EQ(i2d_DHparams(nullptr, nullptr), -1);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(13, 177, 35));
  DhPtr dh(DH_new());
  EXPECT_EQ(i2d_DHparams(dh.get(), nullptr), -1);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(13, 177, 35));
}

}  // namespace
}  // namespace vorna
