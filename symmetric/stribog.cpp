// GOST R 34.11-2012 (Streebog).
#include "symmetric/stribog.hpp"

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "core/err.hpp"
#include "core/err_str.hpp"
#include "core/mem.hpp"
#include "core/osrand.hpp"

#if defined(__x86_64__) && defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorna {
namespace {

// The substitution pi.
constexpr uint8_t kPi[256] = {
    0xfc, 0xee, 0xdd, 0x11, 0xcf, 0x6e, 0x31, 0x16, 0xfb, 0xc4, 0xfa, 0xda, 0x23, 0xc5, 0x04, 0x4d,
    0xe9, 0x77, 0xf0, 0xdb, 0x93, 0x2e, 0x99, 0xba, 0x17, 0x36, 0xf1, 0xbb, 0x14, 0xcd, 0x5f, 0xc1,
    0xf9, 0x18, 0x65, 0x5a, 0xe2, 0x5c, 0xef, 0x21, 0x81, 0x1c, 0x3c, 0x42, 0x8b, 0x01, 0x8e, 0x4f,
    0x05, 0x84, 0x02, 0xae, 0xe3, 0x6a, 0x8f, 0xa0, 0x06, 0x0b, 0xed, 0x98, 0x7f, 0xd4, 0xd3, 0x1f,
    0xeb, 0x34, 0x2c, 0x51, 0xea, 0xc8, 0x48, 0xab, 0xf2, 0x2a, 0x68, 0xa2, 0xfd, 0x3a, 0xce, 0xcc,
    0xb5, 0x70, 0x0e, 0x56, 0x08, 0x0c, 0x76, 0x12, 0xbf, 0x72, 0x13, 0x47, 0x9c, 0xb7, 0x5d, 0x87,
    0x15, 0xa1, 0x96, 0x29, 0x10, 0x7b, 0x9a, 0xc7, 0xf3, 0x91, 0x78, 0x6f, 0x9d, 0x9e, 0xb2, 0xb1,
    0x32, 0x75, 0x19, 0x3d, 0xff, 0x35, 0x8a, 0x7e, 0x6d, 0x54, 0xc6, 0x80, 0xc3, 0xbd, 0x0d, 0x57,
    0xdf, 0xf5, 0x24, 0xa9, 0x3e, 0xa8, 0x43, 0xc9, 0xd7, 0x79, 0xd6, 0xf6, 0x7c, 0x22, 0xb9, 0x03,
    0xe0, 0x0f, 0xec, 0xde, 0x7a, 0x94, 0xb0, 0xbc, 0xdc, 0xe8, 0x28, 0x50, 0x4e, 0x33, 0x0a, 0x4a,
    0xa7, 0x97, 0x60, 0x73, 0x1e, 0x00, 0x62, 0x44, 0x1a, 0xb8, 0x38, 0x82, 0x64, 0x9f, 0x26, 0x41,
    0xad, 0x45, 0x46, 0x92, 0x27, 0x5e, 0x55, 0x2f, 0x8c, 0xa3, 0xa5, 0x7d, 0x69, 0xd5, 0x95, 0x3b,
    0x07, 0x58, 0xb3, 0x40, 0x86, 0xac, 0x1d, 0xf7, 0x30, 0x37, 0x6b, 0xe4, 0x88, 0xd9, 0xe7, 0x89,
    0xe1, 0x1b, 0x83, 0x49, 0x4c, 0x3f, 0xf8, 0xfe, 0x8d, 0x53, 0xaa, 0x90, 0xca, 0xd8, 0x85, 0x61,
    0x20, 0x71, 0x67, 0xa4, 0x2d, 0x2b, 0x09, 0x5b, 0xcb, 0x9b, 0x25, 0xd0, 0xbe, 0xe5, 0x6c, 0x52,
    0x59, 0xa6, 0x74, 0xd2, 0xe6, 0xf4, 0xb4, 0xc0, 0xd1, 0x66, 0xaf, 0xc2, 0x39, 0x4b, 0x63, 0xb6,
};

// Rows of the matrix A of the linear transformation, row 0 first.
constexpr uint64_t kA[64] = {
    0x8e20faa72ba0b470ULL, 0x47107ddd9b505a38ULL, 0xad08b0e0c3282d1cULL, 0xd8045870ef14980eULL,
    0x6c022c38f90a4c07ULL, 0x3601161cf205268dULL, 0x1b8e0b0e798c13c8ULL, 0x83478b07b2468764ULL,
    0xa011d380818e8f40ULL, 0x5086e740ce47c920ULL, 0x2843fd2067adea10ULL, 0x14aff010bdd87508ULL,
    0x0ad97808d06cb404ULL, 0x05e23c0468365a02ULL, 0x8c711e02341b2d01ULL, 0x46b60f011a83988eULL,
    0x90dab52a387ae76fULL, 0x486dd4151c3dfdb9ULL, 0x24b86a840e90f0d2ULL, 0x125c354207487869ULL,
    0x092e94218d243cbaULL, 0x8a174a9ec8121e5dULL, 0x4585254f64090fa0ULL, 0xaccc9ca9328a8950ULL,
    0x9d4df05d5f661451ULL, 0xc0a878a0a1330aa6ULL, 0x60543c50de970553ULL, 0x302a1e286fc58ca7ULL,
    0x18150f14b9ec46ddULL, 0x0c84890ad27623e0ULL, 0x0642ca05693b9f70ULL, 0x0321658cba93c138ULL,
    0x86275df09ce8aaa8ULL, 0x439da0784e745554ULL, 0xafc0503c273aa42aULL, 0xd960281e9d1d5215ULL,
    0xe230140fc0802984ULL, 0x71180a8960409a42ULL, 0xb60c05ca30204d21ULL, 0x5b068c651810a89eULL,
    0x456c34887a3805b9ULL, 0xac361a443d1c8cd2ULL, 0x561b0d22900e4669ULL, 0x2b838811480723baULL,
    0x9bcf4486248d9f5dULL, 0xc3e9224312c8c1a0ULL, 0xeffa11af0964ee50ULL, 0xf97d86d98a327728ULL,
    0xe4fa2054a80b329cULL, 0x727d102a548b194eULL, 0x39b008152acb8227ULL, 0x9258048415eb419dULL,
    0x492c024284fbaec0ULL, 0xaa16012142f35760ULL, 0x550b8e9e21f7a530ULL, 0xa48b474f9ef5dc18ULL,
    0x70a6a56e2440598eULL, 0x3853dc371220a247ULL, 0x1ca76e95091051adULL, 0x0edd37c48a08a6d8ULL,
    0x07e095624504536cULL, 0x8d70c431ac02a736ULL, 0xc83862965601dd1bULL, 0x641c314b2b8ee083ULL,
};

// Round constants C1 .. C12 as 512-bit values, word 0 least significant.
alignas(64) constexpr uint64_t kC[12][8] = {
    {0xdd806559f2a64507ULL, 0x05767436cc744d23ULL, 0xa2422a08a460d315ULL, 0x4b7ce09192676901ULL,
     0x714eb88d7585c4fcULL, 0x2f6a76432e45d016ULL, 0xebcb2f81c0657c1fULL, 0xb1085bda1ecadae9ULL},
    {0xe679047021b19bb7ULL, 0x55dda21bd7cbcd56ULL, 0x5cb561c2db0aa7caULL, 0x9ab5176b12d69958ULL,
     0x61d55e0f16b50131ULL, 0xf3feea720a232b98ULL, 0x4fe39d460f70b5d7ULL, 0x6fa3b58aa99d2f1aULL},
    {0x991e96f50aba0ab2ULL, 0xc2b6f443867adb31ULL, 0xc1c93a376062db09ULL, 0xd3e20fe490359eb1ULL,
     0xf2ea7514b1297b7bULL, 0x06f15e5f529c1f8bULL, 0x0a39fc286a3d8435ULL, 0xf574dcac2bce2fc7ULL},
    {0x220cbebc84e3d12eULL, 0x3453eaa193e837f1ULL, 0xd8b71333935203beULL, 0xa9d72c82ed03d675ULL,
     0x9d721cad685e353fULL, 0x488e857e335c3c7dULL, 0xf948e1a05d71e4ddULL, 0xef1fdfb3e81566d2ULL},
    {0x601758fd7c6cfe57ULL, 0x7a56a27ea9ea63f5ULL, 0xdfff00b723271a16ULL, 0xbfcd1747253af5a3ULL,
     0x359e35d7800fffbdULL, 0x7f151c1f1686104aULL, 0x9a3f410c6ca92363ULL, 0x4bea6bacad474799ULL},
    {0xfa68407a46647d6eULL, 0xbf71c57236904f35ULL, 0x0af21f66c2bec6b6ULL, 0xcffaa6b71c9ab7b4ULL,
     0x187f9ab49af08ec6ULL, 0x2d66c4f95142a46cULL, 0x6fa4c33b7a3039c0ULL, 0xae4faeae1d3ad3d9ULL},
    {0x8886564d3a14d493ULL, 0x3517454ca23c4af3ULL, 0x06476983284a0504ULL, 0x0992abc52d822c37ULL,
     0xd3473e33197a93c9ULL, 0x399ec6c7e6bf87c9ULL, 0x51ac86febf240954ULL, 0xf4c70e16eeaac5ecULL},
    {0xa47f0dd4bf02e71eULL, 0x36acc2355951a8d9ULL, 0x69d18d2bd1a5c42fULL, 0xf4892bcb929b0690ULL,
     0x89b4443b4ddbc49aULL, 0x4eb7f8719c36de1eULL, 0x03e7aa020c6e4141ULL, 0x9b1f5b424d93c9a7ULL},
    {0x7261445183235adbULL, 0x0e38dc92cb1f2a60ULL, 0x7b2b8a9aa6079c54ULL, 0x800a440bdbb2ceb1ULL,
     0x3cd955b7e00d0984ULL, 0x3a7d3a1b25894224ULL, 0x944c9ad8ec165fdeULL, 0x378f5a541631229bULL},
    {0x74b4c7fb98459cedULL, 0x3698fad1153bb6c3ULL, 0x7a1e6c303b7652f4ULL, 0x9fe76702af69334bULL,
     0x1fffe18a1b336103ULL, 0x8941e71cff8a78dbULL, 0x382ae548b2e4f3f3ULL, 0xabbedea680056f52ULL},
    {0x6bcaa4cd81f32d1bULL, 0xdea2594ac06fd85dULL, 0xefbacd1d7d476e98ULL, 0x8a1d71efea48b9caULL,
     0x2001802114846679ULL, 0xd8fa6bbbebab0761ULL, 0x3002c6cd635afe94ULL, 0x7bcd9ed0efc889fbULL},
    {0x48bc924af11bd720ULL, 0xfaf417d5d9b21b99ULL, 0xe71da4aa88e12852ULL, 0x5d80ef9d1891cc86ULL,
     0xf82012d430219f9bULL, 0xcda43c32bcdf1d77ULL, 0xd21380b00449b17aULL, 0x378ee767f11631baULL},
};

using Tables = std::array<std::array<uint64_t, 256>, 8>;

// Table t maps a byte x to L's contribution of pi[x] standing in byte t of a
// word: the XOR of the rows A[63 - (8t + j)] over the bits j set in pi[x].
// S, P and L together then cost eight lookups per output word.
constexpr Tables make_tables() {
  Tables t{};
  for (int k = 0; k < 8; ++k) {
    for (int x = 0; x < 256; ++x) {
      uint64_t v = 0;
      for (int j = 0; j < 8; ++j) {
        if ((kPi[x] >> j) & 1) v ^= kA[63 - (8 * k + j)];
      }
      t[k][x] = v;
    }
  }
  return t;
}

// Formed at compile time: constant data, shared by every thread without locks.
alignas(64) constexpr Tables kT = make_tables();

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline void store64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

#if defined(__x86_64__) && defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))

// Output words 2j and 2j + 1 share one 128-bit accumulator: the table entries
// for bytes 2j and 2j + 1 of an input word are loaded into its two halves, so
// one XOR serves two lookups and the general registers are left for indexing.
__attribute__((always_inline)) inline __m128i entries(const uint64_t* T, uint64_t b0, uint64_t b1) {
  const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(T + b0));
  return _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(lo), reinterpret_cast<const double*>(T + b1)));
}

