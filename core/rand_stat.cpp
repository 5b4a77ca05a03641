#include "core/rand_stat.hpp"

#include <cstdint>
#include <cstdio>

namespace vorna {
namespace {

constexpr int kBlockBytes = 2500;
constexpr int kMaxShownRun = 26;  // the report shows run lengths 1..26

struct Bounds {
  long monobit_lo, monobit_hi;
  long poker_lo, poker_hi;  // hundredths
  long run_lo[6], run_hi[6];
  int long_run;  // runs of at least this length fail
};

constexpr Bounds kFips2 = {9726, 10274, 217, 4616,
                           {2316, 1115, 528, 241, 104, 104}, {2684, 1385, 722, 383, 208, 208}, 26};
constexpr Bounds kFips1 = {9655, 10345, 104, 5739,
                           {2268, 1080, 503, 224, 91, 91}, {2732, 1420, 747, 401, 222, 222}, 34};

struct Counts {
  long ones = 0;
  long nibble[16] = {};
  long runs[2][kMaxShownRun + 1] = {};  // [bit][len]: 1..25 exact, 26 = 26 or more
  long runs6[2] = {};                   // 6 or more
  long longruns[2] = {};                // at least the long-run limit
};

void end_run(Counts& c, int bit, long len, int long_run) {
  c.runs[bit][len < kMaxShownRun ? len : kMaxShownRun]++;
  c.runs6[bit] += len >= 6;
  c.longruns[bit] += len >= long_run;
}

// The bits are read from each byte's lowest bit up, bytes in order. They are
// taken 64 at a time: the ones by a population count, and the runs from the
// places where a bit differs from the next one (one step a run, not a bit).
void count(const unsigned char* block, int long_run, Counts& c) {
  constexpr int kBits = 8 * kBlockBytes;
  constexpr int kWords = (kBlockBytes + 7) / 8;
  uint64_t w[kWords + 1] = {};
  for (int i = 0; i < kBlockBytes; i++) {
    const unsigned v = block[i];
    c.nibble[v & 0x0F]++;
    c.nibble[v >> 4]++;
    w[i / 8] |= static_cast<uint64_t>(v) << (8 * (i % 8));
  }
  for (int k = 0; k < kWords; k++) c.ones += __builtin_popcountll(w[k]);
  int bit = block[0] & 1;
  long start = 0;  // where the current run began
  for (int k = 0; k < kWords; k++) {
    // Bit p of t: bit 64k+p differs from bit 64k+p+1.
    uint64_t t = w[k] ^ ((w[k] >> 1) | (w[k + 1] << 63));
    const int limit = kBits - 1 - 64 * k;  // places that have a next bit
    if (limit < 64) t &= (uint64_t{1} << limit) - 1;
    while (t != 0) {
      const long end = 64L * k + __builtin_ctzll(t);
      end_run(c, bit, end - start + 1, long_run);
      start = end + 1;
      bit ^= 1;
      t &= t - 1;
    }
  }
  end_run(c, bit, kBits - start, long_run);
}

long poker(const Counts& c) {
  long sum = 0;
  for (long f : c.nibble) sum += f * f;
  return 8 * sum / 25 - 500000;
}

long run_count(const Counts& c, int bit, int len) { return len == 6 ? c.runs6[bit] : c.runs[bit][len]; }

int run_tests(const unsigned char* block, int verbose, const Bounds& bd, bool full_report) {
  if (block == nullptr) return 0;
  Counts c;
  count(block, bd.long_run, c);
  bool pass = true;

  bool ok = c.ones >= bd.monobit_lo && c.ones <= bd.monobit_hi;
  pass = pass && ok;
  if (verbose) {
    if (full_report) std::printf("test 1, X=%ld\n", c.ones);
    if (!ok) std::printf("test 1 failed, X=%ld\n", c.ones);
    std::puts("test 1 done");
  }

  long x2 = poker(c);
  ok = x2 >= bd.poker_lo && x2 <= bd.poker_hi;
  pass = pass && ok;
  if (verbose) {
    if (full_report) std::printf("test 2, X=%ld.%02ld\n", x2 / 100, x2 % 100);
    if (!ok) std::printf("test 2 failed, X=%ld.%02ld\n", x2 / 100, x2 % 100);
    std::puts("test 2 done");
  }

  if (verbose && full_report) {
    for (int len = 1; len <= kMaxShownRun; len++)
      for (int bit = 0; bit < 2; bit++)
        std::printf("test 3, bit=%d run=%d num=%ld\n", bit, len, run_count(c, bit, len));
  }
  for (int bit = 0; bit < 2; bit++) {
    for (int len = 1; len <= 6; len++) {
      long n = run_count(c, bit, len);
      if (n < bd.run_lo[len - 1] || n > bd.run_hi[len - 1]) {
        pass = false;
        if (verbose) std::printf("test 3 failed, bit=%d run=%d num=%ld\n", bit, len, n);
      }
    }
  }
  if (verbose) std::puts("test 3 done");

  for (int bit = 0; bit < 2; bit++) {
    if (c.longruns[bit] != 0) {
      pass = false;
      if (verbose) std::printf("test 4 failed, bit=%d run=%d num=%ld\n", bit, bd.long_run, c.longruns[bit]);
    }
  }
  if (verbose) std::puts("test 4 done");
  return pass ? 1 : 0;
}

}  // namespace

int FIPS140_2_rand_test(const unsigned char* block, int verbose) { return run_tests(block, verbose, kFips2, true); }

int FIPS140_1_rand_test(const unsigned char* block, int verbose) { return run_tests(block, verbose, kFips1, false); }

}  // namespace vorna
