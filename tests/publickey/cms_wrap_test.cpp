// The CMS key wraps: Triple-DES both ways against libcrypto's
// EVP_des_ede3_wrap, RC2 against RFC 3217 section 4 run over openssl enc
// (legacy provider), the GOST wrap against the same construction over the
// engine's gost89; the length, tamper and padding rows; X9.42 against
// RFC 2631 example 1 and openssl kdf X942KDF-ASN1.
#include "publickey/cms_wrap.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/asn1_frame.hpp"
#include "core/rand.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/gosts.hpp"
#include "publickey/x942.hpp"
#include "tests/publickey/gosts_support.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::Code;
using test::codes;
using test::hex;
using test::unhex;

// A generator for the tests whose bytes are known: 0xC0, 0xC1, ... from the
// start of every call.
int counting_bytes(unsigned char* buf, int num) {
  for (int i = 0; i < num; i++) buf[i] = static_cast<unsigned char>(0xC0 + i);
  return num;
}
// Only the slot that delivers bytes is filled. Code that runs under this method can draw random
// bytes but has no seeding, clean-up or status call to use.
const RAND_METHOD kCounting = {nullptr, counting_bytes, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};

const Bytes kKek24 = unhex("0123456789abcdeffedcba9876543210f1e2d3c4b5a69788");
const Bytes kCek24 = unhex("8901234567abcdef01fedcba98765432107f6e5d4c3b2a19");  // odd parity
const Bytes kKek32 = unhex("8f5e4a9d2b1c7a0e6d3f58c2b1a09e7d4c3b2a1908f7e6d5c4b3a29180706050");
const Bytes kCek32 = unhex("0123456789abcdeffedcba98765432100f1e2d3c4b5a69788796a5b4c3d2e1f0");

// libcrypto's id-smime-alg-CMS3DESwrap in one direction.
Bytes ossl_3des_wrap(const Bytes& kek, const Bytes& in, int enc) {
  // libcrypto refuses ciphers in wrap mode unless this flag is set on the context before the
  // cipher is initialised.
  constexpr int kWrapAllow = 0x1;  // EVP_CIPHER_CTX_FLAG_WRAP_ALLOW
  ::EVP_CIPHER_CTX* c = ::EVP_CIPHER_CTX_new();
  ::EVP_CIPHER_CTX_set_flags(c, kWrapAllow);
  // Wrapping adds 16 bytes, 8 for the IV and 8 for the check value, so a 24-byte key gives 40.
  // Unwrapping needs less than the room reserved here.
  Bytes out(in.size() + 16);
  int n = 0, f = 0;
  // No IV is passed: when wrapping, this cipher draws a random one itself, and when unwrapping it
  // recovers the IV from the data.
  const bool ok = ::EVP_CipherInit_ex(c, ::EVP_des_ede3_wrap(), nullptr, kek.data(), nullptr, enc) == 1 &&
                  ::EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
                  ::EVP_CipherFinal_ex(c, out.data() + n, &f) == 1;
  ::EVP_CIPHER_CTX_free(c);
  // A failure gives an empty result, which cannot equal any of the expected keys.
  if (!ok) return {};
  out.resize(static_cast<size_t>(n + f));
  return out;
}

TEST(Cms3desWrap, BothWaysAgainstLibcrypto) {
  test::RandScope rs;
  // The wrap corrects the parity bits in the caller's buffer, so it works on a copy and the
  // constant stays as it is.
  Bytes cek = kCek24;
  unsigned char out[64];
  int len = sizeof out;
  ASSERT_EQ(CMS_3des_wrap(kKek24.data(), cek.data(), 24, out, &len), 1);
  ASSERT_EQ(len, 40);
  // Both sides use random IVs, so two wrapped outputs cannot be compared with each other. Each
  // side unwraps what the other has wrapped instead.
  EXPECT_EQ(hex(ossl_3des_wrap(kKek24, Bytes(out, out + 40), 0)), hex(kCek24));

  const Bytes theirs = ossl_3des_wrap(kKek24, kCek24, 1);
  ASSERT_EQ(theirs.size(), 40u);
  unsigned char back[24];
  len = sizeof back;
  ASSERT_EQ(CMS_3des_unwrap(kKek24.data(), theirs.data(), 40, back, &len), 1);
  EXPECT_EQ(len, 24);
  EXPECT_EQ(hex(back, 24), hex(kCek24));

}

