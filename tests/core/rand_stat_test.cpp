// FIPS 140 statistical tests on constructed blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/rand_stat.hpp"

namespace vorna {
namespace {

using Block = std::vector<unsigned char>;

// The tests take 20000 bits, that is 2500 bytes. The C++ standard fixes the output of mt19937 for
// a given seed, so each seed gives the same block on every platform.
Block random_block(unsigned seed) {
  std::mt19937 g{seed};
  Block b(2500);
  for (auto& x : b) x = static_cast<unsigned char>(g());
  return b;
}

// Sets bits [from, to) of the bit stream (least significant bit first).
void set_bits(Block& b, int from, int to, int value) {
  // Bit i lives in byte i / 8 at position i % 8, so bit 60 is bit 4 of byte 7.
  for (int i = from; i < to; i++) {
    if (value) b[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
    else b[i / 8] &= static_cast<unsigned char>(~(1u << (i % 8)));
  }
}

// A block that passes both tests but ends in a run of `len` one bits.
Block ending_run(int len) {
  Block b = random_block(7);
  // The zero in front keeps earlier one bits from lengthening the run. For a length of 25, bit
  // 19974 is cleared and bits 19975 to 19999 are set.
  set_bits(b, 20000 - len - 1, 20000 - len, 0);
  set_bits(b, 20000 - len, 20000, 1);
  return b;
}

std::string report(const Block& b, int (*test)(const unsigned char*, int)) {
  ::testing::internal::CaptureStdout();
  // The second argument 1 turns on printing. The verdict is dropped here because callers check it
  // separately.
  test(b.data(), 1);
  return ::testing::internal::GetCapturedStdout();
}

// The added newline anchors the end of the line, so "num=1" does not match "num=10".
bool has(const std::string& text, const std::string& line) { return text.find(line + "\n") != std::string::npos; }

TEST(RandStat, RandomBlockPassesWithFullReport) {
  Block b = random_block(7);
  EXPECT_EQ(FIPS140_2_rand_test(b.data(), 0), 1);
  EXPECT_EQ(FIPS140_1_rand_test(b.data(), 0), 1);
  std::string r = report(b, FIPS140_2_rand_test);
  EXPECT_EQ(r.find("failed"), std::string::npos);
  for (const char* l : {"test 1 done", "test 2 done", "test 3 done", "test 4 done", "test 3, bit=1 run=26 num=0"})
    EXPECT_TRUE(has(r, l)) << l;
  // 2 lines for test 1 and 2 each, 52 run lines, 4 "done" lines.
  EXPECT_EQ(std::count(r.begin(), r.end(), '\n'), 2 + 52 + 4);
  // When everything passes, the FIPS 140-1 variant prints no run lines, only the four "done"
  // lines.
  EXPECT_EQ(report(b, FIPS140_1_rand_test), "test 1 done\ntest 2 done\ntest 3 done\ntest 4 done\n");
}

// Every run count of the full report equals one found bit by bit, with runs
// that begin and end on either side of the 64-bit steps the counting takes.
TEST(RandStat, RunCountsAcrossWordSteps) {
  // The ranges cross a word border (60 to 70), fill one word exactly (64 to 128) and spill one bit
  // over each side (63 to 129). 19968 is 312 * 64, where the last 32 bits begin that no longer
  // fill a word.
  for (auto [from, to] : {std::pair{60, 70}, std::pair{64, 128}, std::pair{63, 129}, std::pair{100, 126},
                          std::pair{19935, 19968}, std::pair{19968, 20000}}) {
    Block b = random_block(11);
    // Zero bits on both sides make the run exactly to - from long. A run that reaches bit 20000
    // has no bit after it to clear.
    set_bits(b, from - 1, from, 0);
    set_bits(b, from, to, 1);
    if (to < 20000) set_bits(b, to, to + 1, 0);
    // Indexed by bit value and run length. Index 0 stays unused and 26 collects all runs of 26 or
    // more.
    long runs[2][27] = {};
    int prev = b[0] & 1;
    long len = 0;
    for (int i = 0; i < 20000; i++) {
      const int bit = (b[i / 8] >> (i % 8)) & 1;
      if (bit != prev) {
        runs[prev][std::min(len, 26L)]++;
        len = 0;
        prev = bit;
      }
      len++;
    }
    // No change of bit follows the last run, so the loop never counts it.
    runs[prev][std::min(len, 26L)]++;
    const std::string r = report(b, FIPS140_2_rand_test);
    for (int bit = 0; bit < 2; bit++)
      for (int n = 1; n <= 26; n++) {
        long want = runs[bit][n];
        for (int m = 7; n == 6 && m <= 26; m++) want += runs[bit][m];  // the report's 6 is 6 or more
        const std::string line = "test 3, bit=" + std::to_string(bit) + " run=" + std::to_string(n) +
                                 " num=" + std::to_string(want);
        EXPECT_TRUE(has(r, line)) << line << " (ones " << from << ".." << to << ")";
      }
  }
}

TEST(RandStat, ConstructedBlocks) {
  struct Case {
    const char* name;
    Block block;
    // Expected verdicts. The last three blocks show the limits: a run of 26 fails FIPS 140-2 only,
    // a run of 34 fails both. For a block of zeros all 5000 nibbles are equal, which gives 16 *
    // 5000 - 5000 = 75000 in test 2.
    int fips2, fips1;
    std::vector<std::string> lines2;  // expected in the FIPS 140-2 report
  } cases[] = {
      {"zeros",
       Block(2500, 0),
       0,
       0,
       {"test 1 failed, X=0", "test 2 failed, X=75000.00", "test 3 failed, bit=0 run=1 num=0",
        "test 3, bit=0 run=26 num=1", "test 4 failed, bit=0 run=26 num=1"}},
      {"alternating",
       Block(2500, 0x55),
       0,
       0,
       {"test 1, X=10000", "test 2 failed, X=75000.00", "test 3 failed, bit=0 run=1 num=10000",
        "test 3 failed, bit=1 run=1 num=10000", "test 3 failed, bit=1 run=6 num=0"}},
      {"run of 25 at the end", ending_run(25), 1, 1, {"test 3, bit=1 run=25 num=1"}},
      {"run of 26 at the end", ending_run(26), 0, 1, {"test 4 failed, bit=1 run=26 num=1"}},
      {"run of 34 at the end", ending_run(34), 0, 0, {"test 3, bit=1 run=26 num=1", "test 4 failed, bit=1 run=26 num=1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FIPS140_2_rand_test(c.block.data(), 0), c.fips2) << c.name;
    EXPECT_EQ(FIPS140_1_rand_test(c.block.data(), 0), c.fips1) << c.name;
    std::string r = report(c.block, FIPS140_2_rand_test);
    for (const std::string& l : c.lines2) EXPECT_TRUE(has(r, l)) << c.name << ": " << l << "\n" << r;
  }
  // The alternating block has exactly 10000 one bits, so it must pass test 1 although tests 2 and
  // 3 fail.
  EXPECT_FALSE(has(report(cases[1].block, FIPS140_2_rand_test), "test 1 failed, X=10000"));
  EXPECT_TRUE(has(report(cases[4].block, FIPS140_1_rand_test), "test 4 failed, bit=1 run=34 num=1"));
  EXPECT_FALSE(has(report(cases[3].block, FIPS140_1_rand_test), "test 4 failed, bit=1 run=34 num=1"));
}

// Nibble frequencies placed at the edges of the FIPS 140-2 poker bounds (the
// statistic in hundredths: floor(8 * sum f^2 / 25) - 500000).
TEST(RandStat, PokerBounds) {
  // The first row has a sum of squares of 1563176. 8 * 1563176 / 25 is 500216.32, rounded down to
  // 500216, and minus 500000 that is 216, shown as 2.16. The rows sit on both sides of each bound:
  // 2.17 and 46.16 pass, 2.16 and 46.17 fail.
  struct Case {
    int f[16];
    const char* shown;
    bool fails;
  } cases[] = {
      {{301, 316, 309, 310, 314, 319, 306, 323, 307, 305, 315, 309, 320, 320, 320, 306}, "2.16", true},
      {{301, 317, 316, 309, 315, 305, 318, 322, 317, 305, 309, 317, 305, 305, 320, 319}, "2.17", false},
      {{353, 338, 282, 345, 334, 343, 285, 278, 273, 341, 345, 293, 337, 282, 283, 288}, "46.16", false},
      {{353, 287, 339, 276, 334, 342, 338, 278, 354, 284, 278, 291, 289, 282, 340, 335}, "46.17", true},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> nibbles;
    for (int v = 0; v < 16; v++) nibbles.insert(nibbles.end(), static_cast<size_t>(c.f[v]), static_cast<unsigned char>(v));
    ASSERT_EQ(nibbles.size(), 5000u);
    // The statistic depends only on how often each nibble occurs, so shuffling does not change it.
    std::shuffle(nibbles.begin(), nibbles.end(), std::mt19937{3});
    Block b(2500);
    for (int i = 0; i < 2500; i++) b[i] = static_cast<unsigned char>(nibbles[2 * i] | nibbles[2 * i + 1] << 4);
    std::string r = report(b, FIPS140_2_rand_test);
    EXPECT_TRUE(has(r, std::string("test 2, X=") + c.shown)) << c.shown << "\n" << r;
    EXPECT_EQ(has(r, std::string("test 2 failed, X=") + c.shown), c.fails) << c.shown;
  }
}

TEST(RandStat, NullBlock) {
  ::testing::internal::CaptureStdout();
  // Printing is requested, yet a null block must give 0 without any output.
  EXPECT_EQ(FIPS140_2_rand_test(nullptr, 1), 0);
  EXPECT_EQ(FIPS140_1_rand_test(nullptr, 1), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace vorna
