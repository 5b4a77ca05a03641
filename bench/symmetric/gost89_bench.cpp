// GOST 28147-89 throughput on 16 KiB buffers, beside libgcrypt's GOST 28147
// and the GOST engine (through libcrypto's EVP, the engine loaded here only).
#include <benchmark/benchmark.h>

#include <vector>

#ifdef VORNA_HAVE_PEERS
#include <gcrypt.h>

#include "bench/gost_peers.hpp"  // before the wrapper, which removes the macros it needs
#endif

#include "core/openssl.hpp"
#include "symmetric/gost89.hpp"

namespace {

// Measures GOST 28147-89 on 16 KiB buffers in the library, libgcrypt and the GOST engine, all with
// the same key. The runners take a mode or cipher name, and the one-line BM_ functions bind it. In
// run_vorna and run_gcry the key is set once and the cipher state carries on from pass to pass,
// whereas the MAC loops start a new MAC on every pass. finish turns the passes into bytes per
// second. Both peer parts are built only when VORNA_HAVE_PEERS is defined.
constexpr int kLen = 16384;
const unsigned char kKey[32] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                                0xcc, 0xdd, 0xee, 0xff, 0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab,
                                0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
const unsigned char kIv[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// The product is taken in 64 bits, because 131072 passes of 16384 bytes already reach 2^31.
void finish(benchmark::State& st) { st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kLen); }

// Mode word and direction through GOSTE_init / GOSTE_update; CryptoPro A.
void run_vorna(benchmark::State& st, uint32_t mode) {
  std::vector<unsigned char> buf(kLen, 0x5a);
  vorna::GOSTE* c = vorna::GOSTE_new();
  // Key and IV are set before the loop, so their cost is not timed and the passes form one long
  // stream.
  if (!vorna::GOSTE_init(c, mode, 1, kKey, kIv, 32)) st.SkipWithError("init");
  for (auto _ : st) {
    // The return value is the number of bytes processed; anything other than the full buffer
    // counts as a failure.
    if (vorna::GOSTE_update(c, buf.data(), nullptr, kLen) != kLen) st.SkipWithError("update");
    benchmark::DoNotOptimize(buf.data());
  }
  vorna::GOSTE_free(c);
  finish(st);
}

void BM_Ecb(benchmark::State& st) { run_vorna(st, vorna::GOSTE_MODE_ECB); }
void BM_Cbc(benchmark::State& st) { run_vorna(st, vorna::GOSTE_MODE_CBC); }
void BM_Cfb(benchmark::State& st) { run_vorna(st, vorna::GOSTE_MODE_CP_GAMMA_FB); }
// The mode word is a set of bits: counter mode is combined here with two meshing bits, so the rate
// includes the cost of changing the key along the stream.
void BM_Cnt(benchmark::State& st) { run_vorna(st, vorna::GOSTE_MODE_GAMMA | vorna::GOSTE_MODE_MESH | vorna::GOSTE_MODE_MESH_IV); }
// A whole MAC per iteration: init, 16 KiB, final. Mode 0x103 is the CryptoPro
// MAC (key meshing every 1024 bytes), 3 the plain one.
void run_mac(benchmark::State& st, uint32_t mode) {
  std::vector<unsigned char> buf(kLen, 0x5a);
  unsigned char mac[4];
  vorna::GOSTE* c = vorna::GOSTE_new();
  for (auto _ : st) {
    // Starting again is part of each pass, so key setup is timed. The chained conditions keep the
    // order init, update, final, and a failure stops the steps after it. No IV is passed, and a
    // good MAC is 4 bytes long.
    if (!vorna::GOSTE_init(c, mode, 1, kKey, nullptr, 32) || vorna::GOSTE_update(c, buf.data(), nullptr, kLen) != kLen ||
        vorna::GOSTE_mac_final(c, mac, 32) != 4)
      st.SkipWithError("mac");
    benchmark::DoNotOptimize(mac);
  }
  vorna::GOSTE_free(c);
  finish(st);
}
// At one key change per 1024 bytes, 16 KiB spans 16 sections. The gap between this figure and
// BM_MacPlain is the cost of meshing.
void BM_Mac(benchmark::State& st) { run_mac(st, vorna::GOSTE_MODE_MAC | vorna::GOSTE_MODE_MESH); }
void BM_MacPlain(benchmark::State& st) { run_mac(st, vorna::GOSTE_MODE_MAC); }

BENCHMARK(BM_Ecb)->Name("GOST28147/ECB/16384");
BENCHMARK(BM_Cbc)->Name("GOST28147/CBC/16384");
BENCHMARK(BM_Cfb)->Name("GOST28147/CFB/16384");
BENCHMARK(BM_Cnt)->Name("GOST28147/CNT/16384");
BENCHMARK(BM_Mac)->Name("GOST28147/MAC/16384");
BENCHMARK(BM_MacPlain)->Name("GOST28147/MAC-nomesh/16384");

#ifdef VORNA_HAVE_PEERS

// ---- libgcrypt ----
void gcry_ready() {
  // libgcrypt wants the version check first and the end of initialisation declared before normal
  // use; the static makes this happen once for all its benchmarks here.
  static bool once = [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)once;
}

void run_gcry(benchmark::State& st, int algo, int mode) {
  gcry_ready();
  std::vector<unsigned char> buf(kLen, 0x5a);
  gcry_cipher_hd_t h;
  // Each call returns zero on success, so the chain stops at the first error. The OID names the
  // CryptoPro A S-box, which libgcrypt has to be told to use.
  if (gcry_cipher_open(&h, algo, mode, 0) || gcry_cipher_setkey(h, kKey, 32) ||
      gcry_cipher_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>("1.2.643.2.2.31.1"), 0)) {
    st.SkipWithError("gcrypt");
    return;
  }
  // The starting value is one 8-byte block. CBC and CFB take it as an IV, CTR as its first
  // counter, and ECB needs none.
  if (mode == GCRY_CIPHER_MODE_CBC || mode == GCRY_CIPHER_MODE_CFB) gcry_cipher_setiv(h, kIv, 8);
  if (mode == GCRY_CIPHER_MODE_CTR) gcry_cipher_setctr(h, kIv, 8);
  for (auto _ : st) {
    // A null input of length zero means encryption in place, so each pass encrypts the output of
    // the one before.
    gcry_cipher_encrypt(h, buf.data(), kLen, nullptr, 0);
    benchmark::DoNotOptimize(buf.data());
  }
  gcry_cipher_close(h);
  finish(st);
}

