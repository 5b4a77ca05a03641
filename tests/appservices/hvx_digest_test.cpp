// Digest and HMAC handles against the GOST engine's fixtures, RFC 5831,
// RFC 6986, RFC 7836 and OpenSSL's GOST provider.
#include <gtest/gtest.h>

#include <map>

#ifdef VORNA_HAVE_GCRYPT
#include <gcrypt.h>
#endif

#include "appservices/hvx_sym.hpp"
#include "symmetric/gosth.hpp"
#include "tests/appservices/hvx_support.hpp"
#include "tests/support/peers.hpp"

namespace vorna {
namespace {

using test::Bytes;
using test::codes;
using test::Digest;
using test::Hmac;
using test::hvx_code;
using test::Key;
using test::unhex;

// Digest of data fed in pieces of `piece` bytes ("" on failure).
std::string digest(int alg, const Bytes& data, size_t piece = 0, int sbox = 0, bool toggle = false) {
  Digest d(HVX_DigestNew(alg));
  if (d == nullptr) return "";
  // Control 0 selects the substitution set and answers its number; sbox 0 keeps the handle's own.
  // The set and the output order are both chosen before the initialisation.
  if (sbox != 0 && HVX_DigestCtrl(d.get(), 0, sbox) != sbox) return "";
  if (toggle) HVX_DigestCtrl(d.get(), 2, 0);
  if (!HVX_DigestInit(d.get())) return "";
  // One more than the size feeds everything in a single call and also keeps the step above zero
  // for empty data, where the loop makes no call at all.
  if (piece == 0) piece = data.size() + 1;
  for (size_t pos = 0; pos < data.size(); pos += piece) {
    // The last piece is whatever remains: 100 bytes in pieces of 31 go in as 31, 31, 31 and 7.
    size_t n = std::min(piece, data.size() - pos);
    if (!HVX_DigestUpdate(d.get(), data.data() + pos, static_cast<int>(n))) return "";
  }
  unsigned char out[64];
  // len goes in as the capacity and comes back as the digest's length, so the same buffer serves
  // the 32-byte digests.
  int len = 64;
  if (!HVX_DigestFinal(d.get(), out, &len)) return "";
  return test::hex(out, static_cast<size_t>(len));
}

Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

TEST(HvxDigest, EngineFixtures) {
  struct F {
    const char* file;
    int alg;
  };
  for (F f : {F{"gost94_engine.txt", HVX_MD_GOSTR3411_94_CP}, F{"gost12_256_engine.txt", HVX_MD_STRIBOG_256},
              F{"gost12_512_engine.txt", HVX_MD_STRIBOG_512}}) {
    auto lines = test::fixture_lines(f.file);
    // Guards against an empty or shortened fixture, with which the loop would pass unchecked.
    ASSERT_GT(lines.size(), 300u) << f.file;
    for (const auto& l : lines) {
      // The CryptoPro start of 0x20001 differs from the engine on the empty message only.
      if (f.alg == HVX_MD_GOSTR3411_94_CP && l[0] == "0") continue;
      // A row holds only the message length and the digest; the message is generated again from
      // its length.
      Bytes m = test::lcg_message(std::stoul(l[0]));
      EXPECT_EQ(digest(f.alg, m), l[1]) << f.file << " " << l[0];
      // Picks lengths such as 3, 100 and 197 for a second run. Pieces of 31 bytes don't line up
      // with blocks of 32 or 64, so the handle has to buffer partial blocks.
      if (m.size() % 97 == 3) {
        EXPECT_EQ(digest(f.alg, m, 31), l[1]) << f.file << " " << l[0] << " in pieces";
      }
    }
  }
  EXPECT_EQ(digest(HVX_MD_GOSTR3411_94_CP, text("abc")),
            "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c");
}

TEST(HvxDigest, Rfc6986M1) {
  // 63 bytes, one short of a full 64-byte block.
  Bytes m1 = text("012345678901234567890123456789012345678901234567890123456789012");
  EXPECT_EQ(digest(HVX_MD_STRIBOG_512, m1),
            "1b54d01a4af5b9d5cc3d86d68d285462b19abc2475222f35c085122be4ba1ffa"
            "00ad30f8767b3a82384c6574f024c311e2a481332b08ef7f41797891c1646f48");
  EXPECT_EQ(digest(HVX_MD_STRIBOG_256, m1), "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500");
}

// RFC 5831 section 7.3.1, the test parameter set (0x20003 with the reversal flag).
TEST(HvxDigest, Rfc5831TestParameterSet) {
  struct V {
    const char* msg;
    const char* hash;
  };
  const V vs[] = {
      {"a", "d42c539e367c66e9c88a801f6649349c21871b4344c6a573f849fdce62f314dd"},
      {"abc", "f3134348c44fb1b2a277729e2285ebb5cb5e0f29c975bc753b70497c06a4d51d"},
      {"message digest", "ad4434ecb18f2c99b60cbe59ec3d2469582b65273f48de72db2fde16a4889a4d"},
      {"This is message, length=32 bytes", "b1c466d37519b82e8319819ff32595e047a28cb6f83eff1c6916a815a637fffa"},
      {"Suppose the original message has length = 50 bytes",
       "471aba57a60a770d3a76130635c1fbea4ef14de51f78b4ae57dd893b62f55208"},
  };
  for (const V& v : vs) EXPECT_EQ(digest(HVX_MD_GOSTR3411_94_TEST, text(v.msg), 0, 0, true), v.hash) << v.msg;
}

TEST(HvxDigest, TestParameterSetAgainstLibgcrypt) {
#ifdef VORNA_HAVE_GCRYPT
  // libgcrypt requires this call before its other functions, as it initialises the library.
  gcry_check_version(nullptr);
  // The lengths lie just below, on and just above the 32-byte block, followed by longer messages.
  for (size_t n : {1, 31, 32, 33, 64, 100, 1000}) {
    Bytes m = test::lcg_message(n);
    unsigned char ref[32];
    gcry_md_hash_buffer(GCRY_MD_GOSTR3411_94, ref, m.data(), m.size());
    EXPECT_EQ(digest(HVX_MD_GOSTR3411_94_TEST, m, 0, 0, true), test::hex(ref, 32)) << n;
  }
#else
  VORNA_PEER_MISSING("libgcrypt");
#endif
}

TEST(HvxDigest, VariantsAndControls) {
  Bytes m = test::lcg_message(77);
  // 0x20002 is GOST R 34.11-94 under the toolkit's hash set 21.
  unsigned char ref[32];
  // The reference comes straight from the one-shot function, bypassing the handles.
  ASSERT_NE(GOSTH(m.data(), 77, nullptr, GOSTH_get_sbox(), ref), nullptr);
  EXPECT_EQ(digest(HVX_MD_GOSTR3411_94, m), test::hex(ref, 32));
  // The test-set handle switched to the CryptoPro set gives the CryptoPro
  // digest in GOSTH_final's order: the reverse of 0x20001.
  std::string cp = digest(HVX_MD_GOSTR3411_94_CP, m);
  EXPECT_EQ(digest(HVX_MD_GOSTR3411_94_TEST, m, 0, 22, true), cp);
  // The same set without the reversal flag must differ, which shows that the flag matters and not
  // the set alone.
  EXPECT_NE(digest(HVX_MD_GOSTR3411_94_TEST, m, 0, 22), cp);

  Digest d(HVX_DigestNew(HVX_MD_GOSTR3411_94_TEST));
  // Set 24 is refused, and control 1 then still reports 23, so a refused change leaves the old set
  // in place.
  EXPECT_EQ(HVX_DigestCtrl(d.get(), 0, 24), -1);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(HVX_DigestCtrl(d.get(), 1, 0), 23);
  // Control 2 flips the reversal flag and answers its new state: 1 after the first call, 0 after
  // the second.
  EXPECT_EQ(HVX_DigestCtrl(d.get(), 2, 0), 1);
  EXPECT_EQ(HVX_DigestCtrl(d.get(), 2, 0), 0);
  EXPECT_EQ(HVX_DigestCtrl(d.get(), 3, 0), -1);
  EXPECT_EQ(HVX_DigestGetDigestLength(d.get()), 32);
  EXPECT_EQ(HVX_DigestGetBlockLength(d.get()), 32);
  Digest s(HVX_DigestNew(HVX_MD_STRIBOG_512));
  EXPECT_EQ(HVX_DigestGetDigestLength(s.get()), 64);
  EXPECT_EQ(HVX_DigestGetBlockLength(s.get()), 64);
  EXPECT_EQ(HVX_DigestNew(0x20006), nullptr);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_UNKNOWN_ALGORITHM);
  codes();
}

TEST(HvxDigest, FinalCapacityUpdateAndClone) {
  Bytes m = test::lcg_message(100);
  Digest d(HVX_DigestNew(HVX_MD_STRIBOG_512));
  unsigned char out[64];
  int len = 64;
  EXPECT_EQ(HVX_DigestUpdate(d.get(), m.data(), 100), 0);  // not initialised
  ASSERT_EQ(HVX_DigestInit(d.get()), 1);
  // A null pointer is refused when the length is not zero, while a length of zero is accepted and
  // adds nothing; the digests below would differ if either call had fed data.
  EXPECT_EQ(HVX_DigestUpdate(d.get(), nullptr, 1), 0);
  EXPECT_EQ(HVX_DigestUpdate(d.get(), m.data(), 0), 1);
  ASSERT_EQ(HVX_DigestUpdate(d.get(), m.data(), 40), 1);
  // The copy is taken after 40 of the 100 bytes and must carry them along, since it gets only the
  // other 60.
  Digest c(HVX_DigestClone(d.get()));
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(HVX_DigestUpdate(c.get(), m.data() + 40, 60), 1);
  codes();
  // 32 bytes can't hold the 64-byte digest. The refusal writes the size needed into len and keeps
  // the hash state, so the same call succeeds the second time with the len it was given.
  len = 32;
  EXPECT_EQ(HVX_DigestFinal(c.get(), out, &len), 0);
  EXPECT_EQ(len, 64);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BUFFER_TOO_SHORT);
  EXPECT_EQ(codes(), std::vector<test::Code>{hvx_code(HVX_F_DIGEST_FINAL, ERR_R_INVALID_PARAMETER)});
  ASSERT_EQ(HVX_DigestFinal(c.get(), out, &len), 1);
  EXPECT_EQ(test::hex(out, 64), digest(HVX_MD_STRIBOG_512, m));
  // The source goes on by itself; a finished handle needs a new initialisation.
  ASSERT_EQ(HVX_DigestUpdate(d.get(), m.data() + 40, 60), 1);
  ASSERT_EQ(HVX_DigestFinal(d.get(), out, &len), 1);
  EXPECT_EQ(test::hex(out, 64), digest(HVX_MD_STRIBOG_512, m));
  EXPECT_EQ(HVX_DigestUpdate(d.get(), m.data(), 1), 0);
  EXPECT_EQ(HVX_DigestFinal(d.get(), nullptr, &len), 0);
  codes();
  // A reset readies a finished handle for new data without a separate initialisation.
  HVX_DigestReset(d.get());
  EXPECT_EQ(HVX_DigestUpdate(d.get(), m.data(), 1), 1);
}

