/*
 * Checks the 256-bit and 512-bit Stribog digests against published examples and engine-made
 * fixtures, then the streaming, cloning and error behaviour of the context. The digest helpers run
 * a whole context life, from new through Init, Update and Final to free, and return hex that the
 * tests compare. Init has to come before Update and Final, and Final ends the computation until
 * another Init. The error tests read a shared queue, so they clear it first and take entries off
 * in the order they were raised.
 */
#include "symmetric/stribog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/err.hpp"
#include "core/err_str.hpp"
#include "tests/symmetric/hash_test_util.hpp"

namespace vorna {
namespace {

using testing::fixture_message;
using testing::unhex;
using testing::read_fixture;
using testing::hex;

// An empty vector may hand over a null pointer, so null is swapped for an empty string and Update
// still gets a real address. The checks are EXPECT because gtest's ASSERT macros return without a
// value and cannot be used in a function that returns a string.
std::string digest(int bits, const uint8_t* p, size_t n) {
  STRIBOG* ctx = STRIBOG_new();
  EXPECT_NE(ctx, nullptr);
  EXPECT_EQ(STRIBOG_Init(ctx, bits), 1);
  EXPECT_EQ(STRIBOG_Update(ctx, p == nullptr ? "" : static_cast<const void*>(p), n), 1);
  unsigned char out[64];
  unsigned int len = 0;
  EXPECT_EQ(STRIBOG_Final(ctx, out, &len), 1);
  EXPECT_EQ(len, static_cast<unsigned>(bits / 8));
  STRIBOG_free(ctx);
  return hex(out, len);
}

std::string digest(int bits, const std::string& s) {
  return digest(bits, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// 63 bytes, one short of the 64-byte block, so the whole message is handled as a partial last
// block.
const std::string kM1 = "012345678901234567890123456789012345678901234567890123456789012";
// 72 bytes once decoded: one full block and 8 bytes left over.
const std::string kM2Hex =
    "d1e520e2e5f2f0e82c20d1f2f0e8e1eee6e820e2edf3f6e82c20e2e5fef2fa20f120eceef0ff20f1f2f0e5ebe0ece820ede020f5f0e0e1f0fb"
    "ff20efebfaeafb20c8e3eef0e5e2fb";

// The standard's examples (RFC 6986), printed backwards there, and the empty message.
TEST(Stribog, PublishedVectors) {
  const auto m2 = unhex(kM2Hex);
  const std::string m2s(m2.begin(), m2.end());
  struct Case {
    int bits;
    std::string msg;
    const char* want;
  } cases[] = {
      {512, kM1,
       "1b54d01a4af5b9d5cc3d86d68d285462b19abc2475222f35c085122be4ba1ffa00ad30f8767b3a82384c6574f024c311e2a481332b08ef7f4179"
       "7891c1646f48"},
      {256, kM1, "9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500"},
      {512, m2s,
       "1e88e62226bfca6f9994f1f2d51569e0daf8475a3b0fe61a5300eee46d961376035fe83549ada2b8620fcd7c496ce5b33f0cb9dddc2b646014"
       "3b03dabac9fb28"},
      {256, m2s, "9dd2fe4e90409e5da87f53976d7405b0c0cac628fc669a741d50063c557e8f50"},
      {256, "", "3f539a213e97c802cc229d474c6aa32a825a360b2a933a949fd925208d9ce1bb"},
      {512, "",
       "8e945da209aa869f0455928529bcae4679e9873ab707b55315f56ceb98bef0a7362f715528356ee83cda5f2aac4c6ad2ba3a715c1bcd81cb8e"
       "9f90bf4c1c1a8a"},
  };
  for (const auto& c : cases) EXPECT_EQ(digest(c.bits, c.msg), c.want) << c.bits << " " << c.msg.size();
}

// The GOST engine's md_gost12_256 / md_gost12_512 over generated messages.
TEST(Stribog, MatchesEngine) {
  for (int bits : {256, 512}) {
    const auto rows = read_fixture(bits == 256 ? "gost12_256_engine.txt" : "gost12_512_engine.txt");
    // A missing or cut-short fixture would otherwise let the loop below pass with few or no
    // comparisons.
    ASSERT_GE(rows.size(), 300u);
    for (const auto& [n, want] : rows) {
      const auto m = fixture_message(n);
      EXPECT_EQ(digest(bits, m.data(), m.size()), want) << bits << " length " << n;
    }
  }
}

// Feeding in pieces gives the one-call digest, and a clone taken mid-message
// finishes on its own.
TEST(Stribog, SplitsAndClone) {
  const auto m = fixture_message(1000);
  for (int bits : {256, 512}) {
    const std::string whole = digest(bits, m.data(), m.size());
    // The sizes sit on and around the 64-byte block. Pieces of 63 and 65 drift across block
    // boundaries, and 1000 is a multiple of neither, so their last pieces are 55 and 25 bytes.
    for (size_t piece : {1, 63, 64, 65}) {
      STRIBOG* ctx = STRIBOG_new();
      ASSERT_EQ(STRIBOG_Init(ctx, bits), 1);
      for (size_t off = 0; off < m.size(); off += piece)
        ASSERT_EQ(STRIBOG_Update(ctx, m.data() + off, std::min(piece, m.size() - off)), 1);
      unsigned char out[64];
      unsigned int len;
      ASSERT_EQ(STRIBOG_Final(ctx, out, &len), 1);
      EXPECT_EQ(hex(out, len), whole) << bits << " piece " << piece;
      STRIBOG_free(ctx);
    }
    STRIBOG* ctx = STRIBOG_new();
    ASSERT_EQ(STRIBOG_Init(ctx, bits), 1);
    // 333 is 5 * 64 + 13, so the clone is taken with 13 bytes of an unfinished block pending,
    // which it has to carry along with the chaining state.
    ASSERT_EQ(STRIBOG_Update(ctx, m.data(), 333), 1);
    STRIBOG* copy = STRIBOG_clone(ctx);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(STRIBOG_Update(ctx, m.data() + 333, m.size() - 333), 1);
    ASSERT_EQ(STRIBOG_Update(copy, "xyz", 3), 1);  // the source must not see this
    // Freed before the source finishes, so the source's digest also shows that it does not depend
    // on memory released with the clone.
    STRIBOG_free(copy);
    unsigned char out[64];
    unsigned int len;
    ASSERT_EQ(STRIBOG_Final(ctx, out, &len), 1);
    EXPECT_EQ(hex(out, len), whole);
    // The final chaining value (whose upper half is the 256-bit digest) is wiped.
    EXPECT_EQ(std::count(std::begin(ctx->h), std::end(ctx->h), 0ULL), 8);
    STRIBOG_free(ctx);
  }
}

TEST(Stribog, Errors) {
  ERR_clear_error();
  STRIBOG* ctx = STRIBOG_new();
  unsigned char out[64];
  unsigned int len = 0;

  EXPECT_EQ(STRIBOG_Init(ctx, 384), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(88, 100, 13));
  EXPECT_EQ(STRIBOG_Init(nullptr, 256), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(88, 100, 35));

  // An update or finish before any Init, or after Final, fails cleanly.
  STRIBOG* fresh = STRIBOG_new();
  EXPECT_EQ(STRIBOG_Update(fresh, "a", 1), 0);
  // One failed call queues two entries. ERR_get_error takes the oldest first, so the inner step's
  // code 107 comes out before Update's own 101; Final below gives 108 and then 102 in the same
  // way.
  EXPECT_EQ(ERR_get_error(), ERR_PACK(88, 107, 12));
  EXPECT_EQ(ERR_get_error(), ERR_PACK(88, 101, 12));
  EXPECT_EQ(STRIBOG_Final(fresh, out, &len), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(88, 108, 12));
  EXPECT_EQ(ERR_get_error(), ERR_PACK(88, 102, 12));
  STRIBOG_free(fresh);

  ASSERT_EQ(STRIBOG_Init(ctx, 512), 1);
  // Null data with a nonzero length is refused with reason 35, unlike the reason 12 given for a
  // context that is not running. The context stays usable, as the calls below go on with it.
  EXPECT_EQ(STRIBOG_Update(ctx, nullptr, 1), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(88, 101, 35));
  EXPECT_EQ(STRIBOG_Update(ctx, "abc", 0), 1);  // changes nothing
  EXPECT_EQ(ERR_peek_error(), 0u);
  ASSERT_EQ(STRIBOG_Final(ctx, out, &len), 1);
  EXPECT_EQ(len, 64u);
  // The refused update and the zero-length one added nothing, so the result equals the digest of
  // the empty message.
  EXPECT_EQ(hex(out, 64), digest(512, ""));
  EXPECT_EQ(STRIBOG_Update(ctx, "a", 1), 0);
  EXPECT_EQ(STRIBOG_Final(ctx, out, &len), 0);
  // The two failures above leave entries that the next ERR_get_error would return in place of the
  // one expected there.
  ERR_clear_error();

  // A NULL length pointer fails and still ends the computation.
  ASSERT_EQ(STRIBOG_Init(ctx, 256), 1);
  EXPECT_EQ(STRIBOG_Final(ctx, out, nullptr), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(88, 102, 35));
  EXPECT_EQ(ctx->live, 0u);
  EXPECT_EQ(STRIBOG_Final(nullptr, out, &len), 0);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(88, 102, 35));

  EXPECT_EQ(STRIBOG_clone(nullptr), nullptr);
  EXPECT_EQ(ERR_get_error(), ERR_PACK(88, 110, 33));
  STRIBOG_free(ctx);
  // Freeing null has to be harmless; nothing is asserted, so a crash is what would show a failure.
  STRIBOG_free(nullptr);

  EXPECT_STREQ(ERR_func_error_string(ERR_PACK(88, 108, 0)), "STRIBOG_updateLastBlock");
  EXPECT_STREQ(ERR_lib_error_string(ERR_PACK(88, 0, 0)), "STRIBOG routines");
}

}  // namespace
}  // namespace vorna
