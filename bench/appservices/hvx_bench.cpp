// The handle interface's cipher, hash and HMAC beside the GOST engine,
// libgcrypt, nettle and the GOST provider, and beside the bare GOST
// 28147-89 context it wraps.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/gost_peers.hpp"  // first: the engine interface before the wrapper header

#include <openssl/core_names.h>
#include <openssl/params.h>
#ifdef VORNA_HAVE_PEERS
#include <gcrypt.h>
#include <nettle/streebog.h>
#endif

#include "appservices/hvx_sym.hpp"
#include "core/openssl.hpp"
#include "core/startup.hpp"

namespace {

// One message is 2048 blocks of the eight-byte cipher or 256 blocks of the 64-byte hash, so the
// setup per message weighs little in the bulk figures.
constexpr int kLen = 16384;
// Ours and the peers share this key and the IV below, so the compared runs do the same keyed work.
const unsigned char kKey[32] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                                0xcc, 0xdd, 0xee, 0xff, 0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab,
                                0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
const unsigned char kIv[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// The static initializer runs on the first call only, so each benchmark can call this at its top
// without repeating the library start.
void start() {
  static bool done = [] {
    vorna::cadb_init();
    return true;
  }();
  (void)done;
}

// The framework divides the total by the measured time: 1000 iterations of 16384 bytes count as
// 16384000 bytes. Call it after the loop, when the iteration count is final.
void bytes(benchmark::State& st, int n) { st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * n); }

// ---- ours ----
void HvxCipherCfb(benchmark::State& st) {
  start();
  std::vector<unsigned char> buf(kLen, 0x5a);
  vorna::HVX_SECRET_KEY* key = vorna::HVX_SECRET_KEY_init(kKey, 32);
  vorna::HVX_CIPHER_CTX* c = vorna::HVX_CipherNew(vorna::HVX_ALG_GOST28147, vorna::HVX_CIPHER_CFB);
  // Each control call is compared with the value handed in, so a setting that was not accepted
  // stops the run instead of timing another configuration. Key size and meshing are set before the
  // init that takes key and IV.
  if (key == nullptr || c == nullptr || vorna::HVX_CipherCtrl(c, 0, 32) != 32 ||
      vorna::HVX_CipherCtrl(c, 2, vorna::HVX_MESH_DEFAULT) != vorna::HVX_MESH_DEFAULT ||
      !vorna::HVX_CipherInitEncrypt(c, key, kIv))
    st.SkipWithError("init");
  // Key and IV are set once outside the loop, so the figure covers only the update calls and the
  // cipher state runs on from one iteration to the next.
  for (auto _ : st) {
    int outl = 0;
    if (!vorna::HVX_CipherUpdate(c, nullptr, &outl, buf.data(), kLen)) st.SkipWithError("update");
    benchmark::DoNotOptimize(buf.data());
  }
  vorna::HVX_CipherFree(c);
  vorna::HVX_SecretKeyFree(key);
  bytes(st, kLen);
}
BENCHMARK(HvxCipherCfb)->Name("HVX/Cipher/CFB/16384");

// The bare context under the same mode word, for the wrapper's cost.
void GostCfb(benchmark::State& st) {
  start();
  std::vector<unsigned char> buf(kLen, 0x5a);
  vorna::GOSTE* c = vorna::GOSTE_new();
  if (!vorna::GOSTE_init(c, vorna::GOSTE_MODE_GAMMA_FB | vorna::GOSTE_MODE_MESH | vorna::GOSTE_MODE_MESH_IV, 1, kKey,
                         kIv, 32))
    st.SkipWithError("init");
  for (auto _ : st) {
    // Update is expected to return the number of bytes handled, so anything but the full length
    // counts as a failure.
    if (vorna::GOSTE_update(c, buf.data(), nullptr, kLen) != kLen) st.SkipWithError("update");
    benchmark::DoNotOptimize(buf.data());
  }
  vorna::GOSTE_free(c);
  bytes(st, kLen);
}
BENCHMARK(GostCfb)->Name("GOST28147/CFB/16384");

void HvxHashStreebog256(benchmark::State& st) {
  start();
  std::vector<unsigned char> buf(kLen, 0x5a);
  vorna::HVX_DIGEST_CTX* d = vorna::HVX_DigestNew(vorna::HVX_MD_STRIBOG_256);
  unsigned char out[32];
  for (auto _ : st) {
    // The length is passed by address to the final call, so it is set to the 32-byte digest size
    // again each time. Init, update and final all sit in the loop: one iteration is one complete
    // hash.
    int len = 32;
    if (!vorna::HVX_DigestInit(d) || !vorna::HVX_DigestUpdate(d, buf.data(), kLen) ||
        !vorna::HVX_DigestFinal(d, out, &len))
      st.SkipWithError("digest");
    benchmark::DoNotOptimize(out);
  }
  vorna::HVX_DigestFree(d);
  bytes(st, kLen);
}
BENCHMARK(HvxHashStreebog256)->Name("HVX/Hash/Streebog256/16384");

void HvxHmacStreebog256(benchmark::State& st) {
  start();
  // Only the first byte is 0x5a and the other 63 are zero. ProviderHmac fills its message in the
  // same way.
  unsigned char data[64] = {0x5a};
  unsigned char out[32];
  vorna::HVX_SECRET_KEY* key = vorna::HVX_SECRET_KEY_init(kKey, 32);
  vorna::HVX_HMAC_CTX* h = vorna::HVX_HMACNew(vorna::HVX_MD_STRIBOG_256);
  // The key is set once here. Each iteration starts with a reset instead, so keying the handle is
  // not part of the timing.
  if (!vorna::HVX_HMACInit(h, key)) st.SkipWithError("init");
  for (auto _ : st) {
    int len = 32;
    if (!vorna::HVX_HMACReset(h) || !vorna::HVX_HMACUpdate(h, data, 64) || !vorna::HVX_HMACFinal(h, out, &len))
      st.SkipWithError("hmac");
    benchmark::DoNotOptimize(out);
  }
  vorna::HVX_HMACFree(h);
  vorna::HVX_SecretKeyFree(key);
  // Only the 64 message bytes are counted. The padding and finalization of both hash passes weigh
  // heavily at this size, so the rate is not comparable with the 16384-byte hash figures.
  bytes(st, 64);
}
BENCHMARK(HvxHmacStreebog256)->Name("HVX/HMAC/Streebog256/64");

// ---- the GOST engine ----
using bench_gost::engine;

void EngineCfb(benchmark::State& st) {
  // The byte count is set only when the helper reports success, so a run without the engine shows
  // no throughput.
  if (bench_gost::engine_encrypt(st, "gost89", kKey, kIv, kLen)) bytes(st, kLen);
}
BENCHMARK(EngineCfb)->Name("engine/HVX/Cipher/CFB/16384");

void EngineStreebog256(benchmark::State& st) {
  ::ENGINE* e = engine();
  // The lookup by number yields the engine's own digest, or NULL when the engine does not offer
  // it. A missing engine also ends in NULL, so the one test below covers both cases.
  const ::EVP_MD* md = e != nullptr ? ::ENGINE_get_digest(e, ::OBJ_sn2nid("md_gost12_256")) : nullptr;
  if (md == nullptr) {
    st.SkipWithError("no GOST engine digest");
    return;
  }
  std::vector<unsigned char> buf(kLen, 0x5a);
  unsigned char out[64];
  ::EVP_MD_CTX* c = ::EVP_MD_CTX_new();
  for (auto _ : st) {
    unsigned n = 0;
    ::EVP_DigestInit_ex(c, md, e);
    ::EVP_DigestUpdate(c, buf.data(), kLen);
    ::EVP_DigestFinal_ex(c, out, &n);
    benchmark::DoNotOptimize(out);
  }
  ::EVP_MD_CTX_free(c);
  bytes(st, kLen);
}
BENCHMARK(EngineStreebog256)->Name("engine/HVX/Hash/Streebog256/16384");

// The GOST provider's HMAC in a private library context.
void ProviderHmac(benchmark::State& st) {
  ::OSSL_LIB_CTX* lib = bench_gost::provider_context();
  ::EVP_MAC* mac = lib != nullptr ? ::EVP_MAC_fetch(lib, "HMAC", nullptr) : nullptr;
  // Covers a missing library context as well as a failed fetch, since the fetch is attempted only
  // with a context.
  if (mac == nullptr) {
    st.SkipWithError("no gostprov HMAC");
    return;
  }
  // A writable array, because the parameter constructor takes a non-const pointer. The length 0
  // given there makes OpenSSL measure the string itself.
  char digest[] = "md_gost12_256";
  ::OSSL_PARAM params[] = {::OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           ::OSSL_PARAM_construct_end()};
  ::EVP_MAC_CTX* c = ::EVP_MAC_CTX_new(mac);
  unsigned char data[64] = {0x5a};
  unsigned char out[64];
  if (!::EVP_MAC_init(c, kKey, sizeof kKey, params)) st.SkipWithError("gostprov HMAC init");
  for (auto _ : st) {
    size_t n = 0;
    // Reset under the same key, as the handle's reset does.
    if (!::EVP_MAC_init(c, nullptr, 0, nullptr) || !::EVP_MAC_update(c, data, 64) ||
        !::EVP_MAC_final(c, out, &n, sizeof out)) {
      st.SkipWithError("gostprov HMAC failed");
      // Leaves the loop at once, while the context and the fetched algorithm are still released
      // below.
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  ::EVP_MAC_CTX_free(c);
  ::EVP_MAC_free(mac);
  bytes(st, 64);
}
BENCHMARK(ProviderHmac)->Name("engine/HVX/HMAC/Streebog256/64");

#ifdef VORNA_HAVE_PEERS
void GcryCfb(benchmark::State& st) {
  // libgcrypt wants its version check before other use and then the mark that initialization is
  // finished. The static makes this happen once, even when the framework calls the function
  // several times.
  static bool ready = [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)ready;
  std::vector<unsigned char> buf(kLen, 0x5a);
  gcry_cipher_hd_t h;
  // The meshing variant of the cipher is used because the two runs of ours also enable key
  // meshing. The S-box is selected by object identifier, and the IV is set last.
  if (gcry_cipher_open(&h, GCRY_CIPHER_GOST28147_MESH, GCRY_CIPHER_MODE_CFB, 0) || gcry_cipher_setkey(h, kKey, 32) ||
      gcry_cipher_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>("1.2.643.2.2.31.1"), 0) || gcry_cipher_setiv(h, kIv, 8)) {
    st.SkipWithError("gcrypt");
    return;
  }
  for (auto _ : st) {
    // A NULL input of length 0 makes libgcrypt encrypt the buffer in place.
    gcry_cipher_encrypt(h, buf.data(), kLen, nullptr, 0);
    benchmark::DoNotOptimize(buf.data());
  }
  gcry_cipher_close(h);
  bytes(st, kLen);
}
BENCHMARK(GcryCfb)->Name("gcrypt/HVX/Cipher/CFB/16384");

void NettleStreebog256(benchmark::State& st) {
  std::vector<unsigned char> buf(kLen, 0x5a);
  unsigned char out[32];
  for (auto _ : st) {
    // The context is a plain structure on the stack, so an iteration has no allocation and nothing
    // to free. It is initialized each time, which makes one iteration one whole hash, as in the
    // other Streebog runs.
    struct streebog256_ctx c;
    streebog256_init(&c);
    streebog256_update(&c, kLen, buf.data());
    streebog256_digest(&c, sizeof out, out);
    benchmark::DoNotOptimize(out);
  }
  bytes(st, kLen);
}
BENCHMARK(NettleStreebog256)->Name("nettle/HVX/Hash/Streebog256/16384");
#endif

}  // namespace