TEST(Cms3desWrap, ParityIsSetInPlaceAndCheckedOnUnwrap) {
  test::RandScope rs;
  Bytes cek = kCek24;
  // The lowest bit of each DES key byte is its parity bit. Flipping it in bytes 0, 3, up to 21
  // leaves the effective key alone, and setting the parity again must give back exactly kCek24.
  for (size_t i = 0; i < cek.size(); i += 3) cek[i] ^= 1;  // break the parity of some bytes
  unsigned char out[40];
  int len = sizeof out;
  ASSERT_EQ(CMS_3des_wrap(kKek24.data(), cek.data(), 24, out, &len), 1);
  EXPECT_EQ(hex(cek), hex(kCek24));  // the caller's CEK corrected
  EXPECT_EQ(hex(ossl_3des_wrap(kKek24, Bytes(out, out + 40), 0)), hex(kCek24));

  // libcrypto wraps whatever bytes it gets: a key without parity is refused.
  Bytes odd = kCek24;
  odd[4] ^= 1;
  // The check value is computed over the changed key and so matches. Only the parity test is left
  // to refuse this input.
  const Bytes w = ossl_3des_wrap(kKek24, odd, 1);
  unsigned char back[24];
  len = sizeof back;
  // The fill pattern shows whether a failed unwrap writes to the output: 24 untouched bytes of
  // 0xAA read back as 48 letters a.
  std::memset(back, 0xAA, sizeof back);
  EXPECT_EQ(CMS_3des_unwrap(kKek24.data(), w.data(), 40, back, &len), 0);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(hex(back, 24), std::string(48, 'a'));
  // The failures in these tests mostly leave two entries with the same middle number: first the
  // particular reason, here 130, then a closing one with 33.
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 121, 130}, {33, 121, 33}}));
}

// ---- RC2 (RFC 3217 section 4) over openssl enc ----

std::string run_enc(const std::string& cipher, const Bytes& key, const Bytes& iv, const Bytes& in, bool decrypt,
                    const std::string& env = "") {
  char path[] = "/tmp/vorna_cmswrap_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "";
  // The input is binary, so it goes to openssl through a file and not on the command line.
  EXPECT_EQ(::write(fd, in.data(), in.size()), static_cast<ssize_t>(in.size()));
  ::close(fd);
  // env is placed directly before the command, so a non-empty value must end in a space. -nopad
  // keeps the output as long as the input, and od with tr turns it into plain lowercase hex, which
  // the callers pass to unhex.
  const std::string cmd = env + "openssl enc " + cipher + (decrypt ? " -d" : "") + " -K " + hex(key) + " -iv " +
                          hex(iv) + " -nopad -in " + path + " 2>/dev/null | od -An -v -tx1 | tr -d ' \\n'";
  std::string out = test::run_text(cmd);
  ::unlink(path);
  return out;
}

// The IV that RFC 3217 prescribes for the second encryption. It is no secret and is the same for
// every wrap; the GOST model uses it too.
const Bytes kFixedIv = unhex("4adda22c79e82105");

// RFC 3217: encrypt T under the IV, prepend the IV, reverse, encrypt under
// the fixed IV.
Bytes model_wrap(const std::string& cipher, const Bytes& kek, const Bytes& iv, const Bytes& t,
                 const std::string& env = "") {
  // With a 24-byte key T is 32 bytes. The first pass keeps that length, the IV in front makes it
  // 40, and the second pass again adds nothing, so the result is 40 bytes. The reversal makes
  // every output block depend on the whole input.
  Bytes u = iv;
  const Bytes e = unhex(run_enc(cipher, kek, iv, t, false, env));
  u.insert(u.end(), e.begin(), e.end());
  std::reverse(u.begin(), u.end());
  return unhex(run_enc(cipher, kek, kFixedIv, u, false, env));
}

