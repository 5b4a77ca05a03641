// Random bytes from the GOST gamma generator through the service, with and
// without the statistical block tests, beside libcrypto's own generator; and
// the cost of one FIPS 140-2 test of a 2,500-byte block.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/openssl.hpp"
#include "core/rand.hpp"
#include "symmetric/rand_gamma.hpp"
#include "core/rand_stat.hpp"

namespace {

// The method is installed before seeding, so that the seed goes to the gamma generator. The seed
// is fixed: 1, 2, 3 and then 29 zeros.
void gamma_draw(benchmark::State& state, int tests) {
  vorna::RAND_set_rand_method(vorna::RAND_gamma());
  unsigned char seed[32] = {1, 2, 3};
  vorna::RAND_seed(seed, 32);
  vorna::RAND_set_stat_tests(tests);
  std::vector<unsigned char> out(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Success here is the byte count, so a request for 32 must return 32; another result ends the
    // benchmark with an error.
    if (vorna::RAND_bytes(out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size())) {
      state.SkipWithError("short draw");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  // Both settings outlive this function, so they are reset for the benchmarks that run later, also
  // after a short draw.
  vorna::RAND_set_stat_tests(0);
  vorna::RAND_set_rand_method(nullptr);
}
void GammaRandBytes(benchmark::State& state) { gamma_draw(state, 0); }
void GammaRandBytesTested(benchmark::State& state) { gamma_draw(state, 1); }
BENCHMARK(GammaRandBytes)->Arg(32)->Arg(4096);
BENCHMARK(GammaRandBytesTested)->Arg(32)->Arg(4096);

// The leading :: picks libcrypto's RAND_bytes over the function of that name in vorna.
void LibcryptoRandBytes(benchmark::State& state) {
  std::vector<unsigned char> out(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    ::RAND_bytes(out.data(), static_cast<int>(out.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(LibcryptoRandBytes)->Arg(32)->Arg(4096);

// The block is filled once before the loop, so the test alone is timed, on the same 2500 bytes
// (20000 bits) in each pass.
void Fips140_2Block(benchmark::State& state) {
  std::vector<unsigned char> block(2500);
  ::RAND_bytes(block.data(), 2500);
  for (auto _ : state) benchmark::DoNotOptimize(vorna::FIPS140_2_rand_test(block.data(), 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2500);
}
BENCHMARK(Fips140_2Block);

}  // namespace
