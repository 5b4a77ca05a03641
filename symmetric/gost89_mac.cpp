// GOST 28147-89 MAC (imitovstavka) and CryptoPro key diversification.
#include <cstring>

#include "core/check_ram.hpp"
#include "core/err.hpp"
#include "core/osrand.hpp"
#include "symmetric/mask_key.hpp"
#include "symmetric/gost89.hpp"
#include "symmetric/gost89_core.hpp"

namespace vorna {

using gost89::load_le32;
using gost89::reg_byte;
using gost89::set_reg_byte;
using gost89::store_le32;

namespace {

// Computes a MAC of up to 32 bits and derives new keys from a key and an 8-byte value. Input bytes
// are XORed straight into N1 and N2, mac16 runs after each full block, and position counts the
// bytes of an unfinished one. GOSTE_mac_final closes that block, brings the message up to at least
// two blocks and reads the result from N1. For this only 0, 1 or more blocks matter, so the block
// count stops at 2 and cannot overflow. The order is init, updates, final.
inline void count_block(GOSTE* ctx) {
  if (ctx->mac_blocks < 2) ctx->mac_blocks++;
}

}  // namespace

void GOSTE_MAC(GOSTE* ctx, uint32_t* n1, uint32_t* n2) {
  if (!gost89::core_ready(ctx, n1, n2)) return;
  gost89::KeyWords kw(ctx->key.key);
  gost89::mac16(ctx->table, kw.k, *n1, *n2);
}

int GOSTE_mac_init(GOSTE* ctx, const unsigned char* key, const unsigned char* sbox) {
  if (ctx == nullptr || key == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return 0;
  }
  if (!gost89::init_keyed(ctx, key, nullptr, sbox)) return 0;
  if (ctx->mode == 0) ctx->mode = GOSTE_MODE_MAC;
  return 1;
}

int GOSTE_mac_init_ex(GOSTE* ctx, const unsigned char* key, const unsigned char* iv, const unsigned char* sbox) {
  if (!GOSTE_mac_init(ctx, key, sbox)) return 0;
  // GOSTE_mac_init keys without an IV, so the starting register value has to be loaded after it.
  gost89::load_iv(ctx, iv);
  return 1;
}

int CP_GOSTE_mac_init(GOSTE* ctx, const unsigned char* key, const unsigned char* iv, const unsigned char* sbox) {
  if (ctx == nullptr || key == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return 0;
  }
  if (sbox == nullptr) sbox = CP_GOSTE_get_sbox();
  if (!GOSTE_mac_init_ex(ctx, key, iv, sbox)) return 0;
  // Only the key is meshed: without GOSTE_MODE_MESH_IV the running MAC in N1 and N2 passes
  // unchanged over each 1024-byte border.
  ctx->mode = GOSTE_MODE_MAC | GOSTE_MODE_MESH;
  return 1;
}

// The unnamed output parameter is there so that _GOSTE_update can call this like a cipher mode.
int _GOSTE_mac_update(GOSTE* ctx, unsigned char* in, unsigned char*, int len) {
  if (ctx == nullptr || in == nullptr || len < 1) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return 0;
  }
  if (ctx->table == nullptr) {
    VORNA_ERR(ERR_LIB_GOSTE, GOSTE_F_MAC_UPDATE, ERR_R_INTERNAL_ERROR);
    ERR_set_last_error(LAST_ERROR_INTERNAL);
    return 0;
  }
  if (!gost89::key_open(ctx, GOSTE_F_MAC_UPDATE)) return 0;
  {
    gost89::KeyWords kw(ctx->key.key);
    const uint32_t* t = ctx->table;
    uint32_t n1 = ctx->N1, n2 = ctx->N2;
    int pos = ctx->position;
    int i = 0;
    // Bytes first complete the open block: position 5 and 12 new bytes give three to fill it, one
    // whole block and one byte that leaves position at 1.
    while (pos > 0 && i < len) {
      set_reg_byte(n1, n2, pos, static_cast<unsigned char>(reg_byte(n1, n2, pos) ^ in[i++]));
      if (++pos == 8) {
        gost89::mac16(t, kw.k, n1, n2);
        pos = 0;
        count_block(ctx);
      }
    }
    for (; len - i >= 8; i += 8) {
      n1 ^= load_le32(in + i);
      n2 ^= load_le32(in + i + 4);
      gost89::mac16(t, kw.k, n1, n2);
      count_block(ctx);
    }
    // The tail is already mixed into the register but not yet enciphered, so no separate buffer is
    // needed.
    for (; i < len; i++, pos++) set_reg_byte(n1, n2, pos, static_cast<unsigned char>(reg_byte(n1, n2, pos) ^ in[i]));
    ctx->N1 = n1;
    ctx->N2 = n2;
    ctx->position = pos;
  }
  if (!gost89::key_close(ctx, GOSTE_F_MAC_UPDATE)) return 0;
  return len;
}

int GOSTE_mac_update(GOSTE* ctx, const unsigned char* data, int len) {
  // The MAC only reads its input.
  return _GOSTE_update(ctx, const_cast<unsigned char*>(data), nullptr, len, _GOSTE_mac_update);
}

int CP_GOSTE_mac_update(GOSTE* ctx, const unsigned char* data, int len) { return GOSTE_mac_update(ctx, data, len); }

int GOSTE_mac_final(GOSTE* ctx, unsigned char* out, int bits) {
  if (ctx == nullptr || out == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    if (ctx != nullptr) GOSTE_key_destroy(&ctx->key);
    return 0;
  }
  // A bit count outside 1 to 32 means the full 32 bits.
  if (bits < 1 || bits > 32) bits = 32;
  int nbytes = (bits + 7) / 8;
  std::memset(out, 0, static_cast<size_t>(nbytes));
  if (ctx->table == nullptr) {
    VORNA_ERR(ERR_LIB_GOSTE, GOSTE_F_MAC_FINAL, ERR_R_INTERNAL_ERROR);
    ERR_set_last_error(LAST_ERROR_INTERNAL);
    GOSTE_key_destroy(&ctx->key);
    return 0;
  }
  if (ctx->position > 0) {
    // The bytes of the partial block not yet touched act as zero padding.
    if (!gost89::key_open(ctx, GOSTE_F_MAC_FINAL)) return 0;
    // GOSTE_MAC works on the context's own register, between the opening and closing of the key.
    GOSTE_MAC(ctx, &ctx->N1, &ctx->N2);
    if (!gost89::key_close(ctx, GOSTE_F_MAC_FINAL)) return 0;
    ctx->position = 0;
    count_block(ctx);
  }
  // A message of 1 to 8 bytes gets one zero block and an empty one gets two. They go through
  // _GOSTE_update, so they also count towards key meshing.
  while (ctx->mac_blocks < 2) {
    unsigned char zero[8] = {0};
    if (_GOSTE_update(ctx, zero, nullptr, 8, _GOSTE_mac_update) != 8) {
      GOSTE_key_destroy(&ctx->key);
      return 0;
    }
  }
  if (!HVXLIB_check_ram(out, nbytes)) {
    VORNA_ERR(ERR_LIB_GOSTE, GOSTE_F_MAC_FINAL, ERR_R_CHECK_RAM);
    GOSTE_key_destroy(&ctx->key);
    return 0;
  }
  // The MAC is the top bits of N1, written low byte first: 20 bits of 0x12345678 are 0x12345,
  // stored as 45 23 01.
  uint32_t v = bits == 32 ? ctx->N1 : ctx->N1 >> (32 - bits);
  for (int i = 0; i < nbytes; i++) out[i] = static_cast<unsigned char>(v >> (8 * i));
  return nbytes;
}

int CP_GOSTE_mac_final(GOSTE* ctx, unsigned char* out, int bits) { return GOSTE_mac_final(ctx, out, bits); }

unsigned char* GOSTE_mac(GOSTE* ctx, const unsigned char* data, int len, const unsigned char* key,
                         const unsigned char* sbox, unsigned char* out) {
  // Without an output buffer the MAC goes to a buffer of the calling thread.
  static thread_local unsigned char tl_mac[4];
  GOSTE* c = ctx != nullptr ? ctx : GOSTE_new();
  if (c == nullptr) return nullptr;
  unsigned char* dst = out != nullptr ? out : tl_mac;
  unsigned char* result = nullptr;
  // With len 0 the update returns 0, which equals len, so the final still runs.
  if (GOSTE_mac_init(c, key, sbox) && GOSTE_mac_update(c, data, len) == len && GOSTE_mac_final(c, dst, 32) == 4)
    result = dst;
  if (ctx == nullptr) GOSTE_free(c);
  return result;
}

unsigned char* CP_GOSTE_key_diversify(const unsigned char* ukm, const unsigned char* key_in, unsigned char* key_out,
                                      const unsigned char* sbox) {
  if (ukm == nullptr || key_in == nullptr || key_out == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return nullptr;
  }
  // Works on a scratch copy, so that key_in and key_out may be one buffer.
  unsigned char k[32];
  for (int i = 0; i < 32; i++) k[i] = key_in[31 - i];
  unsigned char iv[8];
  GOSTE work;
  // The work context must start zeroed, because GOSTE_gamma_fb_init tests its mode before anything
  // here has set it.
  std::memset(static_cast<void*>(&work), 0, sizeof(work));
  unsigned char* result = key_out;
  for (int u = 0; u < 8; u++) {
    uint32_t s1 = 0, s2 = 0;
    for (int j = 0; j < 8; j++) {
      uint32_t kj = load_le32(k + 4 * j);
      // Bit j of the byte sends key word j to one of two sums modulo 2^32: for 0x05 words 0 and 2
      // go to s1 and the other six to s2. The sums form the IV of this round.
      if ((ukm[u] >> j) & 1)
        s1 += kj;
      else
        s2 += kj;
    }
    store_le32(iv, s1);
    store_le32(iv + 4, s2);
    // k is first loaded as the key and then encrypted in place under it, so each round starts from
    // the key the last one made.
    int ok = GOSTE_gamma_fb_init(&work, k, iv, sbox) && GOSTE_gamma_fb_encrypt(&work, k, nullptr, 32) == 32;
    GOSTE_clean(&work);
    if (!ok) {
      result = nullptr;
      break;
    }
  }
  // The caller's buffer is written only after all eight rounds succeed; a failure leaves it as it
  // was.
  if (result != nullptr) std::memcpy(key_out, k, 32);
  secure_zero(k, sizeof(k));
  secure_zero(iv, sizeof(iv));
  return result;
}

}  // namespace vorna
