/*
 * Runs the Kuznyechik block cipher from lookup tables: an entry already combines the byte
 * substitution with the linear map, so a round is sixteen lookups XORed with a round key. The
 * byte-wise functions funcL and funcInvL, built on funcR and funcInvR, only form those tables, the
 * round constants and the decryption keys. KUZ_init has to run before a block call, because it
 * forms the shared tables and fills the key context, whose last ten keys the block functions read.
 * Its direction must match the block calls that follow, since the decryption keys are stored
 * transformed.
 */
#include "symmetric/kuznyechik.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/err.hpp"
#include "core/err_str.hpp"
#include "core/lock.hpp"
#include "core/mem.hpp"
#include "core/osrand.hpp"

namespace vorna {
namespace {

// The lookups take byte p of a block as bits 8p and up of a loaded word; in big-endian order a
// shift of 0 would pick byte 7 instead of byte 0.
static_assert(std::endian::native == std::endian::little, "round tables are read as little-endian words");

// The substitution pi of the standard.
constexpr unsigned char Pi[256] = {
    252, 238, 221, 17,  207, 110, 49,  22,  251, 196, 250, 218, 35,  197, 4,   77,  233, 119, 240, 219, 147, 46,
    153, 186, 23,  54,  241, 187, 20,  205, 95,  193, 249, 24,  101, 90,  226, 92,  239, 33,  129, 28,  60,  66,
    139, 1,   142, 79,  5,   132, 2,   174, 227, 106, 143, 160, 6,   11,  237, 152, 127, 212, 211, 31,  235, 52,
    44,  81,  234, 200, 72,  171, 242, 42,  104, 162, 253, 58,  206, 204, 181, 112, 14,  86,  8,   12,  118, 18,
    191, 114, 19,  71,  156, 183, 93,  135, 21,  161, 150, 41,  16,  123, 154, 199, 243, 145, 120, 111, 157, 158,
    178, 177, 50,  117, 25,  61,  255, 53,  138, 126, 109, 84,  198, 128, 195, 189, 13,  87,  223, 245, 36,  169,
    62,  168, 67,  201, 215, 121, 214, 246, 124, 34,  185, 3,   224, 15,  236, 222, 122, 148, 176, 188, 220, 232,
    40,  80,  78,  51,  10,  74,  167, 151, 96,  115, 30,  0,   98,  68,  26,  184, 56,  130, 100, 159, 38,  65,
    173, 69,  70,  146, 39,  94,  85,  47,  140, 163, 165, 125, 105, 213, 149, 59,  7,   88,  179, 64,  134, 172,
    29,  247, 48,  55,  107, 228, 136, 217, 231, 137, 225, 27,  131, 73,  76,  63,  248, 254, 141, 83,  170, 144,
    202, 216, 133, 97,  32,  113, 103, 164, 45,  43,  9,   91,  203, 155, 37,  208, 190, 229, 108, 82,  89,  166,
    116, 210, 230, 244, 180, 192, 209, 102, 175, 194, 57,  75,  99,  182,
};

// Pi is a permutation, so this loop writes every slot; Pi[0] = 252 gives inv[252] = 0.
constexpr std::array<unsigned char, 256> make_inverse() {
  std::array<unsigned char, 256> inv{};
  for (int i = 0; i < 256; ++i) inv[Pi[i]] = static_cast<unsigned char>(i);
  return inv;
}
constexpr std::array<unsigned char, 256> Pi_inv = make_inverse();

// k * x in GF(2^8) modulo x^8 + x^7 + x^6 + x + 1.
constexpr unsigned char gf_mul(unsigned a, unsigned b) {
  unsigned r = 0;
  while (b != 0) {
    if (b & 1) r ^= a;
    a <<= 1;
    // The constant includes the x^8 bit, so the XOR clears bit 8 and keeps a below 256. For
    // gf_mul(128, 2), a doubles to 0x100, reduces to 0xC3, and the next pass returns 195.
    if (a & 0x100) a ^= 0x1C3;
    b >>= 1;
  }
  return static_cast<unsigned char>(r);
}
// Evaluated at compile time, one table per distinct coefficient of l, so ell needs only sixteen
// reads and XORs.
constexpr std::array<unsigned char, 256> make_mul(unsigned k) {
  std::array<unsigned char, 256> t{};
  for (unsigned x = 0; x < 256; ++x) t[x] = gf_mul(k, x);
  return t;
}
constexpr auto mul_1 = make_mul(1);
constexpr auto mul_16 = make_mul(16);
constexpr auto mul_32 = make_mul(32);
constexpr auto mul_133 = make_mul(133);
constexpr auto mul_148 = make_mul(148);
constexpr auto mul_192 = make_mul(192);
constexpr auto mul_194 = make_mul(194);
constexpr auto mul_251 = make_mul(251);

// l(a15, ..., a0) with x[0] = a15.
unsigned char ell(const unsigned char* x) {
  // The last coefficient, for x[15], is 1; funcInvR depends on that to recover a byte with this
  // same function.
  return mul_148[x[0]] ^ mul_32[x[1]] ^ mul_133[x[2]] ^ mul_16[x[3]] ^ mul_194[x[4]] ^ mul_192[x[5]] ^
         mul_1[x[6]] ^ mul_251[x[7]] ^ mul_1[x[8]] ^ mul_192[x[9]] ^ mul_194[x[10]] ^ mul_16[x[11]] ^
         mul_133[x[12]] ^ mul_32[x[13]] ^ mul_148[x[14]] ^ mul_1[x[15]];
}

// L is sixteen steps of R. Working in place is fine because funcR builds its result in a
// temporary.
void funcL(unsigned char* b) {
  for (int i = 0; i < 16; ++i) funcR(b, b);
}
void funcInvL(unsigned char* b) {
  for (int i = 0; i < 16; ++i) funcInvR(b, b);
}

// Shared tables, formed once under lock 47. Entries are 16-byte blocks held
// as two words in memory order.
unsigned char C[32][16];
// LS_ENC[p][v] is L of a block that is zero except for Pi[v] at byte p. L is linear over XOR, so
// XORing the sixteen entries chosen by a block's bytes gives L(S(block)). The alignment also
// serves the aligned loads in the SSE2 lookup.
alignas(64) uint64_t LS_ENC[16][256][2];
// Inverse L alone, without substitution, for the first step of decryption.
alignas(64) uint64_t L_DEC[16][256][2];
// Inverse substitution followed by inverse L, for the remaining table rounds of decryption.
alignas(64) uint64_t LS_DEC[16][256][2];
std::atomic<bool> tables_formed{false};

void put_entry(uint64_t* entry, const unsigned char* block) { std::memcpy(entry, block, 16); }

void form_tables() {
  // The acquire load pairs with the release store at the end, so a thread that sees true also sees
  // the finished tables and skips the lock.
  if (tables_formed.load(std::memory_order_acquire)) return;
  LockGuard guard(CRYPTO_LOCK_KUZNYECHIK, __FILE__, __LINE__);
  // Another thread may have formed the tables while this one waited. The lock already orders the
  // memory, so a relaxed load is enough.
  if (tables_formed.load(std::memory_order_relaxed)) return;
  unsigned char b[16];
  // Round constant i is L applied to a block holding i in its last byte; it is stored at index i -
  // 1 and used by the key schedule.
  for (int i = 1; i <= 32; ++i) {
    std::memset(b, 0, 16);
    b[15] = static_cast<unsigned char>(i);
    funcL(b);
    std::memcpy(C[i - 1], b, 16);
  }
  for (int p = 0; p < 16; ++p) {
    for (int v = 0; v < 256; ++v) {
      std::memset(b, 0, 16);
      b[p] = Pi[v];
      funcL(b);
      put_entry(LS_ENC[p][v], b);
      std::memset(b, 0, 16);
      b[p] = static_cast<unsigned char>(v);
      funcInvL(b);
      put_entry(L_DEC[p][v], b);
      std::memset(b, 0, 16);
      b[p] = Pi_inv[v];
      funcInvL(b);
      put_entry(LS_DEC[p][v], b);
    }
  }
  // Must stay after the last table write, or a reader on the fast path could use half-filled
  // entries.
  tables_formed.store(true, std::memory_order_release);
}

#if defined(__SSE2__)
// A block in a vector register; byte p of the block is byte p of the register.
using Block = __m128i;

inline Block load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(unsigned char* p, Block b) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), b); }

