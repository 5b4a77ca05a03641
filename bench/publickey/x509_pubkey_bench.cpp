// SubjectPublicKeyInfo to key, calls per second: a decode with its first key
// (d2i_X509_PUBKEY, X509_PUBKEY_get, release) and the cached key of a record
// decoded once (X509_PUBKEY_get and release), for a 2048-bit RSA key beside
// libcrypto's own X509_PUBKEY, and for a GOST R 34.10-2012 256-bit key.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/openssl.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/x509_pubkey_conv.hpp"

namespace {

// The GOST engine's SubjectPublicKeyInfo of a gost2012_256 key on set A.
const char kGost256[] =
    "3066301f06082a85030701010101301306072a85030202230106082a85030701010202034300044012d4b1bb9047ad05a92a50453e84"
    "9232bc98af5f1a7d909bb6e2182ecc272a5d8432fbb15842cec381cd0655c169cb198f83e6e36deb1514203f06f7cae7ead4";

// Turns pairs of lower-case hex digits into bytes: "3f" gives 3 * 16 + 15 = 63. Testing h[0]
// before h[1] keeps the reads inside the string, and a single digit left at the end is dropped.
std::vector<unsigned char> unhex(const char* h) {
  std::vector<unsigned char> out;
  for (; h[0] != 0 && h[1] != 0; h += 2) {
    // Anything above '9' is taken as a letter from a to f; capitals would give wrong values.
    auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    out.push_back(static_cast<unsigned char>(v(h[0]) * 16 + v(h[1])));
  }
  return out;
}

const std::vector<unsigned char>& rsa_spki() {
  // Generating a 2048-bit key is slow, so it is done once, and the four RSA benchmarks all read
  // the same encoding. The key differs from run to run.
  static const std::vector<unsigned char> der = [] {
    ::RSA* r = ::RSA_new();
    ::BIGNUM* e = ::BN_new();
    ::BN_set_word(e, 65537);
    ::RSA_generate_key_ex(r, 2048, e, nullptr);
    // A null pointer tells i2d_RSA_PUBKEY to allocate the buffer itself; it is released below,
    // after the copy.
    unsigned char* p = nullptr;
    const int n = ::i2d_RSA_PUBKEY(r, &p);
    // A negative length signals an encoding error and gives an empty vector.
    std::vector<unsigned char> out(p, p + (n > 0 ? n : 0));
    ::OPENSSL_free(p);
    ::BN_free(e);
    ::RSA_free(r);
    return out;
  }();
  return der;
}

void DecodeGet(benchmark::State& st, const std::vector<unsigned char>& der) {
  for (auto _ : st) {
    // The decoder advances p past what it has read, so each pass starts again from the beginning
    // of der.
    const unsigned char* p = der.data();
    vorna::X509_PUBKEY* x = vorna::d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    // The record is new on each pass, so this call has to build the key and cannot hand out a
    // cached one.
    vorna::EVP_PKEY* k = vorna::X509_PUBKEY_get(x);
    if (k == nullptr) st.SkipWithError("no key");
    // X509_PUBKEY_get gives the caller a hold of its own, so the key and the record are released
    // separately.
    vorna::EVP_PKEY_free(k);
    vorna::X509_PUBKEY_free(x);
  }
}

void GetCached(benchmark::State& st, const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  vorna::X509_PUBKEY* x = vorna::d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  // This call makes the record build and keep its key before timing starts. The returned key is
  // released at once; the loop then measures only handing out the kept key and releasing it.
  vorna::EVP_PKEY_free(vorna::X509_PUBKEY_get(x));
  for (auto _ : st) {
    vorna::EVP_PKEY* k = vorna::X509_PUBKEY_get(x);
    benchmark::DoNotOptimize(k);
    vorna::EVP_PKEY_free(k);
  }
  vorna::X509_PUBKEY_free(x);
}

// The same sequence as DecodeGet with libcrypto's own types, on the same bytes.
void PeerDecodeGet(benchmark::State& st) {
  const std::vector<unsigned char>& der = rsa_spki();
  for (auto _ : st) {
    const unsigned char* p = der.data();
    ::X509_PUBKEY* x = ::d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    ::EVP_PKEY* k = ::X509_PUBKEY_get(x);
    ::EVP_PKEY_free(k);
    ::X509_PUBKEY_free(x);
  }
}

void PeerGetCached(benchmark::State& st) {
  const std::vector<unsigned char>& der = rsa_spki();
  const unsigned char* p = der.data();
  ::X509_PUBKEY* x = ::d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  // No call warms the record up as in GetCached, so any work that libcrypto leaves to the first
  // call falls into the first pass and is spread over the whole run.
  for (auto _ : st) {
    ::EVP_PKEY* k = ::X509_PUBKEY_get(x);
    benchmark::DoNotOptimize(k);
    ::EVP_PKEY_free(k);
  }
  ::X509_PUBKEY_free(x);
}

void BM_DecodeGetRsa(benchmark::State& st) { DecodeGet(st, rsa_spki()); }
void BM_GetCachedRsa(benchmark::State& st) { GetCached(st, rsa_spki()); }
void BM_DecodeGetGost(benchmark::State& st) {
  // The benchmark library may call this function several times while it settles the iteration
  // count; the static keeps the hex from being converted again.
  static const std::vector<unsigned char> der = unhex(kGost256);
  DecodeGet(st, der);
}
void BM_GetCachedGost(benchmark::State& st) {
  static const std::vector<unsigned char> der = unhex(kGost256);
  GetCached(st, der);
}

BENCHMARK(BM_DecodeGetRsa)->Name("X509_PUBKEY/DecodeGet/RSA2048");
BENCHMARK(PeerDecodeGet)->Name("libcrypto/X509_PUBKEY/DecodeGet/RSA2048");
BENCHMARK(BM_GetCachedRsa)->Name("X509_PUBKEY/GetCached/RSA2048");
BENCHMARK(PeerGetCached)->Name("libcrypto/X509_PUBKEY/GetCached/RSA2048");
BENCHMARK(BM_DecodeGetGost)->Name("X509_PUBKEY/DecodeGet/GOST2012_256A");
BENCHMARK(BM_GetCachedGost)->Name("X509_PUBKEY/GetCached/GOST2012_256A");

}  // namespace
