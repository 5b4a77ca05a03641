// GOST R 34.11-94.
#include "symmetric/gosth.hpp"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/check_ram.hpp"
#include "core/err.hpp"
#include "core/mem.hpp"
#include "core/osrand.hpp"
#include "core/path.hpp"
#include "symmetric/gost89_core.hpp"
#include "symmetric/selftest.hpp"

namespace vorna {

static_assert(std::endian::native == std::endian::little, "the step function reads values as little-endian words");

namespace {

// The step constant C3 as a 256-bit value, word 0 least significant (C2 = C4 = 0).
constexpr uint64_t kC3[4] = {0xff00ff00ff00ff00ULL, 0x00ff00ff00ff00ffULL, 0xff0000ff00ffff00ULL,
                             0xff00ffff000000ffULL};

// A(y4 y3 y2 y1) = (y1 XOR y2) y4 y3 y2 on 64-bit parts, y1 = word 0.
inline void a_map(uint64_t* y) {
  const uint64_t t = y[0] ^ y[1];
  y[0] = y[1];
  y[1] = y[2];
  y[2] = y[3];
  y[3] = t;
}

// P moves byte 8k + i to byte 4i + k: key word i gathers byte i of each 64-bit part.
inline void p_map(const uint64_t* w, uint32_t* key) {
  for (int i = 0; i < 8; ++i) {
    const int s = 8 * i;
    key[i] = static_cast<uint32_t>((w[0] >> s) & 0xFF) | static_cast<uint32_t>((w[1] >> s) & 0xFF) << 8 |
             static_cast<uint32_t>((w[2] >> s) & 0xFF) << 16 | static_cast<uint32_t>((w[3] >> s) & 0xFF) << 24;
  }
}

// The round function over an expanded table: substitution and 11-bit rotation.
#define VORNA_GOSTH_F(t, x) \
  ((t)[(x) & 0xFF] + (t)[256 + (((x) >> 8) & 0xFF)] + (t)[512 + (((x) >> 16) & 0xFF)] + (t)[768 + ((x) >> 24)])

// Two rounds of each of the four chains, chain c under key k[c].
#define VORNA_GOSTH_R2(i, j)                      \
  do {                                            \
    uint32_t x0 = a0 + k[0][i], x1 = a1 + k[1][i]; \
    uint32_t x2 = a2 + k[2][i], x3 = a3 + k[3][i]; \
    b0 ^= VORNA_GOSTH_F(t, x0);                   \
    b1 ^= VORNA_GOSTH_F(t, x1);                   \
    b2 ^= VORNA_GOSTH_F(t, x2);                   \
    b3 ^= VORNA_GOSTH_F(t, x3);                   \
    x0 = b0 + k[0][j];                            \
    x1 = b1 + k[1][j];                            \
    x2 = b2 + k[2][j];                            \
    x3 = b3 + k[3][j];                            \
    a0 ^= VORNA_GOSTH_F(t, x0);                   \
    a1 ^= VORNA_GOSTH_F(t, x1);                   \
    a2 ^= VORNA_GOSTH_F(t, x2);                   \
    a3 ^= VORNA_GOSTH_F(t, x3);                   \
  } while (0)

// GOST 28147-89 encryption of the four 64-bit parts of H, part c under key c,
// interleaved so that the four independent chains overlap. Part c is N1 =
// h[2c], N2 = h[2c + 1]; the result s has the same layout.
void encrypt4(const uint32_t* t, const uint32_t (*k)[8], const uint32_t* h, uint32_t* s) {
  uint32_t a0 = h[0], b0 = h[1], a1 = h[2], b1 = h[3], a2 = h[4], b2 = h[5], a3 = h[6], b3 = h[7];
  for (int r = 0; r < 3; ++r) {
    VORNA_GOSTH_R2(0, 1);
    VORNA_GOSTH_R2(2, 3);
    VORNA_GOSTH_R2(4, 5);
    VORNA_GOSTH_R2(6, 7);
  }
  VORNA_GOSTH_R2(7, 6);
  VORNA_GOSTH_R2(5, 4);
  VORNA_GOSTH_R2(3, 2);
  VORNA_GOSTH_R2(1, 0);
  // The last round does not exchange the halves.
  s[0] = b0;
  s[1] = a0;
  s[2] = b1;
  s[3] = a1;
  s[4] = b2;
  s[5] = a2;
  s[6] = b3;
  s[7] = a3;
}

#undef VORNA_GOSTH_R2
#undef VORNA_GOSTH_F

// psi^n over 16-bit parts: y[0..15] holds the value (y1 = y[0]); the buffer
// must have room for 16 + n parts, and the result is y[n .. n + 15].
inline void psi_n(uint16_t* y, int n) {
  for (int i = 0; i < n; ++i) y[16 + i] = y[i] ^ y[i + 1] ^ y[i + 2] ^ y[i + 3] ^ y[i + 12] ^ y[i + 15];
}

// Everything a step derives from H and M, wiped in one go at its end: the
// hash carries secrets (passwords, shared keys).
struct StepScratch {
  uint64_t u[4], v[4], w[4];
  uint32_t k[4][8];
  uint32_t s[8];
  uint16_t y[16 + 61], z[16 + 61];
  uint16_t m16[16], h16[16];
};

void step(const uint32_t* table, uint32_t* H, const unsigned char* M) {
  StepScratch t;
  uint64_t* u = t.u;
  uint64_t* v = t.v;
  uint64_t* w = t.w;
  std::memcpy(u, H, 32);
  std::memcpy(v, M, 32);
  for (int j = 0; j < 4; ++j) w[j] = u[j] ^ v[j];
  p_map(w, t.k[0]);
  for (int i = 1; i < 4; ++i) {
    a_map(u);
    if (i == 2) {
      for (int j = 0; j < 4; ++j) u[j] ^= kC3[j];
    }
    a_map(v);
    a_map(v);
    for (int j = 0; j < 4; ++j) w[j] = u[j] ^ v[j];
    p_map(w, t.k[i]);
  }
  encrypt4(table, t.k, H, t.s);

  // H := psi^61(H XOR psi(M XOR psi^12(S))).
  uint16_t* y = t.y;
  uint16_t* z = t.z;
  std::memcpy(y, t.s, 32);
  psi_n(y, 12);
  std::memcpy(t.m16, M, 32);
  std::memcpy(t.h16, H, 32);
  for (int i = 0; i < 16; ++i) z[i] = y[12 + i] ^ t.m16[i];
  psi_n(z, 1);
  for (int i = 0; i < 16; ++i) y[i] = z[1 + i] ^ t.h16[i];
  psi_n(y, 61);
  std::memcpy(H, y + 61, 32);
  secure_zero_inline(&t, sizeof t);
}

// a := a + b modulo 2^256, sixteen 16-bit limbs each.
inline void add_limbs(uint16_t* a, const unsigned char* b) {
  uint32_t carry = 0;
  for (int i = 0; i < 16; ++i) {
    carry += static_cast<uint32_t>(a[i]) + (static_cast<uint32_t>(b[2 * i]) | static_cast<uint32_t>(b[2 * i + 1]) << 8);
    a[i] = static_cast<uint16_t>(carry);
    carry >>= 16;
  }
}

// length := length + bits modulo 2^256, keeping the count of limbs in use.
inline void add_length(GOSTH_CTX* ctx, uint32_t bits) {
  uint32_t carry = bits;
  for (int i = 0; i < 16 && carry != 0; ++i) {
    carry += ctx->length[i];
    ctx->length[i] = static_cast<uint16_t>(carry);
    carry >>= 16;
  }
  uint32_t n = 16;
  while (n > 0 && ctx->length[n - 1] == 0) --n;
  ctx->length_limbs = n;
}

// One message block: H := STEP(H, M), length += 256, checksum += M.
inline void process_block(GOSTH_CTX* ctx, const unsigned char* block) {
  step(ctx->cipher.table, ctx->H, block);
  add_length(ctx, 256);
  add_limbs(ctx->checksum, block);
}

// The digest written by the one-shot functions when the caller gives no buffer.
thread_local unsigned char tls_digest[32];
thread_local unsigned char tls_file_digest[32];

}  // namespace

void STEP(GOSTH_CTX* ctx, const unsigned char* block) {
  if (ctx == nullptr || block == nullptr || ctx->cipher.table == nullptr) return;
  step(ctx->cipher.table, ctx->H, block);
}

GOSTH_CTX* GOSTH_new() { return static_cast<GOSTH_CTX*>(gost89::new_tested(sizeof(GOSTH_CTX), GOSTE_F_GOSTH_NEW)); }

void GOSTH_clean(GOSTH_CTX* ctx) {
  if (ctx == nullptr) return;
  GOSTE_clean(&ctx->cipher);
  secure_zero(ctx, sizeof(GOSTH_CTX));
}

void GOSTH_free(GOSTH_CTX* ctx) {
  if (ctx == nullptr) return;
  GOSTH_clean(ctx);
  CRYPTO_free(ctx);
}

GOSTH_CTX* GOSTH_clone(const GOSTH_CTX* ctx) {
  if (ctx == nullptr) return nullptr;
  auto* copy = static_cast<GOSTH_CTX*>(CRYPTO_malloc(sizeof(GOSTH_CTX)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, ctx, sizeof(GOSTH_CTX));
  // The copy forms its own table from its own S-box copy, so that the two
  // contexts never share an owned table.
  copy->cipher.owned_table = nullptr;
  copy->cipher.table = nullptr;
  unsigned char sbox[64];
  std::memcpy(sbox, ctx->cipher.sbox, sizeof sbox);
  if (ctx->cipher.table != nullptr && !GOSTE_form_stable(&copy->cipher, sbox)) {
    GOSTH_free(copy);
    return nullptr;
  }
  return copy;
}

int GOSTH_init(GOSTH_CTX* ctx, const uint32_t* start, const unsigned char* sbox) {
  if (ctx == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return 0;
  }
  const uint64_t marker = ctx->selftest_marker;
  if (!GOSTH_check(ctx)) return 0;
  GOSTH_clean(ctx);
  ctx->selftest_marker = marker;
  if (!GOSTE_form_stable(&ctx->cipher, sbox != nullptr ? sbox : GOSTH_get_sbox())) return 0;
  if (start != nullptr) std::memcpy(ctx->H, start, sizeof ctx->H);
  ctx->count = -1;
  return 1;
}

int CP_GOSTH_init(GOSTH_CTX* ctx, const uint32_t* start, const unsigned char* sbox) {
  if (!GOSTH_init(ctx, start, sbox)) return 0;
  ctx->count = 0;
  return 1;
}

namespace {

int hash_init(GOSTH_CTX* ctx, const uint32_t* start, int id, int (*init)(GOSTH_CTX*, const uint32_t*, const unsigned char*)) {
  if (ctx == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return 0;
  }
  const unsigned char* sbox = GOSTH_nid2sbox(id);
  if (sbox == nullptr) {
    // GOSTH_nid2sbox has set last error 13.
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return 0;
  }
  GOSTH_clean(ctx);
  return init(ctx, start, sbox);
}

}  // namespace

int GOSTH_hash_init(GOSTH_CTX* ctx, const uint32_t* start, int id) { return hash_init(ctx, start, id, GOSTH_init); }

int CP_GOSTH_hash_init(GOSTH_CTX* ctx, const uint32_t* start, int id) {
  return hash_init(ctx, start, id, CP_GOSTH_init);
}

int GOSTH_update(GOSTH_CTX* ctx, const void* data, int len) {
  if (ctx == nullptr || data == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return 0;
  }
  if (len < 1) return 0;
  if (ctx->cipher.table == nullptr || ctx->count < -1 || ctx->count > 31) {
    // Never initialised, or the initialisation failed.
    ERR_set_last_error(LAST_ERROR_INTERNAL);
    return 0;
  }
  if (ctx->count == -1) ctx->count = 0;
  const auto* p = static_cast<const unsigned char*>(data);
  int left = len;
  if (ctx->count > 0) {
    const int room = 32 - ctx->count;
    if (left < room) {
      std::memcpy(ctx->block + ctx->count, p, static_cast<size_t>(left));
      ctx->count += left;
      return len;
    }
    std::memcpy(ctx->block + ctx->count, p, static_cast<size_t>(room));
    process_block(ctx, ctx->block);
    p += room;
    left -= room;
    ctx->count = 0;
  }
  for (; left >= 32; left -= 32, p += 32) process_block(ctx, p);
  if (left > 0) std::memcpy(ctx->block, p, static_cast<size_t>(left));
  ctx->count = left;
  return len;
}

int GOSTH_final(GOSTH_CTX* ctx, unsigned char* out) {
  if (ctx == nullptr || out == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return 0;
  }
  if (ctx->cipher.table == nullptr || ctx->count < -1 || ctx->count > 31) {
    ERR_set_last_error(LAST_ERROR_INTERNAL);
    return 0;
  }
  if (ctx->count != 0) {
    const int count = ctx->count < 0 ? 0 : ctx->count;
    std::memset(ctx->block + count, 0, static_cast<size_t>(32 - count));
    add_length(ctx, 8u * static_cast<uint32_t>(count));
    add_limbs(ctx->checksum, ctx->block);
    step(ctx->cipher.table, ctx->H, ctx->block);
  }
  unsigned char v[32];
  for (int i = 0; i < 16; ++i) {
    v[2 * i] = static_cast<unsigned char>(ctx->length[i]);
    v[2 * i + 1] = static_cast<unsigned char>(ctx->length[i] >> 8);
  }
  step(ctx->cipher.table, ctx->H, v);
  for (int i = 0; i < 16; ++i) {
    v[2 * i] = static_cast<unsigned char>(ctx->checksum[i]);
    v[2 * i + 1] = static_cast<unsigned char>(ctx->checksum[i] >> 8);
  }
  step(ctx->cipher.table, ctx->H, v);
  secure_zero(v, sizeof v);
  if (!HVXLIB_check_ram(out, 32)) {
    VORNA_ERR(ERR_LIB_GOSTE, GOSTE_F_GOSTH_FINAL, ERR_R_CHECK_RAM);
    return 0;
  }
  unsigned char h[32];
  std::memcpy(h, ctx->H, 32);
  for (int i = 0; i < 32; ++i) out[i] = h[31 - i];
  secure_zero(h, sizeof h);
  // Nothing of the message stays behind: the context is initialised again
  // before the next message anyway.
  secure_zero(ctx->H, sizeof ctx->H);
  secure_zero(ctx->checksum, sizeof ctx->checksum);
  secure_zero(ctx->block, sizeof ctx->block);
  return 32;
}

unsigned char* GOSTH(const void* data, uint32_t len, const uint32_t* start, const unsigned char* sbox,
                     unsigned char* out) {
  if (len > 0x7FFFFFFFu) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return nullptr;
  }
  unsigned char* dst = out != nullptr ? out : tls_digest;
  GOSTH_CTX ctx;
  std::memset(&ctx, 0, sizeof ctx);
  unsigned char* result = nullptr;
  if (GOSTH_init(&ctx, start, sbox) &&
      (len == 0 || GOSTH_update(&ctx, data, static_cast<int>(len)) == static_cast<int>(len)) &&
      GOSTH_final(&ctx, dst) == 32) {
    result = dst;
  }
  GOSTH_clean(&ctx);
  return result;
}

unsigned char* GOSTH_file_digest(const char* path, unsigned char* out, int id) {
  if (path == nullptr) return nullptr;
  if (!CADB_file_exists(path)) {
    ERR_set_last_error(LAST_ERROR_FILE_OR_BUFFER);
    return nullptr;
  }
  const int64_t size = CADB_file_size(path);
  if (size < 0) return nullptr;
  // The read count is a signed 32-bit number.
  if (size >= 0x7FFFFFFF) {
    ERR_set_last_error(LAST_ERROR_FILE_OR_BUFFER);
    return nullptr;
  }
  // An unknown id fails (last error 13) rather than hashing under another table.
  const unsigned char* sbox = GOSTH_nid2sbox(id);
  if (sbox == nullptr) return nullptr;
  const size_t n = static_cast<size_t>(size);
  auto* buf = static_cast<unsigned char*>(std::malloc(n + 1));
  if (buf == nullptr) {
    ERR_set_last_error(LAST_ERROR_NO_MEMORY);
    return nullptr;
  }
  unsigned char* result = nullptr;
  if (CADB_read_file(path, buf, static_cast<int>(size)) != static_cast<int>(size)) {
    ERR_set_last_error(LAST_ERROR_FILE_OR_BUFFER);
  } else {
    result = GOSTH(buf, static_cast<uint32_t>(size), nullptr, sbox, out != nullptr ? out : tls_file_digest);
  }
  secure_zero(buf, n + 1);
  std::free(buf);
  return result;
}

}  // namespace vorna
