// HMAC over the digest tables: published vectors, libcrypto's HMAC, the GOST
// engine's HMAC over GOST R 34.11-94 and Streebog, key handling, re-padding,
// copies, wiping and the per-thread one-shot buffer.
#include "publickey/hmac.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/err.hpp"
#include "tests/core/queue_entries.hpp"
#include "tests/symmetric/hash_test_util.hpp"

namespace vorna {
namespace {

using testing::fixture_message;
using test::Bytes;
using test::hex;
using test::unhex;

// Drives HMAC two ways and compares the results as hex strings. The one-shot path goes through
// mac, which also checks that the reported length equals the table's md_size; published vectors,
// libcrypto's HMAC and the rows of a fixture file are held against it. The other tests run an
// HMAC_CTX by hand through Init, Update, Final and cleanup, and look into its stored key and pads
// between the calls. What a null key or null md means to HMAC_Init depends on whether Final has
// already run on that context.
std::string mac(const EVP_MD* md, const Bytes& key, const void* data, size_t n) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_NE(HMAC(md, key.data(), static_cast<int>(key.size()), static_cast<const unsigned char*>(data), n, out, &len),
            nullptr);
  EXPECT_EQ(len, static_cast<unsigned int>(md->md_size));
  return hex(out, len);
}
std::string mac(const EVP_MD* md, const Bytes& key, const std::string& s) { return mac(md, key, s.data(), s.size()); }

// The parentheses matter: Bytes(n, b) is n copies of b, while braces would build a list of the two
// values.
Bytes repeat(unsigned char b, size_t n) { return Bytes(n, b); }
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Hmac, PublishedVectors) {
  // RFC 2202
  EXPECT_EQ(mac(EVP_md5(), text("Jefe"), "what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738");
  EXPECT_EQ(mac(EVP_sha1(), repeat(0x0b, 20), "Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(mac(EVP_sha1(), text("Jefe"), "what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // RFC 4231
  EXPECT_EQ(mac(EVP_sha256(), repeat(0x0b, 20), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(mac(EVP_sha256(), text("Jefe"), "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(mac(EVP_sha512(), text("Jefe"), "what do ya want for nothing?"),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a3"
            "4d4a6b4b636e070a38bce737");
  EXPECT_EQ(mac(EVP_sha256(), repeat(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // RFC 7836 A.1.1 and A.1.2 hold over the plain Streebog tables.
  Bytes k(32);
  // The key is the byte sequence 00 01 ... 1f, shared by both Streebog sizes.
  for (int i = 0; i < 32; ++i) k[i] = static_cast<unsigned char>(i);
  Bytes t = unhex("0126bdb87800af214341456563780100");
  EXPECT_EQ(mac(EVP_tc26_gost3411_2012_256(), k, t.data(), t.size()),
            "a1aa5f7de402d7b3d323f2991c8d4534013137010a83754fd0af6d7cd4922ed9");
  EXPECT_EQ(mac(EVP_tc26_gost3411_2012_512(), k, t.data(), t.size()),
            "a59bab22ecae19c65fbde6e5f4e9f5d8549d31f037f9df9b905500e171923a773d5f1530f2ed7e964cb2eedc29e9ad2f3afe93b2"
            "814f79f5000ffc0366c251e6");
  // A byte-reversed table feeds the inner digest reversed: another MAC.
  EXPECT_NE(mac(EVP_tc26_gost3411_2012_256_invert(), k, t.data(), t.size()),
            mac(EVP_tc26_gost3411_2012_256(), k, t.data(), t.size()));
}

// RFC 4231's inputs (and RFC 2202's sizes) against libcrypto's HMAC.
TEST(Hmac, EqualsLibcrypto) {
  // The leading :: picks libcrypto's types and functions, and the plain names resolve to the ones
  // in vorna. The peer is kept as a getter and called in the loop.
  struct Md {
    const EVP_MD* ours;
    const ::EVP_MD* (*peer)();
  } mds[] = {{EVP_md5(), ::EVP_md5},       {EVP_sha1(), ::EVP_sha1},     {EVP_sha224(), ::EVP_sha224},
             {EVP_sha256(), ::EVP_sha256}, {EVP_sha384(), ::EVP_sha384}, {EVP_sha512(), ::EVP_sha512},
             {EVP_ripemd160(), ::EVP_ripemd160}};
  for (const auto& m : mds) {
    // The lengths surround the two block sizes, 64 and 128. 20 is below both, 64 fills the smaller
    // one, 100 is hashed under SHA-256 but copied under SHA-512, and 129 is the first length
    // hashed under both.
    for (size_t klen : {0, 1, 20, 64, 100, 128, 129, 131, 200}) {
      // Shrinking a longer vector keeps its storage, so for klen 0 the key is still a real pointer
      // with length 0. A null key would mean something else to HMAC_Init: take the stored one.
      Bytes key = fixture_message(klen + 7);
      key.resize(klen);
      for (size_t n : {0, 8, 50, 152}) {
        auto d = fixture_message(n);
        unsigned char want[EVP_MAX_MD_SIZE];
        unsigned int wn = 0;
        ASSERT_NE(::HMAC(m.peer(), key.data(), static_cast<int>(klen), d.data(), n, want, &wn), nullptr);
        EXPECT_EQ(mac(m.ours, key, d.data(), n), hex(want, wn)) << m.ours->type << " " << klen << " " << n;
      }
    }
  }
}

// The GOST engine's HMAC (tools/gen_hmac_fixtures.sh): md_gost94 equals HMAC
// over the byte-reversed CryptoPro table, md_gost12_* over the plain Streebog
// tables.
TEST(Hmac, GostAgainstEngine) {
  std::ifstream in(std::string(VORNA_TEST_DATA) + "/hmac_engine.txt");
  std::string md_name, want;
  size_t klen, n;
  int rows = 0;
  // A row is four fields split by white space: name, key length, message length, expected hex. The
  // loop ends at the end of the file or at the first row that does not parse.
  while (in >> md_name >> klen >> n >> want) {
    const EVP_MD* md = md_name == "md_gost94"       ? EVP_cp_r3411_94_invert()
                       : md_name == "md_gost12_256" ? EVP_tc26_gost3411_2012_256()
                                                    : EVP_tc26_gost3411_2012_512();
    Bytes key(klen);
    // The file holds no keys, only their lengths; the key is rebuilt as a counter that wraps to 0
    // after 255.
    for (size_t i = 0; i < klen; ++i) key[i] = static_cast<unsigned char>(i);
    auto d = fixture_message(n);
    EXPECT_EQ(mac(md, key, d.data(), n), want) << md_name << " key " << klen << " msg " << n;
    ++rows;
  }
  // The exact count makes a missing or shortened file fail. Without it the loop would run zero
  // times and the test would pass.
  EXPECT_EQ(rows, 120);
}

TEST(Hmac, KeysUpToBlockSizeAreCopiedLongerOnesHashed) {
  // len is the key length passed in and stored the length expected in the context. The pairs sit
  // on both sides of a block size: 32 and 33 for the GOST 94 tables, 128 and 129 for SHA-512. A
  // 129-byte SHA-512 key is replaced by its 64-byte digest, so stored drops from 128 to 64.
  struct Case {
    const EVP_MD* md;
    int len;
    int stored;
  } cases[] = {{EVP_rus_hash(), 32, 32},  {EVP_rus_hash(), 33, 32},  {EVP_cp_r3411_94(), 32, 32},
               {EVP_cp_r3411_94(), 33, 32}, {EVP_sha512(), 100, 100}, {EVP_sha512(), 128, 128},
               {EVP_sha512(), 129, 64},   {EVP_tc26_gost3411_2012_256(), 65, 32}};
  for (const auto& c : cases) {
    Bytes key = fixture_message(static_cast<size_t>(c.len));
    HMAC_CTX ctx{};
    ASSERT_EQ(HMAC_Init(&ctx, key.data(), c.len, c.md), 1);
    EXPECT_EQ(ctx.key_length, c.stored) << c.md->type << " " << c.len;
    // Up to the block size the stored bytes are the key itself; beyond it they are the key's plain
    // digest under the same table.
    Bytes want = key;
    if (c.len > c.md->block_size) {
      EVP_MD_CTX d;
      unsigned char h[EVP_MAX_MD_SIZE];
      EVP_DigestInit(&d, c.md);
      EVP_DigestUpdate(&d, key.data(), key.size());
      EVP_DigestFinal(&d, h, nullptr);
      want.assign(h, h + c.md->md_size);
    }
    EXPECT_EQ(hex(ctx.key, static_cast<size_t>(c.stored)), hex(want));
    // The rest of the key buffer has to be zero, because HMAC pads a short key with zeros up to
    // the block size. Stale bytes here would change the pads.
    for (int i = c.stored; i < HMAC_MAX_MD_CBLOCK; ++i) EXPECT_EQ(ctx.key[i], 0);
    HMAC_cleanup(&ctx);
  }
}

TEST(Hmac, FinalWipesThePadsAndRepaddingByMdReproduces) {
  // 40 bytes is more than the 32-byte block of EVP_cp_r3411_94 and less than the 64-byte block of
  // the other two, so re-padding is tried from a hashed key and from copied ones.
  Bytes key = fixture_message(40);
  for (const EVP_MD* md : {EVP_sha256(), EVP_cp_r3411_94(), EVP_tc26_gost3411_2012_512()}) {
    HMAC_CTX ctx{};
    unsigned char a[64], b[64];
    unsigned int na = 0, nb = 0;
    ASSERT_EQ(HMAC_Init(&ctx, key.data(), 40, md), 1);
    HMAC_Update(&ctx, reinterpret_cast<const unsigned char*>("data"), 4);
    ASSERT_EQ(HMAC_Final(&ctx, a, &na), 1);
    // Null digest pointers show that Final cleared both pad contexts. The stored key survives,
    // which is what lets the later call with md alone succeed.
    EXPECT_EQ(ctx.i_ctx.digest, nullptr);
    EXPECT_EQ(ctx.o_ctx.digest, nullptr);
    // Without key and md the wiped inner pad cannot be copied.
    ERR_clear_error();
    EXPECT_EQ(HMAC_Init(&ctx, nullptr, 0, nullptr), 0);
    auto q = drain_queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].func, EVP_F_EVP_MD_CTX_COPY);
    EXPECT_EQ(q[0].reason, EVP_R_INPUT_NOT_INITIALIZED);
    // With md and no key the pads come back from the stored key.
    ASSERT_EQ(HMAC_Init(&ctx, nullptr, 0, md), 1);
    HMAC_Update(&ctx, reinterpret_cast<const unsigned char*>("data"), 4);
    ASSERT_EQ(HMAC_Final(&ctx, b, &nb), 1);
    EXPECT_EQ(hex(a, na), hex(b, nb));
    EXPECT_EQ(hex(a, na), mac(md, key, "data"));
    HMAC_cleanup(&ctx);
    // Cleanup must zero the whole structure, the key included, so it is read byte by byte. ASSERT
    // stops at the first byte left over.
    const auto* p = reinterpret_cast<const unsigned char*>(&ctx);
    for (size_t i = 0; i < sizeof ctx; ++i) ASSERT_EQ(p[i], 0);
  }
}

TEST(Hmac, RestartUnderTheSamePads) {
  HMAC_CTX ctx{};
  Bytes key = text("key");
  unsigned char a[32], b[32];
  ASSERT_EQ(HMAC_Init(&ctx, key.data(), 3, EVP_sha256()), 1);
  HMAC_Update(&ctx, reinterpret_cast<const unsigned char*>("garbage"), 7);
  // Here Final has not run, so the pads are still in place and a call with neither key nor md just
  // restarts the inner digest. The seven bytes of "garbage" drop out, and the result equals a MAC
  // over "data" alone.
  ASSERT_EQ(HMAC_Init(&ctx, nullptr, 0, nullptr), 1);
  HMAC_Update(&ctx, reinterpret_cast<const unsigned char*>("data"), 4);
  HMAC_Final(&ctx, a, nullptr);
  HMAC(EVP_sha256(), key.data(), 3, reinterpret_cast<const unsigned char*>("data"), 4, b, nullptr);
  EXPECT_EQ(hex(a, 32), hex(b, 32));
  HMAC_cleanup(&ctx);
}

TEST(Hmac, CopyMidStream) {
  for (const EVP_MD* md : {EVP_sha1(), EVP_rus_hash(), EVP_tc26_gost3411_2012_256()}) {
    HMAC_CTX a{}, b{};
    Bytes key = text("a key");
    auto d = fixture_message(200);
    HMAC_Init(&a, key.data(), 5, md);
    // 70 bytes is 64 + 6, or 2 * 32 + 6 for the 32-byte block, so the copy has to carry both the
    // chaining state and six buffered bytes.
    HMAC_Update(&a, d.data(), 70);
    ASSERT_EQ(HMAC_copy(&b, &a), 1);
    HMAC_Update(&a, d.data() + 70, 130);
    HMAC_Update(&b, d.data() + 70, 130);
    unsigned char ma[64], mb[64];
    HMAC_Final(&a, ma, nullptr);
    // The source is finished and cleaned before the copy is finished, so a copy that shared state
    // with it would give a wrong MAC.
    HMAC_cleanup(&a);
    HMAC_Final(&b, mb, nullptr);
    EXPECT_EQ(hex(mb, md->md_size), hex(ma, md->md_size));
    EXPECT_EQ(hex(ma, md->md_size), mac(md, key, d.data(), 200));
    HMAC_cleanup(&b);
  }
  // A source that was never initialised and a null source are both refused with 0.
  HMAC_CTX empty{}, out{};
  EXPECT_EQ(HMAC_copy(&out, &empty), 0);
  EXPECT_EQ(HMAC_copy(&out, nullptr), 0);
}

// Without an output buffer every thread gets its own result buffer.
TEST(Hmac, NoOutputBufferIsPerThread) {
  constexpr int kThreads = 8;
  std::vector<std::thread> ts;
  // Each thread writes only its own element and the vector is not resized while they run, so no
  // lock is needed.
  std::vector<int> bad(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([t, &bad] {
      unsigned char key[32];
      // Filling the key with t gives every thread another MAC, so a buffer shared between threads
      // would show up as wrong bytes.
      std::memset(key, t, sizeof key);
      unsigned char want[32];
      HMAC(EVP_tc26_gost3411_2012_256(), key, 32, key, 32, want, nullptr);
      const unsigned char* first = nullptr;
      for (int i = 0; i < 300; ++i) {
        const unsigned char* r = HMAC(EVP_tc26_gost3411_2012_256(), key, 32, key, 32, nullptr, nullptr);
        if (first == nullptr) first = r;
        // Within one thread the returned pointer stays the same from call to call, so a result is
        // overwritten by the next call that passes no buffer.
        if (r != first || std::memcmp(r, want, 32) != 0) bad[t]++;
      }
    });
  }
  // The counters are read only after all threads have been joined.
  for (auto& th : ts) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << t;
}

TEST(Hmac, BadInputFailsWithoutCrashing) {
  HMAC_CTX ctx{};
  // In order: a key without a digest on a context that has none yet, a negative key length, a null
  // context, and the one-shot call without a digest, which returns null instead of 0.
  EXPECT_EQ(HMAC_Init(&ctx, "k", 1, nullptr), 0);
  EXPECT_EQ(HMAC_Init(&ctx, "k", -1, EVP_sha1()), 0);
  EXPECT_EQ(HMAC_Init(nullptr, "k", 1, EVP_sha1()), 0);
  EXPECT_EQ(HMAC(nullptr, "k", 1, nullptr, 0, nullptr, nullptr), nullptr);
  // Cleanup has to cope with a context whose Init calls all failed, and with null.
  HMAC_cleanup(&ctx);
  HMAC_cleanup(nullptr);
}

}  // namespace
}  // namespace vorna
