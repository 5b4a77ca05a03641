// Throughput of Kuznyechik and Magma in the GOST R 34.13-2015 modes over
// 16 KiB messages, beside the GOST engine of OpenSSL (loaded here only).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "symmetric/gostr3413.hpp"
#include "symmetric/kuznyechik.hpp"
#include "symmetric/magma.hpp"

#include "bench/gost_peers.hpp"

namespace {

const unsigned char kKey[32] = {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00, 0x11, 0x22,
                                0x33, 0x44, 0x55, 0x66, 0x77, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54,
                                0x32, 0x10, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
// Eight bytes are given and the language sets the other 24 to zero. The same array goes to both
// ciphers and to the engine.
const unsigned char kIV[32] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xce, 0xf0};

std::vector<unsigned char> message(size_t n) {
  std::vector<unsigned char> m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<unsigned char>(i * 131 + 7);
  return m;
}

// ECB and CTR key the context once, before the timer starts, and then stream pass after pass
// through it, so the bulk work alone is measured. MAC is keyed anew in each pass, so its rate
// includes the init.
void run_mode(benchmark::State& state, const vorna::GOSTR3413_METHOD* meth, int mode) {
  const size_t len = static_cast<size_t>(state.range(0));
  auto in = message(len);
  std::vector<unsigned char> out(len + 16);
  // Block size in bits: 16 * 8 = 128 for Kuznyechik, 8 * 8 = 64 for Magma.
  const int n = meth->block_size * 8;
  vorna::GOSTR3413* ctx = vorna::GOSTR3413_new(meth);
  vorna::GOSTR3413_init(ctx, kKey, kIV, 1, mode, n, n);
  for (auto _ : state) {
    int outlen = 0;
    if (mode == vorna::GOSTR3413_MODE_MAC) {
      // mac_final closes a message, so the next pass has to start afresh before it feeds data.
      vorna::GOSTR3413_init(ctx, kKey, kIV, 1, mode, n, n);
      vorna::GOSTR3413_mac_update(ctx, in.data(), static_cast<int>(len));
      vorna::GOSTR3413_mac_final(ctx, out.data(), &outlen);
    } else {
      ctx->update(ctx, in.data(), static_cast<int>(len), out.data(), &outlen);
    }
    // The pointer escapes here and ClobberMemory then treats all memory as read, which keeps the
    // writes to out from being optimised away.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  vorna::GOSTR3413_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Kuznyechik(benchmark::State& state, int mode) { run_mode(state, vorna::GOSTR3413_kuznyechik(), mode); }
void Magma(benchmark::State& state, int mode) { run_mode(state, vorna::GOSTR3413_magma(), mode); }

// Each capture is registered as function/name/arg, such as Kuznyechik/ECB/16384. 16384 bytes are
// 1024 Kuznyechik or 2048 Magma blocks, so no partial block arises.
BENCHMARK_CAPTURE(Kuznyechik, ECB, vorna::GOSTR3413_MODE_ECB)->Arg(16384);
BENCHMARK_CAPTURE(Kuznyechik, CTR, vorna::GOSTR3413_MODE_CTR)->Arg(16384);
BENCHMARK_CAPTURE(Kuznyechik, MAC, vorna::GOSTR3413_MODE_MAC)->Arg(16384);
BENCHMARK_CAPTURE(Magma, ECB, vorna::GOSTR3413_MODE_ECB)->Arg(16384);
BENCHMARK_CAPTURE(Magma, CTR, vorna::GOSTR3413_MODE_CTR)->Arg(16384);

// The GOST engine through libcrypto's EVP layer.
void Engine(benchmark::State& state, int nid) {
  ENGINE* e = bench_gost::engine();
  // Without the engine or the cipher, the benchmark reports an error and returns before any
  // context is made.
  const EVP_CIPHER* cipher = e != nullptr ? ENGINE_get_cipher(e, nid) : nullptr;
  if (cipher == nullptr) {
    state.SkipWithError("GOST engine not available");
    return;
  }
  const size_t len = static_cast<size_t>(state.range(0));
  auto in = message(len);
  std::vector<unsigned char> out(len + 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, e, kKey, kIV);
  // The input is whole blocks and no final call follows, so padding has no part in the
  // measurement.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    int outlen = 0;
    EVP_EncryptUpdate(ctx, out.data(), &outlen, in.data(), static_cast<int>(len));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK_CAPTURE(Engine, kuznyechik_ecb, NID_kuznyechik_ecb)->Arg(16384);
BENCHMARK_CAPTURE(Engine, kuznyechik_ctr, NID_kuznyechik_ctr)->Arg(16384);
BENCHMARK_CAPTURE(Engine, magma_ctr, NID_magma_ctr)->Arg(16384);

}  // namespace