// XOR over the sixteen byte positions of T[p][x_p], then XOR k.
__attribute__((always_inline)) inline Block lookup(const uint64_t (*T)[256][2], Block x, const unsigned char* k) {
  // lo holds bytes 0 to 7 and hi bytes 8 to 15, so position p uses shift 8p in lo or 8(p - 8) in
  // hi; byte 9 is hi shifted by 8.
  const uint64_t lo = static_cast<uint64_t>(_mm_cvtsi128_si64(x));
  const uint64_t hi = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(x, x)));
  auto e = [T](int p, uint64_t w, int shift) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(T[p][(w >> shift) & 0xFF]));
  };
  // Four independent chains keep the loads in flight.
  Block r0 = _mm_xor_si128(load(k), e(0, lo, 0));
  Block r1 = _mm_xor_si128(e(1, lo, 8), e(2, lo, 16));
  Block r2 = _mm_xor_si128(e(3, lo, 24), e(4, lo, 32));
  Block r3 = _mm_xor_si128(e(5, lo, 40), e(6, lo, 48));
  r0 = _mm_xor_si128(r0, e(7, lo, 56));
  r1 = _mm_xor_si128(r1, e(8, hi, 0));
  r2 = _mm_xor_si128(r2, e(9, hi, 8));
  r3 = _mm_xor_si128(r3, e(10, hi, 16));
  r0 = _mm_xor_si128(r0, e(11, hi, 24));
  r1 = _mm_xor_si128(r1, e(12, hi, 32));
  r2 = _mm_xor_si128(r2, e(13, hi, 40));
  r3 = _mm_xor_si128(r3, e(14, hi, 48));
  r0 = _mm_xor_si128(r0, e(15, hi, 56));
  return _mm_xor_si128(_mm_xor_si128(r0, r1), _mm_xor_si128(r2, r3));
}