// ---- HMAC ----

std::string hmac(int alg, const Bytes& key, const Bytes& msg) {
  // Like digest() above, this gives an empty string on any failure. An empty message skips the
  // update, so the MAC is finished with no data fed.
  Hmac h(HVX_HMACNew(alg));
  Key k = test::key_of(key);
  if (h == nullptr || k == nullptr || !HVX_HMACInit(h.get(), k.get())) return "";
  if (!msg.empty() && !HVX_HMACUpdate(h.get(), msg.data(), static_cast<int>(msg.size()))) return "";
  unsigned char out[64];
  int len = 64;
  if (!HVX_HMACFinal(h.get(), out, &len)) return "";
  return test::hex(out, static_cast<size_t>(len));
}

TEST(HvxHmac, Rfc7836) {
  Bytes k = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // This is the single KDF block for 32 bytes of output: counter 01, label 26bdb878, 00, the
  // 8-byte seed and the bit length 0100. The 256-bit MAC is therefore the value that Rfc7836Kdf256
  // expects in hvx_derive_test.cpp.
  Bytes t = unhex("0126bdb87800af214341456563780100");
  EXPECT_EQ(hmac(HVX_MD_STRIBOG_256, k, t), "a1aa5f7de402d7b3d323f2991c8d4534013137010a83754fd0af6d7cd4922ed9");
  EXPECT_EQ(hmac(HVX_MD_STRIBOG_512, k, t),
            "a59bab22ecae19c65fbde6e5f4e9f5d8549d31f037f9df9b905500e171923a77"
            "3d5f1530f2ed7e964cb2eedc29e9ad2f3afe93b2814f79f5000ffc0366c251e6");
}