Bytes sha1_8(const Bytes& d) {
  unsigned char md[20];
  ::EVP_Digest(d.data(), d.size(), md, nullptr, ::EVP_sha1(), nullptr);
  // RFC 3217 uses the first 8 of the 20 SHA-1 bytes as the key check value.
  return Bytes(md, md + 8);
}

TEST(Cms3desWrap, FixedIvAgainstRfc3217OverOpensslEnc) {
  // The inner IV comes from the toolkit's generator: C0 C1 .. C7 here.
  test::RandScope fixed(&kCounting);
  Bytes cek = kCek24;
  unsigned char out[40];
  int len = sizeof out;
  ASSERT_EQ(CMS_3des_wrap(kKek24.data(), cek.data(), 24, out, &len), 1);
  // T is the key followed by its check value, which is what the first encryption takes as input.
  Bytes t = kCek24;
  const Bytes icv = sha1_8(kCek24);
  t.insert(t.end(), icv.begin(), icv.end());
  // With a known generator the wrap is deterministic, so its output can be compared byte for byte
  // with the model, which a round trip alone could not show.
  EXPECT_EQ(hex(out, 40), hex(model_wrap("-des-ede3-cbc", kKek24, unhex("c0c1c2c3c4c5c6c7"), t)));
}

// The cipher name and the provider options travel as one string into the command line. The default
// provider has to be named as well, because openssl no longer loads it by itself once another
// provider is requested.
const char* const kRc2 = "-rc2-cbc -provider legacy -provider default";

bool have_legacy_rc2() {
  // The static makes the probe run once per process, however many tests ask.
  static const bool ok = test::command_works(
      "echo 0123456789abcdef | openssl enc -rc2-cbc -provider legacy -provider default"
      " -K 00112233445566778899aabbccddeeff -iv 0001020304050607");
  return ok;
}

TEST(CmsRc2Wrap, AgainstRfc3217OverOpensslEnc) {
  if (!have_legacy_rc2()) VORNA_PEER_MISSING("openssl legacy provider (RC2)");
  const Bytes kek = unhex("fd04fd08060707fb0003fefffd02fe05");
  // CEK lengths with 7, 0 and 6 bytes of padding.
  for (int n : {16, 7, 1}) {
    SCOPED_TRACE(n);
    Bytes cek(static_cast<size_t>(n));
    // The bytes are 0x11, 0x22 and so on up to 0xFF; the sixteenth would be 0x110 and is cut to
    // 0x10 by the cast.
    for (int i = 0; i < n; i++) cek[static_cast<size_t>(i)] = static_cast<unsigned char>(0x11 * (i + 1));
    test::RandScope fixed(&kCounting);
    unsigned char out[300];
    int len = sizeof out;
    ASSERT_EQ(CMS_rc2_wrap(kek.data(), cek.data(), n, out, &len), 1);
    // One length byte plus n is rounded up to a multiple of 8. For 16 that is 24, for 7 it is 8,
    // and for 1 it is also 8, which leaves 7, 0 and 6 bytes of padding.
    const int padded = (n + 8) / 8 * 8;
    // The 16 bytes on top are the check value and the IV, 8 each.
    ASSERT_EQ(len, padded + 16);
    // The padding is drawn first, then the IV: both start at 0xC0.
    Bytes t{static_cast<unsigned char>(n)};
    t.insert(t.end(), cek.begin(), cek.end());
    for (int i = 0; static_cast<int>(t.size()) < padded; i++) t.push_back(static_cast<unsigned char>(0xC0 + i));
    // The check value covers the length byte and the padding as well as the key, so it is taken
    // over t only after the padding is complete.
    const Bytes icv = sha1_8(t);
    t.insert(t.end(), icv.begin(), icv.end());
    const Bytes iv = unhex("c0c1c2c3c4c5c6c7");
    EXPECT_EQ(hex(out, static_cast<size_t>(len)), hex(model_wrap(kRc2, kek, iv, t)));

    // And the model's wrap under another IV unwraps here.
    const Bytes theirs = model_wrap(kRc2, kek, unhex("0102030405060708"), t);
    unsigned char back[300];
    int blen = sizeof back;
    ASSERT_EQ(CMS_rc2_unwrap(kek.data(), theirs.data(), static_cast<int>(theirs.size()), back, &blen), 1);
    EXPECT_EQ(blen, n);
    EXPECT_EQ(hex(back, static_cast<size_t>(n)), hex(cek));
  }
}

