// What the public-key benchmarks share: starting the library with the
// operating system's generator, and the GOST engine of OpenSSL as the peer
// (loaded in this program only) with key generation on it.
#pragma once

// libcrypto's engine interface first: the toolkit's wrapper header removes
// macros that it needs.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include "core/rand.hpp"
#include "core/startup.hpp"

namespace bench_peer {

inline int os_bytes(unsigned char* b, int n) { return ::RAND_bytes(b, n) == 1 ? n : 0; }
inline const vorna::RAND_METHOD kOsRand = {nullptr, os_bytes, nullptr, nullptr, nullptr,
                                           nullptr, nullptr,  nullptr, 0};

// Starts the library once, with the operating system's bytes as its generator.
inline void start() {
  static bool started = [] {
    vorna::cadb_init();
    vorna::RAND_set_rand_method(&kOsRand);
    return true;
  }();
  (void)started;
}

// The GOST engine, initialised once; NULL when it is not installed.
inline ENGINE* gost_engine() {
  static ENGINE* e = [] {
    ENGINE* eng = ENGINE_by_id("gost");
    if (eng != nullptr && !ENGINE_init(eng)) {
      ENGINE_free(eng);
      eng = nullptr;
    }
    // The key methods are found through the defaults (this program only).
    if (eng != nullptr) ENGINE_set_default(eng, ENGINE_METHOD_ALL);
    return eng;
  }();
  return e;
}

// A key pair made by the engine for the key algorithm (dotted OID) and its
// parameter set ("A", "TCA", ...); NULL on failure.
inline EVP_PKEY* engine_key(const char* alg_oid, const char* paramset) {
  ENGINE* e = gost_engine();
  if (e == nullptr) return nullptr;
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(OBJ_txt2nid(alg_oid), e);
  EVP_PKEY* pkey = nullptr;
  if (kctx == nullptr || EVP_PKEY_keygen_init(kctx) <= 0 || EVP_PKEY_CTX_ctrl_str(kctx, "paramset", paramset) <= 0 ||
      EVP_PKEY_keygen(kctx, &pkey) <= 0)
    pkey = nullptr;
  EVP_PKEY_CTX_free(kctx);
  return pkey;
}

}  // namespace bench_peer
