// Signing and verifying a given hash, and VKO, through the handle interface,
// beside the GOST engine's EVP_PKEY_sign / _verify / _derive on the same
// keys: each key is made by the engine and read into our handles from its
// PKCS#8 and SubjectPublicKeyInfo.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/gost_peers.hpp"  // first: the engine interface before the wrapper header

#include <openssl/rand.h>
#include <openssl/x509.h>

#include "appservices/hvx_dh.hpp"
#include "appservices/hvx_pkey.hpp"
#include "appservices/hvx_sig.hpp"
#include "core/openssl.hpp"
#include "core/rand.hpp"
#include "core/startup.hpp"
#include "keystore/pse_record.hpp"
#include "symmetric/gost89.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// Holds what differs between the key types. The signature buffers are sized from hash_len as twice
// that value: 64 bytes for a 32-byte hash and 128 for a 64-byte one.
struct Curve {
  const char* alg_oid;  // the engine's key algorithm
  const char* paramset;
  int hash_len;
  int vko;  // our agreement id
};

const Curve kCp256a = {"1.2.643.2.2.19", "A", 32, vorna::HVX_KA_VKO_2001};
const Curve kTc256a = {"1.2.643.7.1.1.1.1", "TCA", 32, vorna::HVX_KA_VKO_2012_256};
// The engine's derive with an 8-byte UKM is the 256-bit VKO on 512-bit keys too.
const Curve kTc512a = {"1.2.643.7.1.1.1.2", "A", 64, vorna::HVX_KA_VKO_2012_256};

// OpenSSL reports success as 1, while this callback answers with the number of bytes produced, so
// the result is translated to n, or to 0 on failure.
int os_bytes(unsigned char* b, int n) { return ::RAND_bytes(b, n) == 1 ? n : 0; }
const vorna::RAND_METHOD kOsRand = {nullptr, os_bytes, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};

// The library started with the system's generator, and a PSE handle keyed
// at random for the private keys.
vorna::PSE_CTX* pse() {
  // Built once on the first call and kept for the rest of the process. A failure is kept too:
  // later calls return the same NULL, which our_key tests before it uses the handle.
  static vorna::PSE_CTX* h = [] {
    vorna::cadb_init();
    vorna::RAND_set_rand_method(&kOsRand);
    vorna::PSE_CTX* c = vorna::HVX_PSENew();
    vorna::PSE* p = vorna::PSE_new();
    unsigned char kek[32];
    ::RAND_bytes(kek, sizeof kek);
    if (c == nullptr || p == nullptr || !vorna::GOSTE_KEY_init(&p->kek, kek)) return static_cast<vorna::PSE_CTX*>(nullptr);
    // The PSE needs its S-box beside the key. The local copy of the key is wiped as soon as the
    // PSE has been keyed from it.
    std::memcpy(p->sbox, vorna::CP_GOSTE_get_sbox_A(), 64);
    ::OPENSSL_cleanse(kek, sizeof kek);
    c->pse = p;
    return c;
  }();
  return h;
}

::EVP_PKEY* engine_key(const Curve& c) {
  ::ENGINE* e = bench_gost::engine();
  // Without the engine the result is NULL, which the benchmarks turn into a skipped run rather
  // than a crash. The caller owns a returned key and frees it with EVP_PKEY_free.
  if (e == nullptr) return nullptr;
  // Key generation and the key codecs find the engine's key types by table.
  static const bool registered = ::ENGINE_register_pkey_asn1_meths(e) == 1;
  if (!registered) return nullptr;
  ::EVP_PKEY_CTX* k = ::EVP_PKEY_CTX_new_id(::OBJ_txt2nid(c.alg_oid), e);
  ::EVP_PKEY* out = nullptr;
  // The parameter set can be chosen only after keygen_init has put the context into key
  // generation, and it must be in place before the key is made.
  if (k == nullptr || ::EVP_PKEY_keygen_init(k) <= 0 || ::EVP_PKEY_CTX_ctrl_str(k, "paramset", c.paramset) <= 0 ||
      ::EVP_PKEY_keygen(k, &out) <= 0)
    out = nullptr;
  ::EVP_PKEY_CTX_free(k);
  return out;
}

