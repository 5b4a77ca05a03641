/*
 * Keeps a key XORed with a random mask while it is idle and restores it for use. A caller stores
 * the checksum of the clear key with GOSTE_KEY_crc_calc, masks the key, and then brackets each use
 * with unmask and mask. The flags in the record tell which form the key bytes are in, and each
 * function consults them before touching the bytes.
 */
#include "symmetric/mask_key.hpp"

#include <cstdlib>
#include <ctime>

#include "core/crc32.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/mem.hpp"
#include "core/osrand.hpp"

namespace vorna {
namespace {

// Draws 32 fresh mask bytes under the masking lock.
int draw_mask(unsigned char* mask) {
  LockGuard g(CRYPTO_LOCK_MASK, __FILE__, __LINE__);
  return os_random_bytes(mask, 32);
}

uint32_t key_crc(const GOSTE_KEY* k) { return CRC32(k->key, 32); }

// XOR is its own inverse, so this both applies and removes the mask; k->mask must not be null.
void xor_mask(GOSTE_KEY* k) {
  for (int i = 0; i < 32; i++) k->key[i] ^= k->mask[i];
}

}  // namespace

int GOSTE_KEY_mask(GOSTE_KEY* k) {
  if (k == nullptr) {
    VORNA_ERR(ERR_LIB_PSE, PSE_F_MASK, ERR_R_INTERNAL_ERROR);
    ERR_set_last_error(LAST_ERROR_INTERNAL);
    return 0;
  }
  // Masking a key twice would expose it again, so an already masked key returns success untouched.
  if (k->flags & (GOSTE_KEY_FLAG_NOMASK | GOSTE_KEY_FLAG_MASKED)) return 1;
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  // The key is clear here, so its mask may change; replacing the mask of a masked key would lose
  // the key.
  if (k->mask == nullptr) {
    auto* m = static_cast<unsigned char*>(CRYPTO_malloc(32));
    if (m == nullptr) {
      VORNA_ERR(ERR_LIB_PSE, PSE_F_MASK, ERR_R_MALLOC_FAILURE);
      ERR_set_last_error(LAST_ERROR_INTERNAL);
      return 0;
    }
    // The mask is attached only after a successful draw, so a failure leaves the record as it was.
    if (!draw_mask(m)) {
      CRYPTO_free(m);
      VORNA_ERR(ERR_LIB_PSE, PSE_F_MASK, ERR_R_INTERNAL_ERROR);
      ERR_set_last_error(LAST_ERROR_INTERNAL);
      return 0;
    }
    k->mask = m;
    k->mask_time = now;
  } else if (now - k->mask_time > 1) {
    // A failed redraw keeps the old mask: the key is still masked.
    if (draw_mask(k->mask)) k->mask_time = now;
  }
  xor_mask(k);
  k->flags |= GOSTE_KEY_FLAG_MASKED;
  return 1;
}

int GOSTE_key_mask(GOSTE_KEY* k) { return k == nullptr ? 0 : GOSTE_KEY_mask(k); }

int GOSTE_KEY_crc_calc(GOSTE_KEY* k) {
  if (k == nullptr) {
    VORNA_ERR(ERR_LIB_PSE, PSE_F_CHECK, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  if (!(k->flags & GOSTE_KEY_FLAG_MASKED)) k->check = key_crc(k);
  return 1;
}

int GOSTE_KEY_crc_check(GOSTE_KEY* k) {
  if (k == nullptr) {
    VORNA_ERR(ERR_LIB_PSE, PSE_F_CHECK, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  if (k->flags & GOSTE_KEY_FLAG_MASKED) return 1;
  if (key_crc(k) != k->check) {
    VORNA_ERR(ERR_LIB_PSE, PSE_F_CHECK, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  return 1;
}

int GOSTE_KEY_unmask(GOSTE_KEY* k) {
  if (k == nullptr) {
    VORNA_ERR(ERR_LIB_PSE, PSE_F_UNMASK, ERR_R_INTERNAL_ERROR);
    ERR_set_last_error(LAST_ERROR_INTERNAL);
    return 0;
  }
  if (k->flags & GOSTE_KEY_FLAG_NOMASK) return 1;
  // Taken before the flag is cleared, so that a failed check can restore the earlier state.
  const bool was_masked = (k->flags & GOSTE_KEY_FLAG_MASKED) != 0 && k->mask != nullptr;
  if (k->flags & GOSTE_KEY_FLAG_MASKED) {
    if (k->mask != nullptr) xor_mask(k);
    k->flags &= ~GOSTE_KEY_FLAG_MASKED;
  }
  if (!GOSTE_KEY_crc_check(k)) {
    // A key that fails its check stays masked: the caller may keep the
    // record, and its bytes are still almost all of the clear key.
    if (was_masked) {
      xor_mask(k);
      k->flags |= GOSTE_KEY_FLAG_MASKED;
    }
    VORNA_ERR(ERR_LIB_PSE, PSE_F_UNMASK, ERR_R_INTERNAL_ERROR);
    ERR_set_last_error(LAST_ERROR_INTERNAL);
    return 0;
  }
  return 1;
}

int GOSTE_key_unmask(GOSTE_KEY* k) { return k == nullptr ? 0 : GOSTE_KEY_unmask(k); }

void GOSTE_KEY_destroy(GOSTE_KEY* k) {
  if (k == nullptr) return;
  if (k->mask != nullptr) {
    // The mask goes first, because zeroing the record also erases the pointer to it.
    secure_zero(k->mask, 32);
    CRYPTO_free(k->mask);
  }
  secure_zero(k, sizeof(*k));
}

void GOSTE_key_destroy(GOSTE_KEY* k) {
  if (k != nullptr) GOSTE_KEY_destroy(k);
}

}  // namespace vorna
