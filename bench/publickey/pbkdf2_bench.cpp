// PBKDF2 over HMAC-Streebog-256, 2000 iterations, 32 bytes out, beside
// libcrypto's PKCS5_PBKDF2_HMAC with the GOST engine's md_gost12_256.
#include "bench/publickey/gost_peer.hpp"

#include <benchmark/benchmark.h>

#include "publickey/p5_pbe.hpp"

namespace {

// Derives 32 bytes from one password, salt and iteration count in the library and in libcrypto
// with the engine's digest. One pass is a whole derivation: the output is a single block of the
// 256-bit HMAC, so it costs 2000 chained HMACs.
constexpr int kIter = 2000;
const unsigned char kSalt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
// The array is 19 bytes with its terminator. Engine passes sizeof kPass - 1 = 18, and Ours passes
// -1 to have the length taken from the terminated string.
const char kPass[] = "benchmark password";

void Ours(benchmark::State& st) {
  unsigned char out[32];
  for (auto _ : st) {
    benchmark::DoNotOptimize(vorna::PKCS5_PBKDF2_HMAC(vorna::EVP_tc26_gost3411_2012_256(), kPass, -1, kSalt,
                                                      sizeof kSalt, kIter, sizeof out, out));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(Ours)->Name("PBKDF2/HMAC-Streebog256/2000")->Unit(benchmark::kMillisecond);

void Engine(benchmark::State& st) {
  ENGINE* e = bench_peer::gost_engine();
  // Without an engine md stays null, so the benchmark is skipped before its loop.
  const ::EVP_MD* md = e != nullptr ? ENGINE_get_digest(e, OBJ_sn2nid("md_gost12_256")) : nullptr;
  if (md == nullptr) {
    st.SkipWithError("no GOST engine");
    return;
  }
  unsigned char out[32];
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        ::PKCS5_PBKDF2_HMAC(kPass, sizeof kPass - 1, kSalt, sizeof kSalt, kIter, md, sizeof out, out));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(Engine)->Name("engine/PBKDF2/HMAC-Streebog256/2000")->Unit(benchmark::kMillisecond);

}  // namespace