// Writes a DER length for n up to 255. Values below 0x80 take one byte, so 64 gives 40; larger
// ones get the prefix 81, so 0x90 gives 81 90. A longer value would lose its upper bits in the
// cast.
void der_len(Bytes& out, size_t n) {
  if (n >= 0x80) out.push_back(0x81);
  out.push_back(static_cast<unsigned char>(n));
}

// The engine's PKCS#8 carries the private value as an OCTET STRING of
// little-endian bytes; this library reads it as an INTEGER.
Bytes integer_form(const Bytes& p8) {
  // Returns an empty vector for any layout it does not expect, and our_key then fails because the
  // length is 0. Only one-byte lengths and lengths with the prefix 81 are understood, which
  // matches what der_len writes.
  if (p8.size() < 4 || p8[0] != 0x30) return {};
  size_t i = p8[1] == 0x81 ? 3 : 2;
  const size_t body = i;
  for (int skip = 0; skip < 2; skip++) {  // version, algorithm
    if (i + 3 > p8.size()) return {};
    const size_t n = p8[i + 1] == 0x81 ? p8[i + 2] : p8[i + 1];
    // Steps over tag, length bytes and contents. For the version 02 01 00 the content length is 1,
    // so the index moves by 2 + 1 = 3 to the algorithm.
    i += (p8[i + 1] == 0x81 ? 3 : 2) + n;
  }
  // The octet string must end exactly where the input ends. The next line depends on this, as it
  // takes the key bytes from the back of the input.
  if (i + 2 > p8.size() || p8[i] != 0x04 || i + 2 + p8[i + 1] != p8.size()) return {};
  // Reading backwards turns the little-endian value into the big-endian order that a DER INTEGER
  // needs.
  Bytes v(p8.rbegin(), p8.rbegin() + p8[i + 1]);
  while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());  // minimal INTEGER
  // A set top bit would make the INTEGER negative, so a zero byte goes in front. A 32-byte value
  // starting with 0x80 or more becomes 33 bytes, the INTEGER is 02 21 00 and so on, 35 bytes long,
  // and the octet string around it starts with 04 23.
  if (v[0] & 0x80) v.insert(v.begin(), 0);
  Bytes integer{0x02};
  der_len(integer, v.size());
  integer.insert(integer.end(), v.begin(), v.end());
  // Version and algorithm are copied unchanged. Only the key field and the lengths that enclose it
  // are written anew.
  Bytes inner(p8.begin() + static_cast<long>(body), p8.begin() + static_cast<long>(i));
  inner.push_back(0x04);
  der_len(inner, integer.size());
  inner.insert(inner.end(), integer.begin(), integer.end());
  Bytes out{0x30};
  der_len(out, inner.size());
  out.insert(out.end(), inner.begin(), inner.end());
  ::OPENSSL_cleanse(v.data(), v.size());
  ::OPENSSL_cleanse(integer.data(), integer.size());
  return out;
}