void BM_GcryEcb(benchmark::State& st) { run_gcry(st, GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_ECB); }
void BM_GcryCbc(benchmark::State& st) { run_gcry(st, GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_CBC); }
void BM_GcryCfb(benchmark::State& st) { run_gcry(st, GCRY_CIPHER_GOST28147_MESH, GCRY_CIPHER_MODE_CFB); }
// This is the cipher without meshing, while BM_Cnt sets the mesh bits, so the two counter figures
// do not cover the same work.
void BM_GcryCtr(benchmark::State& st) { run_gcry(st, GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_CTR); }
void BM_GcryMac(benchmark::State& st) {
  gcry_ready();
  std::vector<unsigned char> buf(kLen, 0x5a);
  unsigned char mac[4];
  size_t n = 4;
  gcry_mac_hd_t h;
  // CryptoPro A: with its key meshing, as the toolkit's CryptoPro MAC.
  if (gcry_mac_open(&h, GCRY_MAC_GOST28147_IMIT, 0, nullptr) ||
      gcry_mac_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>("1.2.643.2.2.31.1"), 0) || gcry_mac_setkey(h, kKey, 32)) {
    st.SkipWithError("gcrypt mac");
    return;
  }
  for (auto _ : st) {
    // Starts a new MAC but keeps the key, so key setup is not timed here, unlike in run_mac.
    gcry_mac_reset(h);
    gcry_mac_write(h, buf.data(), kLen);
    // gcry_mac_read takes the capacity in n and returns the length there, so it is restored before
    // each read.
    n = 4;
    gcry_mac_read(h, mac, &n);
    benchmark::DoNotOptimize(mac);
  }
  gcry_mac_close(h);
  finish(st);
}

BENCHMARK(BM_GcryEcb)->Name("gcrypt/GOST28147/ECB/16384");
BENCHMARK(BM_GcryCbc)->Name("gcrypt/GOST28147/CBC/16384");
BENCHMARK(BM_GcryCfb)->Name("gcrypt/GOST28147_MESH/CFB/16384");
BENCHMARK(BM_GcryCtr)->Name("gcrypt/GOST28147/CTR/16384");
// libgcrypt's IMIT does no key meshing: compare with the plain MAC.
BENCHMARK(BM_GcryMac)->Name("gcrypt/GOST28147/IMIT/16384");

// ---- the GOST engine ----
void run_engine(benchmark::State& st, const char* name) {
  // The byte rate is set only if engine_encrypt returns true; otherwise no throughput is reported.
  if (bench_gost::engine_encrypt(st, name, kKey, kIv, kLen)) finish(st);
}

void BM_EngCbc(benchmark::State& st) { run_engine(st, "gost89-cbc"); }
void BM_EngCfb(benchmark::State& st) { run_engine(st, "gost89"); }
void BM_EngCnt(benchmark::State& st) { run_engine(st, "gost89-cnt"); }
void BM_EngMac(benchmark::State& st) {
  ::ENGINE* e = bench_gost::engine();
  // A missing engine and an engine without this digest both leave md null and lead to the same
  // skip.
  const ::EVP_MD* md = e != nullptr ? ::ENGINE_get_digest(e, ::OBJ_sn2nid("gost-mac")) : nullptr;
  if (md == nullptr) {
    st.SkipWithError("no GOST engine MAC");
    return;
  }
  constexpr int kSetKey = 0x1004;  // the engine's digest control that sets the MAC key
  std::vector<unsigned char> buf(kLen, 0x5a);
  unsigned char mac[16];
  ::EVP_MD_CTX* c = ::EVP_MD_CTX_new();
  for (auto _ : st) {
    // The final call stores the MAC's actual length in n; the 16-byte buffer is only an upper
    // bound.
    unsigned n = sizeof(mac);
    // The key can be set only after the digest has been initialised and must be in place before
    // any data. Each pass initialises c again, so the key is given again and its setup is timed.
    if (!::EVP_DigestInit_ex(c, md, e) || !::EVP_MD_CTX_ctrl(c, kSetKey, 32, const_cast<unsigned char*>(kKey)) ||
        !::EVP_DigestUpdate(c, buf.data(), kLen) || !::EVP_DigestFinal_ex(c, mac, &n))
      st.SkipWithError("engine mac");
    benchmark::DoNotOptimize(mac);
  }
  ::EVP_MD_CTX_free(c);
  finish(st);
}

BENCHMARK(BM_EngCbc)->Name("engine/gost89-cbc/16384");
BENCHMARK(BM_EngCfb)->Name("engine/gost89/16384");
BENCHMARK(BM_EngCnt)->Name("engine/gost89-cnt/16384");
BENCHMARK(BM_EngMac)->Name("engine/gost-mac/16384");

#endif

}  // namespace
