/*
 * Hides a number's digits by XORing them with random words held beside them, and hands out plain
 * copies on demand. BN_mask stores the CRC of the plain digits first; BN_unmask duplicates the
 * masked record under the same lock, XORs the duplicate back and compares its CRC with the stored
 * one. The start-up flag shares that lock, but neither function tests it.
 */
#include "core/mask_bn.hpp"

#include <algorithm>

#include "core/crc32.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/osrand.hpp"
#include "core/startup.hpp"

namespace vorna {

namespace {

constexpr int kLibPse = 74;
constexpr int kFuncMask = 141;
constexpr int kFuncUnmask = 142;

constinit int g_mask_started = 0;

uint32_t digits_check(const BIGNUM* a) {
  return CRC32(a->d, a->dmax * 8);  // 0xFFFFFFFF for no digits, 0 never returned
}

// XOR undoes itself, so the same call masks and unmasks: 5 ^ 3 = 6 and 6 ^ 3 = 5.
void xor_words(uint64_t* d, const uint64_t* m, int n) {
  for (int i = 0; i < n; i++) d[i] ^= m[i];
}

}  // namespace

int BN_mask(BIGNUM* a) {
  if (a == nullptr) {
    VORNA_ERR(kLibPse, kFuncMask, ERR_R_INTERNAL_ERROR);
    ERR_set_last_error(LAST_ERROR_INTERNAL);
    return 0;
  }
  LockGuard lock(CRYPTO_LOCK_MASK, __FILE__, __LINE__);
  if (a->flags & BN_FLG_MASKED) return 1;
  // A count without an array would lead the CRC and XOR loops through a null pointer.
  if (a->d == nullptr && a->dmax > 0) a->dmax = 0;
  // Digits that the record does not own may be read-only: mask an owned copy.
  uint64_t* own = nullptr;
  if ((a->flags & BN_FLG_STATIC_DATA) && a->dmax > 0) {
    own = bn_words_new(a->dmax);
    if (own == nullptr) {
      VORNA_ERR(kLibPse, kFuncMask, ERR_R_INTERNAL_ERROR);
      ERR_set_last_error(LAST_ERROR_INTERNAL);
      return 0;
    }
    std::copy(a->d, a->d + a->dmax, own);
  }
  if (a->mask != nullptr) bn_words_free(a->mask, a->dmax);
  a->mask = nullptr;
  uint64_t* m = bn_words_new(a->dmax);
  if (m == nullptr || !os_random_bytes(m, static_cast<size_t>(a->dmax) * 8)) {
    bn_words_free(m, a->dmax);
    bn_words_free(own, a->dmax);
    VORNA_ERR(kLibPse, kFuncMask, ERR_R_INTERNAL_ERROR);
    ERR_set_last_error(LAST_ERROR_INTERNAL);
    return 0;
  }
  // Switched over only once the mask is filled, so a failure above leaves the digits in their old
  // array.
  if (own != nullptr) {
    a->d = own;
    a->flags &= ~BN_FLG_STATIC_DATA;
  }
  // Must come before the XOR: BN_unmask compares this value with the CRC of the restored digits.
  a->check = digits_check(a);
  xor_words(a->d, m, a->dmax);
  a->mask = m;
  a->flags |= BN_FLG_MASKED;
  return 1;
}

BIGNUM* BN_unmask(const BIGNUM* a) {
  if (a == nullptr) {
    VORNA_ERR(kLibPse, kFuncUnmask, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  BIGNUM* c;
  {
    LockGuard lock(CRYPTO_LOCK_MASK, __FILE__, __LINE__);
    c = BN_dup_masked(a);
  }
  if (c == nullptr) return nullptr;
  // The duplicate of an unmasked number is already plain.
  if (!(a->flags & BN_FLG_MASKED)) return c;
  if (c->mask != nullptr) {
    xor_words(c->d, c->mask, c->dmax);
    if (digits_check(c) == static_cast<uint32_t>(c->check)) {
      bn_words_free(c->mask, c->dmax);
      c->mask = nullptr;
      c->flags &= ~BN_FLG_MASKED;
      return c;
    }
  }
  VORNA_ERR(kLibPse, kFuncUnmask, ERR_R_INTERNAL_ERROR);
  ERR_set_last_error(LAST_ERROR_INTERNAL);
  BN_clear_free(c);
  return nullptr;
}

int PSE_mask_init() {
  LockGuard lock(CRYPTO_LOCK_MASK, __FILE__, __LINE__);
  if (!g_mask_started) g_mask_started = 1;
  return g_mask_started;
}

void PSE_mask_close() {
  LockGuard lock(CRYPTO_LOCK_MASK, __FILE__, __LINE__);
  if (g_mask_started) g_mask_started = 0;
}

}  // namespace vorna
