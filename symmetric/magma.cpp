/*
 * Runs the Magma block cipher as 32 Feistel rounds whose substitution and rotation come from four
 * precomputed tables. MAGMA_init forms those tables once for the process and loads the eight key
 * words, so it has to precede the block calls. The single-block and multi-block functions all end
 * in magma_run, which differs between them only in how many blocks it carries side by side and,
 * for decryption, in the order of the keys.
 */
#include "symmetric/magma.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/err.hpp"
#include "core/err_str.hpp"
#include "core/lock.hpp"
#include "core/mem.hpp"
#include "core/osrand.hpp"

namespace vorna {
namespace {

// The substitution of the standard (parameter set id-tc26-gost-28147-param-Z):
// row i is pi'_i, acting on nibble i of a word (0 least significant).
constexpr unsigned char pi_rows[8][16] = {
    {12, 4, 6, 2, 10, 5, 11, 9, 14, 8, 13, 7, 0, 3, 15, 1},
    {6, 8, 2, 3, 9, 10, 5, 12, 1, 14, 4, 7, 11, 13, 0, 15},
    {11, 3, 5, 8, 2, 15, 10, 13, 14, 1, 7, 4, 12, 9, 6, 0},
    {12, 8, 2, 1, 13, 4, 15, 6, 7, 0, 10, 5, 3, 14, 9, 11},
    {7, 15, 5, 10, 8, 1, 6, 13, 0, 9, 3, 14, 11, 4, 2, 12},
    {5, 13, 15, 6, 9, 2, 12, 10, 11, 7, 8, 1, 4, 3, 14, 0},
    {8, 14, 2, 5, 6, 9, 1, 12, 15, 4, 11, 0, 13, 10, 3, 7},
    {1, 7, 14, 13, 0, 5, 8, 3, 4, 15, 10, 6, 9, 12, 11, 2},
};

// Packed: byte 4k + i holds pi'_(2i+1)(k) in its high nibble and pi'_(2i)(k)
// in its low nibble.
constexpr std::array<unsigned char, 64> make_sbox() {
  std::array<unsigned char, 64> s{};
  for (int k = 0; k < 16; ++k)
    for (int i = 0; i < 4; ++i)
      s[4 * k + i] = static_cast<unsigned char>(pi_rows[2 * i + 1][k] << 4 | pi_rows[2 * i][k]);
  return s;
}
constexpr std::array<unsigned char, 64> sbox = make_sbox();

// T_j[x]: byte x at position j substituted, moved into place and rotated
// left by 11. Formed once under lock 29.
alignas(64) uint32_t sbox_ex[4][256];
std::atomic<bool> sbox_ex_formed{false};

void form_tables() {
  // Fast path once the tables exist; the acquire load pairs with the release store below. The
  // check is repeated under the lock because another thread may have finished first.
  if (sbox_ex_formed.load(std::memory_order_acquire)) return;
  LockGuard guard(CRYPTO_LOCK_RUS, __FILE__, __LINE__);
  if (sbox_ex_formed.load(std::memory_order_relaxed)) return;
  for (int j = 0; j < 4; ++j) {
    for (int x = 0; x < 256; ++x) {
      const int a = x >> 4, b = x & 0xF;
      // The high nibble of x is looked up in the odd row and the low nibble in the even row of
      // position j. For j = 0 and x = 0x10, sbox[4] = 0x84 gives 0x80 and sbox[0] = 0x6C gives
      // 0x0C, so v is 0x8C and the entry is 0x8C << 11 = 0x46000.
      const uint32_t v = (sbox[j + 4 * a] & 0xF0u) | (sbox[j + 4 * b] & 0x0Fu);
      const uint32_t w = v << (8 * j);
      sbox_ex[j][x] = w << 11 | w >> 21;
    }
  }
  sbox_ex_formed.store(true, std::memory_order_release);
}

inline uint32_t load_be32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline void store_be32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// The key is added modulo 2^32 by unsigned wrap-around. The four entries occupy separate bits, so
// XOR simply joins them into the rotated word.
__attribute__((always_inline)) inline uint32_t g(uint32_t a, uint32_t k) {
  const uint32_t t = a + k;
  return sbox_ex[0][t & 0xFF] ^ sbox_ex[1][(t >> 8) & 0xFF] ^ sbox_ex[2][(t >> 16) & 0xFF] ^ sbox_ex[3][t >> 24];
}

// W blocks at a time, round by round: W independent chains hide the latency
// of one round's lookups.
template <int W>
__attribute__((always_inline)) inline void magma_run(const uint32_t* k, const unsigned char* in, unsigned char* out,
                                                     bool decrypt) {
  uint32_t a1[W], a0[W];
  // All W blocks are read before any is written, which lets in and out be the same buffer.
  for (int b = 0; b < W; ++b) {
    a1[b] = load_be32(in + 8 * b);
    a0[b] = load_be32(in + 8 * b + 4);
  }
  // Two rounds that update the halves in turn instead of swapping them, so each half is back in
  // its role afterwards. The second loop needs the a1 values from the first.
  auto two = [&](uint32_t k1, uint32_t k2) {
#pragma GCC unroll 4
    for (int b = 0; b < W; ++b) a1[b] ^= g(a0[b], k1);
#pragma GCC unroll 4
    for (int b = 0; b < W; ++b) a0[b] ^= g(a1[b], k2);
  };
  auto up = [&] {
    two(k[0], k[1]);
    two(k[2], k[3]);
    two(k[4], k[5]);
    two(k[6], k[7]);
  };
  auto down = [&] {
    two(k[7], k[6]);
    two(k[5], k[4]);
    two(k[3], k[2]);
    two(k[1], k[0]);
  };
  // Encryption uses K1 to K8 three times and then K8 to K1. Decryption is exactly the reverse
  // sequence: once upwards, then three times downwards.
  if (!decrypt) {
    up();
    up();
    up();
    down();
  } else {
    up();
    down();
    down();
    down();
  }
  for (int b = 0; b < W; ++b) {
    // The halves are written crosswise because the cipher's final round does not swap them; this
    // is also what lets the same rounds with reversed keys decrypt.
    store_be32(out + 8 * b, a0[b]);
    store_be32(out + 8 * b + 4, a1[b]);
  }
}

}  // namespace

void* MAGMA_new() {
  void* k = CRYPTO_malloc(sizeof(MAGMA_KEY));
  if (k != nullptr) std::memset(k, 0, sizeof(MAGMA_KEY));
  if (k == nullptr) VORNA_ERR(ERR_LIB_MAGMA, MAGMA_F_MAGMA_NEW, ERR_R_MALLOC_FAILURE);
  return k;
}

// The direction is ignored: the key order is chosen at each block call, so one keyed context
// serves both directions.
int MAGMA_init(void* key, const unsigned char* key_bytes, int) {
  if (key == nullptr || key_bytes == nullptr) {
    VORNA_ERR(ERR_LIB_MAGMA, MAGMA_F_MAGMA_INIT, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  form_tables();
  auto* ks = static_cast<MAGMA_KEY*>(key);
  for (int i = 0; i < 8; ++i) ks->k[i] = load_be32(key_bytes + 4 * i);
  return 1;
}

void MAGMA_encrypt_block(void* key, const unsigned char* in, unsigned char* out) {
  magma_run<1>(static_cast<const MAGMA_KEY*>(key)->k, in, out, false);
}

void MAGMA_decrypt_block(void* key, const unsigned char* in, unsigned char* out) {
  magma_run<1>(static_cast<const MAGMA_KEY*>(key)->k, in, out, true);
}

namespace {

constexpr int kMagmaWays = 4;

void magma_blocks(void* key, const unsigned char* in, unsigned char* out, int count, bool decrypt) {
  const uint32_t* k = static_cast<const MAGMA_KEY*>(key)->k;
  int b = 0;
  // With count = 6, one pass takes four blocks together and the loop below takes the last two
  // singly.
  for (; b + kMagmaWays <= count; b += kMagmaWays) magma_run<kMagmaWays>(k, in + 8 * b, out + 8 * b, decrypt);
  for (; b < count; ++b) magma_run<1>(k, in + 8 * b, out + 8 * b, decrypt);
}

}  // namespace

void MAGMA_encrypt_blocks(void* key, const unsigned char* in, unsigned char* out, int count) {
  magma_blocks(key, in, out, count, false);
}

void MAGMA_decrypt_blocks(void* key, const unsigned char* in, unsigned char* out, int count) {
  magma_blocks(key, in, out, count, true);
}

void MAGMA_cleanup(void* key) {
  if (key != nullptr) secure_zero(key, sizeof(MAGMA_KEY));
}

// The key words are wiped before the memory goes back to the allocator.
void MAGMA_free(void* key) {
  if (key == nullptr) return;
  secure_zero(key, sizeof(MAGMA_KEY));
  CRYPTO_free(key);
}

const GOSTR3413_METHOD magma_method = {
    32, 8, MAGMA_new, MAGMA_init, MAGMA_encrypt_block, MAGMA_decrypt_block, MAGMA_cleanup, MAGMA_free,
    MAGMA_encrypt_blocks, MAGMA_decrypt_blocks,
};

const GOSTR3413_METHOD* GOSTR3413_magma() { return &magma_method; }

namespace {
ERR_STRING_DATA MAGMA_str_functs[] = {
    {ERR_FUNC(MAGMA_F_MAGMA_NEW), "MAGMA_new"},
    {ERR_FUNC(MAGMA_F_MAGMA_INIT), "MAGMA_init"},
    {0, nullptr},
};
}  // namespace

// Function texts only: the library uses the shared reasons.
void ERR_load_MAGMA_strings() { ERR_load_lib_strings(ERR_LIB_MAGMA, MAGMA_str_functs, nullptr); }

}  // namespace vorna