TEST(HvxHmac, EngineFixtures) {
  const std::map<std::string, int> ids = {
      {"md_gost94", HVX_MD_GOSTR3411_94_CP}, {"md_gost12_256", HVX_MD_STRIBOG_256}, {"md_gost12_512", HVX_MD_STRIBOG_512}};
  auto lines = test::fixture_lines("hmac_engine.txt");
  ASSERT_EQ(lines.size(), 120u);
  for (const auto& l : lines) {
    // A row holds the digest name, key length, message length and MAC. The key is not stored: it
    // is the bytes 00, 01, 02 and so on, up to its length.
    Bytes key(std::stoul(l[1]));
    for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(hmac(ids.at(l[0]), key, test::lcg_message(std::stoul(l[2]))), l[3]) << l[0] << " " << l[1] << " " << l[2];
  }
}

TEST(HvxHmac, GostProviderMac) {
  if (!test::have_gost_provider()) VORNA_PEER_MISSING("the GOST provider");
  struct P {
    const char* md;
    int alg;
  };
  Bytes key = test::lcg_message(40), msg = test::lcg_message(150);
  for (P p : {P{"md_gost94", HVX_MD_GOSTR3411_94_CP}, P{"md_gost12_256", HVX_MD_STRIBOG_256},
              P{"md_gost12_512", HVX_MD_STRIBOG_512}}) {
    std::string cmd = "printf '" ;
    // The message is binary and passes through the shell, so each byte is written as a three-digit
    // octal escape; 0x25, the percent sign, becomes \045. The fixed width keeps a following digit
    // from being read as part of the escape.
    for (unsigned char c : msg) {
      char b[8];
      std::snprintf(b, sizeof b, "\\%03o", c);
      cmd += b;
    }
    // Error output is discarded, so a failing command leaves an empty string that can't match the
    // MAC.
    cmd += "' | openssl mac -provider gostprov -provider default -digest " + std::string(p.md) +
           " -macopt hexkey:" + test::hex(key) + " HMAC 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[256] = {0};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    pclose(f);
    std::string got(buf, n);
    while (!got.empty() && (got.back() == '\n' || got.back() == '\r')) got.pop_back();
    // The tool's hex may be in upper case, while test::hex is compared in lower case.
    for (char& c : got) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(hmac(p.alg, key, msg), got) << p.md;
  }
}