TEST(CmsRc2Wrap, ShortInputAndBadPadding) {
  if (!have_legacy_rc2()) VORNA_PEER_MISSING("openssl legacy provider (RC2)");
  const Bytes kek = unhex("fd04fd08060707fb0003fefffd02fe05");
  unsigned char in[24] = {0}, out[64];
  // The shortest valid input is 24 bytes: the IV, one block that starts with the length byte, and
  // the check value. All three lengths lie below that.
  for (int n : {8, 16, 23}) {
    int len = sizeof out;
    EXPECT_EQ(CMS_rc2_unwrap(kek.data(), in, n, out, &len), 0) << n;
    EXPECT_EQ(codes(), (std::vector<Code>{{33, 119, 127}, {33, 119, 33}})) << n;
  }
  // A length byte above the bytes present: 20 claimed in one block.
  Bytes t = unhex("1401020304050607");
  // The check value is computed over the false length, so it matches and only the length test can
  // refuse the block: 0x14 is 20, but 7 bytes follow.
  const Bytes icv = sha1_8(t);
  t.insert(t.end(), icv.begin(), icv.end());
  const Bytes w = model_wrap(kRc2, kek, unhex("0102030405060708"), t);
  int len = sizeof out;
  EXPECT_EQ(CMS_rc2_unwrap(kek.data(), w.data(), static_cast<int>(w.size()), out, &len), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 119, 129}, {33, 119, 33}}));
  // A changed byte fails the check value.
  Bytes bad = w;
  bad[3] ^= 1;
  len = sizeof out;
  EXPECT_EQ(CMS_rc2_unwrap(kek.data(), bad.data(), static_cast<int>(bad.size()), out, &len), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 119, 128}, {33, 119, 33}}));
  // The wrap into a short buffer stores what it needs: 5 bytes pad to 8, + 16.
  test::RandScope rs;
  // One byte short of the 24 that are needed. The call fails but puts the needed size into len, so
  // a caller can allocate and try again.
  len = 23;
  EXPECT_EQ(CMS_rc2_wrap(kek.data(), t.data(), 5, out, &len), 0);
  EXPECT_EQ(len, 24);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 118, 126}, {33, 118, 33}}));
}

// ---- GOST ----

TEST(CmsGostWrap, AgainstTheConstructionOverEngineGost89) {
  if (!test::have_gost_engine()) VORNA_PEER_MISSING("GOST engine");
  const Bytes iv = unhex("0011223344556677");
  unsigned char out[48];
  int len = sizeof out;
  // This variant takes the IV from the caller, which makes the output predictable. CMS_gost_wrap,
  // used in the next test, draws its own.
  ASSERT_EQ(_CMS_gost_wrap(kKek32.data(), iv.data(), kCek32.data(), 32, out, &len, EVP_cp_gost28147_89_cfb()), 1);
  // 32 bytes of key, 8 of check value and 8 of IV.
  ASSERT_EQ(len, 48);
  // The check value: the first 8 bytes of GOST R 34.11-94 under the default
  // hash S-box (its own tests check the hash).
  unsigned char md[32];
  ASSERT_NE(GOSTH(kCek32.data(), 32, nullptr, nullptr, md), nullptr);
  Bytes t = kCek32;
  t.insert(t.end(), md, md + 8);
  // The engine reads its S-box set from this variable. The space at the end separates the
  // assignment from the openssl command that run_enc appends.
  const std::string env = "CRYPT_PARAMS=id-Gost28147-89-CryptoPro-A-ParamSet ";
  EXPECT_EQ(hex(out, 48), hex(model_wrap("-engine gost -gost89", kKek32, iv, t, env)));
}

