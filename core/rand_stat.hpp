// The four statistical tests of FIPS 140 (monobit, poker, runs, long run) on
// one 20,000-bit block (2,500 bytes), with FIPS 140-2 or FIPS 140-1 bounds.
#pragma once

namespace vorna {

// 1 when the block passes all four tests, 0 otherwise or for a NULL block.
// A nonzero verbose prints a report of each test on standard output.
int FIPS140_2_rand_test(const unsigned char* block, int verbose);
int FIPS140_1_rand_test(const unsigned char* block, int verbose);

}  // namespace vorna
