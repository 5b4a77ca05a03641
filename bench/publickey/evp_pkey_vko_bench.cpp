// VKO key agreement, operations per second: CP_ECGOST_VKO with one own and
// one peer key record and a fresh UKM per call (ECGOST/VKO), beside the GOST
// engine of OpenSSL deriving with the same two keys through EVP_PKEY_derive
// (the engine is loaded here only).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/publickey/gost_peer.hpp"  // first: the engine interface before the wrapper header

#include <openssl/ec.h>

#include "core/mask_bn.hpp"
#include "publickey/ecgost.hpp"
#include "publickey/evp_pkey.hpp"

namespace {

using bench_peer::gost_engine;
using bench_peer::start;

// Measures key agreement in the library and in the GOST engine on keys that the engine generates.
// A Set ties together what one curve is called on each side, and engine_key uses it to make two
// key pairs per benchmark. Vko turns them into library records through our_copy, the first with
// its private number and the second with its point alone, while EngineVko derives with the engine
// keys directly. Both draw a new eight-byte UKM on each pass and report passes as a rate.
struct Set {
  const vorna::ECURVE_PARAMS* (*get)();
  const char* alg_oid;  // the engine's key algorithm
  const char* paramset;
  int type;             // our key type
};

// The fields of one row must name the same curve, because our_copy places the engine's point on
// the curve that get returns.
const Set kCp256a = {vorna::ECGOST_get_cp256a, "1.2.643.2.2.19", "A", 271};
const Set kTc256a = {vorna::ECGOST_get_gost3410_2012_256_paramSetA, "1.2.643.7.1.1.1.1", "TCA", 388};
// The set name is read within the algorithm: "A" here is a 512-bit curve, while in kCp256a it is a
// 256-bit one.
const Set kTc512a = {vorna::ECGOST_get_gost3410_2012_512_paramSetA, "1.2.643.7.1.1.1.2", "A", 389};

EVP_PKEY* engine_key(const Set& s) { return bench_peer::engine_key(s.alg_oid, s.paramset); }

// BN_bn2hex allocates its string, so it is copied and released here; a failed conversion gives an
// empty string.
std::string hex_of(const ::BIGNUM* b) {
  char* t = ::BN_bn2hex(b);
  std::string s = t != nullptr ? t : "";
  ::OPENSSL_free(t);
  return s;
}

// Our key record with the engine key's private number (or none) and point.
vorna::EVP_PKEY* our_copy(const Set& s, EVP_PKEY* ek, bool with_private) {
  // The EC_KEY is borrowed from ek, which still owns it, so it is not freed here.
  const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(ek));
  if (ec == nullptr) return nullptr;
  ::BIGNUM* x = ::BN_new();
  ::BIGNUM* y = ::BN_new();
  EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x, y, nullptr);
  vorna::ECURVE* c = vorna::ECURVE_init(s.get());
  vorna::ECGOST* k = vorna::ECGOST_new(c);
  // The key record goes on using k->curve after this release, so it does not depend on c.
  vorna::ECURVE_free(c);
  // The length in hex digits, two per byte: a 32-byte field gives 64.
  const int L = 2 * vorna::ecurve_field_len(k->curve);
  // BN_bn2hex omits leading zero bytes, so a coordinate that fits in 31 bytes comes out as 62
  // digits and gets two zeros in front. Without them the border between x and y would shift. The
  // text must not be longer than L.
  auto pad = [&](std::string t) { return std::string(static_cast<size_t>(L) - t.size(), '0') + t; };
  // The prefix 04 marks an uncompressed point; for a 32-byte field the whole string has 2 + 64 +
  // 64 = 130 digits.
  vorna::ECPOINT_hex2point(&k->Q, ("04" + pad(hex_of(x)) + pad(hex_of(y))).c_str(), k->curve);
  ::BN_free(x);
  ::BN_free(y);
  if (with_private) {
    vorna::bn_from_openssl(k->d, EC_KEY_get0_private_key(ec));
    // Masking comes after the copy, since it works on the value already in d.
    vorna::BN_mask(k->d);
  }
  vorna::EVP_PKEY* p = vorna::EVP_PKEY_new();
  // From here k belongs to p and goes with it when the caller frees p.
  vorna::EVP_PKEY_assign(p, s.type, k);
  return p;
}

void Vko(benchmark::State& state, const Set& s) {
  // The library and its random generator must be set up before our_copy creates any record.
  start();
  EVP_PKEY* ea = engine_key(s);
  EVP_PKEY* eb = engine_key(s);
  if (ea == nullptr || eb == nullptr) {
    state.SkipWithError("GOST engine not available");
    return;
  }
  vorna::EVP_PKEY* a = our_copy(s, ea, true);
  vorna::EVP_PKEY* b = our_copy(s, eb, false);
  unsigned char ukm[8], out[32];
  for (auto _ : state) {
    ::RAND_bytes(ukm, sizeof ukm);
    if (vorna::CP_ECGOST_VKO(a, b, ukm, out) != 1) state.SkipWithError("VKO failed");
    benchmark::DoNotOptimize(out);
  }
  state.counters["ops"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  vorna::EVP_PKEY_free(a);
  vorna::EVP_PKEY_free(b);
  EVP_PKEY_free(ea);
  EVP_PKEY_free(eb);
}

void EngineVko(benchmark::State& state, const Set& s) {
  EVP_PKEY* ea = engine_key(s);
  EVP_PKEY* eb = engine_key(s);
  if (ea == nullptr || eb == nullptr) {
    state.SkipWithError("GOST engine not available");
    return;
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ea, gost_engine());
  unsigned char ukm[8], out[64];
  // Key and peer are set once, outside the timing; within the loop only the UKM changes.
  if (ctx == nullptr || EVP_PKEY_derive_init(ctx) <= 0 || EVP_PKEY_derive_set_peer(ctx, eb) <= 0) {
    state.SkipWithError("engine derive setup failed");
  } else {
    for (auto _ : state) {
      ::RAND_bytes(ukm, sizeof ukm);
      // n is the buffer's capacity on entry and the derived length on return, so it is set again
      // on each pass.
      size_t n = sizeof out;
      char hex[17];
      // Each call writes two digits and a terminator that the next call overwrites. The last one,
      // i = 7, fills hex[14] to hex[16], which is why the array has 17 bytes.
      for (int i = 0; i < 8; i++) std::snprintf(hex + 2 * i, 3, "%02x", ukm[i]);
      if (EVP_PKEY_CTX_ctrl_str(ctx, "ukmhex", hex) <= 0 ||
          EVP_PKEY_derive(ctx, out, &n) <= 0)
        state.SkipWithError("engine derive failed");
      benchmark::DoNotOptimize(out);
    }
  }
  state.counters["ops"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(ea);
  EVP_PKEY_free(eb);
}

}  // namespace

BENCHMARK_CAPTURE(Vko, cp256a, kCp256a)->Name("ECGOST/VKO/cp256a");
BENCHMARK_CAPTURE(EngineVko, cp256a, kCp256a)->Name("engine/ECGOST/VKO/cp256a");
BENCHMARK_CAPTURE(Vko, tc26_256_a, kTc256a)->Name("ECGOST/VKO/tc26-256-a");
BENCHMARK_CAPTURE(EngineVko, tc26_256_a, kTc256a)->Name("engine/ECGOST/VKO/tc26-256-a");
BENCHMARK_CAPTURE(Vko, tc26_512_a, kTc512a)->Name("ECGOST/VKO/tc26-512-a");
BENCHMARK_CAPTURE(EngineVko, tc26_512_a, kTc512a)->Name("engine/ECGOST/VKO/tc26-512-a");