TEST(CmsGostWrap, FreshIvLengthsAndTamper) {
  test::RandScope rs;
  const EVP_CIPHER* c = EVP_cp_gost28147_89_cfb();
  unsigned char w1[48], w2[48];
  int l1 = 48, l2 = 48;
  ASSERT_EQ(CMS_gost_wrap(kKek32.data(), kCek32.data(), 32, w1, &l1, c), 1);
  ASSERT_EQ(CMS_gost_wrap(kKek32.data(), kCek32.data(), 32, w2, &l2, c), 1);
  // Same key, same input, different output: each wrap must draw a new IV.
  EXPECT_NE(hex(w1, 48), hex(w2, 48));

  unsigned char big[256];
  int len = sizeof big;
  ASSERT_EQ(CMS_gost_unwrap(kKek32.data(), w2, 48, big, &len, c), 1);
  EXPECT_EQ(len, 32);
  EXPECT_EQ(hex(big, 32), hex(kCek32));

  struct Row {
    const char* name;
    // flip is the index of the byte to change, or -1 to leave the input alone.
    int in_len, out_size, flip;
    // A buffer that is too small reports the size it needs, here 32; the other failures set the
    // length to 0.
    int want_len;
    std::vector<Code> want;
  };
  const Row rows[] = {
      {"31-byte buffer", 48, 31, -1, 32, {{33, 123, 126}, {33, 123, 33}}},
      {"47 bytes", 47, 64, -1, 0, {{33, 123, 127}, {33, 123, 33}}},
      {"byte changed", 48, 64, 20, 0, {{33, 123, 128}, {33, 123, 33}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    unsigned char in[48];
    // Each row starts from a fresh copy of w1, so the changed byte of one row does not reach
    // another.
    std::memcpy(in, w1, 48);
    if (r.flip >= 0) in[r.flip] ^= 4;
    unsigned char out[64];
    std::memset(out, 0xAA, sizeof out);
    len = r.out_size;
    EXPECT_EQ(CMS_gost_unwrap(kKek32.data(), in, r.in_len, out, &len, c), 0);
    EXPECT_EQ(len, r.want_len);
    EXPECT_EQ(codes(), r.want);
    // Nothing may be written on failure, not even when the input was decrypted first and then
    // failed its check value.
    EXPECT_EQ(hex(out, 32), std::string(64, 'a'));
  }

  // Wrap: a 31-byte CEK, a short buffer, a missing KEK.
  len = 48;
  EXPECT_EQ(CMS_gost_wrap(kKek32.data(), kCek32.data(), 31, w1, &len, c), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 122, 127}, {33, 122, 33}}));
  // len is both input and output: it goes in as the capacity and comes back as a size. It is set
  // again before each call because the one before may have changed it.
  len = 47;
  EXPECT_EQ(CMS_gost_wrap(kKek32.data(), kCek32.data(), 32, w1, &len, c), 0);
  EXPECT_EQ(len, 48);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 122, 126}, {33, 122, 33}}));
  len = 48;
  EXPECT_EQ(CMS_gost_wrap(nullptr, kCek32.data(), 32, w1, &len, c), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 122, 35}, {33, 122, 33}}));
}

TEST(CmsGostWrap, NoGeneratorNoWrap) {
  // A generator that returns 0 reports failure. The wrap has to stop there rather than go on with
  // an IV that was never filled.
  const RAND_METHOD none = {nullptr, [](unsigned char*, int) { return 0; }, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, 0};
  test::RandScope rs(&none);
  unsigned char w[48];
  int len = 48;
  EXPECT_EQ(CMS_gost_wrap(kKek32.data(), kCek32.data(), 32, w, &len, EVP_cp_gost28147_89_cfb()), 0);
  EXPECT_EQ(len, 0);
  // Only the last entry is compared; those before it come from whichever inner step reported the
  // generator's failure.
  const auto got = codes();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), (Code{33, 122, 33}));
}

