// The CRL of 10,000 revoked entries that the CRL benchmarks read, made once
// per run by gen_crl_10000.sh (openssl ca -engine gost -gencrl); empty when
// the script fails.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/openssl.hpp"

namespace vorna::bench {

inline const std::vector<unsigned char>& big_crl() {
  static const std::vector<unsigned char> der = [] {
    const std::string path = "/tmp/vorna_bench_crl_" + std::to_string(::getpid()) + ".der";
    std::string dir = __FILE__;  // the script lies beside this source
    dir = dir.substr(0, dir.rfind('/'));
    const std::string cmd = "bash '" + dir + "/gen_crl_10000.sh' '" + path + "'";
    std::vector<unsigned char> b;
    if (std::system(cmd.c_str()) == 0) {
      std::ifstream f(path, std::ios::binary);
      b.assign(std::istreambuf_iterator<char>(f), {});
    }
    std::remove(path.c_str());
    return b;
  }();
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
