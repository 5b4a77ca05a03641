// Decoding an attached 1 MiB signed message (made at start by
// gen_signed_1mib.sh with openssl cms -sign) beside libcrypto's
// ::d2i_CMS_ContentInfo of the same bytes.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/script_output.hpp"
#include "core/openssl.hpp"
#include "messages/p7_asn1.hpp"

namespace {

// Compares how fast two decoders turn the same signed message from DER into an object tree; no
// signature is checked. The message comes from a script run once, on the first call, and an empty
// result makes both benchmarks skip. An iteration decodes and frees one message.
const std::vector<unsigned char>& signed_1mib() {
  static const std::vector<unsigned char> der = vorna::bench::script_output(__FILE__, "gen_signed_1mib.sh");
  return der;
}

void BM_P7Decode(benchmark::State& st) {
  const auto& der = signed_1mib();
  if (der.empty()) {
    st.SkipWithError("openssl cms -sign failed");
    return;
  }
  for (auto _ : st) {
    // A fresh copy of the start address, because the decoder moves the pointer past what it has
    // read.
    const unsigned char* p = der.data();
    vorna::PKCS7* m = vorna::d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
    if (m == nullptr) st.SkipWithError("decode");
    // Keeps the compiler from treating the decoded object as unused.
    benchmark::DoNotOptimize(m);
    vorna::PKCS7_free(m);
  }
  // The rate is based on the encoded length, the bytes the decoder has to walk through.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(der.size()));
}

// Mirrors the loop above step for step, so the difference between the two lies in the decoders.
void BM_LibcryptoP7Decode(benchmark::State& st) {
  const auto& der = signed_1mib();
  if (der.empty()) {
    st.SkipWithError("openssl cms -sign failed");
    return;
  }
  for (auto _ : st) {
    const unsigned char* p = der.data();
    ::CMS_ContentInfo* m = ::d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
    if (m == nullptr) st.SkipWithError("decode");
    benchmark::DoNotOptimize(m);
    ::CMS_ContentInfo_free(m);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(der.size()));
}

}  // namespace

BENCHMARK(BM_P7Decode)->Name("PKCS7/Decode/1MiB");
BENCHMARK(BM_LibcryptoP7Decode)->Name("libcrypto/PKCS7/Decode/1MiB");