TEST(Cms3desWrap, LengthRows) {
  test::RandScope rs;
  Bytes cek = kCek24;
  unsigned char out[40];
  // One byte below the 40 that a wrapped 24-byte key takes.
  int len = 39;
  EXPECT_EQ(CMS_3des_wrap(kKek24.data(), cek.data(), 24, out, &len), 0);
  EXPECT_EQ(len, 40);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 120, 126}, {33, 120, 33}}));
  len = 40;
  // The key to be wrapped must be 24 bytes long; the two-key length of 16 is refused.
  EXPECT_EQ(CMS_3des_wrap(kKek24.data(), cek.data(), 16, out, &len), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 120, 127}, {33, 120, 33}}));
  len = 40;
  // The refused calls above produced no output, so a valid wrap is made here for the unwrap rows
  // to work on.
  ASSERT_EQ(CMS_3des_wrap(kKek24.data(), cek.data(), 24, out, &len), 1);
  unsigned char back[24];
  len = 23;
  EXPECT_EQ(CMS_3des_unwrap(kKek24.data(), out, 40, back, &len), 0);
  EXPECT_EQ(len, 24);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 121, 126}, {33, 121, 33}}));
  len = 24;
  EXPECT_EQ(CMS_3des_unwrap(kKek24.data(), out, 32, back, &len), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 121, 127}, {33, 121, 33}}));
  out[10] ^= 1;
  len = 24;
  EXPECT_EQ(CMS_3des_unwrap(kKek24.data(), out, 40, back, &len), 0);
  // The reason is 128, the check value, and not the 130 for parity seen earlier, although the
  // garbled key bytes would hardly keep their parity. Integrity is thus reported ahead of parity.
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 121, 128}, {33, 121, 33}}));
}

// ---- dummy ----

TEST(CmsDummyWrap, BlockCipherRoundTripAndShortBuffer) {
  const EVP_CIPHER* c = EVP_des_ede3_cbc();
  unsigned char out[32], back[64];
  int len = 31;
  EXPECT_EQ(CMS_dummy_wrap(kKek24.data(), kCek32.data(), 32, out, &len, c), 0);
  // The output is exactly as long as the input, with no IV or check value added, so 32 is the size
  // needed.
  EXPECT_EQ(len, 32);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 124, 126}, {33, 124, 33}}));
  len = 32;
  ASSERT_EQ(CMS_dummy_wrap(kKek24.data(), kCek32.data(), 32, out, &len, c), 1);
  EXPECT_EQ(len, 32);
  // Plain DES-EDE3-CBC under a zero IV, no padding.
  ::EVP_CIPHER_CTX* x = ::EVP_CIPHER_CTX_new();
  unsigned char want[48];
  int n = 0;
  const unsigned char zero_iv[8] = {0};
  ASSERT_EQ(::EVP_EncryptInit_ex(x, ::EVP_des_ede3_cbc(), nullptr, kKek24.data(), zero_iv), 1);
  ::EVP_CIPHER_CTX_set_padding(x, 0);
  // With padding off and 32 bytes, four full blocks, the update call already delivers everything
  // and no final call is needed.
  ASSERT_EQ(::EVP_EncryptUpdate(x, want, &n, kCek32.data(), 32), 1);
  ::EVP_CIPHER_CTX_free(x);
  EXPECT_EQ(hex(out, 32), hex(want, 32));

  len = sizeof back;
  ASSERT_EQ(CMS_dummy_unwrap(kKek24.data(), out, 32, back, &len, c), 1);
  EXPECT_EQ(len, 32);  // every block, none held back
  EXPECT_EQ(hex(back, 32), hex(kCek32));
  len = 31;
  EXPECT_EQ(CMS_dummy_unwrap(kKek24.data(), out, 32, back, &len, c), 0);
  EXPECT_EQ(len, 32);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 125, 126}, {33, 125, 33}}));
  len = 32;
  // A null output pointer leaves the closing entry alone, without a particular reason in front of
  // it.
  EXPECT_EQ(CMS_dummy_wrap(kKek24.data(), kCek32.data(), 32, nullptr, &len, c), 0);
  EXPECT_EQ(codes(), (std::vector<Code>{{33, 124, 33}}));
}