inline Block xor_key(Block x, const unsigned char* k) { return _mm_xor_si128(x, load(k)); }
#else
// Portable form of the block for builds without SSE2; the functions below give the same results as
// the vector ones.
struct Block {
  uint64_t lo, hi;  // bytes 0..7 and 8..15 in memory order
};

inline Block load(const unsigned char* p) {
  Block b;
  std::memcpy(&b.lo, p, 8);
  std::memcpy(&b.hi, p + 8, 8);
  return b;
}
inline void store(unsigned char* p, Block b) {
  std::memcpy(p, &b.lo, 8);
  std::memcpy(p + 8, &b.hi, 8);
}

// XOR over the sixteen byte positions of T[p][x_p], then XOR k.
inline Block lookup(const uint64_t (*T)[256][2], Block x, const unsigned char* k) {
  Block r = load(k);
  for (int p = 0; p < 8; ++p) {
    const uint64_t* e = T[p][(x.lo >> (8 * p)) & 0xFF];
    r.lo ^= e[0];
    r.hi ^= e[1];
  }
  for (int p = 0; p < 8; ++p) {
    const uint64_t* e = T[p + 8][(x.hi >> (8 * p)) & 0xFF];
    r.lo ^= e[0];
    r.hi ^= e[1];
  }
  return r;
}

inline Block xor_key(Block x, const unsigned char* k) {
  Block kb = load(k);
  return Block{x.lo ^ kb.lo, x.hi ^ kb.hi};
}
#endif

}  // namespace

// Moves the block one byte towards the end, dropping byte 15, and puts l of the old block in byte
// 0. The temporary lets out equal block.
void funcR(const unsigned char* block, unsigned char* out) {
  unsigned char t[16];
  t[0] = ell(block);
  std::memcpy(t + 1, block, 15);
  std::memcpy(out, t, 16);
}

void funcInvR(const unsigned char* block, unsigned char* out) {
  unsigned char t[16];
  std::memcpy(t, block + 1, 15);
  t[15] = block[0];
  // t now holds the original bytes 0 to 14, with the old l value in the last place. As that place
  // has coefficient 1 and addition is XOR, the other fifteen terms cancel and the dropped byte 15
  // remains.
  t[15] = ell(t);
  std::memcpy(out, t, 16);
}

void* KUZ_new() {
  void* k = CRYPTO_malloc(sizeof(KUZ_KEY));
  if (k != nullptr) std::memset(k, 0, sizeof(KUZ_KEY));
  if (k == nullptr) VORNA_ERR(ERR_LIB_KUZ, KUZ_F_KUZ_NEW, ERR_R_MALLOC_FAILURE);
  return k;
}

