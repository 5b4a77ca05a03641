// The cipher layer's RUS-GAMMAR-CP (EVP_EncryptUpdate over 16 KiB) beside
// the GOST engine's gost89 through libcrypto's EVP (the engine loaded here
// only) and the core's GOST28147/CFB/16384 in gost89_bench.cpp.
#include <benchmark/benchmark.h>

#include <vector>

#ifdef VORNA_HAVE_PEERS
#include "bench/gost_peers.hpp"  // before the wrapper, which removes the macros it needs
#endif

#include "core/openssl.hpp"
#include "publickey/evp_cipher.hpp"

namespace {

constexpr int kLen = 16384;
const unsigned char kKey[32] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                                0xcc, 0xdd, 0xee, 0xff, 0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab,
                                0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
const unsigned char kIv[8] = {1, 2, 3, 4, 5, 6, 7, 8};

void BM_EvpCpCfb(benchmark::State& st) {
  std::vector<unsigned char> buf(kLen, 0x5a), out(kLen + 16);
  vorna::EVP_CIPHER_CTX c;
  vorna::EVP_CIPHER_CTX_init(&c);
  vorna::EVP_EncryptInit(&c, vorna::EVP_cp_gost28147_89_cfb(), kKey, kIv);
  for (auto _ : st) {
    int n = 0;
    vorna::EVP_EncryptUpdate(&c, out.data(), &n, buf.data(), kLen);
    if (n != kLen) st.SkipWithError("update");
    benchmark::DoNotOptimize(out.data());
  }
  vorna::EVP_CIPHER_CTX_cleanup(&c);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kLen);
}
BENCHMARK(BM_EvpCpCfb)->Name("EVP/RUS-GAMMAR-CP/16384");

#ifdef VORNA_HAVE_PEERS
void BM_EngineEvpCpCfb(benchmark::State& st) {
  if (bench_gost::engine_encrypt(st, "gost89", kKey, kIv, kLen)) st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kLen);
}
BENCHMARK(BM_EngineEvpCpCfb)->Name("engine/EVP/RUS-GAMMAR-CP/16384");
#endif

}  // namespace
