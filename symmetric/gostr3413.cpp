#include "symmetric/gostr3413.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/err.hpp"
#include "core/err_str.hpp"
#include "core/mem.hpp"
#include "core/osrand.hpp"

namespace vorna {
namespace {

#define GOSTR3413_ERR(func, reason) VORNA_ERR(ERR_LIB_GOSTR3413, (func), (reason))

// out = a ^ b over len bytes; out may equal a or b.
inline void xor_bytes(unsigned char* out, const unsigned char* a, const unsigned char* b, int len) {
  int i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    x ^= y;
    std::memcpy(out + i, &x, 8);
  }
  for (; i < len; ++i) out[i] = a[i] ^ b[i];
}

// The counter as a big-endian number of n bytes, plus one modulo 2^(8n).
inline void counter_increment(unsigned char* c, int n) {
  for (int i = n - 1; i >= 0; --i)
    if (++c[i] != 0) break;
}

// Checks common to every update operation. Returns false (after pushing the
// entry where one is due) when nothing is to be done.
inline bool update_start(GOSTR3413* ctx, const unsigned char* in, int inlen, int* outlen, int func) {
  if (outlen != nullptr) *outlen = 0;
  if (ctx == nullptr || in == nullptr) {
    GOSTR3413_ERR(func, ERR_R_PASSED_NULL_PARAMETER);
    return false;
  }
  return inlen >= 1;
}

// Streams whole blocks for ECB and CBC: tops up the work block, processes it
// when full, then whole blocks straight from the input, and buffers the tail.
// A buffered block that this call completes would be written ahead of the
// unread input when working in place, so such a call is refused.
// `blocks` runs a run of whole blocks from the input; it returns false when
// the method has no multi-block slot, and `block` then runs them one by one.
template <class Block, class Blocks>
int stream_blocks(GOSTR3413* ctx, const unsigned char* in, int inlen, unsigned char* out, int* outlen, int func,
                  Block&& block, Blocks&& blocks) {
  if (!update_start(ctx, in, inlen, outlen, func)) return 0;
  const int n = ctx->n;
  int pos = ctx->position;
  if (out == nullptr) out = const_cast<unsigned char*>(in);
  if (pos > 0 && out == in && pos + inlen >= n) {
    GOSTR3413_ERR(func, ERR_R_INVALID_PARAMETER);
    return 0;
  }
  const int total = inlen;
  int written = 0;
  if (pos > 0) {
    int take = n - pos < inlen ? n - pos : inlen;
    std::memcpy(ctx->work + pos, in, take);
    pos += take;
    in += take;
    inlen -= take;
    if (pos < n) {
      ctx->position = pos;
      return total;
    }
    block(ctx->work, out);
    out += n;
    written += n;
    pos = 0;
  }
  if (inlen >= n && blocks(in, out, inlen / n)) {
    const int run = inlen / n * n;
    in += run;
    out += run;
    inlen -= run;
    written += run;
  }
  while (inlen >= n) {
    block(in, out);
    in += n;
    out += n;
    inlen -= n;
    written += n;
  }
  if (inlen > 0) {
    std::memcpy(ctx->work, in, inlen);
    pos = inlen;
  }
  ctx->position = pos;
  if (outlen != nullptr) *outlen = written;
  return total;
}

// For the chained modes: every block depends on the one before.
constexpr auto no_runs = [](const unsigned char*, unsigned char*, int) { return false; };

// The gamma modes: `refill` makes a new gamma block in ctx->work whenever the
// position is 0; `combine` turns len input bytes at offset `pos` of the
// segment into output (and feeds the register where the mode does).
template <class Refill, class Combine>
void gamma_bytes(GOSTR3413* ctx, const unsigned char* in, int inlen, unsigned char* out, Refill&& refill,
                 Combine&& combine) {
  const int s = ctx->s;
  int pos = ctx->position;
  while (inlen > 0) {
    if (pos == 0) refill();
    int take = s - pos < inlen ? s - pos : inlen;
    combine(in, out, pos, take);
    in += take;
    out += take;
    inlen -= take;
    pos += take;
    if (pos == s) pos = 0;
  }
  ctx->position = pos;
}

template <class Refill, class Combine>
int stream_gamma(GOSTR3413* ctx, const unsigned char* in, int inlen, unsigned char* out, int* outlen, int func,
                 Refill&& refill, Combine&& combine) {
  if (!update_start(ctx, in, inlen, outlen, func)) return 0;
  if (out == nullptr) out = const_cast<unsigned char*>(in);
  gamma_bytes(ctx, in, inlen, out, refill, combine);
  if (outlen != nullptr) *outlen = inlen;
  return inlen;
}

// The register R shifted left by k bytes over its m bytes; the freed bytes at
// the end are left for the caller to fill.
inline void register_shift(GOSTR3413* ctx, int k) {
  if (ctx->m > k) std::memmove(ctx->R, ctx->R + k, ctx->m - k);
}

// K = K shifted left by one bit over n bytes; B folded into the last byte
// when the bit shifted out was 1.
void mac_subkey(unsigned char* k, int n) {
  const unsigned char b = n == 16 ? 0x87 : 0x1B;
  const unsigned char carry = k[0] >> 7;
  for (int i = 0; i < n - 1; ++i) k[i] = static_cast<unsigned char>(k[i] << 1 | k[i + 1] >> 7);
  k[n - 1] = static_cast<unsigned char>(k[n - 1] << 1);
  if (carry) k[n - 1] ^= b;
}

void reset_running_state(GOSTR3413* ctx) {
  secure_zero(ctx->R, sizeof ctx->R);
  secure_zero(ctx->work, sizeof ctx->work);
  secure_zero(ctx->counter, sizeof ctx->counter);
  secure_zero(ctx->acc, sizeof ctx->acc);
  ctx->position = 0;
}

}  // namespace

