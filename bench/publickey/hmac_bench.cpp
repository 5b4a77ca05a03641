// One-shot HMAC of 64 bytes under a 32-byte key over Streebog-256 and
// GOST R 34.11-94 (CryptoPro set), beside libgcrypt's HMACs and the GOST
// provider's HMAC (libcrypto's EVP_MAC in a library context of its own).
#include <benchmark/benchmark.h>

#include "bench/gost_peers.hpp"  // first: the engine interface before the wrapper header
#include "core/openssl.hpp"
#include "publickey/hmac.hpp"

#include <openssl/core_names.h>
#include <openssl/params.h>

#ifdef VORNA_HAVE_PEERS
#include <gcrypt.h>
#endif

namespace {

// Times a complete HMAC of one 64-byte message under one 32-byte key in the library, the GOST
// provider and libgcrypt. ours, provider and gcrypt each hold a timed loop and take the digest as
// an argument, which the small functions after them supply. Each loop sets the key again on every
// pass, so the figures include key setup as well as the message. The libgcrypt part is built only
// when VORNA_HAVE_PEERS is defined.
constexpr size_t kLen = 64;
const unsigned char kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

void ours(benchmark::State& st, const vorna::EVP_MD* md) {
  // Only the first byte is 0x5a and the rest are zero; the other two loops use the same message.
  unsigned char data[kLen] = {0x5a};
  unsigned char out[64];
  for (auto _ : st) {
    benchmark::DoNotOptimize(vorna::HMAC(md, kKey, sizeof kKey, data, kLen, out, nullptr));
    // Makes the compiler treat out as read, so the writes to it cannot be dropped.
    benchmark::ClobberMemory();
  }
  // Only message bytes are counted; the key blocks that HMAC also hashes are not, so the rate is
  // well below that of the bare digest.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(kLen));
}
void HmacStreebog256(benchmark::State& st) { ours(st, vorna::EVP_tc26_gost3411_2012_256()); }
void HmacGost94(benchmark::State& st) { ours(st, vorna::EVP_cp_r3411_94_invert()); }
BENCHMARK(HmacStreebog256)->Name("HMAC/Streebog256/64");
BENCHMARK(HmacGost94)->Name("HMAC/GOSTR3411_94/64");

// The GOST provider in a private library context: the host's default context
// is left alone.
void provider(benchmark::State& st, const char* digest) {
  ::OSSL_LIB_CTX* lib = bench_gost::provider_context();
  ::EVP_MAC* mac = lib != nullptr ? ::EVP_MAC_fetch(lib, "HMAC", nullptr) : nullptr;
  // A missing library context and a failed fetch both end here, before anything has been
  // allocated.
  if (mac == nullptr) {
    st.SkipWithError("no gostprov HMAC");
    return;
  }
  ::OSSL_PARAM params[] = {::OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
                           ::OSSL_PARAM_construct_end()};
  ::EVP_MAC_CTX* c = ::EVP_MAC_CTX_new(mac);
  unsigned char data[kLen] = {0x5a};
  unsigned char out[64];
  for (auto _ : st) {
    size_t n = 0;
    // Passing key and parameters to EVP_MAC_init on each pass restarts the context with full key
    // setup, which matches the one-shot call in ours.
    if (!::EVP_MAC_init(c, kKey, sizeof kKey, params) || !::EVP_MAC_update(c, data, kLen) ||
        !::EVP_MAC_final(c, out, &n, sizeof out)) {
      st.SkipWithError("gostprov HMAC failed");
      // Leaves the loop instead of returning, so the context and the MAC are still freed below.
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  ::EVP_MAC_CTX_free(c);
  ::EVP_MAC_free(mac);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(kLen));
}
void ProvStreebog256(benchmark::State& st) { provider(st, "md_gost12_256"); }
void ProvGost94(benchmark::State& st) { provider(st, "md_gost94"); }
BENCHMARK(ProvStreebog256)->Name("engine/HMAC/Streebog256/64");
BENCHMARK(ProvGost94)->Name("engine/HMAC/GOSTR3411_94/64");

#ifdef VORNA_HAVE_PEERS
void gcrypt(benchmark::State& st, int algo) {
  // libgcrypt expects gcry_check_version before its other calls, since that call initialises the
  // library; the static makes it run once.
  static const bool ready = gcry_check_version(nullptr) != nullptr;
  benchmark::DoNotOptimize(ready);
  gcry_mac_hd_t h;
  if (gcry_mac_open(&h, algo, 0, nullptr) != 0) {
    st.SkipWithError("no gcrypt HMAC");
    return;
  }
  unsigned char data[kLen] = {0x5a};
  unsigned char out[64];
  for (auto _ : st) {
    // Capacity on entry, bytes written on return, so it is restored on each pass.
    size_t n = sizeof out;
    // The handle is opened once; reset and setkey together start a new HMAC, so key setup is timed
    // here too.
    gcry_mac_reset(h);
    gcry_mac_setkey(h, kKey, sizeof kKey);
    gcry_mac_write(h, data, kLen);
    gcry_mac_read(h, out, &n);
    benchmark::DoNotOptimize(out);
  }
  gcry_mac_close(h);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(kLen));
}
void GcryStreebog256(benchmark::State& st) { gcrypt(st, GCRY_MAC_HMAC_STRIBOG256); }
// The CP variant selects the CryptoPro parameter set, as in HmacGost94.
void GcryGost94(benchmark::State& st) { gcrypt(st, GCRY_MAC_HMAC_GOSTR3411_CP); }
BENCHMARK(GcryStreebog256)->Name("gcrypt/HMAC/Streebog256/64");
BENCHMARK(GcryGost94)->Name("gcrypt/HMAC/GOSTR3411_94/64");
#endif

}  // namespace
