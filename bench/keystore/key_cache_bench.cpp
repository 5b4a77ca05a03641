// A cached signing key, operations per second: the cache look-up with the
// key's use lock and the pass-through digest and EVP_SignFinal that the
// signing native runs for a hit, without the Java frame
// (KeyCache/SignHit/...). Beside it the GOST engine signs a digest of the same
// size on the same curve (engine/KeyCache/SignHit/...).
//
// KeyCache/SignHit/2012-256/threads:N signs on N threads, each with a key of
// its own path; beside it Ceiling/Spin/threads:N runs a loop that shares
// nothing, the most that N threads can give on this machine as it is loaded.
#include "bench/gost_peers.hpp"  // first: the engine interface before the wrapper header

#include <string>
#include <vector>

#include "core/rand.hpp"
#include "core/startup.hpp"
#include "keystore/jni/jni_wrapper.hpp"
#include "keystore/jni/pkey_cache.hpp"

namespace {

int os_bytes(unsigned char* b, int n) { return ::RAND_bytes(b, n) == 1 ? n : 0; }
const vorna::RAND_METHOD kOsRand = {nullptr, os_bytes, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};

void start() {
  static bool started = [] {
    vorna::cadb_init();
    vorna::RAND_set_rand_method(&kOsRand);
    return true;
  }();
  (void)started;
}

struct Set {
  int type, param, hash_len;
  const char* path;
  const char* engine_alg;  // dotted OID of the engine's key algorithm
  const char* engine_set;
};

const Set k256 = {388, 419, 32, "bench:k256", "1.2.643.7.1.1.1.1", "TCA"};
const Set k512 = {389, 407, 64, "bench:k512", "1.2.643.7.1.1.1.2", "A"};

void SignHit(benchmark::State& st, const Set& s) {
  start();
  vorna::PKEY_CTX* ctx = vorna::PKEY_CTX_new();
  if (ctx == nullptr || vorna::PKEY_CTX_generate_key_pair(ctx, s.type, s.param) != 1 ||
      vorna::PKEY_CACHE_put_pkey(s.path, ctx) != 1) {
    st.SkipWithError("no key");
    vorna::PKEY_CTX_free(ctx);
    return;
  }
  std::vector<unsigned char> hash(static_cast<size_t>(s.hash_len));
  ::RAND_bytes(hash.data(), s.hash_len);
  for (auto _ : st) {
    vorna::BUFFER* sig = vorna::jni_sign(s.path, hash.data(), s.hash_len, nullptr);
    if (sig == nullptr) {
      st.SkipWithError("sign failed");
      break;
    }
    benchmark::DoNotOptimize(sig->data);
    vorna::BUFFER_free(sig);
  }
  st.counters["ops"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
  vorna::PKEY_CACHE_remove_pkey(s.path);
  vorna::PKEY_CTX_free(ctx);
}

// Each thread signs with its own cached key under a path of its own.
void SignHitThreads(benchmark::State& st) {
  start();
  const Set& s = k256;
  const std::string path = std::string(s.path) + ":t" + std::to_string(st.thread_index());
  vorna::PKEY_CTX* ctx = vorna::PKEY_CTX_new();
  const bool have = ctx != nullptr && vorna::PKEY_CTX_generate_key_pair(ctx, s.type, s.param) == 1 &&
                    vorna::PKEY_CACHE_put_pkey(path.c_str(), ctx) == 1;
  std::vector<unsigned char> hash(static_cast<size_t>(s.hash_len));
  ::RAND_bytes(hash.data(), s.hash_len);
  for (auto _ : st) {
    vorna::BUFFER* sig = have ? vorna::jni_sign(path.c_str(), hash.data(), s.hash_len, nullptr) : nullptr;
    if (sig == nullptr) {
      st.SkipWithError("sign failed");
      break;
    }
    benchmark::DoNotOptimize(sig->data);
    vorna::BUFFER_free(sig);
  }
  st.SetItemsProcessed(st.iterations());
  vorna::PKEY_CACHE_remove_pkey(path.c_str());
  vorna::PKEY_CTX_free(ctx);
}

// A dependent chain of multiplications touching no memory: no lock, no
// allocation, nothing shared between threads.
void Spin(benchmark::State& st) {
  uint64_t x = 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(st.thread_index());
  for (auto _ : st) {
    for (int i = 0; i < 20000; i++) x = x * 6364136223846793005ull + 1442695040888963407ull;
    benchmark::DoNotOptimize(x);
  }
  st.SetItemsProcessed(st.iterations());
}

void EngineSign(benchmark::State& st, const Set& s) {
  ::ENGINE* e = bench_gost::engine();
  // The engine's key methods are found through the defaults (this program only).
  static const bool defaults = e != nullptr && ::ENGINE_set_default(e, ENGINE_METHOD_ALL) == 1;
  (void)defaults;
  ::EVP_PKEY* key = nullptr;
  ::EVP_PKEY_CTX* kc = e != nullptr ? ::EVP_PKEY_CTX_new_id(::OBJ_txt2nid(s.engine_alg), e) : nullptr;
  if (kc == nullptr || ::EVP_PKEY_keygen_init(kc) <= 0 || ::EVP_PKEY_CTX_ctrl_str(kc, "paramset", s.engine_set) <= 0 ||
      ::EVP_PKEY_keygen(kc, &key) <= 0) {
    ::EVP_PKEY_CTX_free(kc);
    st.SkipWithError("no GOST engine");
    return;
  }
  ::EVP_PKEY_CTX_free(kc);
  std::vector<unsigned char> hash(static_cast<size_t>(s.hash_len)), sig(256);
  ::RAND_bytes(hash.data(), s.hash_len);
  ::EVP_PKEY_CTX* sc = ::EVP_PKEY_CTX_new(key, e);
  if (sc == nullptr || ::EVP_PKEY_sign_init(sc) <= 0) {
    st.SkipWithError("engine sign init failed");
  } else {
    for (auto _ : st) {
      size_t n = sig.size();
      if (::EVP_PKEY_sign(sc, sig.data(), &n, hash.data(), hash.size()) <= 0) {
        st.SkipWithError("engine sign failed");
        break;
      }
      benchmark::DoNotOptimize(sig.data());
    }
    st.counters["ops"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
  }
  ::EVP_PKEY_CTX_free(sc);
  ::EVP_PKEY_free(key);
}

}  // namespace

BENCHMARK_CAPTURE(SignHit, k256, k256)->Name("KeyCache/SignHit/2012-256");
BENCHMARK_CAPTURE(EngineSign, k256, k256)->Name("engine/KeyCache/SignHit/2012-256");
BENCHMARK(SignHitThreads)->Name("KeyCache/SignHit/2012-256")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Spin)->Name("Ceiling/Spin")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(SignHit, k512, k512)->Name("KeyCache/SignHit/2012-512");
BENCHMARK_CAPTURE(EngineSign, k512, k512)->Name("engine/KeyCache/SignHit/2012-512");
