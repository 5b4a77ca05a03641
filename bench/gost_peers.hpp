// The GOST engine and the GOST provider as peers of the benchmarks: each
// loaded once, in this program only. Include before core/openssl.hpp: the
// wrapper removes macros that the engine interface needs.
#pragma once

#include <benchmark/benchmark.h>

#include <vector>

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED 1
#endif
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/provider.h>

namespace bench_gost {

// The GOST engine, initialised once; NULL when it is not installed.
inline ::ENGINE* engine() {
  static ::ENGINE* e = [] {
    ::ENGINE* x = ::ENGINE_by_id("gost");
    if (x != nullptr && !::ENGINE_init(x)) {
      ::ENGINE_free(x);
      x = nullptr;
    }
    return x;
  }();
  return e;
}

// Encrypts len bytes a round with the engine's cipher of short name sn, no
// padding, under key and iv; false (skipped) when the engine or its cipher is
// missing. The caller counts the bytes.
inline bool engine_encrypt(benchmark::State& st, const char* sn, const unsigned char* key, const unsigned char* iv,
                           int len) {
  ::ENGINE* e = engine();
  const ::EVP_CIPHER* ci = e != nullptr ? ::ENGINE_get_cipher(e, ::OBJ_sn2nid(sn)) : nullptr;
  if (ci == nullptr) {
    st.SkipWithError("no GOST engine cipher");
    return false;
  }
  std::vector<unsigned char> buf(static_cast<size_t>(len), 0x5a), out(static_cast<size_t>(len) + 16);
  ::EVP_CIPHER_CTX* c = ::EVP_CIPHER_CTX_new();
  ::EVP_EncryptInit_ex(c, ci, e, key, iv);
  ::EVP_CIPHER_CTX_set_padding(c, 0);
  for (auto _ : st) {
    int n = 0;
    ::EVP_EncryptUpdate(c, out.data(), &n, buf.data(), len);
    benchmark::DoNotOptimize(out.data());
  }
  ::EVP_CIPHER_CTX_free(c);
  return true;
}

// A library context of its own with the GOST provider and the default one
// (the host's default context is left alone); NULL when gostprov is missing.
inline ::OSSL_LIB_CTX* provider_context() {
  static ::OSSL_LIB_CTX* lib = [] {
    ::OSSL_LIB_CTX* l = ::OSSL_LIB_CTX_new();
    if (l != nullptr && (::OSSL_PROVIDER_load(l, "gostprov") == nullptr || ::OSSL_PROVIDER_load(l, "default") == nullptr)) {
      ::OSSL_LIB_CTX_free(l);
      l = nullptr;
    }
    return l;
  }();
  return lib;
}

}  // namespace bench_gost
