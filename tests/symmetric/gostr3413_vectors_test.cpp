// Published examples: GOST R 34.12-2015 (both ciphers) and every mode example
// of GOST R 34.13-2015 Appendix A, with the longer-register ones.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/err.hpp"
#include "symmetric/gostr3413.hpp"
#include "symmetric/kuznyechik.hpp"
#include "symmetric/magma.hpp"
#include "tests/support/hex.hpp"

namespace vorna {
namespace {

using test::hex;
using test::unhex;

// Checks the Kuznyechik and Magma block functions against known answers, then drives the mode
// contexts built on them through a table of cases. A ModeCase row goes to run(), which builds a
// fresh context, feeds it the input in pieces and returns the bytes produced. The parameterised
// test compares those bytes as hex with the expected text, and outside MAC cases runs the
// ciphertext back to the plaintext. The vectors are kept as hex strings and pass through unhex()
// before use.
const char* kKuzKey = "8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef";
const char* kMagmaKey = "ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

TEST(Kuznyechik, StandardRoundKeysAndBlock) {
  const char* round_keys[10] = {
      "8899aabbccddeeff0011223344556677", "fedcba98765432100123456789abcdef", "db31485315694343228d6aef8cc78c44",
      "3d4553d8e9cfec6815ebadc40a9ffd04", "57646468c44a5e28d3e59246f429f1ac", "bd079435165c6432b532e82834da581b",
      "51e640757e8745de705727265a0098b1", "5a7925017b9fdd3ed72a91a22286f984", "bb44e25378c73123a5f32f73cdb6e517",
      "72e9dd7416bcf45b755dbaa88e4a4043",
  };
  auto key = unhex(kKuzKey);
  auto p = unhex("1122334455667700ffeeddccbbaa9988");
  // KUZ_new hands back an untyped pointer; the cast is needed here because the test reads the
  // round key array k directly.
  KUZ_KEY* enc = static_cast<KUZ_KEY*>(KUZ_new());
  KUZ_KEY* dec = static_cast<KUZ_KEY*>(KUZ_new());
  ASSERT_TRUE(enc && dec);
  ASSERT_EQ(KUZ_init(enc, key.data(), 1), 1);
  ASSERT_EQ(KUZ_init(dec, key.data(), 0), 1);
  // Both directions must hold the same ten keys in the same order, so a schedule that stored k
  // reversed or transformed for decryption would fail here.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(hex(enc->k[i], 16), round_keys[i]) << "K" << i + 1;
    EXPECT_EQ(hex(dec->k[i], 16), round_keys[i]) << "K" << i + 1;
  }
  unsigned char c[16], back[16];
  KUZ_encrypt_block(enc, p.data(), c);
  EXPECT_EQ(hex(c, 16), "7f679d90bebc24305a468d42b9d4edcd");
  KUZ_decrypt_block(dec, c, back);
  EXPECT_EQ(hex(back, 16), hex(p));
  // In place equals separate buffers, both ways.
  KUZ_encrypt_block(enc, p.data(), p.data());
  // The call above replaced the plaintext in p with ciphertext, so p is compared with c, and the
  // next decryption has to bring the plaintext back.
  EXPECT_EQ(hex(p), hex(c, 16));
  KUZ_decrypt_block(dec, p.data(), p.data());
  EXPECT_EQ(hex(p), "1122334455667700ffeeddccbbaa9988");
  KUZ_free(enc);
  KUZ_free(dec);
}

TEST(Kuznyechik, RAndInverse) {
  // C1 = L(0...01), L being R applied sixteen times.
  unsigned char b[16] = {};
  b[15] = 1;
  // A step shifts the bytes one place towards the end and puts a new byte in front. From 00...01
  // the first step gives 01 00...00 and the second 94 01 00...00, which is why the result after
  // sixteen ends in 94 01.
  for (int i = 0; i < 16; ++i) funcR(b, b);
  EXPECT_EQ(hex(b, 16), "6ea276726c487ab85d27bd10dd849401");
  for (int i = 0; i < 16; ++i) funcInvR(b, b);
  unsigned char one[16] = {};
  one[15] = 1;
  EXPECT_EQ(hex(b, 16), hex(one, 16));
}

TEST(Kuznyechik, NullArguments) {
  void* k = KUZ_new();
  ERR_clear_error();
  // The context is valid, so the failure can come from the null key alone. ERR_get_error also
  // removes the entry it returns, which lets the second call below be checked for its own error.
  EXPECT_EQ(KUZ_init(k, nullptr, 1), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(90, 101, 35));
  unsigned char key[32] = {};
  EXPECT_EQ(KUZ_init(nullptr, key, 1), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(90, 101, 35));
  // Cleanup and free must accept null without crashing; there is no result to compare.
  KUZ_cleanup(nullptr);
  KUZ_free(nullptr);
  KUZ_free(k);
}

TEST(Magma, StandardBlock) {
  auto key = unhex(kMagmaKey);
  auto p = unhex("fedcba9876543210");
  for (int direction : {0, 1}) {  // the direction changes nothing
    void* k = MAGMA_new();
    ASSERT_EQ(MAGMA_init(k, key.data(), direction), 1);
    unsigned char c[8], back[8];
    MAGMA_encrypt_block(k, p.data(), c);
    EXPECT_EQ(hex(c, 8), "4ee901e5c2d8ca3d");
    MAGMA_decrypt_block(k, c, back);
    EXPECT_EQ(hex(back, 8), "fedcba9876543210");
    // A copy is encrypted in place so that p keeps the plaintext for the second pass of the loop.
    unsigned char io[8];
    std::memcpy(io, p.data(), 8);
    MAGMA_encrypt_block(k, io, io);
    EXPECT_EQ(hex(io, 8), "4ee901e5c2d8ca3d");
    MAGMA_free(k);
  }
  ERR_clear_error();
  EXPECT_EQ(MAGMA_init(nullptr, key.data(), 1), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(92, 101, 35));
  MAGMA_cleanup(nullptr);
  MAGMA_free(nullptr);
}

struct ModeCase {
  // Also becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  bool kuz;
  int mode;
  // In MAC rows s is the tag length and m is 0. In OFB, CBC and CFB rows m is the register length
  // and matches the IV: 256 bits go with 32 bytes.
  int s, m;  // bits
  // Null for ECB and MAC. The CTR rows give half a block, 8 bytes for Kuznyechik and 4 for Magma.
  const char* iv;
  const char* expected;
};

// Four blocks, 64 bytes here and 32 for Magma; the spaces only separate blocks, and unhex is
// relied on to skip them.
const char* kKuzPlain =
    "1122334455667700ffeeddccbbaa9988 00112233445566778899aabbcceeff0a 112233445566778899aabbcceeff0a00 "
    "2233445566778899aabbcceeff0a0011";
const char* kMagmaPlain = "92def06b3c130a59 db54c704f8189d20 4a98fb2e67a8024c 8912409b17b57e41";

// With a two-block register, OFB and CFB agree on the first two blocks, which depend on the IV
// alone, and part at the third, where feedback begins. The shorter MACs are the leading bytes of
// the full ones.
const ModeCase kModeCases[] = {
    {"kuz_ecb", true, GOSTR3413_MODE_ECB, 128, 128, nullptr,
     "7f679d90bebc24305a468d42b9d4edcd b429912c6e0032f9285452d76718d08b f0ca33549d247ceef3f5a5313bd4b157 "
     "d0b09ccde830b9eb3a02c4c5aa8ada98"},
    {"kuz_ctr", true, GOSTR3413_MODE_CTR, 128, 128, "1234567890abcef0",
     "f195d8bec10ed1dbd57b5fa240bda1b8 85eee733f6a13e5df33ce4b33c45dee4 a5eae88be6356ed3d5e877f13564a3a5 "
     "cb91fab1f20cbab6d1c6d15820bdba73"},
    {"kuz_ofb", true, GOSTR3413_MODE_OFB, 128, 256, "1234567890abcef0a1b2c3d4e5f0011223344556677889901213141516171819",
     "81800a59b1842b24ff1f795e897abd95 ed5b47a7048cfab48fb521369d9326bf 66a257ac3ca0b8b1c80fe7fc10288a13 "
     "203ebbc066138660a0292243f6903150"},
    {"kuz_cbc", true, GOSTR3413_MODE_CBC, 128, 256, "1234567890abcef0a1b2c3d4e5f0011223344556677889901213141516171819",
     "689972d4a085fa4d90e52e3d6d7dcc27 2826e661b478eca6af1e8e448d5ea5ac fe7babf1e91999e85640e8b0f49d90d0 "
     "167688065a895c631a2d9a1560b63970"},
    {"kuz_cfb", true, GOSTR3413_MODE_CFB, 128, 256, "1234567890abcef0a1b2c3d4e5f0011223344556677889901213141516171819",
     "81800a59b1842b24ff1f795e897abd95 ed5b47a7048cfab48fb521369d9326bf 79f2a8eb5cc68d38842d264e97a238b5 "
     "4ffebecd4e922de6c75bd9dd44fbf4d1"},
    {"kuz_mac", true, GOSTR3413_MODE_MAC, 64, 0, nullptr, "336f4d296059fbe3"},
    {"kuz_mac_full", true, GOSTR3413_MODE_MAC, 128, 0, nullptr, "336f4d296059fbe34ddeb35b37749c67"},
    {"magma_ecb", false, GOSTR3413_MODE_ECB, 64, 64, nullptr,
     "2b073f0494f372a0 de70e715d3556e48 11d8d9e9eacfbc1e 7c68260996c67efb"},
    {"magma_ctr", false, GOSTR3413_MODE_CTR, 64, 64, "12345678",
     "4e98110c97b7b93c 3e250d93d6e85d69 136d868807b2dbef 568eb680ab52a12d"},
    {"magma_ofb", false, GOSTR3413_MODE_OFB, 64, 128, "1234567890abcdef234567890abcdef1",
     "db37e0e266903c83 0d46644c1f9a089c a0f83062430e327e c824efb8bd4fdb05"},
    {"magma_cbc", false, GOSTR3413_MODE_CBC, 64, 192, "1234567890abcdef 234567890abcdef1 34567890abcdef12",
     "96d1b05eea683919 aff76129abb937b9 5058b4a1c4bc0019 20b78b1a7cd7e667"},
    {"magma_cfb", false, GOSTR3413_MODE_CFB, 64, 128, "1234567890abcdef234567890abcdef1",
     "db37e0e266903c83 0d46644c1f9a089c 24bdd2035315d38b bcc0321421075505"},
    {"magma_mac", false, GOSTR3413_MODE_MAC, 32, 0, nullptr, "154e7210"},
    {"magma_mac_full", false, GOSTR3413_MODE_MAC, 64, 0, nullptr, "154e72102030c5bb"},
};

// Test lists show the case name instead of the record's raw bytes.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class StandardModes : public ::testing::TestWithParam<ModeCase> {};

// Encrypts (or MACs) the standard plaintext fed in pieces of `step` bytes.
std::vector<unsigned char> run(const ModeCase& c, bool enc, const std::vector<unsigned char>& in, int step) {
  auto key = unhex(c.kuz ? kKuzKey : kMagmaKey);
  auto iv = c.iv ? unhex(c.iv) : std::vector<unsigned char>{};
  GOSTR3413* ctx = GOSTR3413_new(c.kuz ? GOSTR3413_kuznyechik() : GOSTR3413_magma());
  // EXPECT is used because the fatal ASSERT macros need a function returning void.
  EXPECT_NE(ctx, nullptr);
  EXPECT_EQ(GOSTR3413_init(ctx, key.data(), c.iv ? iv.data() : nullptr, enc, c.mode, c.s, c.m), 1);
  std::vector<unsigned char> out(in.size() + 32);
  int total = 0;
  if (c.mode == GOSTR3413_MODE_MAC) {
    for (size_t off = 0; off < in.size(); off += step) {
      // The last piece may be short: 64 bytes in steps of 7 make nine full pieces and one of 1
      // byte.
      int len = static_cast<int>(std::min<size_t>(step, in.size() - off));
      EXPECT_EQ(GOSTR3413_mac_update(ctx, in.data() + off, len), len);
    }
    // Starting from -1 makes a call that leaves the length unset fail the check.
    int outlen = -1;
    EXPECT_EQ(GOSTR3413_mac_final(ctx, out.data(), &outlen), c.s / 8);
    EXPECT_EQ(outlen, c.s / 8);
    total = outlen;
  } else {
    for (size_t off = 0; off < in.size(); off += step) {
      int len = static_cast<int>(std::min<size_t>(step, in.size() - off));
      int outlen = -1;
      // The return value counts input taken, while outlen counts bytes written, so the output
      // position advances by outlen. No finishing call follows: the updates alone must deliver the
      // whole output.
      EXPECT_EQ(ctx->update(ctx, in.data() + off, len, out.data() + total, &outlen), len);
      total += outlen;
    }
  }
  GOSTR3413_free(ctx);
  // Trimming to the bytes reported makes missing or surplus output show up in the comparison.
  out.resize(total);
  return out;
}

TEST_P(StandardModes, EncryptAndDecryptInPieces) {
  const ModeCase& c = GetParam();
  auto plain = unhex(c.kuz ? kKuzPlain : kMagmaPlain);
  auto expected = unhex(c.expected);
  // Odd steps split blocks of both ciphers, 8 is a Magma block and half a Kuznyechik one, 17 runs
  // one byte past a block, and 64 passes either input in one call.
  for (int step : {1, 3, 5, 7, 8, 16, 17, 64}) {
    EXPECT_EQ(hex(run(c, true, plain, step)), hex(expected)) << "step " << step;
    // A MAC has no inverse, so those rows run forwards only.
    if (c.mode != GOSTR3413_MODE_MAC) {
      EXPECT_EQ(hex(run(c, false, expected, step)), hex(plain)) << "step " << step;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Gost, StandardModes, ::testing::ValuesIn(kModeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorna
