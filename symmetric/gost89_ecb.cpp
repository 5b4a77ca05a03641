// GOST 28147-89 block core, simple substitution (ECB) and CBC.
#include <cstring>

#include "core/err.hpp"
#include "symmetric/gost89.hpp"
#include "symmetric/gost89_core.hpp"

namespace vorna {

using gost89::load_le32;
using gost89::store_le32;

namespace {

// Enciphers and deciphers whole 8-byte blocks, either each on its own or chained to the ciphertext
// before it. An initialiser has to key the context first. An update takes its working pointer from
// update_begin, opens the key, loads the key words, changes the data in place at that pointer and
// closes the key again. The forms that take a byte length cut it into chunks for the forms that
// take a block count. N1 and N2 of the context carry the chaining value between calls.
constexpr int kChunk = 16384;

// Key protocol failure of the ECB and CBC updates: a second entry names the library.
int ss_key_failed() {
  VORNA_ERR(ERR_LIB_GOSTE, GOSTE_F_SS_UPDATE, GOSTE_R_GOSTE_LIB);
  return 0;
}

// Blocks go through the cipher in pairs and an odd last one goes alone: n = 5 gives pairs at i = 0
// and i = 2, then the single block at i = 4.
void ecb_blocks(const uint32_t* t, const uint32_t* k, unsigned char* p, int n, bool enc) {
  int i = 0;
  for (; i + 1 < n; i += 2, p += 16) {
    uint32_t a = load_le32(p), b = load_le32(p + 4), c = load_le32(p + 8), d = load_le32(p + 12);
    if (enc)
      gost89::encrypt2(t, k, a, b, c, d);
    else
      gost89::decrypt2(t, k, a, b, c, d);
    store_le32(p, a);
    store_le32(p + 4, b);
    store_le32(p + 8, c);
    store_le32(p + 12, d);
  }
  if (i < n) {
    uint32_t a = load_le32(p), b = load_le32(p + 4);
    if (enc)
      gost89::encrypt(t, k, a, b);
    else
      gost89::decrypt(t, k, a, b);
    store_le32(p, a);
    store_le32(p + 4, b);
  }
}

// The byte-length form of an update given in blocks, in chunks of 16384 bytes.
int by_bytes(GOSTE* ctx, unsigned char* in, unsigned char* out, int len,
             int (*blocks)(GOSTE*, unsigned char*, unsigned char*, int)) {
  if (ctx == nullptr || in == nullptr || len < 1 || len % 8 != 0) {
    // Only whole blocks are processed; a partial block is refused.
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return 0;
  }
  int done = 0;
  while (done < len) {
    // A full chunk is 2048 whole blocks and len is a multiple of 8, so no cut falls inside a
    // block.
    int n = len - done < kChunk ? len - done : kChunk;
    int r = blocks(ctx, in + done, out != nullptr ? out + done : nullptr, n / 8);
    // A failed chunk ends the run with the bytes of the chunks before it: 40000 bytes go as 16384,
    // 16384 and 7232, and a failure in the third returns 32768.
    if (r != n / 8) return done;
    done += n;
  }
  return done;
}

}  // namespace

void GOSTE_SS_E(GOSTE* ctx, uint32_t* n1, uint32_t* n2) {
  if (!gost89::core_ready(ctx, n1, n2)) return;
  gost89::KeyWords kw(ctx->key.key);
  gost89::encrypt(ctx->table, kw.k, *n1, *n2);
}

void GOSTE_SS_D(GOSTE* ctx, uint32_t* n1, uint32_t* n2) {
  if (!gost89::core_ready(ctx, n1, n2)) return;
  gost89::KeyWords kw(ctx->key.key);
  gost89::decrypt(ctx->table, kw.k, *n1, *n2);
}

int GOSTE_simple_subst_init(GOSTE* ctx, uint32_t direction, const unsigned char* key, const unsigned char* sbox) {
  if (ctx == nullptr || key == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return 0;
  }
  if (!gost89::init_keyed(ctx, key, nullptr, sbox)) return 0;
  ctx->direction = direction;
  return 1;
}

int GOSTE_simple_subst_update(GOSTE* ctx, unsigned char* in, unsigned char* out, int nblocks) {
  // The count is widened before the multiplication, since 300000000 blocks are 2400000000 bytes,
  // more than a 32-bit int holds.
  unsigned char* p = gost89::update_begin(ctx, in, out, static_cast<int64_t>(nblocks) * 8, GOSTE_F_SS_UPDATE);
  if (p == nullptr) return 0;
  if (!gost89::key_open(ctx, GOSTE_F_SS_UPDATE)) return ss_key_failed();
  {
    gost89::KeyWords kw(ctx->key.key);
    // Non-zero directions encrypt here, while the CBC update encrypts for 1 alone; 0 and 1 mean
    // the same in both.
    ecb_blocks(ctx->table, kw.k, p, nblocks, ctx->direction != 0);
  }
  if (!gost89::key_close(ctx, GOSTE_F_SS_UPDATE)) return ss_key_failed();
  return nblocks;
}

int _GOSTE_simple_subst_update(GOSTE* ctx, unsigned char* in, unsigned char* out, int len) {
  return by_bytes(ctx, in, out, len, GOSTE_simple_subst_update);
}

int GOSTE_cbc_init(GOSTE* ctx, uint32_t direction, const unsigned char* key, const unsigned char* iv,
                   const unsigned char* sbox) {
  if (ctx == nullptr || key == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return 0;
  }
  if (sbox == nullptr) sbox = CP_GOSTE_get_sbox();
  if (!GOSTE_simple_subst_init(ctx, direction, key, sbox)) return 0;
  // The IV is loaded last because GOSTE_simple_subst_init keys the context without one.
  gost89::load_iv(ctx, iv);
  if (ctx->mode == 0) ctx->mode = GOSTE_MODE_CBC;
  return 1;
}

int GOSTE_cbc_update(GOSTE* ctx, unsigned char* in, unsigned char* out, int nblocks) {
  unsigned char* p = gost89::update_begin(ctx, in, out, static_cast<int64_t>(nblocks) * 8, GOSTE_F_SS_UPDATE);
  if (p == nullptr) return 0;
  if (!gost89::key_open(ctx, GOSTE_F_SS_UPDATE)) return ss_key_failed();
  {
    gost89::KeyWords kw(ctx->key.key);
    const uint32_t* t = ctx->table;
    uint32_t n1 = ctx->N1, n2 = ctx->N2;
    if (ctx->direction == 1) {
      // Each block needs the ciphertext of the one before it, so encryption cannot take two blocks
      // at once.
      for (int i = 0; i < nblocks; i++, p += 8) {
        n1 ^= load_le32(p);
        n2 ^= load_le32(p + 4);
        gost89::encrypt(t, kw.k, n1, n2);
        store_le32(p, n1);
        store_le32(p + 4, n2);
      }
    } else {
      int i = 0;
      // Decryption needs only ciphertext that is already there, so two blocks can share one
      // decrypt2 call.
      for (; i + 1 < nblocks; i += 2, p += 16) {
        // The ciphertext words are kept in c1 to c4 because the stores below overwrite them, and
        // they are still needed as chaining values.
        uint32_t c1 = load_le32(p), c2 = load_le32(p + 4), c3 = load_le32(p + 8), c4 = load_le32(p + 12);
        uint32_t a = c1, b = c2, c = c3, d = c4;
        gost89::decrypt2(t, kw.k, a, b, c, d);
        store_le32(p, a ^ n1);
        store_le32(p + 4, b ^ n2);
        store_le32(p + 8, c ^ c1);
        store_le32(p + 12, d ^ c2);
        n1 = c3;
        n2 = c4;
      }
      if (i < nblocks) {
        uint32_t c1 = load_le32(p), c2 = load_le32(p + 4);
        uint32_t a = c1, b = c2;
        gost89::decrypt(t, kw.k, a, b);
        store_le32(p, a ^ n1);
        store_le32(p + 4, b ^ n2);
        n1 = c1;
        n2 = c2;
      }
    }
    // The last ciphertext block becomes the chaining value of the next call, which also joins the
    // chunks of by_bytes into one chain.
    ctx->N1 = n1;
    ctx->N2 = n2;
  }
  if (!gost89::key_close(ctx, GOSTE_F_SS_UPDATE)) return ss_key_failed();
  return nblocks;
}

int _GOSTE_cbc_update(GOSTE* ctx, unsigned char* in, unsigned char* out, int len) {
  return by_bytes(ctx, in, out, len, GOSTE_cbc_update);
}

}  // namespace vorna
