// One entry point that keys a context for any GOST 28147-89 mode, and one that
// runs whatever mode the context was keyed for.
#include "core/err.hpp"
#include "symmetric/mask_key.hpp"
#include "symmetric/gost89.hpp"

namespace vorna {

// Chooses the initialiser or the update from the low byte of the mode, so a caller can handle the
// modes alike. GOSTE_init stores the mode before it calls the initialiser, and most initialisers
// set one only when it is 0, so higher bits such as the meshing ones survive. GOSTE_update later
// reads that stored mode and passes the chosen operation to _GOSTE_update.
int GOSTE_init(GOSTE* ctx, uint32_t mode, uint32_t direction, const unsigned char* key, const unsigned char* iv,
               int sbox_id) {
  // Id 0 asks for the mode's default set; any other id must name a cipher set.
  const unsigned char* sbox = GOSTE_nid2sbox(sbox_id);
  if (sbox == nullptr && sbox_id != 0) return 0;
  if (ctx == nullptr || key == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return 0;
  }
  GOSTE_clean(ctx);
  ctx->direction = direction;
  ctx->mode = mode;
  switch (mode & 0xFF) {
    case GOSTE_MODE_ECB: return GOSTE_simple_subst_init(ctx, direction, key, sbox);
    case GOSTE_MODE_GAMMA: return GOSTE_gamma_init(ctx, key, iv, sbox);
    case GOSTE_MODE_GAMMA_FB: return GOSTE_gamma_fb_init(ctx, key, iv, sbox);
    case GOSTE_MODE_MAC: return GOSTE_mac_init_ex(ctx, key, iv, sbox);
    case GOSTE_MODE_CBC: return GOSTE_cbc_init(ctx, direction, key, iv, sbox);
    case GOSTE_MODE_CP_GAMMA_FB: return CP_GOSTE_gamma_fb_init(ctx, key, iv, sbox);
    default: ERR_set_last_error(LAST_ERROR_UNKNOWN_MODE); return 0;
  }
}

int GOSTE_init_ex(GOSTE* ctx, uint32_t mode, uint32_t direction, GOSTE_KEY* key, const unsigned char* iv,
                  int sbox_id) {
  if (key == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return 0;
  }
  if (!GOSTE_KEY_unmask(key)) {
    ERR_set_last_error(LAST_ERROR_INTERNAL);
    return 0;
  }
  // The key is clear only while the context is being keyed. It is masked again whether or not that
  // worked, and a masking failure turns even a good result into 0.
  int r = GOSTE_init(ctx, mode, direction, key->key, iv, sbox_id);
  if (!GOSTE_KEY_mask(key)) {
    ERR_set_last_error(LAST_ERROR_INTERNAL);
    return 0;
  }
  return r;
}

int GOSTE_update(GOSTE* ctx, unsigned char* in, unsigned char* out, int len) {
  if (ctx == nullptr || in == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return 0;
  }
  GOSTE_MODE_OP op;
  switch (ctx->mode & 0xFF) {
    case GOSTE_MODE_ECB: op = _GOSTE_simple_subst_update; break;
    // XOR with the same gamma undoes itself, so the counter mode needs no direction.
    case GOSTE_MODE_GAMMA: op = GOSTE_gamma_update; break;
    // Feedback encrypts for direction 1 alone; other values decrypt.
    case GOSTE_MODE_GAMMA_FB: op = ctx->direction == 1 ? GOSTE_gamma_fb_encrypt : GOSTE_gamma_fb_decrypt; break;
    case GOSTE_MODE_MAC: op = _GOSTE_mac_update; break;
    case GOSTE_MODE_CBC: op = _GOSTE_cbc_update; break;
    default: ERR_set_last_error(LAST_ERROR_UNKNOWN_MODE); return 0;
  }
  return _GOSTE_update(ctx, in, out, len, op);
}

}  // namespace vorna