// Byte i of input word w through table T into output word i. The bytes are
// taken two at a time as the low and second byte of the register, then a
// 16-bit shift; the empty asm statements hold w in a register whose second
// byte is addressable and keep that chain, which the compiler would otherwise
// turn into a copy and a shift for every byte.
__attribute__((always_inline)) inline void word(const uint64_t* T, uint64_t w, __m128i& x01, __m128i& x23,
                                                __m128i& x45, __m128i& x67) {
  __asm__("" : "+Q"(w));
  x01 = _mm_xor_si128(x01, entries(T, w & 0xFF, (w >> 8) & 0xFF));
  w >>= 16;
  __asm__("" : "+Q"(w));
  x23 = _mm_xor_si128(x23, entries(T, w & 0xFF, (w >> 8) & 0xFF));
  w >>= 16;
  __asm__("" : "+Q"(w));
  x45 = _mm_xor_si128(x45, entries(T, w & 0xFF, (w >> 8) & 0xFF));
  w >>= 16;
  __asm__("" : "+Q"(w));
  x67 = _mm_xor_si128(x67, entries(T, w & 0xFF, w >> 8));
}

__attribute__((always_inline)) inline void put(uint64_t* out, __m128i x01, __m128i x23, __m128i x45, __m128i x67) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x01);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2), x23);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), x45);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 6), x67);
}

