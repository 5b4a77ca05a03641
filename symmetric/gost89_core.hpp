// The GOST 28147-89 rounds over an expanded table, for the modes of this
// module. Each round is f(x + K) XOR the other half, with f the four-table sum
// that folds the eight substitutions and the 11-bit rotation together.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/err.hpp"
#include "symmetric/gost89.hpp"

namespace vorna::gost89 {

inline uint32_t load_le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

inline void store_le32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// The clear key words of a context, held in locals for the length of a call.
struct KeyWords {
  uint32_t k[8];
  explicit KeyWords(const unsigned char* key) {
    for (int i = 0; i < 8; i++) k[i] = load_le32(key + 4 * i);
  }
  ~KeyWords();
  KeyWords(const KeyWords&) = delete;
  KeyWords& operator=(const KeyWords&) = delete;
};

// The four entries occupy disjoint bits, so their sum equals their XOR; the
// round XORs them into the other half one by one, byte 2 (whose index takes
// the longest to extract) last.
#define VORNA_G89_HALF(t, u, h)                                               \
  do {                                                                         \
    (h) ^= t##0[(u) & 0xFF] ^ t##1[((u) >> 8) & 0xFF] ^ t##3[(u) >> 24];       \
    (h) ^= t##2[((u) >> 16) & 0xFF];                                           \
  } while (0)
// Two rounds: b ^= f(a + ka); a ^= f(b + kb).
#define VORNA_G89_R2(t, a, b, ka, kb) \
  do {                                \
    uint32_t u_ = (a) + (ka);         \
    VORNA_G89_HALF(t, u_, b);         \
    u_ = (b) + (kb);                  \
    VORNA_G89_HALF(t, u_, a);         \
  } while (0)

// 32 rounds, K0..K7 three times then K7..K0.
__attribute__((always_inline)) inline void encrypt(const uint32_t* tab, const uint32_t* k, uint32_t& n1,
                                                   uint32_t& n2) {
  uint32_t a = n1, b = n2;
  const uint32_t k0 = k[0], k1 = k[1], k2 = k[2], k3 = k[3], k4 = k[4], k5 = k[5], k6 = k[6], k7 = k[7];
  const uint32_t *t0 = tab, *t1 = tab + 256, *t2 = tab + 512, *t3 = tab + 768;
  VORNA_G89_R2(t, a, b, k0, k1);
  VORNA_G89_R2(t, a, b, k2, k3);
  VORNA_G89_R2(t, a, b, k4, k5);
  VORNA_G89_R2(t, a, b, k6, k7);
  VORNA_G89_R2(t, a, b, k0, k1);
  VORNA_G89_R2(t, a, b, k2, k3);
  VORNA_G89_R2(t, a, b, k4, k5);
  VORNA_G89_R2(t, a, b, k6, k7);
  VORNA_G89_R2(t, a, b, k0, k1);
  VORNA_G89_R2(t, a, b, k2, k3);
  VORNA_G89_R2(t, a, b, k4, k5);
  VORNA_G89_R2(t, a, b, k6, k7);
  VORNA_G89_R2(t, a, b, k7, k6);
  VORNA_G89_R2(t, a, b, k5, k4);
  VORNA_G89_R2(t, a, b, k3, k2);
  VORNA_G89_R2(t, a, b, k1, k0);
  // The last round does not exchange the halves.
  n1 = b;
  n2 = a;
}

// 32 rounds, K0..K7 once then K7..K0 three times.
__attribute__((always_inline)) inline void decrypt(const uint32_t* tab, const uint32_t* k, uint32_t& n1,
                                                   uint32_t& n2) {
  uint32_t a = n1, b = n2;
  const uint32_t k0 = k[0], k1 = k[1], k2 = k[2], k3 = k[3], k4 = k[4], k5 = k[5], k6 = k[6], k7 = k[7];
  const uint32_t *t0 = tab, *t1 = tab + 256, *t2 = tab + 512, *t3 = tab + 768;
  VORNA_G89_R2(t, a, b, k0, k1);
  VORNA_G89_R2(t, a, b, k2, k3);
  VORNA_G89_R2(t, a, b, k4, k5);
  VORNA_G89_R2(t, a, b, k6, k7);
  VORNA_G89_R2(t, a, b, k7, k6);
  VORNA_G89_R2(t, a, b, k5, k4);
  VORNA_G89_R2(t, a, b, k3, k2);
  VORNA_G89_R2(t, a, b, k1, k0);
  VORNA_G89_R2(t, a, b, k7, k6);
  VORNA_G89_R2(t, a, b, k5, k4);
  VORNA_G89_R2(t, a, b, k3, k2);
  VORNA_G89_R2(t, a, b, k1, k0);
  VORNA_G89_R2(t, a, b, k7, k6);
  VORNA_G89_R2(t, a, b, k5, k4);
  VORNA_G89_R2(t, a, b, k3, k2);
  VORNA_G89_R2(t, a, b, k1, k0);
  n1 = b;
  n2 = a;
}

// Two independent blocks at once (ECB and counter mode), for instruction-level
// parallelism; the same result as two calls of encrypt / decrypt.
__attribute__((always_inline)) inline void encrypt2(const uint32_t* tab, const uint32_t* k, uint32_t& n1,
                                                    uint32_t& n2, uint32_t& m1, uint32_t& m2) {
  uint32_t a = n1, b = n2, c = m1, d = m2;
  const uint32_t k0 = k[0], k1 = k[1], k2 = k[2], k3 = k[3], k4 = k[4], k5 = k[5], k6 = k[6], k7 = k[7];
  const uint32_t *t0 = tab, *t1 = tab + 256, *t2 = tab + 512, *t3 = tab + 768;
#define VORNA_G89_R2X2(ka, kb)  \
  VORNA_G89_R2(t, a, b, ka, kb); \
  VORNA_G89_R2(t, c, d, ka, kb)
  VORNA_G89_R2X2(k0, k1);
  VORNA_G89_R2X2(k2, k3);
  VORNA_G89_R2X2(k4, k5);
  VORNA_G89_R2X2(k6, k7);
  VORNA_G89_R2X2(k0, k1);
  VORNA_G89_R2X2(k2, k3);
  VORNA_G89_R2X2(k4, k5);
  VORNA_G89_R2X2(k6, k7);
  VORNA_G89_R2X2(k0, k1);
  VORNA_G89_R2X2(k2, k3);
  VORNA_G89_R2X2(k4, k5);
  VORNA_G89_R2X2(k6, k7);
  VORNA_G89_R2X2(k7, k6);
  VORNA_G89_R2X2(k5, k4);
  VORNA_G89_R2X2(k3, k2);
  VORNA_G89_R2X2(k1, k0);
  n1 = b;
  n2 = a;
  m1 = d;
  m2 = c;
}

__attribute__((always_inline)) inline void decrypt2(const uint32_t* tab, const uint32_t* k, uint32_t& n1,
                                                    uint32_t& n2, uint32_t& m1, uint32_t& m2) {
  uint32_t a = n1, b = n2, c = m1, d = m2;
  const uint32_t k0 = k[0], k1 = k[1], k2 = k[2], k3 = k[3], k4 = k[4], k5 = k[5], k6 = k[6], k7 = k[7];
  const uint32_t *t0 = tab, *t1 = tab + 256, *t2 = tab + 512, *t3 = tab + 768;
  VORNA_G89_R2X2(k0, k1);
  VORNA_G89_R2X2(k2, k3);
  VORNA_G89_R2X2(k4, k5);
  VORNA_G89_R2X2(k6, k7);
  VORNA_G89_R2X2(k7, k6);
  VORNA_G89_R2X2(k5, k4);
  VORNA_G89_R2X2(k3, k2);
  VORNA_G89_R2X2(k1, k0);
  VORNA_G89_R2X2(k7, k6);
  VORNA_G89_R2X2(k5, k4);
  VORNA_G89_R2X2(k3, k2);
  VORNA_G89_R2X2(k1, k0);
  VORNA_G89_R2X2(k7, k6);
  VORNA_G89_R2X2(k5, k4);
  VORNA_G89_R2X2(k3, k2);
  VORNA_G89_R2X2(k1, k0);
#undef VORNA_G89_R2X2
  n1 = b;
  n2 = a;
  m1 = d;
  m2 = c;
}

// 16 rounds, K0..K7 twice, halves exchanged after every round: the MAC core.
__attribute__((always_inline)) inline void mac16(const uint32_t* tab, const uint32_t* k, uint32_t& n1,
                                                 uint32_t& n2) {
  uint32_t a = n1, b = n2;
  const uint32_t k0 = k[0], k1 = k[1], k2 = k[2], k3 = k[3], k4 = k[4], k5 = k[5], k6 = k[6], k7 = k[7];
  const uint32_t *t0 = tab, *t1 = tab + 256, *t2 = tab + 512, *t3 = tab + 768;
  VORNA_G89_R2(t, a, b, k0, k1);
  VORNA_G89_R2(t, a, b, k2, k3);
  VORNA_G89_R2(t, a, b, k4, k5);
  VORNA_G89_R2(t, a, b, k6, k7);
  VORNA_G89_R2(t, a, b, k0, k1);
  VORNA_G89_R2(t, a, b, k2, k3);
  VORNA_G89_R2(t, a, b, k4, k5);
  VORNA_G89_R2(t, a, b, k6, k7);
  n1 = a;
  n2 = b;
}

#undef VORNA_G89_R2
#undef VORNA_G89_HALF

// Internal helpers shared by the mode files.
// Unmasks the context's key; on failure pushes (72, func, 12) and destroys it.
int key_open(GOSTE* ctx, int func);
// Masks the key again; on failure pushes (72, func, 12) and destroys it.
int key_close(GOSTE* ctx, int func);
// The mode updates' common entry: checks the arguments (last error 1), the
// table (last error 12 with (72, func, 12)) and copies in to out when they
// differ. Returns the buffer to work on, or NULL.
unsigned char* update_begin(GOSTE* ctx, unsigned char* in, unsigned char* out, int64_t len, int func);
// n zeroed bytes that passed the memory test, for a key-holding object; NULL
// after (72, func, 33) and last error 11, or after (72, func, 10).
void* new_tested(size_t n, int func);
// The IV, when given, into N1, N2.
inline void load_iv(GOSTE* ctx, const unsigned char* iv) {
  if (iv == nullptr) return;
  ctx->N1 = load_le32(iv);
  ctx->N2 = load_le32(iv + 4);
}
// The mode initialisers' common part after their argument check: the
// self-test hook, the IV (or NULL), the key and the table. 1, or 0 when the
// self-test fails or the table cannot be formed. A masking failure leaves the
// key clear; the next operation retries it.
int init_keyed(GOSTE* ctx, const unsigned char* key, const unsigned char* iv, const unsigned char* sbox);

// The bare cores' only check: a context without a table (or no block) leaves
// the block as it is and records last error 12 rather than crash.
inline bool core_ready(const GOSTE* ctx, const uint32_t* n1, const uint32_t* n2) {
  if (ctx != nullptr && ctx->table != nullptr && n1 != nullptr && n2 != nullptr) return true;
  ERR_set_last_error(LAST_ERROR_INTERNAL);
  return false;
}

// Byte j (0..7) of the register N1 || N2, each little-endian.
inline unsigned char reg_byte(uint32_t n1, uint32_t n2, int j) {
  return static_cast<unsigned char>((j < 4 ? n1 : n2) >> (8 * (j & 3)));
}
inline void set_reg_byte(uint32_t& n1, uint32_t& n2, int j, unsigned char v) {
  uint32_t& w = j < 4 ? n1 : n2;
  int s = 8 * (j & 3);
  w = (w & ~(0xFFu << s)) | static_cast<uint32_t>(v) << s;
}

}  // namespace vorna::gost89