// The engine key in our private-key handle (from its PKCS#8) or public-key
// handle (from its SubjectPublicKeyInfo).
vorna::PKEY_CTX* our_key(::EVP_PKEY* ek, bool priv) {
  // The caller owns the returned handle and frees it with HVX_KeyPairFree; NULL stands for any
  // failure. The engine key is only read and stays with the caller.
  unsigned char* der = nullptr;
  int n = 0;
  Bytes p8_int;
  if (priv) {
    ::PKCS8_PRIV_KEY_INFO* p8 = ::EVP_PKEY2PKCS8(ek);
    n = p8 != nullptr ? ::i2d_PKCS8_PRIV_KEY_INFO(p8, &der) : 0;
    ::PKCS8_PRIV_KEY_INFO_free(p8);
    if (n > 0) p8_int = integer_form(Bytes(der, der + n));
    ::OPENSSL_clear_free(der, static_cast<size_t>(n));
    // From here der borrows the vector's storage in the private case. That is why the cleanup
    // below wipes the vector there and calls OPENSSL_free only for the public encoding, which
    // OpenSSL allocated.
    der = p8_int.data();
    n = static_cast<int>(p8_int.size());
  } else {
    n = ::i2d_PUBKEY(ek, &der);
  }
  vorna::PKEY_CTX* k = priv ? vorna::HVX_PrivateKeyNew() : vorna::HVX_PublicKeyNew();
  bool ok = n > 0 && k != nullptr && pse() != nullptr;
  // The PSE is attached and the encoding handed over before the read call that parses it.
  if (ok && priv)
    ok = vorna::HVX_PrivateKeySetPSE(k, pse()) == 1 && vorna::HVX_PrivateKeySetEncoded(k, der, n) == 1 &&
         vorna::HVX_PrivateKeyRead(k) == 1;
  else if (ok)
    ok = vorna::HVX_PublicKeySetEncoded(k, der, n) == 1 && vorna::HVX_PublicKeyRead(k) == 1;
  if (priv)
    ::OPENSSL_cleanse(p8_int.data(), p8_int.size());
  else if (der != nullptr)
    ::OPENSSL_free(der);
  if (!ok) {
    vorna::HVX_KeyPairFree(k);
    return nullptr;
  }
  return k;
}

Bytes random_bytes(int n) {
  Bytes b(static_cast<size_t>(n));
  ::RAND_bytes(b.data(), n);
  return b;
}