// out := L(P(S(a XOR b))).
inline void lpsx(uint64_t* out, const uint64_t* a, const uint64_t* b) {
  __m128i o01 = _mm_setzero_si128(), o23 = o01, o45 = o01, o67 = o01;
  for (int t = 0; t < 8; ++t) word(kT[t].data(), a[t] ^ b[t], o01, o23, o45, o67);
  put(out, o01, o23, o45, o67);
}

// Two independent transforms at once: o := LPS(a XOR b), p := LPS(c XOR d).
// Interleaving them gives the processor twice the independent lookups.
inline void lpsx2(uint64_t* o, const uint64_t* a, const uint64_t* b, uint64_t* p, const uint64_t* c,
                  const uint64_t* d) {
  __m128i o01 = _mm_setzero_si128(), o23 = o01, o45 = o01, o67 = o01;
  __m128i p01 = o01, p23 = o01, p45 = o01, p67 = o01;
  for (int t = 0; t < 8; ++t) {
    const uint64_t w = a[t] ^ b[t];
    const uint64_t z = c[t] ^ d[t];
    word(kT[t].data(), w, o01, o23, o45, o67);
    word(kT[t].data(), z, p01, p23, p45, p67);
  }
  put(o, o01, o23, o45, o67);
  put(p, p01, p23, p45, p67);
}