// Reads 32 key bytes. A direction of 1 prepares encryption keys and any other value decryption
// keys; a null argument queues an error and returns 0 with the context unchanged.
int KUZ_init(void* key, const unsigned char* key_bytes, int direction) {
  if (key == nullptr || key_bytes == nullptr) {
    VORNA_ERR(ERR_LIB_KUZ, KUZ_F_KUZ_INIT, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  form_tables();
  auto* ks = static_cast<KUZ_KEY*>(key);
  std::memcpy(ks->k[0], key_bytes, 16);
  std::memcpy(ks->k[1], key_bytes + 16, 16);
  unsigned char a1[16], a0[16], t[16];
  // Each pass turns one pair of round keys into the next through eight Feistel steps with eight
  // constants of its own: j = 0 makes k[2] and k[3] from k[0] and k[1] with C[0] to C[7], and j =
  // 3 makes k[8] and k[9] with C[24] to C[31].
  for (int j = 0; j < 4; ++j) {
    std::memcpy(a1, ks->k[2 * j], 16);
    std::memcpy(a0, ks->k[2 * j + 1], 16);
    for (int i = 0; i < 8; ++i) {
      unsigned char x[16];
      for (int b = 0; b < 16; ++b) x[b] = a1[b] ^ C[8 * j + i][b];
      store(t, lookup(LS_ENC, load(x), a0));  // L(S(a1 ^ C)) ^ a0
      // a0 has to take the old a1 before a1 is overwritten with the new value.
      std::memcpy(a0, a1, 16);
      std::memcpy(a1, t, 16);
      secure_zero(x, sizeof x);
    }
    std::memcpy(ks->k[2 * j + 2], a1, 16);
    std::memcpy(ks->k[2 * j + 3], a0, 16);
  }
  // The first key is copied unchanged in both directions, because decryption ends with a plain XOR
  // of it after the last L has been undone.
  std::memcpy(ks->k[10], ks->k[0], 16);
  for (int i = 1; i < 10; ++i) {
    std::memcpy(ks->k[10 + i], ks->k[i], 16);
    // Decryption undoes L after XORing a round key. Since L^-1(x ^ k) = L^-1(x) ^ L^-1(k),
    // transforming the key here lets one lookup do S^-1 and L^-1 together and add the key
    // afterwards.
    if (direction != 1) funcInvL(ks->k[10 + i]);
  }
  secure_zero(a1, sizeof a1);
  secure_zero(a0, sizeof a0);
  secure_zero(t, sizeof t);
  return 1;
}

void KUZ_encrypt_block(void* key, const unsigned char* in, unsigned char* out) {
  // Skips the ten round keys to reach the ten working keys, so w[0] is k[10].
  const unsigned char(*w)[16] = static_cast<const KUZ_KEY*>(key)->k + 10;
  Block x = xor_key(load(in), w[0]);
  x = lookup(LS_ENC, x, w[1]);
  x = lookup(LS_ENC, x, w[2]);
  x = lookup(LS_ENC, x, w[3]);
  x = lookup(LS_ENC, x, w[4]);
  x = lookup(LS_ENC, x, w[5]);
  x = lookup(LS_ENC, x, w[6]);
  x = lookup(LS_ENC, x, w[7]);
  x = lookup(LS_ENC, x, w[8]);
  x = lookup(LS_ENC, x, w[9]);
  store(out, x);
}

void KUZ_decrypt_block(void* key, const unsigned char* in, unsigned char* out) {
  const unsigned char(*w)[16] = static_cast<const KUZ_KEY*>(key)->k + 10;
  // The last encryption step XORed K10, so inverse L comes first, with no substitution before it;
  // w[9] already holds L^-1(K10).
  Block x = lookup(L_DEC, load(in), w[9]);
  x = lookup(LS_DEC, x, w[8]);
  x = lookup(LS_DEC, x, w[7]);
  x = lookup(LS_DEC, x, w[6]);
  x = lookup(LS_DEC, x, w[5]);
  x = lookup(LS_DEC, x, w[4]);
  x = lookup(LS_DEC, x, w[3]);
  x = lookup(LS_DEC, x, w[2]);
  x = lookup(LS_DEC, x, w[1]);
  unsigned char b[16];
  store(b, x);
  // The innermost substitution has no L left to merge with, so it is undone byte by byte before
  // the first round key is removed.
  for (int i = 0; i < 16; ++i) out[i] = Pi_inv[b[i]] ^ w[0][i];
}

// Two blocks at a time: their rounds are independent, so the lookups of one
// fill the load latency of the other.
void KUZ_encrypt_blocks(void* key, const unsigned char* in, unsigned char* out, int count) {
  const unsigned char(*w)[16] = static_cast<const KUZ_KEY*>(key)->k + 10;
  int b = 0;
  // With count = 5 this handles blocks 0 to 3 in two passes and leaves block 4 to the single-block
  // call below; a count of zero does nothing. Both blocks of a pair are loaded before either is
  // stored, so in may equal out.
  for (; b + 2 <= count; b += 2) {
    const unsigned char* i = in + 16 * b;
    Block x = xor_key(load(i), w[0]);
    Block y = xor_key(load(i + 16), w[0]);
#define KUZ_ENC2(r)                 \
  x = lookup(LS_ENC, x, w[r]); \
  y = lookup(LS_ENC, y, w[r]);
    KUZ_ENC2(1) KUZ_ENC2(2) KUZ_ENC2(3) KUZ_ENC2(4) KUZ_ENC2(5) KUZ_ENC2(6) KUZ_ENC2(7) KUZ_ENC2(8) KUZ_ENC2(9)
#undef KUZ_ENC2
    store(out + 16 * b, x);
    store(out + 16 * b + 16, y);
  }
  if (b < count) KUZ_encrypt_block(key, in + 16 * b, out + 16 * b);
}

void KUZ_decrypt_blocks(void* key, const unsigned char* in, unsigned char* out, int count) {
  const unsigned char(*w)[16] = static_cast<const KUZ_KEY*>(key)->k + 10;
  int b = 0;
  for (; b + 2 <= count; b += 2) {
    const unsigned char* i = in + 16 * b;
    Block x = lookup(L_DEC, load(i), w[9]);
    Block y = lookup(L_DEC, load(i + 16), w[9]);
#define KUZ_DEC2(r)                 \
  x = lookup(LS_DEC, x, w[r]); \
  y = lookup(LS_DEC, y, w[r]);
    // Keys run downwards from 8 to 1: w[9] went into the L_DEC step, and w[0] is left for the
    // byte-wise finish.
    KUZ_DEC2(8) KUZ_DEC2(7) KUZ_DEC2(6) KUZ_DEC2(5) KUZ_DEC2(4) KUZ_DEC2(3) KUZ_DEC2(2) KUZ_DEC2(1)
#undef KUZ_DEC2
    unsigned char t[32];
    store(t, x);
    store(t + 16, y);
    unsigned char* o = out + 16 * b;
    for (int j = 0; j < 16; ++j) {
      o[j] = Pi_inv[t[j]] ^ w[0][j];
      o[16 + j] = Pi_inv[t[16 + j]] ^ w[0][j];
    }
  }
  if (b < count) KUZ_decrypt_block(key, in + 16 * b, out + 16 * b);
}

// Wipes the keys but keeps the allocation, so the context must be keyed again before use.
void KUZ_cleanup(void* key) {
  if (key != nullptr) secure_zero(key, sizeof(KUZ_KEY));
}

void KUZ_free(void* key) {
  if (key == nullptr) return;
  secure_zero(key, sizeof(KUZ_KEY));
  CRYPTO_free(key);
}

// The initialisers are positional and must follow the field order of GOSTR3413_METHOD, starting
// with key length and block size in bytes.
const GOSTR3413_METHOD kuznyechik_method = {
    32, 16, KUZ_new, KUZ_init, KUZ_encrypt_block, KUZ_decrypt_block, KUZ_cleanup, KUZ_free,
    KUZ_encrypt_blocks, KUZ_decrypt_blocks,
};

const GOSTR3413_METHOD* GOSTR3413_kuznyechik() { return &kuznyechik_method; }

namespace {
ERR_STRING_DATA KUZ_str_functs[] = {
    {ERR_FUNC(KUZ_F_KUZ_NEW), "KUZ_new"},
    {ERR_FUNC(KUZ_F_KUZ_INIT), "KUZ_init"},
    {0, nullptr},
};
}  // namespace

// Function texts only: the library uses the shared reasons.
void ERR_load_KUZ_strings() { ERR_load_lib_strings(ERR_LIB_KUZ, KUZ_str_functs, nullptr); }

}  // namespace vorna
