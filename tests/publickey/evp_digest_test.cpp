// The digest tables and contexts: the table constants, the classic digests
// against libcrypto, the GOST tables against the GOST engine's fixtures and
// the published vectors, byte orders, pass-through rules and copies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/err.hpp"
#include "core/obj_mac.hpp"
#include "publickey/evp.hpp"
#include "tests/core/queue_entries.hpp"
#include "tests/symmetric/hash_test_util.hpp"

namespace vorna {
namespace {

using testing::fixture_message;
using testing::read_fixture;
using testing::reversed_hex;
using test::hex;

// Runs one whole Init, Update, Final pass and returns the digest as hex. The checks are EXPECT
// rather than ASSERT because a gtest ASSERT can only return from a void function. Each caller also
// tests the reported length against md_size without asking for it.
std::string digest(const EVP_MD* md, const void* data, size_t n) {
  EVP_MD_CTX c;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_DigestInit(&c, md), 1);
  EXPECT_EQ(EVP_DigestUpdate(&c, data, n), 1);
  EXPECT_EQ(EVP_DigestFinal(&c, out, &len), 1);
  EXPECT_EQ(len, static_cast<unsigned int>(md->md_size));
  return hex(out, len);
}
// Passes the string's own size, so "" arrives as a valid pointer with length 0.
std::string digest(const EVP_MD* md, const std::string& s) { return digest(md, s.data(), s.size()); }

// ---- the table constants ----
struct Row {
  const char* name;
  const EVP_MD* (*get)();
  // key1 and key2 are the first two entries of required_pkey_type. A key1 of 0 marks a plain hash,
  // which must have neither a sign nor a verify function.
  int type, pkey, size, key1, key2, block;
  // Whether the table has both a copy and a cleanup function; no row allows just one of them.
  bool copy_cleanup;
};

// The expected constants are literals here rather than values taken from the library, so a changed
// number in a table shows up as a failure. A further table needs only its own row, because the
// suite below is built from this array.
const Row kRows[] = {
    {"rus_hash", EVP_rus_hash, 176, 178, 32, 177, 178, 32, false},
    {"rus_hash_test", EVP_rus_hash_test, 176, 178, 32, 177, 178, 32, false},
    {"r3410", EVP_r3410, 178, 178, 32, 177, 178, 32, false},
    {"cp_r3411_94", EVP_cp_r3411_94, 288, 274, 32, 272, 274, 32, false},
    {"cp_r3411_94_invert", EVP_cp_r3411_94_invert, 288, 288, 32, 272, 274, 32, false},
    {"cp_r3410_94", EVP_cp_r3410_94, 274, 274, 32, 272, 274, 32, false},
    {"cp_r3410_94_invert", EVP_cp_r3410_94_invert, 274, 274, 32, 272, 274, 32, false},
    {"ecgost", EVP_ecgost, 182, 182, 32, 181, 182, 32, false},
    {"ecgost_tls", EVP_ecgost_tls, 0, 182, 32, 181, 182, 32, false},
    {"cp_r3410_2001", EVP_cp_r3410_2001, 273, 273, 32, 271, 273, 32, false},
    {"cp_r3410_2001_invert", EVP_cp_r3410_2001_invert, 273, 273, 32, 271, 273, 32, false},
    {"cp_r3410_2001_dummy", EVP_cp_r3410_2001_dummy, 273, 273, 32, 271, 273, 32, false},
    {"gost3411_2012_256", EVP_tc26_gost3411_2012_256, 391, 0, 32, 0, 0, 64, true},
    {"gost3411_2012_256_invert", EVP_tc26_gost3411_2012_256_invert, 391, 394, 32, 388, 394, 64, true},
    {"gost3410_2012_256", EVP_tc26_gost3410_2012_256, 391, 394, 32, 388, 394, 64, true},
    {"gost3410_2012_256_dummy", EVP_tc26_gost3410_2012_256_dummy, 391, 394, 32, 388, 394, 64, true},
    {"gost3411_2012_512", EVP_tc26_gost3411_2012_512, 392, 0, 64, 0, 0, 64, true},
    {"gost3411_2012_512_invert", EVP_tc26_gost3411_2012_512_invert, 392, 395, 64, 389, 395, 64, true},
    {"gost3410_2012_512", EVP_tc26_gost3410_2012_512, 392, 395, 64, 389, 395, 64, true},
    {"gost3410_2012_512_dummy", EVP_tc26_gost3410_2012_512_dummy, 392, 395, 64, 389, 395, 64, true},
    {"cp_gost28147_mac", EVP_cp_gost28147_mac, 290, 0, 4, 272, 274, 1, true},
    {"md5", EVP_md5, 4, 8, 16, 6, 19, 64, false},
    {"sha1", EVP_sha1, 64, 65, 20, 6, 19, 64, false},
    {"dss1", EVP_dss1, 116, 113, 20, 116, 67, 64, false},
    {"ripemd160", EVP_ripemd160, 117, 119, 20, 6, 19, 64, false},
    {"sha224", EVP_sha224, 367, 372, 28, 6, 19, 64, false},
    {"sha256", EVP_sha256, 364, 369, 32, 6, 19, 64, false},
    {"sha384", EVP_sha384, 365, 370, 48, 6, 19, 128, false},
    {"sha512", EVP_sha512, 366, 371, 64, 6, 19, 128, false},
};

class EvpTable : public ::testing::TestWithParam<Row> {};

TEST_P(EvpTable, Constants) {
  const Row& r = GetParam();
  const EVP_MD* md = r.get();
  EXPECT_EQ(md->type, r.type);
  EXPECT_EQ(md->pkey_type, r.pkey);
  EXPECT_EQ(md->md_size, r.size);
  EXPECT_EQ(md->required_pkey_type[0], r.key1);
  EXPECT_EQ(md->required_pkey_type[1], r.key2);
  // The third entry must be zero except where the list starts with 177 or 116, that is in
  // rus_hash, rus_hash_test, r3410 and dss1. A Row has no value to compare for those four.
  if (r.key1 != 177 && r.key1 != 116) {
    EXPECT_EQ(md->required_pkey_type[2], 0);
  }
  EXPECT_EQ(md->block_size, r.block);
  // Compares two truth values, so a copy function that is present where the row says false fails
  // just as a missing one does.
  EXPECT_EQ(md->copy != nullptr, r.copy_cleanup);
  EXPECT_EQ(md->cleanup != nullptr, r.copy_cleanup);
  EXPECT_GT(md->ctx_size, 0);
  // A method whose state outgrows EVP_MD_STATE fails here, so enlarging a hash state means looking
  // at that type too.
  EXPECT_LE(static_cast<size_t>(md->ctx_size), sizeof(EVP_MD_STATE));
  EXPECT_EQ(md->sign != nullptr, r.key1 != 0);
  EXPECT_EQ(md->verify != nullptr, r.key1 != 0);
}

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(All, EvpTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

TEST(EvpTable, ContextStartsWithTheMethod) {
  // Checked at compile time: moving another member in front of digest stops the build instead of
  // failing a run.
  static_assert(offsetof(EVP_MD_CTX, digest) == 0);
  EVP_MD_CTX c;
  EVP_DigestInit(&c, EVP_sha1());
  EXPECT_EQ(c.digest, EVP_sha1());
  // Cleanup must also drop the method pointer. A context without a method counts as uninitialised,
  // and EVP_MD_CTX_copy refuses it as a source.
  EVP_MD_CTX_cleanup(&c);
  EXPECT_EQ(c.digest, nullptr);
}

// ---- classic digests against libcrypto ----
struct Classic {
  const char* name;
  const EVP_MD* (*get)();
  // The leading :: picks libcrypto's own type and functions; inside this namespace the bare names
  // mean the vorna ones.
  const ::EVP_MD* (*peer)();
};

TEST(EvpClassic, EqualLibcrypto) {
  // dss1 has SHA-1 as its peer: it gives the same hash and differs from sha1 in its type and key
  // numbers.
  const Classic cases[] = {{"md5", EVP_md5, ::EVP_md5},          {"sha1", EVP_sha1, ::EVP_sha1},
                           {"dss1", EVP_dss1, ::EVP_sha1},       {"ripemd160", EVP_ripemd160, ::EVP_ripemd160},
                           {"sha224", EVP_sha224, ::EVP_sha224}, {"sha256", EVP_sha256, ::EVP_sha256},
                           {"sha384", EVP_sha384, ::EVP_sha384}, {"sha512", EVP_sha512, ::EVP_sha512}};
  for (const auto& c : cases) {
    // The lengths sit around the padding limits. With 64-byte blocks, 55 bytes plus the 0x80 byte
    // and an 8-byte length fill one block exactly, and 56 needs a second. With 128-byte blocks the
    // same happens at 111 (111 + 1 + 16 = 128) and 112.
    for (size_t n : {0, 1, 55, 56, 64, 111, 112, 128, 1000}) {
      auto m = fixture_message(n);
      unsigned char want[EVP_MAX_MD_SIZE];
      unsigned int wn = 0;
      ASSERT_EQ(::EVP_Digest(m.data(), n, want, &wn, c.peer(), nullptr), 1) << c.name;
      EXPECT_EQ(digest(c.get(), m.data(), n), hex(want, wn)) << c.name << " " << n;
    }
  }
}

// ---- GOST R 34.11-94 ----
TEST(EvpGosth, CryptoProTablesAgainstEngine) {
  const auto rows = read_fixture("gost94_engine.txt");
  // Without this check a short or empty fixture would let the loop below pass after comparing
  // little or nothing.
  ASSERT_GE(rows.size(), 301u);
  for (const auto& [n, want] : rows) {
    // The engine hashes the empty message in the default variant.
    if (n == 0 || n > 300) continue;
    auto m = fixture_message(n);
    // These three tables write the digest in the opposite byte order to the engine, so the fixture
    // value is reversed first.
    EXPECT_EQ(digest(EVP_cp_r3411_94(), m.data(), n), reversed_hex(want)) << n;
    EXPECT_EQ(digest(EVP_cp_r3410_94(), m.data(), n), reversed_hex(want)) << n;
    EXPECT_EQ(digest(EVP_cp_r3410_2001(), m.data(), n), reversed_hex(want)) << n;
    // The _invert tables give the engine's own order. For GOST R 34.11-2012 it is the other way
    // round: there the plain tables match the engine and the _invert ones are reversed.
    EXPECT_EQ(digest(EVP_cp_r3411_94_invert(), m.data(), n), want) << n;
    EXPECT_EQ(digest(EVP_cp_r3410_94_invert(), m.data(), n), want) << n;
    EXPECT_EQ(digest(EVP_cp_r3410_2001_invert(), m.data(), n), want) << n;
  }
}

TEST(EvpGosth, TestSboxTableMeetsRfc5831) {
  // This message is exactly one 32-byte block. The 50-byte one below is a full block and 18 bytes
  // more, so the handling of a partial last block is covered as well.
  EXPECT_EQ(digest(EVP_rus_hash_test(), "This is message, length=32 bytes"),
            reversed_hex("b1c466d37519b82e8319819ff32595e047a28cb6f83eff1c6916a815a637fffa"));
  EXPECT_EQ(digest(EVP_rus_hash_test(), "Suppose the original message has length = 50 bytes"),
            reversed_hex("471aba57a60a770d3a76130635c1fbea4ef14de51f78b4ae57dd893b62f55208"));
  // CryptoPro variant: no extra block for the empty message.
  EXPECT_EQ(digest(EVP_rus_hash_test(), ""),
            reversed_hex("ce85b99cc46752fffee35cab9a7b0278abb4c2d2055cff685af4912c49490f8d"));
}

TEST(EvpGosth, DefaultTablesUseTheDefaultVariantAndSbox) {
  unsigned char want[32];
  // The one-shot GOSTH with both optional pointers null supplies the expected value, so this test
  // checks which parameters the tables select, not the hash itself.
  ASSERT_NE(GOSTH("abc", 3, nullptr, nullptr, want), nullptr);
  EXPECT_EQ(digest(EVP_rus_hash(), "abc"), hex(want, 32));
  EXPECT_EQ(digest(EVP_r3410(), "abc"), hex(want, 32));
  EXPECT_EQ(digest(EVP_ecgost(), "abc"), hex(want, 32));
  EXPECT_EQ(digest(EVP_ecgost_tls(), "abc"), hex(want, 32));
  // The empty message tells the two variants apart, so this comparison fails if the table runs the
  // CryptoPro variant, even with the right S-box.
  ASSERT_NE(GOSTH("", 0, nullptr, nullptr, want), nullptr);
  EXPECT_EQ(digest(EVP_rus_hash(), ""), hex(want, 32));
}

// ---- GOST R 34.11-2012 ----
const std::string kM1 = "012345678901234567890123456789012345678901234567890123456789012";
// 72 bytes are one 64-byte block and 8 more, while the 63 characters of M1 leave room for just the
// one padding byte.
const unsigned char kM2[72] = {
    0xd1, 0xe5, 0x20, 0xe2, 0xe5, 0xf2, 0xf0, 0xe8, 0x2c, 0x20, 0xd1, 0xf2, 0xf0, 0xe8, 0xe1, 0xee, 0xe6, 0xe8,
    0x20, 0xe2, 0xed, 0xf3, 0xf6, 0xe8, 0x2c, 0x20, 0xe2, 0xe5, 0xfe, 0xf2, 0xfa, 0x20, 0xf1, 0x20, 0xec, 0xee,
    0xf0, 0xff, 0x20, 0xf1, 0xf2, 0xf0, 0xe5, 0xeb, 0xe0, 0xec, 0xe8, 0x20, 0xed, 0xe0, 0x20, 0xf5, 0xf0, 0xe0,
    0xe1, 0xf0, 0xfb, 0xff, 0x20, 0xef, 0xeb, 0xfa, 0xea, 0xfb, 0x20, 0xc8, 0xe3, 0xee, 0xf0, 0xe5, 0xe2, 0xfb};

TEST(EvpStribog, Rfc6986OnThePlainTables) {
  // The GOST engine's md_gost12_256 / md_gost12_512 of M1 and M2.
  EXPECT_EQ(digest(EVP_tc26_gost3411_2012_256(), kM1),
            "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500");
  EXPECT_EQ(digest(EVP_tc26_gost3411_2012_512(), kM1),
            "1b54d01a4af5b9d5cc3d86d68d285462b19abc2475222f35c085122be4ba1ffa00ad30f8767b3a82384c6574f024c311e2a481"
            "332b08ef7f41797891c1646f48");
  EXPECT_EQ(digest(EVP_tc26_gost3411_2012_256(), kM2, sizeof kM2),
            "9dd2fe4e90409e5da87f53976d7405b0c0cac628fc669a741d50063c557e8f50");
  EXPECT_EQ(digest(EVP_tc26_gost3411_2012_512(), kM2, sizeof kM2),
            "1e88e62226bfca6f9994f1f2d51569e0daf8475a3b0fe61a5300eee46d961376035fe83549ada2b8620fcd7c496ce5b33f0cb9"
            "dddc2b6460143b03dabac9fb28");
}

TEST(EvpStribog, TablesAgainstEngine) {
  struct F {
    const char* file;
    const EVP_MD* plain;
    // Tables that must give the digest in reversed byte order. Unused slots are null and the loop
    // skips them.
    const EVP_MD* reversed[3];
  } files[] = {
      {"gost12_256_engine.txt",
       EVP_tc26_gost3411_2012_256(),
       {EVP_tc26_gost3411_2012_256_invert(), EVP_tc26_gost3410_2012_256(), nullptr}},
      {"gost12_512_engine.txt",
       EVP_tc26_gost3411_2012_512(),
       {EVP_tc26_gost3411_2012_512_invert(), EVP_tc26_gost3410_2012_512(), nullptr}},
  };
  for (const auto& f : files) {
    const auto rows = read_fixture(f.file);
    ASSERT_GE(rows.size(), 301u) << f.file;
    for (const auto& [n, want] : rows) {
      // Only long rows are skipped. The row for the empty message stays in, unlike in the GOST R
      // 34.11-94 test above.
      if (n > 1025) continue;
      auto m = fixture_message(n);
      EXPECT_EQ(digest(f.plain, m.data(), n), want) << f.file << " " << n;
      for (const EVP_MD* r : f.reversed)
        if (r != nullptr) {
          EXPECT_EQ(digest(r, m.data(), n), reversed_hex(want)) << f.file << " " << n;
        }
    }
  }
}

// ---- pass-through tables ----
TEST(EvpDummy, KeepsTheFirstBytesOfTheLastUpdate) {
  unsigned char data[64];
  // Gives 0xA0 to 0xDF, 64 different values, so a digest taken from a wrong offset cannot match by
  // chance.
  for (int i = 0; i < 64; ++i) data[i] = static_cast<unsigned char>(0xA0 + i);
  struct Case {
    const EVP_MD* md;
    size_t size;
  } cases[] = {{EVP_cp_r3410_2001_dummy(), 32},
               {EVP_tc26_gost3410_2012_256_dummy(), 32},
               {EVP_tc26_gost3410_2012_512_dummy(), 64}};
  for (const auto& c : cases) {
    // 64 bytes: the first 32 (or all 64) are the digest.
    EXPECT_EQ(digest(c.md, data, 64), hex(data, c.size));
    // Two updates: the second wins.
    EVP_MD_CTX ctx;
    unsigned char out[64];
    unsigned int n = 0;
    EVP_DigestInit(&ctx, c.md);
    // 58 counts the literal's 57 characters and its terminator. If the next update appended
    // instead of starting over, this text would show up in the output.
    EVP_DigestUpdate(&ctx, "first update, long enough to fill every byte of the state", 58);
    EVP_DigestUpdate(&ctx, data, 64);
    EVP_DigestFinal(&ctx, out, &n);
    EXPECT_EQ(hex(out, n), hex(data, c.size));
  }
  // 40 bytes into the 512-bit table: all 40 kept, the rest is what the real
  // init left (the 512-bit initial value is zero).
  std::string want = hex(data, 40) + std::string(48, '0');
  // 40 data bytes and 48 hex zeros, which are 24 bytes, make up the 64-byte digest.
  EXPECT_EQ(digest(EVP_tc26_gost3410_2012_512_dummy(), data, 40), want);
  // The 256-bit Streebog init leaves 0x01 bytes.
  std::string want256 = hex(data, 20);
  // 20 data bytes and 12 bytes of 0x01 make up the 32-byte digest.
  for (int i = 0; i < 12; ++i) want256 += "01";
  EXPECT_EQ(digest(EVP_tc26_gost3410_2012_256_dummy(), data, 20), want256);
  // NULL data changes nothing.
  EVP_MD_CTX ctx;
  unsigned char out[32];
  EVP_DigestInit(&ctx, EVP_cp_r3410_2001_dummy());
  EVP_DigestUpdate(&ctx, data, 32);
  // The length is 32 although the pointer is null, so the pointer alone must stop the copy.
  EVP_DigestUpdate(&ctx, nullptr, 32);
  EVP_DigestFinal(&ctx, out, nullptr);
  EXPECT_EQ(hex(out, 32), hex(data, 32));
}

// ---- the MAC table ----
TEST(EvpMac, IsTheCryptoProAMacUnderAZeroKey) {
  const unsigned char zero_key[32] = {};
  // GOST 28147 works on 8-byte blocks, so 100 bytes are 12 blocks and a partial one of 4 bytes.
  auto m = fixture_message(100);
  GOSTE* g = GOSTE_new();
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(CP_GOSTE_mac_init(g, zero_key, nullptr, CP_GOSTE_get_sbox_A()), 1);
  // This call returns the number of bytes taken, not 1 as EVP_DigestUpdate does.
  ASSERT_EQ(CP_GOSTE_mac_update(g, m.data(), 100), 100);
  unsigned char want[4];
  // The size is asked for in bits and returned in bytes: 32 bits give 4.
  ASSERT_EQ(CP_GOSTE_mac_final(g, want, 32), 4);
  GOSTE_free(g);
  EXPECT_EQ(digest(EVP_cp_gost28147_mac(), m.data(), 100), hex(want, 4));
}

// ---- copies ----
TEST(EvpCopy, MidStreamPerFamily) {
  // The first four tables have no copy function and the last three have one, so both ways through
  // EVP_MD_CTX_copy are run.
  const EVP_MD* mds[] = {EVP_sha256(), EVP_sha512(), EVP_cp_r3411_94(), EVP_rus_hash(),
                         EVP_tc26_gost3411_2012_256(), EVP_tc26_gost3410_2012_512(), EVP_cp_gost28147_mac()};
  auto m = fixture_message(300);
  for (const EVP_MD* md : mds) {
    EVP_MD_CTX a, b;
    ASSERT_EQ(EVP_DigestInit(&a, md), 1);
    EVP_DigestUpdate(&a, m.data(), 100);
    // After 100 bytes each of these hashes holds a partly filled block, for example 64 + 36 for
    // SHA-256 and 3 * 32 + 4 for GOST R 34.11-94. The copy must carry those pending bytes too.
    ASSERT_EQ(EVP_MD_CTX_copy(&b, &a), 1);
    EVP_DigestUpdate(&a, m.data() + 100, 200);
    EVP_DigestUpdate(&b, m.data() + 100, 200);
    unsigned char da[64], db[64];
    unsigned int na = 0, nb = 0;
    EVP_DigestFinal(&a, da, &na);
    // The copy goes on after the source is finished and cleaned.
    EVP_DigestFinal(&b, db, &nb);
    // The first check shows that 100 + 200 bytes hash like 300 at once, the second that the copy
    // reached the same result on its own.
    EXPECT_EQ(hex(da, na), digest(md, m.data(), 300)) << md->type;
    EXPECT_EQ(hex(db, nb), hex(da, na)) << md->type;
  }
}

TEST(EvpCopy, RefusesAnUninitialisedSource) {
  ERR_clear_error();
  EVP_MD_CTX a{}, b{};
  EXPECT_EQ(EVP_MD_CTX_copy(&b, &a), 0);
  EXPECT_EQ(EVP_MD_CTX_copy(&b, nullptr), 0);
  // The source is valid from here on, so the next refusal can only come from the null destination.
  // It queues the same reason as a bad source.
  EVP_DigestInit(&a, EVP_sha1());
  EXPECT_EQ(EVP_MD_CTX_copy(nullptr, &a), 0);
  auto q = drain_queue();
  ASSERT_EQ(q.size(), 3u);
  for (const auto& e : q) {
    EXPECT_EQ(e.lib, ERR_LIB_EVP);
    EXPECT_EQ(e.func, EVP_F_EVP_MD_CTX_COPY);
    EXPECT_EQ(e.reason, EVP_R_INPUT_NOT_INITIALIZED);
  }
  EVP_MD_CTX_cleanup(&a);
}

TEST(EvpCleanup, ZeroesTheContextAndToleratesEmptyOnes) {
  EVP_MD_CTX_cleanup(nullptr);
  EVP_MD_CTX c{};
  EVP_MD_CTX_cleanup(&c);
  EVP_DigestInit(&c, EVP_tc26_gost3411_2012_512());
  EVP_DigestUpdate(&c, "abc", 3);
  EVP_MD_CTX_cleanup(&c);
  const auto* p = reinterpret_cast<const unsigned char*>(&c);
  // Looks at the raw bytes of the whole object, padding included. ASSERT stops at the first byte
  // that is not zero instead of reporting each one.
  for (size_t i = 0; i < sizeof c; ++i) ASSERT_EQ(p[i], 0) << i;
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

TEST(EvpDigest, MissingArgumentsFailWithoutCrashing) {
  EVP_MD_CTX c{};
  unsigned char out[64];
  EXPECT_EQ(EVP_DigestInit(nullptr, EVP_sha1()), 0);
  // The refused init leaves c without a method, which is why the update and the final that follow
  // must fail as well.
  EXPECT_EQ(EVP_DigestInit(&c, nullptr), 0);
  EXPECT_EQ(EVP_DigestUpdate(&c, "x", 1), 0);
  EXPECT_EQ(EVP_DigestFinal(&c, out, nullptr), 0);
  EXPECT_EQ(EVP_DigestUpdate(nullptr, "x", 1), 0);
  EXPECT_EQ(EVP_DigestFinal(nullptr, out, nullptr), 0);
  ERR_clear_error();
  EXPECT_EQ(EVP_SignFinal(nullptr, out, nullptr, nullptr), 0);
  // Missing arguments give -1 here but 0 from EVP_SignFinal, so callers cannot test both results
  // in the same way.
  EXPECT_EQ(EVP_VerifyFinal(nullptr, out, 1, nullptr), -1);
  ERR_clear_error();
}

}  // namespace
}  // namespace vorna
