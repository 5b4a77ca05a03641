// PKCS12_parse of an openssl pkcs12 -export file (RSA-2048 key, PBE-SHA1-3DES,
// SHA-1 MAC) beside libcrypto's ::PKCS12_parse of the same bytes, with the
// GOST engine loaded.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/gost_peers.hpp"
#include "core/openssl.hpp"
#include "core/startup.hpp"
#include "messages/pkcs12.hpp"

namespace {

// Times the opening of a password-protected PKCS#12 file, from DER bytes to key, certificate and
// CA stack, in the toolkit and in libcrypto. Both benchmarks take the bytes from one cached
// buffer, loaded on first use. An iteration decodes, parses with the password and frees the
// results, so allocation and release are part of the figure.
const std::vector<unsigned char>& p12_file() {
  static const std::vector<unsigned char> der = [] {
    std::string dir = __FILE__;
    // Drops the last slash too, which is why the path appended next begins with one.
    dir = dir.substr(0, dir.rfind('/'));
    std::ifstream f(dir + "/../../tests/data/p12/rsa_3des.p12", std::ios::binary);
    // Start-up is tied to the loading of the file, so a benchmark must call p12_file() before it
    // uses the toolkit.
    vorna::cadb_init();
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
  }();
  return der;
}

void BM_P12Parse(benchmark::State& st) {
  const auto& der = p12_file();
  for (auto _ : st) {
    // Decoding advances this pointer, so it is set back to the start in each iteration.
    const unsigned char* p = der.data();
    vorna::PKCS12* p12 = vorna::d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
    vorna::EVP_PKEY* key = nullptr;
    vorna::X509* cert = nullptr;
    vorna::Stack<vorna::X509>* ca = nullptr;
    // Parsing is tried only on a decoded object.
    if (p12 == nullptr || vorna::PKCS12_parse(p12, "secret", &key, &cert, &ca) != 1) {
      st.SkipWithError("parse");
      vorna::PKCS12_free(p12);
      break;
    }
    // The caller owns the three results separately from the container, so they are released one by
    // one; for the CA stack that means its elements as well.
    vorna::EVP_PKEY_free(key);
    vorna::X509_free(cert);
    vorna::stack_pop_free(ca, &vorna::X509_free);
    vorna::PKCS12_free(p12);
  }
}
BENCHMARK(BM_P12Parse)->Name("PKCS12/Parse");

void BM_LibcryptoP12Parse(benchmark::State& st) {
  const auto& der = p12_file();
  // Loads the engine ahead of the loop, so its cost is not timed. The result is not checked: this
  // benchmark runs without the engine too.
  benchmark::DoNotOptimize(bench_gost::engine());
  for (auto _ : st) {
    const unsigned char* p = der.data();
    ::PKCS12* p12 = ::d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
    ::EVP_PKEY* key = nullptr;
    ::X509* cert = nullptr;
    ::stack_st_X509* ca = nullptr;
    if (p12 == nullptr || ::PKCS12_parse(p12, "secret", &key, &cert, &ca) != 1) {
      st.SkipWithError("parse");
      ::PKCS12_free(p12);
      break;
    }
    ::EVP_PKEY_free(key);
    ::X509_free(cert);
    ::OPENSSL_sk_pop_free(reinterpret_cast<::OPENSSL_STACK*>(ca), reinterpret_cast<void (*)(void*)>(&::X509_free));
    ::PKCS12_free(p12);
  }
}
BENCHMARK(BM_LibcryptoP12Parse)->Name("libcrypto/PKCS12/Parse");

}  // namespace
