// Decoding a CRL of 10,000 revoked entries (made at start by
// gen_crl_10000.sh with openssl ca -gencrl) beside libcrypto's ::d2i_X509_CRL.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/certmodel/big_crl.hpp"
#include "certmodel/x509_crl.hpp"
#include "core/openssl.hpp"

namespace {

// The CRL is fetched before the loop, so running the script is not timed; each iteration measures
// one decode together with its free.
void BM_CrlDecode(benchmark::State& st) {
  const auto& der = vorna::bench::big_crl();
  if (der.empty()) {
    st.SkipWithError("openssl ca -gencrl failed");
    return;
  }
  for (auto _ : st) {
    // The decoder receives the address of p and may advance it, as libcrypto's d2i functions do,
    // so every iteration starts again from the first byte.
    const unsigned char* p = der.data();
    vorna::X509_CRL* c = vorna::d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
    if (c == nullptr) st.SkipWithError("decode");
    benchmark::DoNotOptimize(c);
    vorna::X509_CRL_free(c);
  }
}

void BM_LibcryptoCrlDecode(benchmark::State& st) { vorna::bench::libcrypto_crl_decode(st); }

}  // namespace

BENCHMARK(BM_CrlDecode)->Name("X509_CRL/Decode")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibcryptoCrlDecode)->Name("libcrypto/X509_CRL/Decode")->Unit(benchmark::kMillisecond);
