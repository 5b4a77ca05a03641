// Throughput of the GOST hashes over whole messages, beside nettle and libgcrypt.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "symmetric/gosth.hpp"
#include "symmetric/stribog.hpp"

#ifdef VORNA_HAVE_PEERS
#include <gcrypt.h>
#include <nettle/gosthash94.h>
#include <nettle/streebog.h>
#endif

namespace {

// Bytes follow i * 131 + 7 modulo 256, so they start 7, 138, 13 and the pattern repeats after 256
// bytes. The input is the same on every run, which keeps the rates comparable, and callers build
// it before the timed loop.
std::vector<uint8_t> message(size_t n) {
  std::vector<uint8_t> m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i * 131 + 7);
  return m;
}

// Hashes one whole message per iteration: init and final sit inside the loop, so their cost is
// part of the rate. bits picks the digest, 32 bytes for 256 and 64 for 512, and out has room for
// the larger one.
void stribog(benchmark::State& state, int bits) {
  const auto m = message(static_cast<size_t>(state.range(0)));
  vorna::STRIBOG ctx{};
  unsigned char out[64];
  unsigned int len;
  for (auto _ : state) {
    vorna::STRIBOG_Init(&ctx, bits);
    vorna::STRIBOG_Update(&ctx, m.data(), m.size());
    vorna::STRIBOG_Final(&ctx, out, &len);
    // Marks the digest as used, so that the compiler can't drop the hashing.
    benchmark::DoNotOptimize(out);
  }
  // The rate comes from iterations times message size: 10 iterations over 16384 bytes report
  // 163840 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
void Streebog256(benchmark::State& state) { stribog(state, 256); }
void Streebog512(benchmark::State& state) { stribog(state, 512); }
BENCHMARK(Streebog256)->Arg(16384);
BENCHMARK(Streebog512)->Arg(16384);

// The CryptoPro hash set, as the peers below use.
void GOSTR3411_94(benchmark::State& state) {
  const auto m = message(static_cast<size_t>(state.range(0)));
  vorna::GOSTH_CTX ctx{};
  unsigned char out[32];
  for (auto _ : state) {
    vorna::CP_GOSTH_init(&ctx, nullptr, vorna::CP_GOSTH_get_sbox());
    // The length is passed as an int, so a larger Arg has to stay below 2^31.
    vorna::GOSTH_update(&ctx, m.data(), static_cast<int>(m.size()));
    vorna::GOSTH_final(&ctx, out);
    benchmark::DoNotOptimize(out);
  }
  // Runs once, after the loop has stopped the timer, so the cleanup isn't counted.
  vorna::GOSTH_clean(&ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(GOSTR3411_94)->Arg(16384);

#ifdef VORNA_HAVE_PEERS
void gcrypt_md(benchmark::State& state, int algo) {
  const auto m = message(static_cast<size_t>(state.range(0)));
  // libgcrypt wants gcry_check_version called before its other functions. The local static does
  // this once for the three benchmarks that share this function, ahead of the loop.
  static const bool ready = gcry_check_version(nullptr) != nullptr;
  benchmark::DoNotOptimize(ready);
  for (auto _ : state) {
    unsigned char out[64];
    // The one-shot call opens, feeds and finishes a hash by itself, so it covers the same work as
    // init, update and final elsewhere.
    gcry_md_hash_buffer(algo, out, m.data(), m.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
void Streebog256_gcrypt(benchmark::State& state) { gcrypt_md(state, GCRY_MD_STRIBOG256); }
void Streebog512_gcrypt(benchmark::State& state) { gcrypt_md(state, GCRY_MD_STRIBOG512); }
void GOSTR3411_94_gcrypt(benchmark::State& state) { gcrypt_md(state, GCRY_MD_GOSTR3411_CP); }
BENCHMARK(Streebog256_gcrypt)->Arg(16384);
BENCHMARK(Streebog512_gcrypt)->Arg(16384);
BENCHMARK(GOSTR3411_94_gcrypt)->Arg(16384);

void Streebog256_nettle(benchmark::State& state) {
  const auto m = message(static_cast<size_t>(state.range(0)));
  streebog256_ctx ctx;
  uint8_t out[32];
  for (auto _ : state) {
    streebog256_init(&ctx);
    // nettle takes the length before the data, the reverse of the vorna calls.
    streebog256_update(&ctx, m.size(), m.data());
    streebog256_digest(&ctx, sizeof out, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
void Streebog512_nettle(benchmark::State& state) {
  const auto m = message(static_cast<size_t>(state.range(0)));
  streebog512_ctx ctx;
  uint8_t out[64];
  for (auto _ : state) {
    streebog512_init(&ctx);
    streebog512_update(&ctx, m.size(), m.data());
    streebog512_digest(&ctx, sizeof out, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
void GOSTR3411_94_nettle(benchmark::State& state) {
  const auto m = message(static_cast<size_t>(state.range(0)));
  gosthash94_ctx ctx;
  uint8_t out[32];
  for (auto _ : state) {
    gosthash94cp_init(&ctx);
    gosthash94cp_update(&ctx, m.size(), m.data());
    gosthash94cp_digest(&ctx, sizeof out, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(Streebog256_nettle)->Arg(16384);
BENCHMARK(Streebog512_nettle)->Arg(16384);
BENCHMARK(GOSTR3411_94_nettle)->Arg(16384);
#endif

}  // namespace