#else

// out := L(P(S(a XOR b))). Byte i of input word t goes through table t into
// output word i; walking one input word at a time keeps the byte extraction
// to shifts of a single register.
inline void lpsx(uint64_t* out, const uint64_t* a, const uint64_t* b) {
  uint64_t o0 = 0, o1 = 0, o2 = 0, o3 = 0, o4 = 0, o5 = 0, o6 = 0, o7 = 0;
  for (int t = 0; t < 8; ++t) {
    const uint64_t w = a[t] ^ b[t];
    const uint64_t* T = kT[t].data();
    o0 ^= T[w & 0xFF];
    o1 ^= T[(w >> 8) & 0xFF];
    o2 ^= T[(w >> 16) & 0xFF];
    o3 ^= T[(w >> 24) & 0xFF];
    o4 ^= T[(w >> 32) & 0xFF];
    o5 ^= T[(w >> 40) & 0xFF];
    o6 ^= T[(w >> 48) & 0xFF];
    o7 ^= T[w >> 56];
  }
  out[0] = o0;
  out[1] = o1;
  out[2] = o2;
  out[3] = o3;
  out[4] = o4;
  out[5] = o5;
  out[6] = o6;
  out[7] = o7;
}

// Two independent transforms at once: o := LPS(a XOR b), p := LPS(c XOR d).
// Interleaving them gives the processor twice the independent lookups.
inline void lpsx2(uint64_t* o, const uint64_t* a, const uint64_t* b, uint64_t* p, const uint64_t* c,
                  const uint64_t* d) {
  uint64_t o0 = 0, o1 = 0, o2 = 0, o3 = 0, o4 = 0, o5 = 0, o6 = 0, o7 = 0;
  uint64_t p0 = 0, p1 = 0, p2 = 0, p3 = 0, p4 = 0, p5 = 0, p6 = 0, p7 = 0;
  for (int t = 0; t < 8; ++t) {
    const uint64_t w = a[t] ^ b[t];
    const uint64_t z = c[t] ^ d[t];
    const uint64_t* T = kT[t].data();
    o0 ^= T[w & 0xFF];
    p0 ^= T[z & 0xFF];
    o1 ^= T[(w >> 8) & 0xFF];
    p1 ^= T[(z >> 8) & 0xFF];
    o2 ^= T[(w >> 16) & 0xFF];
    p2 ^= T[(z >> 16) & 0xFF];
    o3 ^= T[(w >> 24) & 0xFF];
    p3 ^= T[(z >> 24) & 0xFF];
    o4 ^= T[(w >> 32) & 0xFF];
    p4 ^= T[(z >> 32) & 0xFF];
    o5 ^= T[(w >> 40) & 0xFF];
    p5 ^= T[(z >> 40) & 0xFF];
    o6 ^= T[(w >> 48) & 0xFF];
    p6 ^= T[(z >> 48) & 0xFF];
    o7 ^= T[w >> 56];
    p7 ^= T[z >> 56];
  }
  o[0] = o0;
  o[1] = o1;
  o[2] = o2;
  o[3] = o3;
  o[4] = o4;
  o[5] = o5;
  o[6] = o6;
  o[7] = o7;
  p[0] = p0;
  p[1] = p1;
  p[2] = p2;
  p[3] = p3;
  p[4] = p4;
  p[5] = p5;
  p[6] = p6;
  p[7] = p7;
}

