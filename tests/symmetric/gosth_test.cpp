/*
 * Checks the GOSTH digest against published values, engine fixtures and itself. The digest helpers
 * run one context through new, init, update, final and free and give the result as hex. The tests
 * compare that string with printed digests turned round by reversed_hex, or use it as the
 * reference for split, cloned, one-shot and file hashing. A context may be initialised again after
 * a final, and several tests reuse one this way. The last test also covers the buffers a thread
 * gets when it passes none.
 */
#include "symmetric/gosth.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core/err.hpp"
#include "tests/symmetric/hash_test_util.hpp"

namespace vorna {
namespace {

using testing::fixture_message;
using testing::read_fixture;
using testing::reversed_hex;
using testing::hex;

// Digest in the library's byte order; cp selects the CryptoPro variant.
std::string digest(const unsigned char* sbox, const void* p, size_t n, bool cp = false) {
  GOSTH_CTX* ctx = GOSTH_new();
  EXPECT_NE(ctx, nullptr);
  EXPECT_EQ(cp ? CP_GOSTH_init(ctx, nullptr, sbox) : GOSTH_init(ctx, nullptr, sbox), 1);
  // An empty vector may give a null data(), so an empty string takes its place; for n = 0 the
  // expected return value is 0.
  EXPECT_EQ(GOSTH_update(ctx, p == nullptr ? "" : p, static_cast<int>(n)), static_cast<int>(n));
  unsigned char out[32];
  EXPECT_EQ(GOSTH_final(ctx, out), 32);
  GOSTH_free(ctx);
  return hex(out, 32);
}

std::string digest_s(const unsigned char* sbox, const std::string& s, bool cp = false) {
  return digest(sbox, s.data(), s.size(), cp);
}

// One message fills a single 32-byte block exactly, the other leaves 50 - 32 = 18 bytes for the
// final step.
const std::string kMsg32 = "This is message, length=32 bytes";
const std::string kMsg50 = "Suppose the original message has length = 50 bytes";

// RFC 5831 (test and CryptoPro sets) and the GOST engine (CryptoPro set), all
// printed in their order, which is the reverse of ours.
TEST(Gosth, PublishedVectors) {
  const unsigned char* test = GOSTH_get_test_sbox();
  const unsigned char* cp = CP_GOSTH_get_sbox();
  struct Case {
    const unsigned char* sbox;
    std::string msg;
    bool cp_variant;
    const char* printed;
  } cases[] = {
      {test, kMsg32, false, "b1c466d37519b82e8319819ff32595e047a28cb6f83eff1c6916a815a637fffa"},
      {test, kMsg50, false, "471aba57a60a770d3a76130635c1fbea4ef14de51f78b4ae57dd893b62f55208"},
      {test, "abc", true, "f3134348c44fb1b2a277729e2285ebb5cb5e0f29c975bc753b70497c06a4d51d"},
      {test, "", true, "ce85b99cc46752fffee35cab9a7b0278abb4c2d2055cff685af4912c49490f8d"},
      {cp, "abc", false, "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c"},
      {cp, kMsg32, false, "2cefc2f7b7bdc514e18ea57fa74ff357e7fa17d652c75f69cb1be7893ede48eb"},
      {cp, kMsg50, true, "c3730c5cbccacf915ac292676f21e8bd4ef75331d9405e5f1a61dc3130a65011"},
      {cp, "", true, "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0"},
      // The engine hashes the empty message in the default variant.
      {cp, "", false, "3f25bc1fbbce27ca10fb1958f319473ae7e17482c3b53ecf47a7e2de8aabe4c8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(digest_s(c.sbox, c.msg, c.cp_variant), reversed_hex(c.printed)) << c.msg << " " << c.cp_variant;
  }
  // For a non-empty message the two variants agree; for the empty one they differ.
  EXPECT_EQ(digest_s(test, "abc", false), digest_s(test, "abc", true));
  EXPECT_NE(digest_s(test, "", false), digest_s(test, "", true));
}

// The GOST engine's md_gost94 (CryptoPro set) over generated messages.
TEST(Gosth, MatchesEngine) {
  const auto rows = read_fixture("gost94_engine.txt");
  // Keeps a missing or cut-down fixture from passing as a loop over nothing.
  ASSERT_GE(rows.size(), 300u);
  for (const auto& [n, printed] : rows) {
    const auto m = fixture_message(n);
    EXPECT_EQ(digest(CP_GOSTH_get_sbox(), m.data(), m.size()), reversed_hex(printed)) << "length " << n;
  }
}

TEST(Gosth, SplitsCloneAndBuffering) {
  const auto m = fixture_message(72);
  const unsigned char* sbox = CP_GOSTH_get_sbox();
  const std::string whole = digest(sbox, m.data(), m.size());
  GOSTH_CTX* ctx = GOSTH_new();
  ASSERT_EQ(GOSTH_init(ctx, nullptr, sbox), 1);
  size_t off = 0;
  // The pieces add up to 72 and meet the 32-byte block at different points: 1 is buffered, 31
  // completes the block, 33 gives a block and one byte over, and 7 leaves 8 bytes for the final.
  for (int piece : {1, 31, 33, 7}) {
    ASSERT_EQ(GOSTH_update(ctx, m.data() + off, piece), piece);
    off += static_cast<size_t>(piece);
  }
  unsigned char out[32];
  ASSERT_EQ(GOSTH_final(ctx, out), 32);
  EXPECT_EQ(hex(out, 32), whole);

  // A 64-byte message leaves nothing buffered.
  ASSERT_EQ(GOSTH_init(ctx, nullptr, sbox), 1);
  ASSERT_EQ(GOSTH_update(ctx, m.data(), 64), 64);
  EXPECT_EQ(ctx->count, 0);
  EXPECT_EQ(ctx->length_limbs, 1u);
  // The length is counted in bits: 64 * 8 = 512, which fits in one limb.
  EXPECT_EQ(ctx->length[0], 512);

  // A length of 0 records nothing: a fresh default-variant context stays fresh.
  ASSERT_EQ(GOSTH_init(ctx, nullptr, sbox), 1);
  EXPECT_EQ(GOSTH_update(ctx, "x", 0), 0);
  // -1 marks a default-variant context that has had no input; if an empty update changed it, the
  // context could no longer be told from one fed whole blocks, where count is 0.
  EXPECT_EQ(ctx->count, -1);
  ASSERT_EQ(GOSTH_final(ctx, out), 32);
  EXPECT_EQ(hex(out, 32), digest(sbox, "", 0));

  // Clones after 40 bytes finish on their own, with a known set and with a
  // caller's set that needs a table of its own.
  unsigned char own[64];
  std::memcpy(own, sbox, 64);
  std::swap(own[0], own[4]);  // swaps two entries of one row: still a valid set, but unknown
  for (const unsigned char* s : {sbox, static_cast<const unsigned char*>(own)}) {
    // The reference comes from an unsplit run in a context of its own.
    const std::string want = digest(s, m.data(), m.size());
    ASSERT_EQ(GOSTH_init(ctx, nullptr, s), 1);
    ASSERT_EQ(GOSTH_update(ctx, m.data(), 40), 40);
    GOSTH_CTX* copy = GOSTH_clone(ctx);
    ASSERT_NE(copy, nullptr);
    if (s == own) {
      EXPECT_NE(copy->cipher.owned_table, nullptr);
      // The clone must have a table of its own, since it is freed below while ctx goes on hashing.
      EXPECT_NE(copy->cipher.owned_table, ctx->cipher.owned_table);
    }
    ASSERT_EQ(GOSTH_update(copy, m.data() + 40, 32), 32);
    unsigned char a[32], b[32];
    ASSERT_EQ(GOSTH_final(copy, b), 32);
    GOSTH_free(copy);
    // ctx goes on only after the copy has been finished and freed, so state shared between the two
    // would spoil this digest.
    ASSERT_EQ(GOSTH_update(ctx, m.data() + 40, 32), 32);
    ASSERT_EQ(GOSTH_final(ctx, a), 32);
    EXPECT_EQ(hex(a, 32), want);
    EXPECT_EQ(hex(b, 32), want);
  }
  // Shows that the altered set really takes part in the hash; otherwise the loop above would prove
  // nothing about it.
  EXPECT_NE(digest(own, m.data(), m.size()), whole);
  GOSTH_free(ctx);
  EXPECT_EQ(GOSTH_clone(nullptr), nullptr);
}

TEST(Gosth, HashIdsAndErrors) {
  GOSTH_CTX* ctx = GOSTH_new();
  unsigned char out[32];
  const struct {
    int id;
    const unsigned char* sbox;
  } ids[] = {{21, GOSTH_get_sbox()}, {22, CP_GOSTH_get_sbox()}, {23, GOSTH_get_test_sbox()}};
  // Both entry points are tried on the empty message because only there do the two variants give
  // different digests, so a mixed-up variant shows.
  for (const auto& c : ids) {
    ASSERT_EQ(CP_GOSTH_hash_init(ctx, nullptr, c.id), 1) << c.id;
    ASSERT_EQ(GOSTH_final(ctx, out), 32);
    EXPECT_EQ(hex(out, 32), digest(c.sbox, "", 0, true)) << c.id;
    ASSERT_EQ(GOSTH_hash_init(ctx, nullptr, c.id), 1);
    ASSERT_EQ(GOSTH_final(ctx, out), 32);
    EXPECT_EQ(hex(out, 32), digest(c.sbox, "", 0, false)) << c.id;
  }
  ERR_clear_error();
  EXPECT_EQ(GOSTH_hash_init(ctx, nullptr, 24), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(GOSTH_hash_init(nullptr, nullptr, 22), 0);
  EXPECT_EQ(GOSTH_init(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_BAD_ARGUMENT);

  // A start value enters H.
  const uint32_t start[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(GOSTH_init(ctx, start, nullptr), 1);
  EXPECT_EQ(std::memcmp(ctx->H, start, sizeof start), 0);
  unsigned char a[32], b[32];
  ASSERT_NE(GOSTH("abc", 3, start, nullptr, a), nullptr);
  ASSERT_NE(GOSTH("abc", 3, nullptr, nullptr, b), nullptr);
  // The same message with a start value and without one must differ, so the one-shot call passes
  // the value on.
  EXPECT_NE(std::memcmp(a, b, 32), 0);

  // Use without a successful initialisation fails cleanly.
  GOSTH_CTX* fresh = GOSTH_new();
  ERR_clear_error();
  EXPECT_EQ(GOSTH_update(fresh, "abc", 3), 0);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_INTERNAL);
  EXPECT_EQ(GOSTH_final(fresh, out), 0);
  // ctx is still initialised from the start-value check, so these two calls fail for their null
  // arguments alone.
  EXPECT_EQ(GOSTH_update(ctx, nullptr, 3), 0);
  EXPECT_EQ(GOSTH_final(ctx, nullptr), 0);
  ERR_clear_error();
  EXPECT_EQ(GOSTH(nullptr, 3, nullptr, nullptr, out), nullptr);
  // 0x80000000 is one more than the largest 32-bit int; the call must refuse before reading, as
  // only four bytes are there.
  EXPECT_EQ(GOSTH("abc", 0x80000000u, nullptr, nullptr, out), nullptr);
  GOSTH_free(fresh);
  GOSTH_free(ctx);
  GOSTH_free(nullptr);
  GOSTH_clean(nullptr);
}

TEST(Gosth, OneShotFileDigestAndThreadBuffers) {
  const auto m = fixture_message(1000);
  const std::string want = digest(CP_GOSTH_get_sbox(), m.data(), m.size());
  unsigned char out[32];
  ASSERT_EQ(GOSTH(m.data(), 1000, nullptr, CP_GOSTH_get_sbox(), out), out);
  EXPECT_EQ(hex(out, 32), want);

  const std::string path = std::string(VORNA_BUILD_DIR) + "/gosth_file_digest.bin";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(m.data(), 1, m.size(), f), m.size());
  std::fclose(f);
  ASSERT_EQ(GOSTH_file_digest(path.c_str(), out, 22), out);
  EXPECT_EQ(hex(out, 32), want);

  ERR_clear_error();
  EXPECT_EQ(GOSTH_file_digest((path + ".missing").c_str(), out, 22), nullptr);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_FILE_OR_BUFFER);
  // An unknown id fails instead of hashing under another table.
  ERR_clear_error();
  // The file exists here, so only the id can cause the failure.
  EXPECT_EQ(GOSTH_file_digest(path.c_str(), out, 31), nullptr);
  EXPECT_EQ(ERR_get_last_error(), LAST_ERROR_UNKNOWN_PARAMSET);
  EXPECT_EQ(GOSTH_file_digest(nullptr, out, 22), nullptr);

  // Without an output buffer each thread gets a buffer of its own.
  unsigned char* mine = GOSTH_file_digest(path.c_str(), nullptr, 22);
  ASSERT_NE(mine, nullptr);
  unsigned char* mine_oneshot = GOSTH("abc", 3, nullptr, nullptr, nullptr);
  ASSERT_NE(mine_oneshot, nullptr);
  // Within one thread the two functions keep separate buffers, so neither result overwrites the
  // other.
  EXPECT_NE(mine, mine_oneshot);
  const std::string mine_oneshot_hex = hex(mine_oneshot, 32);
  unsigned char* theirs = nullptr;
  std::thread([&] { theirs = GOSTH(m.data(), 1000, nullptr, nullptr, nullptr); }).join();
  // Only the address is compared: the thread has ended, and its buffer may be gone with it.
  EXPECT_NE(theirs, mine_oneshot);
  EXPECT_EQ(hex(mine, 32), want);
  EXPECT_EQ(hex(mine_oneshot, 32), mine_oneshot_hex);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace vorna