TEST(CmsDummyWrap, StreamCipher) {
  const EVP_CIPHER* c = EVP_cp_gost28147_89_cfb();
  unsigned char out[20], back[20];
  int len = 20;
  // 20 is not a multiple of the 8-byte block. A stream mode takes any length and gives back the
  // same number of bytes, so no padding comes into play.
  ASSERT_EQ(CMS_dummy_wrap(kKek32.data(), kCek32.data(), 20, out, &len, c), 1);
  EXPECT_EQ(len, 20);
  len = 20;
  ASSERT_EQ(CMS_dummy_unwrap(kKek32.data(), out, 20, back, &len, c), 1);
  EXPECT_EQ(len, 20);
  EXPECT_EQ(hex(back, 20), hex(kCek32.data(), 20));
}

// ---- X9.42 ----

const Bytes kZz = unhex("000102030405060708090a0b0c0d0e0f10111213");

TEST(X942, Rfc2631Example1) {
  unsigned char out[24];
  // On success the function returns the number of bytes generated, not 1. The null last argument
  // means that there is no partyAInfo.
  ASSERT_EQ(X942_kek_generate(EVP_sha1(), kZz.data(), 20, NID_3DES_WRAP, out, 24, nullptr), 24);
  EXPECT_EQ(hex(out, 24), "a09661392376f7044d9052a397883246b67f5f1ef63eb5fb");
}

TEST(X942, PartyAInfoAgainstOpensslKdf) {
  if (!test::command_works("openssl kdf -help")) VORNA_PEER_MISSING("openssl kdf");
  const Bytes pa = unhex("0123456789abcdef");
  ::ASN1_OCTET_STRING* s = ::ASN1_OCTET_STRING_new();
  ASSERT_EQ(::ASN1_OCTET_STRING_set(s, pa.data(), static_cast<int>(pa.size())), 1);
  // 24 bytes: two SHA-1 rounds. (openssl takes suppPubInfo from the key
  // length of the wrap algorithm, so only that output length compares.)
  for (int n : {24}) {
    Bytes out(static_cast<size_t>(n));
    ASSERT_EQ(X942_kek_generate(EVP_sha1(), kZz.data(), 20, NID_3DES_WRAP, out.data(), n, s), n);
    std::string want = test::run_text("openssl kdf -keylen " + std::to_string(n) +
                                      " -kdfopt digest:SHA1 -kdfopt hexsecret:" + hex(kZz) +
                                      " -kdfopt cekalg:id-smime-alg-CMS3DESwrap -kdfopt hexpartyu-info:" + hex(pa) +
                                      " X942KDF-ASN1 2>/dev/null");
    // openssl prints uppercase hex pairs separated by colons and ends with a newline. Both
    // separators are removed and the letters lowered to match what hex gives.
    want.erase(std::remove_if(want.begin(), want.end(), [](char ch) { return ch == ':' || ch == '\n'; }), want.end());
    std::transform(want.begin(), want.end(), want.begin(), [](char ch) { return static_cast<char>(std::tolower(ch)); });
    EXPECT_EQ(hex(out), want) << n;
  }
  ::ASN1_OCTET_STRING_free(s);
}

TEST(X942, OtherInfoEncoding) {
  X942_OTHER_INFO* oi = X942_OTHER_INFO_new();
  ASSERT_NE(oi, nullptr);
  EXPECT_EQ(i2d_X942_OTHER_INFO(nullptr, nullptr), 0);
  // Without an algorithm the structure cannot be encoded, which gives -1, whereas a null structure
  // above simply has length 0.
  EXPECT_EQ(i2d_X942_OTHER_INFO(oi, nullptr), -1);  // no algorithm yet
  oi->keyInfo->algorithm = OBJ_nid2obj(NID_3DES_WRAP);
  // Both values are 4-byte big-endian numbers: the counter starts at 1, and 0xC0 is 192, the
  // length in bits of a 24-byte key.
  const unsigned char ctr[4] = {0, 0, 0, 1}, bits[4] = {0, 0, 0, 0xC0};
  ASSERT_EQ(::ASN1_OCTET_STRING_set(oi->keyInfo->counter, ctr, 4), 1);
  ASSERT_EQ(::ASN1_OCTET_STRING_set(oi->suppPubInfo, bits, 4), 1);
  unsigned char der[64];
  unsigned char* p = der;
  const int n = i2d_X942_OTHER_INFO(oi, &p);
  // RFC 2631 section 2.1.6, example 1.
  EXPECT_EQ(hex(der, static_cast<size_t>(n)),
            "301d3013060b2a864886f70d0109100306040400000001a20604040000" "00c0");
  // The encoder must leave p just past the last byte it wrote, as i2d functions do.
  EXPECT_EQ(p, der + n);
  // partyAInfo is optional and was null until now. Its 2 bytes appear as a004 0402 0000 between
  // keyInfo and suppPubInfo, and the total length grows by 6, from 0x1d to 0x23.
  oi->partyAInfo = ::ASN1_OCTET_STRING_new();
  ASSERT_EQ(::ASN1_OCTET_STRING_set(oi->partyAInfo, ctr, 2), 1);
  p = der;
  const int m = i2d_X942_OTHER_INFO(oi, &p);
  EXPECT_EQ(hex(der, static_cast<size_t>(m)),
            "30233013060b2a864886f70d0109100306040400000001a004040200" "00a20604040000" "00c0");
  X942_OTHER_INFO_free(oi);
  // Both free functions accept null.
  X942_KEY_SPECIFIC_INFO_free(nullptr);
  X942_OTHER_INFO_free(nullptr);
}