#endif

constexpr uint64_t kZero[8] = {};

// h := E(LPS(h XOR N), m) XOR h XOR m; N is NULL for g0.
// The key of round i + 1 is formed beside the state of round i.
void compress(uint64_t* h, const uint64_t* N, const uint64_t* m) {
  uint64_t k[8], st[8], kn[8];
  lpsx(k, h, N != nullptr ? N : kZero);
  for (int j = 0; j < 8; ++j) st[j] = m[j];
  for (int i = 0; i < 12; ++i) {
    lpsx2(kn, k, kC[i], st, st, k);
    for (int j = 0; j < 8; ++j) k[j] = kn[j];
  }
  for (int j = 0; j < 8; ++j) h[j] ^= st[j] ^ k[j] ^ m[j];
  // The round keys and the state derive from h and the message.
  secure_zero_inline(k, sizeof k);
  secure_zero_inline(kn, sizeof kn);
  secure_zero_inline(st, sizeof st);
}

// a := a + b modulo 2^512.
inline void add512(uint64_t* a, const uint64_t* b) {
  unsigned __int128 c = 0;
  for (int i = 0; i < 8; ++i) {
    c += static_cast<unsigned __int128>(a[i]) + b[i];
    a[i] = static_cast<uint64_t>(c);
    c >>= 64;
  }
}

// N := N + bits modulo 2^512.
inline void add_len(uint64_t* n, uint64_t bits) {
  for (int i = 0; i < 8 && bits != 0; ++i) {
    const uint64_t before = n[i];
    n[i] += bits;
    bits = n[i] < before ? 1 : 0;
  }
}

