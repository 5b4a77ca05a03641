// GOST 28147-89 key objects and contexts, and the key protocol of the modes.
#include <cstdlib>
#include <cstring>

#include "core/check_ram.hpp"
#include "core/err.hpp"
#include "core/mem.hpp"
#include "core/osrand.hpp"
#include "symmetric/mask_key.hpp"
#include "symmetric/gost89.hpp"
#include "symmetric/gost89_core.hpp"

namespace vorna {

namespace gost89 {

// Manages the lifetime of GOST 28147-89 keys and contexts and gives the modes their shared steps.
// An initialiser goes through init_keyed, which loads the IV, key and table; an update uses
// update_begin to choose its working buffer, and key_open and key_close bracket the time the key
// is clear. A failure in either of those two destroys the key. Keys and contexts come zeroed from
// new_tested and are wiped before release.
KeyWords::~KeyWords() { secure_zero(k, sizeof(k)); }

int key_open(GOSTE* ctx, int func) {
  if (GOSTE_key_unmask(&ctx->key)) return 1;
  VORNA_ERR(ERR_LIB_GOSTE, func, ERR_R_INTERNAL_ERROR);
  GOSTE_key_destroy(&ctx->key);
  return 0;
}

int key_close(GOSTE* ctx, int func) {
  if (GOSTE_key_mask(&ctx->key)) return 1;
  VORNA_ERR(ERR_LIB_GOSTE, func, ERR_R_INTERNAL_ERROR);
  GOSTE_key_destroy(&ctx->key);
  return 0;
}

unsigned char* update_begin(GOSTE* ctx, unsigned char* in, unsigned char* out, int64_t len, int func) {
  if (ctx == nullptr || in == nullptr || len < 1) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return nullptr;
  }
  if (ctx->table == nullptr) {
    // Never keyed, or its table could not be allocated.
    VORNA_ERR(ERR_LIB_GOSTE, func, ERR_R_INTERNAL_ERROR);
    ERR_set_last_error(LAST_ERROR_INTERNAL);
    return nullptr;
  }
  // The modes work in place on the returned buffer: with no separate out, the input itself is
  // overwritten. Otherwise the data is moved first, and memmove allows the two ranges to overlap.
  if (out == nullptr || out == in) return in;
  std::memmove(out, in, static_cast<size_t>(len));
  return out;
}

// Key-holding objects live in blocks of the memory hooks, wiped before release.
void* new_tested(size_t n, int func) {
  void* p = CRYPTO_malloc(n);
  if (p == nullptr) {
    ERR_set_last_error(LAST_ERROR_NO_MEMORY);
    VORNA_ERR(ERR_LIB_GOSTE, func, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  if (!HVXLIB_check_ram(p, static_cast<int>(n))) {
    VORNA_ERR(ERR_LIB_GOSTE, func, ERR_R_CHECK_RAM);
    CRYPTO_free(p);
    return nullptr;
  }
  // Zeroing follows the memory test, so nothing the test wrote remains. Callers rely on null
  // pointers and zero counters in a new object.
  std::memset(p, 0, n);
  return p;
}

int init_keyed(GOSTE* ctx, const unsigned char* key, const unsigned char* iv, const unsigned char* sbox) {
  // Runs before anything is loaded, so a failed self-test stops the IV, key and table from being
  // set.
  if (!GOSTE_check(ctx)) return 0;
  load_iv(ctx, iv);
  // A null key returns early inside GOSTE_form_ksu and leaves the key already in the context in
  // place.
  GOSTE_form_ksu(ctx, key);
  return GOSTE_form_stable(ctx, sbox);
}

}  // namespace gost89

GOSTE_KEY* GOSTE_KEY_new() { return static_cast<GOSTE_KEY*>(gost89::new_tested(sizeof(GOSTE_KEY), GOSTE_F_KEY_NEW)); }

int GOSTE_KEY_init(GOSTE_KEY* k, const unsigned char* key) {
  if (k == nullptr || key == nullptr) {
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return 0;
  }
  std::memmove(k->key, key, 32);
  // The bytes just stored are clear, so a masked flag left from an earlier key has to go before
  // the checksum and masking steps.
  k->flags &= ~GOSTE_KEY_FLAG_MASKED;
  if (!GOSTE_KEY_crc_calc(k) || !GOSTE_KEY_mask(k)) {
    ERR_set_last_error(LAST_ERROR_INTERNAL);
    return 0;
  }
  return 1;
}

void GOSTE_KEY_free(GOSTE_KEY* k) {
  if (k == nullptr) return;
  GOSTE_KEY_destroy(k);
  CRYPTO_free(k);
}

void GOSTE_KEY_clean(GOSTE_KEY* k) {
  if (k != nullptr) GOSTE_KEY_destroy(k);
}

GOSTE* GOSTE_new() { return static_cast<GOSTE*>(gost89::new_tested(sizeof(GOSTE), GOSTE_F_GOSTE_NEW)); }

void GOSTE_clean(GOSTE* ctx) {
  if (ctx == nullptr) return;
  GOSTE_KEY_destroy(&ctx->key);
  // Must precede the wipe below, which clears the owned_table pointer needed to release the table.
  GOST_free_dyn_stbl(ctx);
  secure_zero(ctx, sizeof(*ctx));
}

void GOSTE_free(GOSTE* ctx) {
  if (ctx == nullptr) return;
  GOSTE_clean(ctx);
  CRYPTO_free(ctx);
}

int GOSTE_form_ksu(GOSTE* ctx, const unsigned char* key) {
  if (ctx == nullptr || key == nullptr) return 0;
  return GOSTE_KEY_init(&ctx->key, key);
}

GOSTE* GOSTE_clone(GOSTE* src) {
  if (src == nullptr) return nullptr;
  GOSTE* c = GOSTE_new();
  if (c == nullptr) return nullptr;
  c->mac_blocks = src->mac_blocks;
  c->direction = src->direction;
  c->test_flags = src->test_flags;
  // The source key is unmasked for the copy, which is why src is not const.
  if (!gost89::key_open(src, GOSTE_F_GOSTE_NEW)) {
    GOSTE_free(c);
    return nullptr;
  }
  int loaded = GOSTE_KEY_init(&c->key, src->key.key);
  // key_close comes first in the condition so that the source is masked again even when loading
  // the copy failed.
  if (!gost89::key_close(src, GOSTE_F_GOSTE_NEW) || !loaded) {
    GOSTE_free(c);
    return nullptr;
  }
  c->mesh_count = src->mesh_count;
  c->mode = src->mode;
  std::memcpy(c->sbox, src->sbox, 64);
  // The clone forms its table from its own S-box copy, so it never shares a table owned by src,
  // which would be released twice.
  if (!GOSTE_form_stable(c, c->sbox)) {
    GOSTE_free(c);
    return nullptr;
  }
  c->N1 = src->N1;
  c->N2 = src->N2;
  c->N3 = src->N3;
  c->N4 = src->N4;
  c->position = src->position;
  return c;
}

}  // namespace vorna