TEST(X942, FailuresAndNothingAsked) {
  unsigned char out[24];
  // Asking for no bytes returns 0, the same value as a failure. Only the empty error queue tells
  // the two apart.
  EXPECT_EQ(X942_kek_generate(EVP_sha1(), kZz.data(), 20, NID_3DES_WRAP, out, 0, nullptr), 0);
  EXPECT_TRUE(codes().empty());
  // No object has this NID, so OtherInfo cannot be built.
  EXPECT_EQ(X942_kek_generate(EVP_sha1(), kZz.data(), 20, 100000, out, 24, nullptr), 0);
  const auto got = codes();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), (Code{33, 116, 33}));
}

TEST(X942, PublicKeyValidation) {
  GOSTS* g = GOSTS_new();
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(CP_R3410_nid2params(g, NID_CryptoPro_GostR3410_94_XchA_ParamSet), 1);
  g->x = test::bn_hex("1D3F5A7C9E0B2D4F6A8C0E1F3A5C7E9B2D4F6081A3C5E7092B4D6F8193A5C7E9");
  ASSERT_TRUE(BN_mask(g->x));
  ASSERT_EQ(R3410_generate_pubkey(g), 1);
  EVP_PKEY* k = EVP_PKEY_new();
  // The assignment hands g over to k, so g is not freed separately. It stays usable for changing
  // y, which k then sees.
  EVP_PKEY_assign(k, 177, g);
  EXPECT_EQ(X942_pubkey_validation(k), 1);
  // The real public value is set aside while bad ones take its place.
  BIGNUM* y = g->y;
  // A valid y lies above 1 and below p. These three values sit just outside that range.
  for (const std::string& v : {std::string("1"), std::string("0"), test::hex_of(g->p)}) {
    g->y = test::bn_hex(v);
    EXPECT_EQ(X942_pubkey_validation(k), 0) << v;
    // The trial value belongs to the loop and must be freed before the next one overwrites the
    // pointer.
    BN_clear_free(g->y);
  }
  // Not in the subgroup: a (the generator) times 2 is, with overwhelming
  // likelihood, of another order.
  g->y = test::bn_hex("2");
  EXPECT_EQ(X942_pubkey_validation(k), 0);
  BN_clear_free(g->y);
  // The last trial value has been freed, so the real one has to go back before EVP_PKEY_free
  // releases g and its y.
  g->y = y;
  EVP_PKEY_free(k);

  EVP_PKEY* e = EVP_PKEY_new();
  // An elliptic-curve key has no y modulo p to validate, so its type alone must lead to a refusal,
  // even with an empty key object.
  EVP_PKEY_assign(e, 271, ECGOST_new_null());
  EXPECT_EQ(X942_pubkey_validation(e), 0);
  EVP_PKEY_free(e);
  EXPECT_EQ(X942_pubkey_validation(nullptr), 0);
}

}  // namespace
}  // namespace vorna