// One full 64-byte block: compression, counter and checksum.
inline void process_block(STRIBOG* ctx, const uint8_t* p) {
  uint64_t m[8];
  for (int i = 0; i < 8; ++i) m[i] = load64(p + 8 * i);
  compress(ctx->h, ctx->N, m);
  add_len(ctx->N, 512);
  add512(ctx->checksum, m);
  secure_zero_inline(m, sizeof m);
}

// The end of a message, whatever the outcome: the counters, the chaining
// value (the hash itself) and the buffered tail are wiped.
void release_numbers(STRIBOG* ctx) {
  secure_zero(ctx->N, sizeof ctx->N);
  secure_zero(ctx->checksum, sizeof ctx->checksum);
  secure_zero(ctx->h, sizeof ctx->h);
  secure_zero(ctx->block, sizeof ctx->block);
  ctx->count = 0;
  ctx->live = 0;
}

}  // namespace

STRIBOG* STRIBOG_new() {
  auto* ctx = static_cast<STRIBOG*>(CRYPTO_malloc(sizeof(STRIBOG)));
  if (ctx != nullptr) std::memset(ctx, 0, sizeof(STRIBOG));
  if (ctx == nullptr) VORNA_ERR(ERR_LIB_STRIBOG, STRIBOG_F_NEW, ERR_R_MALLOC_FAILURE);
  return ctx;
}

