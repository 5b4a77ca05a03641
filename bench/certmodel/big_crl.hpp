// The CRL of 10,000 revoked entries that the CRL benchmarks read, made once
// per run by gen_crl_10000.sh (openssl ca -engine gost -gencrl); empty when
// the script fails.
#pragma once

#include <vector>

#include <benchmark/benchmark.h>

#include "bench/script_output.hpp"
#include "core/openssl.hpp"

namespace vorna::bench {

inline const std::vector<unsigned char>& big_crl() {
  static const std::vector<unsigned char> der = script_output(__FILE__, "gen_crl_10000.sh");
  return der;
}

// libcrypto's decode and free of the same CRL: the peer of the CRL benchmarks.
inline void libcrypto_crl_decode(benchmark::State& st) {
  const auto& der = big_crl();
  if (der.empty()) {
    st.SkipWithError("openssl ca -gencrl failed");
    return;
  }
  for (auto _ : st) {
    const unsigned char* p = der.data();
    ::X509_CRL* c = ::d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
    if (c == nullptr) st.SkipWithError("decode");
    benchmark::DoNotOptimize(c);
    ::X509_CRL_free(c);
  }
}

}  // namespace vorna::bench
