// GOST R 34.10 signing and verification of a digest, operations per second:
// one key object (ECGOST/Sign, ECGOST/Verify, the known-answer gates
// included), a fresh public-key object per verification (ECGOST/VerifyFirst),
// beside the GOST engine of OpenSSL through EVP_PKEY_sign / EVP_PKEY_verify
// (the engine is loaded here only).
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/publickey/gost_peer.hpp"  // first: the engine interface before the wrapper header

#include "publickey/ecgost.hpp"

namespace {

using bench_peer::gost_engine;
using bench_peer::start;

// Measures signing and verifying of a random digest on three curves, with the toolkit's key
// objects and with the engine's keys as a yardstick. A table entry names one curve for both sides:
// a parameter getter and signature type for the toolkit, an algorithm OID and parameter set for
// the engine. Keys, digests and the signatures to be verified are made before the timed loops. The
// verifying benchmark runs in two modes, with one public key reused throughout or with a new one
// per iteration.
struct Set {
  // Held as a function and called when a key is built, after start() has run.
  const vorna::ECURVE_PARAMS* (*get)();
  const char* alg_oid;  // the engine's key algorithm
  const char* paramset;
  int type;             // our CryptoPro signature type
};

// The last number goes to the toolkit's sign and verify calls, and the engine benchmarks also
// derive the digest length from it: 395 means 64 bytes, the other two 32.
const Set kCp256a = {vorna::ECGOST_get_cp256a, "1.2.643.2.2.19", "A", 273};
const Set kTc256a = {vorna::ECGOST_get_gost3410_2012_256_paramSetA, "1.2.643.7.1.1.1.1", "TCA", 394};
const Set kTc512a = {vorna::ECGOST_get_gost3410_2012_512_paramSetA, "1.2.643.7.1.1.1.2", "A", 395};

// Returns a new key pair that the caller must free. start() comes first, ahead of the curve set-up
// and the key generation.
vorna::ECGOST* our_key(const Set& s) {
  start();
  vorna::ECURVE* c = vorna::ECURVE_init(s.get());
  vorna::ECGOST* k = vorna::ECGOST_new(c);
  // The local curve is released as soon as the key exists; callers go on reading the curve through
  // the key.
  vorna::ECURVE_free(c);
  vorna::ECGOST_key_pair_generation(k);
  return k;
}

// Random bytes stand in for a hash, as signing takes the digest ready made. The length has to
// match the curve's order.
std::vector<unsigned char> digest(int len) {
  std::vector<unsigned char> h(static_cast<size_t>(len));
  ::RAND_bytes(h.data(), len);
  return h;
}

void Sign(benchmark::State& state, const Set& s) {
  vorna::ECGOST* k = our_key(s);
  // The length of the curve's order sets the sizes: with 32 bytes the digest has 32 and the
  // signature, two numbers of that length, has 64.
  const int L = vorna::ecgost_order_len(k->curve);
  auto h = digest(L);
  std::vector<unsigned char> sig(static_cast<size_t>(2 * L));
  unsigned int n = 0;
  for (auto _ : state) {
    if (!vorna::ECGOST_sign(s.type, k, h.data(), L, sig.data(), &n)) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(sig.data());
  }
  // A rate counter is divided by the measured time: 5000 iterations in 2 seconds show as 2500.
  state.counters["ops"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  vorna::ECGOST_free(k);
}

// The signature is made once outside the loop, so verification alone is timed. With fresh set, the
// time also covers creating the key object, copying the point and freeing it.
void Verify(benchmark::State& state, const Set& s, bool fresh) {
  vorna::ECGOST* k = our_key(s);
  const int L = vorna::ecgost_order_len(k->curve);
  auto h = digest(L);
  std::vector<unsigned char> sig(static_cast<size_t>(2 * L));
  unsigned int n = 0;
  vorna::ECGOST_sign(s.type, k, h.data(), L, sig.data(), &n);
  // A separate object that receives just the public point, so verification does not run on the
  // object that holds the private key.
  vorna::ECGOST* pub = vorna::ECGOST_new(k->curve);
  vorna::ECPOINT_copy(pub->Q, k->Q);
  for (auto _ : state) {
    vorna::ECGOST* v = pub;
    if (fresh) {
      // A new object has nothing left over from earlier verifications, so the cost of a key's
      // first use shows up in each iteration.
      v = vorna::ECGOST_new(k->curve);
      vorna::ECPOINT_copy(v->Q, k->Q);
    }
    if (vorna::ECGOST_verify(s.type, v, h.data(), L, sig.data(), 2 * L) != 1) state.SkipWithError("verify failed");
    if (fresh) vorna::ECGOST_free(v);
  }
  state.counters["ops"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  vorna::ECGOST_free(pub);
  vorna::ECGOST_free(k);
}

EVP_PKEY* engine_key(const Set& s) { return bench_peer::engine_key(s.alg_oid, s.paramset); }

void EngineSign(benchmark::State& state, const Set& s) {
  EVP_PKEY* pkey = engine_key(s);
  if (pkey == nullptr) {
    state.SkipWithError("GOST engine not available");
    return;
  }
  // There is no toolkit key here to ask for the order length, so it follows from the type: 64 for
  // 395, giving a 128-byte signature, otherwise 32 and 64.
  const int L = s.type == 395 ? 64 : 32;
  auto h = digest(L);
  std::vector<unsigned char> sig(static_cast<size_t>(2 * L));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, gost_engine());
  EVP_PKEY_sign_init(ctx);
  for (auto _ : state) {
    // Set again for each call: on entry it tells the buffer's size, on return it holds the
    // signature's length.
    size_t n = sig.size();
    if (EVP_PKEY_sign(ctx, sig.data(), &n, h.data(), h.size()) <= 0) state.SkipWithError("engine sign failed");
  }
  state.counters["ops"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
}

// Signs once with a context of its own, then opens a second one for verifying, as a context is
// initialised for one operation at a time.
void EngineVerify(benchmark::State& state, const Set& s) {
  EVP_PKEY* pkey = engine_key(s);
  if (pkey == nullptr) {
    state.SkipWithError("GOST engine not available");
    return;
  }
  const int L = s.type == 395 ? 64 : 32;
  auto h = digest(L);
  std::vector<unsigned char> sig(static_cast<size_t>(2 * L));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, gost_engine());
  EVP_PKEY_sign_init(ctx);
  size_t n = sig.size();
  EVP_PKEY_sign(ctx, sig.data(), &n, h.data(), h.size());
  EVP_PKEY_CTX_free(ctx);
  ctx = EVP_PKEY_CTX_new(pkey, gost_engine());
  EVP_PKEY_verify_init(ctx);
  for (auto _ : state) {
    // Takes the length that signing wrote to n. Success is exactly 1; 0 means the signature does
    // not match and a negative value an error, so a plain truth test would not do.
    if (EVP_PKEY_verify(ctx, sig.data(), n, h.data(), h.size()) != 1) state.SkipWithError("engine verify failed");
  }
  state.counters["ops"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
}

}  // namespace

// The arguments after the label are passed on behind the state. For Verify the last one selects
// the mode: false reuses one key, true makes a new one per iteration and is registered as
// VerifyFirst.
BENCHMARK_CAPTURE(Sign, cp256a, kCp256a)->Name("ECGOST/Sign/cp256a");
BENCHMARK_CAPTURE(EngineSign, cp256a, kCp256a)->Name("engine/ECGOST/Sign/cp256a");
BENCHMARK_CAPTURE(Verify, cp256a, kCp256a, false)->Name("ECGOST/Verify/cp256a");
BENCHMARK_CAPTURE(EngineVerify, cp256a, kCp256a)->Name("engine/ECGOST/Verify/cp256a");
BENCHMARK_CAPTURE(Verify, cp256a, kCp256a, true)->Name("ECGOST/VerifyFirst/cp256a");
BENCHMARK_CAPTURE(Sign, tc26_256_a, kTc256a)->Name("ECGOST/Sign/tc26-256-a");
BENCHMARK_CAPTURE(EngineSign, tc26_256_a, kTc256a)->Name("engine/ECGOST/Sign/tc26-256-a");
BENCHMARK_CAPTURE(Verify, tc26_256_a, kTc256a, false)->Name("ECGOST/Verify/tc26-256-a");
BENCHMARK_CAPTURE(EngineVerify, tc26_256_a, kTc256a)->Name("engine/ECGOST/Verify/tc26-256-a");
BENCHMARK_CAPTURE(Verify, tc26_256_a, kTc256a, true)->Name("ECGOST/VerifyFirst/tc26-256-a");
BENCHMARK_CAPTURE(Sign, tc26_512_a, kTc512a)->Name("ECGOST/Sign/tc26-512-a");
BENCHMARK_CAPTURE(EngineSign, tc26_512_a, kTc512a)->Name("engine/ECGOST/Sign/tc26-512-a");
BENCHMARK_CAPTURE(Verify, tc26_512_a, kTc512a, false)->Name("ECGOST/Verify/tc26-512-a");
BENCHMARK_CAPTURE(EngineVerify, tc26_512_a, kTc512a)->Name("engine/ECGOST/Verify/tc26-512-a");
BENCHMARK_CAPTURE(Verify, tc26_512_a, kTc512a, true)->Name("ECGOST/VerifyFirst/tc26-512-a");