int STRIBOG_Init(STRIBOG* ctx, int bits) {
  if (ctx == nullptr) {
    VORNA_ERR(ERR_LIB_STRIBOG, STRIBOG_F_INIT, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  std::memset(ctx->h, 0, sizeof ctx->h);
  std::memset(ctx->block, 0, sizeof ctx->block);
  std::memset(ctx->N, 0, sizeof ctx->N);
  std::memset(ctx->checksum, 0, sizeof ctx->checksum);
  ctx->count = 0;
  ctx->live = 1;
  ctx->digest_size = static_cast<uint32_t>(bits);
  if (bits == 256) {
    std::memset(ctx->h, 0x01, sizeof ctx->h);
  } else if (bits != 512) {
    VORNA_ERR(ERR_LIB_STRIBOG, STRIBOG_F_INIT, ERR_R_INVALID_PARAMETER);
    return 0;
  }
  return 1;
}

int STRIBOG256_Init(STRIBOG* ctx) { return STRIBOG_Init(ctx, 256); }
int STRIBOG512_Init(STRIBOG* ctx) { return STRIBOG_Init(ctx, 512); }

int STRIBOG_Update(STRIBOG* ctx, const void* data, uint64_t length) {
  if (ctx == nullptr || data == nullptr) {
    VORNA_ERR(ERR_LIB_STRIBOG, STRIBOG_F_UPDATE, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (length == 0) return 1;
  if (ctx->live == 0 || ctx->count >= 64) {
    // Not initialised, or already finished.
    VORNA_ERR(ERR_LIB_STRIBOG, STRIBOG_F_UPDATEBLOCK, ERR_R_INTERNAL_ERROR);
    VORNA_ERR(ERR_LIB_STRIBOG, STRIBOG_F_UPDATE, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  if (ctx->count != 0) {
    const uint64_t room = 64 - ctx->count;
    const uint64_t n = length < room ? length : room;
    std::memcpy(ctx->block + ctx->count, p, n);
    ctx->count += static_cast<uint32_t>(n);
    p += n;
    length -= n;
    if (ctx->count < 64) return 1;
    process_block(ctx, ctx->block);
    ctx->count = 0;
  }
  for (; length >= 64; length -= 64, p += 64) process_block(ctx, p);
  if (length != 0) {
    std::memcpy(ctx->block, p, length);
    ctx->count = static_cast<uint32_t>(length);
  }
  return 1;
}

int STRIBOG_Final(STRIBOG* ctx, unsigned char* out, unsigned int* outlen) {
  if (ctx == nullptr) {
    VORNA_ERR(ERR_LIB_STRIBOG, STRIBOG_F_FINAL, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (out == nullptr || outlen == nullptr) {
    VORNA_ERR(ERR_LIB_STRIBOG, STRIBOG_F_FINAL, ERR_R_PASSED_NULL_PARAMETER);
    release_numbers(ctx);
    return 0;
  }
  if (ctx->live == 0 || ctx->count >= 64) {
    VORNA_ERR(ERR_LIB_STRIBOG, STRIBOG_F_UPDATELASTBLOCK, ERR_R_INTERNAL_ERROR);
    VORNA_ERR(ERR_LIB_STRIBOG, STRIBOG_F_FINAL, ERR_R_INTERNAL_ERROR);
    release_numbers(ctx);
    return 0;
  }
  const uint32_t count = ctx->count;
  ctx->block[count] = 0x01;
  std::memset(ctx->block + count + 1, 0, 63 - count);
  uint64_t m[8];
  for (int i = 0; i < 8; ++i) m[i] = load64(ctx->block + 8 * i);
  compress(ctx->h, ctx->N, m);
  add_len(ctx->N, 8ULL * count);
  ctx->count = 0;
  add512(ctx->checksum, m);
  compress(ctx->h, nullptr, ctx->N);
  compress(ctx->h, nullptr, ctx->checksum);
  int ok = 1;
  if (ctx->digest_size == 256) {
    for (int i = 0; i < 4; ++i) store64(out + 8 * i, ctx->h[4 + i]);
    *outlen = 32;
  } else if (ctx->digest_size == 512) {
    for (int i = 0; i < 8; ++i) store64(out + 8 * i, ctx->h[i]);
    *outlen = 64;
  } else {
    VORNA_ERR(ERR_LIB_STRIBOG, STRIBOG_F_FINAL, ERR_R_INTERNAL_ERROR);
    ok = 0;
  }
  secure_zero(m, sizeof m);
  release_numbers(ctx);
  return ok;
}

STRIBOG* STRIBOG_clone(const STRIBOG* ctx) {
  STRIBOG* copy = ctx == nullptr ? nullptr : static_cast<STRIBOG*>(CRYPTO_malloc(sizeof(STRIBOG)));
  if (copy == nullptr) {
    VORNA_ERR(ERR_LIB_STRIBOG, STRIBOG_F_CLONE, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  std::memcpy(copy, ctx, sizeof(STRIBOG));
  return copy;
}

namespace {
ERR_STRING_DATA STRIBOG_str_functs[] = {
    {ERR_FUNC(STRIBOG_F_INIT), "STRIBOG_Init"},
    {ERR_FUNC(STRIBOG_F_UPDATE), "STRIBOG_Update"},
    {ERR_FUNC(STRIBOG_F_FINAL), "STRIBOG_Final"},
    {ERR_FUNC(STRIBOG_F_GN), "STRIBOG_gN"},
    {ERR_FUNC(STRIBOG_F_G0), "STRIBOG_g0"},
    {ERR_FUNC(STRIBOG_F_UPDATELEN), "STRIBOG_updateLen"},
    {ERR_FUNC(STRIBOG_F_UPDATESUM), "STRIBOG_updateSum"},
    {ERR_FUNC(STRIBOG_F_UPDATEBLOCK), "STRIBOG_updateBlock"},
    {ERR_FUNC(STRIBOG_F_UPDATELASTBLOCK), "STRIBOG_updateLastBlock"},
    {ERR_FUNC(STRIBOG_F_NEW), "STRIBOG_new"},
    {ERR_FUNC(STRIBOG_F_CLONE), "STRIBOG_clone"},
    {0, nullptr},
};
}  // namespace

// Function texts only: the library uses the shared reasons.
void ERR_load_STRIBOG_strings() { ERR_load_lib_strings(ERR_LIB_STRIBOG, STRIBOG_str_functs, nullptr); }

void STRIBOG_free(STRIBOG* ctx) {
  if (ctx == nullptr) return;
  secure_zero(ctx, sizeof(STRIBOG));
  CRYPTO_free(ctx);
}

}  // namespace vorna