GOSTR3413* GOSTR3413_new(const GOSTR3413_METHOD* method) {
  if (method == nullptr) {
    GOSTR3413_ERR(GOSTR3413_F_GOSTR3413_NEW, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  auto* ctx = static_cast<GOSTR3413*>(CRYPTO_malloc(sizeof(GOSTR3413)));
  if (ctx != nullptr) std::memset(static_cast<void*>(ctx), 0, sizeof(GOSTR3413));
  if (ctx == nullptr) {
    GOSTR3413_ERR(GOSTR3413_F_GOSTR3413_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  ctx->method = method;
  // Until an initialisation succeeds, update fails instead of calling nothing.
  ctx->update = dummy_update;
  if (method->new_ != nullptr) {
    ctx->key = method->new_();
    if (ctx->key == nullptr) {
      GOSTR3413_ERR(GOSTR3413_F_GOSTR3413_NEW, ERR_R_INTERNAL_ERROR);
      CRYPTO_free(ctx);
      return nullptr;
    }
  }
  return ctx;
}

int GOSTR3413_init(GOSTR3413* ctx, const unsigned char* key, const unsigned char* iv, int enc, int mode, int s,
                   int m) {
  constexpr int F = GOSTR3413_F_GOSTR3413_INIT;
  if (ctx == nullptr || key == nullptr) {
    GOSTR3413_ERR(F, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  const GOSTR3413_METHOD* meth = ctx->method;
  const int n = meth->block_size;
  s /= 8;
  m /= 8;
  // The work block, counter and accumulator hold at most 16 bytes, the register 32.
  if (n < 1 || n > 16 || s > n || m > 32 || m < 0) {
    GOSTR3413_ERR(F, ERR_R_INVALID_PARAMETER);
    return 0;
  }
  // The gamma modes and the MAC consume at least one byte per segment.
  const bool uses_s = mode == GOSTR3413_MODE_CTR || mode == GOSTR3413_MODE_OFB || mode == GOSTR3413_MODE_CFB ||
                      mode == GOSTR3413_MODE_MAC;
  if (uses_s && s < 1) {
    GOSTR3413_ERR(F, ERR_R_INVALID_PARAMETER);
    return 0;
  }
  ctx->s = s;
  ctx->m = m;
  ctx->n = n;
  reset_running_state(ctx);
  ctx->update = dummy_update;

  GOSTR3413_UPDATE op = nullptr;
  bool decrypting = false;
  switch (mode) {
    case GOSTR3413_MODE_ECB:
      op = enc ? GOSTR3413_ecb_encrypt : GOSTR3413_ecb_decrypt;
      decrypting = !enc;
      break;
    case GOSTR3413_MODE_CTR:
      if (iv == nullptr) {
        GOSTR3413_ERR(F, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
      }
      std::memcpy(ctx->counter, iv, n / 2);
      op = GOSTR3413_ctr_encrypt;
      break;
    case GOSTR3413_MODE_OFB:
    case GOSTR3413_MODE_CBC:
    case GOSTR3413_MODE_CFB:
      if (m < n) {
        GOSTR3413_ERR(F, ERR_R_INVALID_PARAMETER);
        return 0;
      }
      if (iv == nullptr) {
        GOSTR3413_ERR(F, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
      }
      std::memcpy(ctx->R, iv, m);
      if (mode == GOSTR3413_MODE_OFB) {
        op = GOSTR3413_ofb_encrypt;
      } else if (mode == GOSTR3413_MODE_CBC) {
        op = enc ? GOSTR3413_cbc_encrypt : GOSTR3413_cbc_decrypt;
        decrypting = !enc;
      } else {
        op = enc ? GOSTR3413_cfb_encrypt : GOSTR3413_cfb_decrypt;
      }
      break;
    case GOSTR3413_MODE_MAC:
      op = dummy_update;
      break;
    default:
      GOSTR3413_ERR(F, ERR_R_INVALID_PARAMETER);
      return 0;
  }
  // A method without the operations this mode runs cannot be used for it.
  if (meth->init == nullptr || (decrypting ? meth->decrypt_block : meth->encrypt_block) == nullptr) {
    GOSTR3413_ERR(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  // Only ECB and CBC decryption run the inverse cipher.
  const int direction = (mode == GOSTR3413_MODE_ECB || mode == GOSTR3413_MODE_CBC) ? enc : 1;
  if (!meth->init(ctx->key, key, direction)) {
    GOSTR3413_ERR(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  ctx->update = op;
  return 1;
}

int GOSTR3413_ecb_encrypt(GOSTR3413* ctx, const unsigned char* in, int inlen, unsigned char* out, int* outlen) {
  return stream_blocks(ctx, in, inlen, out, outlen, GOSTR3413_F_GOSTR3413_ECB_ENCRYPT,
                       [ctx](const unsigned char* i, unsigned char* o) {
                         ctx->method->encrypt_block(ctx->key, i, o);
                       },
                       [ctx](const unsigned char* i, unsigned char* o, int count) {
                         if (ctx->method->encrypt_blocks == nullptr) return false;
                         ctx->method->encrypt_blocks(ctx->key, i, o, count);
                         return true;
                       });
}

int GOSTR3413_ecb_decrypt(GOSTR3413* ctx, const unsigned char* in, int inlen, unsigned char* out, int* outlen) {
  return stream_blocks(ctx, in, inlen, out, outlen, GOSTR3413_F_GOSTR3413_ECB_DECRYPT,
                       [ctx](const unsigned char* i, unsigned char* o) {
                         ctx->method->decrypt_block(ctx->key, i, o);
                       },
                       [ctx](const unsigned char* i, unsigned char* o, int count) {
                         if (ctx->method->decrypt_blocks == nullptr) return false;
                         ctx->method->decrypt_blocks(ctx->key, i, o, count);
                         return true;
                       });
}

int GOSTR3413_cbc_encrypt(GOSTR3413* ctx, const unsigned char* in, int inlen, unsigned char* out, int* outlen) {
  return stream_blocks(ctx, in, inlen, out, outlen, GOSTR3413_F_GOSTR3413_CBC_ENCRYPT,
                       [ctx](const unsigned char* i, unsigned char* o) {
                         const int n = ctx->n;
                         unsigned char w[16];
                         xor_bytes(w, i, ctx->R, n);
                         ctx->method->encrypt_block(ctx->key, w, o);
                         register_shift(ctx, n);
                         std::memcpy(ctx->R + ctx->m - n, o, n);
                       },
                       no_runs);
}

int GOSTR3413_cbc_decrypt(GOSTR3413* ctx, const unsigned char* in, int inlen, unsigned char* out, int* outlen) {
  return stream_blocks(ctx, in, inlen, out, outlen, GOSTR3413_F_GOSTR3413_CBC_DECRYPT,
                       [ctx](const unsigned char* i, unsigned char* o) {
                         const int n = ctx->n;
                         ctx->method->decrypt_block(ctx->key, i, ctx->acc);
                         xor_bytes(ctx->acc, ctx->acc, ctx->R, n);
                         register_shift(ctx, n);
                         std::memcpy(ctx->R + ctx->m - n, i, n);
                         std::memcpy(o, ctx->acc, n);
                       },
                       no_runs);
}

int GOSTR3413_ctr_encrypt(GOSTR3413* ctx, const unsigned char* in, int inlen, unsigned char* out, int* outlen) {
  if (!update_start(ctx, in, inlen, outlen, GOSTR3413_F_GOSTR3413_CTR_ENCRYPT)) return 0;
  if (out == nullptr) out = const_cast<unsigned char*>(in);
  auto refill = [ctx] {
    ctx->method->encrypt_block(ctx->key, ctx->counter, ctx->work);
    counter_increment(ctx->counter, ctx->n);
  };
  auto combine = [ctx](const unsigned char* i, unsigned char* o, int pos, int len) {
    xor_bytes(o, i, ctx->work + pos, len);
  };
  const int n = ctx->n, total = inlen;
  if (ctx->method->encrypt_blocks != nullptr && ctx->s == n) {
    // Finish a started segment, then run whole segments several counters at a time.
    if (ctx->position > 0) {
      int take = n - ctx->position < inlen ? n - ctx->position : inlen;
      gamma_bytes(ctx, in, take, out, refill, combine);
      in += take;
      out += take;
      inlen -= take;
    }
    constexpr int kRun = 8;
    unsigned char ctrs[kRun * 16], gamma[kRun * 16];
    while (inlen >= n) {
      int count = inlen / n < kRun ? inlen / n : kRun;
      for (int b = 0; b < count; ++b) {
        std::memcpy(ctrs + b * n, ctx->counter, n);
        counter_increment(ctx->counter, n);
      }
      ctx->method->encrypt_blocks(ctx->key, ctrs, gamma, count);
      xor_bytes(out, in, gamma, count * n);
      in += count * n;
      out += count * n;
      inlen -= count * n;
    }
    secure_zero(gamma, sizeof gamma);
  }
  gamma_bytes(ctx, in, inlen, out, refill, combine);
  if (outlen != nullptr) *outlen = total;
  return total;
}

int GOSTR3413_ofb_encrypt(GOSTR3413* ctx, const unsigned char* in, int inlen, unsigned char* out, int* outlen) {
  return stream_gamma(
      ctx, in, inlen, out, outlen, GOSTR3413_F_GOSTR3413_OFB_ENCRYPT,
      [ctx] {
        const int n = ctx->n;
        ctx->method->encrypt_block(ctx->key, ctx->R, ctx->work);
        register_shift(ctx, n);
        std::memcpy(ctx->R + ctx->m - n, ctx->work, n);
      },
      [ctx](const unsigned char* i, unsigned char* o, int pos, int len) { xor_bytes(o, i, ctx->work + pos, len); });
}

int GOSTR3413_cfb_encrypt(GOSTR3413* ctx, const unsigned char* in, int inlen, unsigned char* out, int* outlen) {
  return stream_gamma(
      ctx, in, inlen, out, outlen, GOSTR3413_F_GOSTR3413_CFB_ENCRYPT,
      [ctx] {
        ctx->method->encrypt_block(ctx->key, ctx->R, ctx->work);
        register_shift(ctx, ctx->s);
      },
      [ctx](const unsigned char* i, unsigned char* o, int pos, int len) {
        xor_bytes(o, i, ctx->work + pos, len);
        std::memcpy(ctx->R + ctx->m - ctx->s + pos, o, len);
      });
}

int GOSTR3413_cfb_decrypt(GOSTR3413* ctx, const unsigned char* in, int inlen, unsigned char* out, int* outlen) {
  return stream_gamma(
      ctx, in, inlen, out, outlen, GOSTR3413_F_GOSTR3413_CFB_DECRYPT,
      [ctx] {
        ctx->method->encrypt_block(ctx->key, ctx->R, ctx->work);
        register_shift(ctx, ctx->s);
      },
      [ctx](const unsigned char* i, unsigned char* o, int pos, int len) {
        unsigned char* c = ctx->R + ctx->m - ctx->s + pos;
        std::memmove(c, i, len);
        xor_bytes(o, c, ctx->work + pos, len);
      });
}

int dummy_update(GOSTR3413*, const unsigned char*, int, unsigned char*, int* outlen) {
  if (outlen != nullptr) *outlen = 0;
  GOSTR3413_ERR(GOSTR3413_F_GOSTR3413_UPDATE, ERR_R_ILLEGAL_STATE);
  return 0;
}

int GOSTR3413_mac_update(GOSTR3413* ctx, const unsigned char* data, int len) {
  constexpr int F = GOSTR3413_F_GOSTR3413_MAC_UPDATE;
  if (ctx == nullptr || data == nullptr) {
    GOSTR3413_ERR(F, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (len < 1) return 0;
  const int n = ctx->n;
  if (n < 1) {  // never initialised
    GOSTR3413_ERR(F, ERR_R_ILLEGAL_STATE);
    return 0;
  }
  const int total = len;
  int pos = ctx->position;
  const GOSTR3413_METHOD* meth = ctx->method;
  if (pos > 0) {
    int take = n - pos < len ? n - pos : len;
    std::memcpy(ctx->work + pos, data, take);
    pos += take;
    data += take;
    len -= take;
    if (len == 0) {  // the block may be the last one: keep it
      ctx->position = pos;
      return total;
    }
    xor_bytes(ctx->acc, ctx->acc, ctx->work, n);
    meth->encrypt_block(ctx->key, ctx->acc, ctx->acc);
    pos = 0;
  }
  while (len > n) {
    xor_bytes(ctx->acc, ctx->acc, data, n);
    meth->encrypt_block(ctx->key, ctx->acc, ctx->acc);
    data += n;
    len -= n;
  }
  std::memcpy(ctx->work, data, len);
  ctx->position = len;
  return total;
}

int GOSTR3413_mac_final(GOSTR3413* ctx, unsigned char* out, int* outlen) {
  constexpr int F = GOSTR3413_F_GOSTR3413_MAC_FINAL;
  if (ctx == nullptr || out == nullptr) {
    GOSTR3413_ERR(F, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  const int n = ctx->n;
  // s is only checked by an initialisation for a mode that uses it.
  if ((n != 8 && n != 16) || ctx->s < 1) {
    GOSTR3413_ERR(F, ERR_R_ILLEGAL_STATE);
    return 0;
  }
  const GOSTR3413_METHOD* meth = ctx->method;
  meth->encrypt_block(ctx->key, ctx->R, ctx->R);
  mac_subkey(ctx->R, n);  // K1
  if (ctx->position < n) {
    // A short last block, the empty message included, takes a one bit and
    // zero bits, and the second subkey.
    ctx->work[ctx->position] = 0x80;
    std::memset(ctx->work + ctx->position + 1, 0, n - ctx->position - 1);
    mac_subkey(ctx->R, n);  // K2
  }
  xor_bytes(ctx->acc, ctx->acc, ctx->work, n);
  xor_bytes(ctx->acc, ctx->acc, ctx->R, n);
  meth->encrypt_block(ctx->key, ctx->acc, ctx->acc);
  std::memcpy(out, ctx->acc, ctx->s);
  if (outlen != nullptr) *outlen = ctx->s;
  return ctx->s;
}

void GOSTR3413_cleanup(GOSTR3413* ctx) {
  if (ctx == nullptr) return;
  if (ctx->method->cleanup != nullptr && ctx->key != nullptr) ctx->method->cleanup(ctx->key);
  reset_running_state(ctx);
}

void GOSTR3413_free(GOSTR3413* ctx) {
  if (ctx == nullptr) return;
  GOSTR3413_cleanup(ctx);
  if (ctx->method->free != nullptr && ctx->key != nullptr) ctx->method->free(ctx->key);
  secure_zero(ctx, sizeof *ctx);
  CRYPTO_free(ctx);
}

namespace {
ERR_STRING_DATA GOSTR3413_str_functs[] = {
    {ERR_FUNC(GOSTR3413_F_GOSTR3413_NEW), "GOSTR3413_new"},
    {ERR_FUNC(GOSTR3413_F_GOSTR3413_INIT), "GOSTR3413_init"},
    {ERR_FUNC(GOSTR3413_F_GOSTR3413_ECB_ENCRYPT), "GOSTR3413_ecb_encrypt"},
    {ERR_FUNC(GOSTR3413_F_GOSTR3413_ECB_DECRYPT), "GOSTR3413_ecb_decrypt"},
    {ERR_FUNC(GOSTR3413_F_GOSTR3413_CTR_ENCRYPT), "GOSTR3413_ctr_encrypt"},
    {ERR_FUNC(GOSTR3413_F_GOSTR3413_CTR_DECRYPT), "GOSTR3413_ctr_decrypt"},
    {ERR_FUNC(GOSTR3413_F_GOSTR3413_CBC_ENCRYPT), "GOSTR3413_cbc_encrypt"},
    {ERR_FUNC(GOSTR3413_F_GOSTR3413_CBC_DECRYPT), "GOSTR3413_cbc_decrypt"},
    {ERR_FUNC(GOSTR3413_F_GOSTR3413_OFB_ENCRYPT), "GOSTR3413_ofb_encrypt"},
    {ERR_FUNC(GOSTR3413_F_GOSTR3413_OFB_DECRYPT), "GOSTR3413_ofb_decrypt"},
    {ERR_FUNC(GOSTR3413_F_GOSTR3413_CFB_ENCRYPT), "GOSTR3413_cfb_encrypt"},
    {ERR_FUNC(GOSTR3413_F_GOSTR3413_CFB_DECRYPT), "GOSTR3413_cfb_decrypt"},
    {ERR_FUNC(GOSTR3413_F_GOSTR3413_MAC_UPDATE), "GOSTR3413_mac_update"},
    {ERR_FUNC(GOSTR3413_F_GOSTR3413_MAC_FINAL), "GOSTR3413_mac_final"},
    {ERR_FUNC(GOSTR3413_F_GOSTR3413_UPDATE), "GOSTR3413_update"},
    {ERR_FUNC(GOSTR3413_F_GOSTR3413_FINAL), "GOSTR3413_final"},
    {0, nullptr},
};
}  // namespace

// Function texts only: the library uses the shared reasons.
void ERR_load_GOSTR3413_strings() { ERR_load_lib_strings(ERR_LIB_GOSTR3413, GOSTR3413_str_functs, nullptr); }

}  // namespace vorna
