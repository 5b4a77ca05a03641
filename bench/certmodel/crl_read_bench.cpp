// Reading the 10,000-entry CRL into its parsed view (decode and split,
// CRL_read_buffer format 1) beside libcrypto's ::d2i_X509_CRL of the same
// bytes.
#include <benchmark/benchmark.h>

#include "bench/certmodel/big_crl.hpp"
#include "certmodel/crl.hpp"
#include "core/openssl.hpp"

namespace {

void BM_CrlRead(benchmark::State& st) {
  const auto& der = vorna::bench::big_crl();
  if (der.empty()) {
    st.SkipWithError("openssl ca -gencrl failed");
    return;
  }
  for (auto _ : st) {
    vorna::CRL* crl = vorna::CRL_read_buffer(vorna::CADB_FORMAT_DER, der.data(), static_cast<int>(der.size()), -1);
    if (crl == nullptr) st.SkipWithError("read");
    benchmark::DoNotOptimize(crl);
    vorna::CRL_free(crl);
  }
}

void BM_LibcryptoCrlRead(benchmark::State& st) { vorna::bench::libcrypto_crl_decode(st); }

}  // namespace

BENCHMARK(BM_CrlRead)->Name("CRL/Read/10000")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibcryptoCrlRead)->Name("libcrypto/CRL/Read/10000")->Unit(benchmark::kMillisecond);