TEST(HvxHmac, CloneResetAndRefusals) {
  Bytes key = test::lcg_message(32), m = test::lcg_message(90);
  Key k = test::key_of(key);
  Hmac h(HVX_HMACNew(HVX_MD_STRIBOG_512));
  EXPECT_EQ(HVX_HMACGetHMACLength(h.get()), 64);
  EXPECT_EQ(HVX_HMACGetBlockLength(h.get()), 64);
  EXPECT_EQ(HVX_HMACReset(h.get()), 0);  // no key yet
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_STATE);
  ASSERT_EQ(HVX_HMACInit(h.get(), k.get()), 1);
  EXPECT_EQ(HVX_SecretKeyGetLength(k.get()), 32);  // the handle keeps its own copy
  ASSERT_EQ(HVX_HMACUpdate(h.get(), m.data(), 30), 1);
  // Both handles have seen 30 bytes here. Each gets the other 60 in the loop, and finishing the
  // first must not disturb the second.
  Hmac c(HVX_HMACClone(h.get()));
  ASSERT_NE(c, nullptr);
  std::string want = hmac(HVX_MD_STRIBOG_512, key, m);
  unsigned char out[64];
  for (HVX_HMAC_CTX* x : {h.get(), c.get()}) {
    ASSERT_EQ(HVX_HMACUpdate(x, m.data() + 30, 60), 1);
    // As with the digests, a buffer that is too short gets the size needed in len and keeps the
    // state for the retry. Unlike HVX_DigestFinal, this call leaves the last error alone and only
    // queues a code.
    int len = 16;
    codes();
    ERR_set_last_error(LAST_ERROR_FILE_WRITE);  // a marker that must survive
    EXPECT_EQ(HVX_HMACFinal(x, out, &len), 0);
    EXPECT_EQ(len, 64);
    EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_FILE_WRITE);
    EXPECT_EQ(codes(), std::vector<test::Code>{hvx_code(HVX_F_HMAC_FINAL, ERR_R_INVALID_PARAMETER)});
    ASSERT_EQ(HVX_HMACFinal(x, out, &len), 1);
    EXPECT_EQ(test::hex(out, 64), want);
  }
  // After a final only a reset (same key) starts the next value.
  EXPECT_EQ(HVX_HMACUpdate(h.get(), m.data(), 90), 0);
  // The handle still holds its key after the final, so no HVX_HMACInit is needed to get the same
  // MAC again.
  ASSERT_EQ(HVX_HMACReset(h.get()), 1);
  ASSERT_EQ(HVX_HMACUpdate(h.get(), m.data(), 90), 1);
  int len = 64;
  ASSERT_EQ(HVX_HMACFinal(h.get(), out, &len), 1);
  EXPECT_EQ(test::hex(out, 64), want);
  EXPECT_EQ(HVX_HMACUpdate(h.get(), nullptr, 3), 0);
  EXPECT_EQ(HVX_HMACFinal(h.get(), nullptr, &len), 0);
  Digest d(HVX_DigestNew(HVX_MD_STRIBOG_256));
  // A digest handle passed as a key is refused instead of being read as one.
  EXPECT_EQ(HVX_HMACInit(h.get(), reinterpret_cast<HVX_SECRET_KEY*>(d.get())), 0);
  codes();
  // The test parameter set can be used as a digest but not for HMAC.
  EXPECT_EQ(HVX_HMACNew(HVX_MD_GOSTR3411_94_TEST), nullptr);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_UNKNOWN_ALGORITHM);
  Hmac g(HVX_HMACNew(HVX_MD_GOSTR3411_94));
  // Block and MAC are both 32 bytes for this hash, against 64 and 64 for the handle above.
  EXPECT_EQ(HVX_HMACGetBlockLength(g.get()), 32);
  EXPECT_EQ(HVX_HMACGetHMACLength(g.get()), 32);
  codes();
}

}  // namespace
}  // namespace vorna