void ops(benchmark::State& st) {
  // The framework divides this counter by the elapsed time, so 5000 iterations in 2 seconds show
  // as 2500 operations per second.
  st.counters["ops"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

// ---- ours ----

void SignHash(benchmark::State& st, const Curve& c) {
  ::EVP_PKEY* ek = engine_key(c);
  vorna::PKEY_CTX* k = ek != nullptr ? our_key(ek, true) : nullptr;
  vorna::HVX_SIGN_CTX* s = k != nullptr ? vorna::HVX_SignNew(k) : nullptr;
  if (s == nullptr) {
    st.SkipWithError("no key (GOST engine missing?)");
  } else {
    const Bytes h = random_bytes(c.hash_len);
    Bytes sig(static_cast<size_t>(2 * c.hash_len));
    for (auto _ : st) {
      // The length goes in as the room in the buffer and is passed by address, so it is set again
      // before each signature.
      int len = static_cast<int>(sig.size());
      if (vorna::HVX_SignDigest(s, h.data(), c.hash_len, sig.data(), &len) != 1) st.SkipWithError("sign failed");
      benchmark::DoNotOptimize(sig.data());
    }
    ops(st);
  }
  vorna::HVX_SignFree(s);
  vorna::HVX_KeyPairFree(k);
  ::EVP_PKEY_free(ek);
}

void VerifyHash(benchmark::State& st, const Curve& c) {
  ::EVP_PKEY* ek = engine_key(c);
  // Two handles come from one engine key: the private one makes a single signature before the
  // loop, and the public one verifies it repeatedly. If that signature fails, the run is skipped.
  vorna::PKEY_CTX* k = ek != nullptr ? our_key(ek, true) : nullptr;
  vorna::PKEY_CTX* pub = ek != nullptr ? our_key(ek, false) : nullptr;
  vorna::HVX_SIGN_CTX* s = k != nullptr ? vorna::HVX_SignNew(k) : nullptr;
  vorna::HVX_VERIFY_CTX* v = pub != nullptr ? vorna::HVX_VerifyNew(pub) : nullptr;
  const Bytes h = random_bytes(c.hash_len);
  Bytes sig(static_cast<size_t>(2 * c.hash_len));
  int len = static_cast<int>(sig.size());
  if (s == nullptr || v == nullptr || vorna::HVX_SignDigest(s, h.data(), c.hash_len, sig.data(), &len) != 1) {
    st.SkipWithError("no key (GOST engine missing?)");
  } else {
    for (auto _ : st)
      if (vorna::HVX_VerifyDigest(v, h.data(), c.hash_len, sig.data(), len) != 1) st.SkipWithError("verify failed");
    ops(st);
  }
  vorna::HVX_VerifyFree(v);
  vorna::HVX_SignFree(s);
  vorna::HVX_KeyPairFree(pub);
  vorna::HVX_KeyPairFree(k);
  ::EVP_PKEY_free(ek);
}

void Vko(benchmark::State& st, const Curve& c) {
  ::EVP_PKEY* ea = engine_key(c);
  ::EVP_PKEY* eb = engine_key(c);
  // One side gives only its private key and the other only its public key, as in a real agreement.
  // The two engine keys are generated separately but with the same parameters.
  vorna::PKEY_CTX* a = ea != nullptr ? our_key(ea, true) : nullptr;
  vorna::PKEY_CTX* b = eb != nullptr ? our_key(eb, false) : nullptr;
  vorna::HVX_KEYAGREE_CTX* g = vorna::HVX_KeyAgreeNew();
  if (a == nullptr || b == nullptr || g == nullptr || vorna::HVX_KeyAgreeSetPrivateKey(g, a) != 1 ||
      vorna::HVX_KeyAgreeSetPeerPublicKey(g, b) != 1) {
    st.SkipWithError("no keys (GOST engine missing?)");
  } else {
    // A new UKM is drawn in each iteration, so no two agreements are meant to repeat the same
    // input. The cost of drawing it is part of the timing, here and in EngineVko alike.
    unsigned char ukm[8];
    for (auto _ : st) {
      ::RAND_bytes(ukm, sizeof ukm);
      vorna::HVX_SECRET_KEY* k = vorna::HVX_KeyAgreeComputeSharedSecret(g, c.vko, ukm);
      if (k == nullptr) st.SkipWithError("VKO failed");
      // Each agreement yields a new key handle, so it is freed inside the loop and that cost is
      // counted as well.
      vorna::HVX_SecretKeyFree(k);
    }
    ops(st);
  }
  vorna::HVX_KeyAgreeFree(g);
  vorna::HVX_KeyPairFree(a);
  vorna::HVX_KeyPairFree(b);
  ::EVP_PKEY_free(ea);
  ::EVP_PKEY_free(eb);
}

// ---- the engine ----

void EngineSignHash(benchmark::State& st, const Curve& c) {
  ::EVP_PKEY* ek = engine_key(c);
  ::EVP_PKEY_CTX* ctx = ek != nullptr ? ::EVP_PKEY_CTX_new(ek, bench_gost::engine()) : nullptr;
  // The context is prepared once and reused, so the loop measures the signing call alone, like
  // SignHash with its prepared handle.
  if (ctx == nullptr || ::EVP_PKEY_sign_init(ctx) <= 0) {
    st.SkipWithError("GOST engine not available");
  } else {
    const Bytes h = random_bytes(c.hash_len);
    Bytes sig(static_cast<size_t>(2 * c.hash_len));
    for (auto _ : st) {
      size_t n = sig.size();
      if (::EVP_PKEY_sign(ctx, sig.data(), &n, h.data(), h.size()) <= 0) st.SkipWithError("engine sign failed");
      benchmark::DoNotOptimize(sig.data());
    }
    ops(st);
  }
  ::EVP_PKEY_CTX_free(ctx);
  ::EVP_PKEY_free(ek);
}

void EngineVerifyHash(benchmark::State& st, const Curve& c) {
  ::EVP_PKEY* ek = engine_key(c);
  ::EVP_PKEY_CTX* sc = ek != nullptr ? ::EVP_PKEY_CTX_new(ek, bench_gost::engine()) : nullptr;
  ::EVP_PKEY_CTX* vc = ek != nullptr ? ::EVP_PKEY_CTX_new(ek, bench_gost::engine()) : nullptr;
  const Bytes h = random_bytes(c.hash_len);
  Bytes sig(static_cast<size_t>(2 * c.hash_len));
  // Holds the room before signing and the actual signature length afterwards, and that length is
  // what the verify loop passes on.
  size_t n = sig.size();
  if (sc == nullptr || vc == nullptr || ::EVP_PKEY_sign_init(sc) <= 0 ||
      ::EVP_PKEY_sign(sc, sig.data(), &n, h.data(), h.size()) <= 0 || ::EVP_PKEY_verify_init(vc) <= 0) {
    st.SkipWithError("GOST engine not available");
  } else {
    for (auto _ : st)
      if (::EVP_PKEY_verify(vc, sig.data(), n, h.data(), h.size()) != 1) st.SkipWithError("engine verify failed");
    ops(st);
  }
  ::EVP_PKEY_CTX_free(vc);
  ::EVP_PKEY_CTX_free(sc);
  ::EVP_PKEY_free(ek);
}

void EngineVko(benchmark::State& st, const Curve& c) {
  ::EVP_PKEY* ea = engine_key(c);
  ::EVP_PKEY* eb = engine_key(c);
  ::EVP_PKEY_CTX* ctx = ea != nullptr && eb != nullptr ? ::EVP_PKEY_CTX_new(ea, bench_gost::engine()) : nullptr;
  if (ctx == nullptr || ::EVP_PKEY_derive_init(ctx) <= 0 || ::EVP_PKEY_derive_set_peer(ctx, eb) <= 0) {
    st.SkipWithError("GOST engine not available");
  } else {
    unsigned char ukm[8], out[64];
    // Sixteen digits for the eight UKM bytes and one NUL.
    char hex[17];
    for (auto _ : st) {
      ::RAND_bytes(ukm, sizeof ukm);
      // Each call writes two digits and a NUL at offset 2 * i, and the next call overwrites that
      // NUL. The last one starts at offset 14 and puts the final NUL at offset 16. This formatting
      // is inside the timed loop, because the engine takes the UKM as text here.
      for (int i = 0; i < 8; i++) std::snprintf(hex + 2 * i, 3, "%02x", ukm[i]);
      size_t n = sizeof out;
      if (::EVP_PKEY_CTX_ctrl_str(ctx, "ukmhex", hex) <= 0 || ::EVP_PKEY_derive(ctx, out, &n) <= 0)
        st.SkipWithError("engine derive failed");
      benchmark::DoNotOptimize(out);
    }
    ops(st);
  }
  ::EVP_PKEY_CTX_free(ctx);
  ::EVP_PKEY_free(ea);
  ::EVP_PKEY_free(eb);
}

}  // namespace

// The curve argument must be a string literal, because it is joined to the prefix: "HVX/VKO/" and
// "cp256a" give "HVX/VKO/cp256a". Ours and the engine's run are registered in pairs. The last line
// has no semicolon, so each use supplies it.
#define HVX_PKEY_BENCH(curve, set)                                                      \
  BENCHMARK_CAPTURE(SignHash, curve, set)->Name("HVX/SignHash/" curve);                 \
  BENCHMARK_CAPTURE(EngineSignHash, curve, set)->Name("engine/HVX/SignHash/" curve);    \
  BENCHMARK_CAPTURE(VerifyHash, curve, set)->Name("HVX/VerifyHash/" curve);             \
  BENCHMARK_CAPTURE(EngineVerifyHash, curve, set)->Name("engine/HVX/VerifyHash/" curve); \
  BENCHMARK_CAPTURE(Vko, curve, set)->Name("HVX/VKO/" curve);                           \
  BENCHMARK_CAPTURE(EngineVko, curve, set)->Name("engine/HVX/VKO/" curve)

HVX_PKEY_BENCH("cp256a", kCp256a);
HVX_PKEY_BENCH("tc26-256-a", kTc256a);
HVX_PKEY_BENCH("tc26-512-a", kTc512a);
