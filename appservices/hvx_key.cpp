// Masked secret keys.
#include <cstring>

#include "appservices/hvx_key.hpp"
#include "core/crc32.hpp"
#include "core/hvxlib.hpp"
#include "core/lock.hpp"
#include "core/osrand.hpp"
#include "core/rand.hpp"
#include "keystore/pse_rand.hpp"

namespace vorna {
namespace {

// Keeps secret keys XORed with a random mask of equal length and hands out clear copies only on
// request. HVX_SECRET_KEY_init stores the bytes, a CRC32 of them and the mask; HVX_SECRET_KEY_read
// unmasks in place, checks the CRC, copies the wanted part and masks again. The getter, the
// duplicate and the comparison all go through that read. A read offset marks how much has been
// consumed, and lengths reported to callers count from there.
constexpr char kModule[] = "hvx_key";

// Fills the mask from the operating system's source under lock 26 "mask".
bool draw_mask(unsigned char* p, int n) {
  CRYPTO_lock(CRYPTO_LOCK | CRYPTO_WRITE, CRYPTO_LOCK_MASK, kModule, __LINE__);
  bool ok = os_random_bytes(p, static_cast<size_t>(n)) == 1;
  CRYPTO_lock(CRYPTO_UNLOCK | CRYPTO_WRITE, CRYPTO_LOCK_MASK, kModule, __LINE__);
  return ok;
}

// Applying it twice restores the value, so one routine both masks and unmasks. It covers the full
// length, consumed bytes included, and works in place, so two threads must not read the same key
// at once.
void xor_mask(HVX_SECRET_KEY* key) {
  unsigned char* v = key->value->data;
  const unsigned char* m = key->mask->data;
  for (int i = 0; i < key->length; i++) v[i] ^= m[i];
}

void release(HVX_SECRET_KEY* key) {
  BUFFER_free(key->value);
  BUFFER_free(key->mask);
  hvx_handle_free(key, sizeof *key);
}

}  // namespace

HVX_SECRET_KEY* HVX_SECRET_KEY_init(const unsigned char* bytes, int len) {
  if (bytes == nullptr || len < 1) {
    HVX_ERR(HVX_F_SECRET_KEY_INIT, ERR_R_INVALID_PARAMETER);
    return nullptr;
  }
  auto* key = static_cast<HVX_SECRET_KEY*>(hvx_handle_new(sizeof(HVX_SECRET_KEY), HVX_SECRET_KEY_TAG));
  if (key == nullptr) {
    HVX_ERR(HVX_F_SECRET_KEY_INIT, ERR_R_MALLOC_FAILURE);
    ERR_set_last_error(LAST_ERROR_NO_MEMORY);
    return nullptr;
  }
  key->length = len;
  key->value = BUFFER_fill(bytes, len);
  key->mask = BUFFER_fill(nullptr, len);
  if (key->value == nullptr || key->value->data == nullptr || key->mask == nullptr || key->mask->data == nullptr) {
    release(key);
    HVX_ERR(HVX_F_SECRET_KEY_INIT, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // Taken over the clear bytes, so it has to come before xor_mask; reads compare it after
  // unmasking.
  key->check = CRC32(key->value->data, len);
  if (!draw_mask(key->mask->data, len)) {
    release(key);
    HVX_ERR(HVX_F_SECRET_KEY_INIT, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  xor_mask(key);
  return key;
}

BUFFER* HVX_SECRET_KEY_read(HVX_SECRET_KEY* key, int count, int consume) {
  if (!HVX_check_type(key, HVX_SECRET_KEY_TAG)) {
    HVX_ERR(HVX_F_SECRET_KEY_UNMASK, ERR_R_INVALID_PARAMETER);
    ERR_set_last_error(LAST_ERROR_INTERNAL);
    return nullptr;
  }
  int avail = key->length - key->offset;
  // With length 48 and offset 32, a count of 0 becomes 16. On a used-up key it stays 0 and fails
  // the next test.
  if (count == 0) count = avail;
  if (count < 1 || count > avail) {
    HVX_ERR(HVX_F_SECRET_KEY_UNMASK, ERR_R_INVALID_PARAMETER);
    ERR_set_last_error(LAST_ERROR_INTERNAL);
    return nullptr;
  }
  xor_mask(key);
  BUFFER* out = nullptr;
  // Covers the whole value, not just the part asked for, so damage to any byte of value or mask
  // makes the read fail.
  bool intact = CRC32(key->value->data, key->length) == key->check;
  if (intact) out = BUFFER_fill(key->value->data + key->offset, count);
  xor_mask(key);  // never left in clear, whatever the outcome
  if (!intact) {
    HVX_ERR(HVX_F_SECRET_KEY_UNMASK, ERR_R_INTERNAL_ERROR);
    ERR_set_last_error(LAST_ERROR_INTERNAL);
    return nullptr;
  }
  if (out == nullptr) {
    HVX_ERR(HVX_F_SECRET_KEY_UNMASK, ERR_R_MALLOC_FAILURE);
    ERR_set_last_error(LAST_ERROR_INTERNAL);
    return nullptr;
  }
  // Moves only after a successful copy, so a failed read can be repeated without losing bytes.
  if (consume) key->offset += count;
  return out;
}

BUFFER* HVX_SECRET_KEY_get(HVX_SECRET_KEY* key) { return HVX_SECRET_KEY_read(key, 0, 0); }
BUFFER* HVX_SECRET_KEY_pull_out(HVX_SECRET_KEY* key) { return HVX_SECRET_KEY_read(key, 0, 1); }

int HVX_SECRET_KEY_available(const HVX_SECRET_KEY* key) {
  return key != nullptr ? key->length - key->offset : 0;
}

// Reports what is still unread: 16 for a 48-byte key of which 32 bytes have been consumed.
int HVX_SecretKeyGetLength(const HVX_SECRET_KEY* key) {
  if (!HVX_check_type(key, HVX_SECRET_KEY_TAG)) {
    HVX_ERR(HVX_F_SECRET_KEY_AVAILABLE, ERR_R_INVALID_PARAMETER);
    return 0;
  }
  return HVX_SECRET_KEY_available(key);
}

int HVX_SECRET_KEY_comp(HVX_SECRET_KEY* a, HVX_SECRET_KEY* b) {
  if (!HVX_check_type(a, HVX_SECRET_KEY_TAG) || !HVX_check_type(b, HVX_SECRET_KEY_TAG)) {
    HVX_ERR(HVX_F_SECRET_KEY_COMP, ERR_R_INVALID_PARAMETER);
    return -1;
  }
  // Differences in total length or offset decide first, so only keys consumed to the same point
  // have their bytes compared.
  if (a->length != b->length) return a->length - b->length;
  if (a->offset != b->offset) return a->offset - b->offset;
  // Nothing is left on either side, and a read would fail, so two used-up keys count as equal
  // here.
  if (a->length == a->offset) return 0;
  BUFFER* x = HVX_SECRET_KEY_get(a);
  BUFFER* y = HVX_SECRET_KEY_get(b);
  if (x == nullptr || y == nullptr) {
    BUFFER_free(x);
    BUFFER_free(y);
    HVX_ERR(HVX_F_SECRET_KEY_COMP, ERR_R_INTERNAL_ERROR);
    return -1;
  }
  // Every byte is looked at: the first difference is kept without an early exit.
  int result = 0;
  unsigned found = 0;
  for (int i = 0; i < x->length; i++) {
    int d = static_cast<int>(x->data[i]) - static_cast<int>(y->data[i]);
    unsigned nz = static_cast<unsigned>(d != 0);
    // take is 1 only at the first differing byte, and 0u - take is then all ones and lets d
    // through. For 05 09 01 against 05 07 04, d is 0, 2, -3: the second byte sets result to 2 and
    // found to 1, and the third adds 0.
    unsigned take = nz & ~found;
    result += static_cast<int>(0u - take) & d;
    found |= nz;
  }
  BUFFER_free(x);
  BUFFER_free(y);
  return result;
}

HVX_SECRET_KEY* HVX_SECRET_KEY_dup(HVX_SECRET_KEY* key) {
  if (key == nullptr) {
    HVX_ERR(HVX_F_SECRET_KEY_INIT, ERR_R_INVALID_PARAMETER);
    return nullptr;
  }
  BUFFER* b = HVX_SECRET_KEY_get(key);
  if (b == nullptr) {
    HVX_ERR(HVX_F_SECRET_KEY_INIT, ERR_R_INTERNAL_ERROR);
    return nullptr;
  }
  // Only the unread bytes are copied, with offset 0 and a new mask: duplicating a 32-byte key with
  // 8 bytes consumed gives a 24-byte key.
  HVX_SECRET_KEY* r = HVX_SECRET_KEY_init(b->data, b->length);
  BUFFER_free(b);
  return r;
}

int HVX_SECRET_KEY_free(HVX_SECRET_KEY* key) {
  if (!HVX_check_type(key, HVX_SECRET_KEY_TAG)) {
    HVX_ERR(HVX_F_SECRET_KEY_FREE, ERR_R_INVALID_PARAMETER);
    return 0;
  }
  release(key);
  return 1;
}

int HVX_SecretKeyFree(HVX_SECRET_KEY* key) { return HVX_SECRET_KEY_free(key); }

HVX_SECRET_KEY* HVX_SecretKeyRandomBytes(int size) {
  if (size < 1) {
    HVX_ERR(HVX_F_SECRET_KEY_RANDOM_BYTES, ERR_R_INVALID_PARAMETER);
    ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
    return nullptr;
  }
  if (!PSE_rand_inited()) {  // sets last error 4
    HVX_ERR(HVX_F_SECRET_KEY_RANDOM_BYTES, ERR_R_ILLEGAL_STATE);
    return nullptr;
  }
  BUFFER* b = BUFFER_fill(nullptr, size);
  if (b == nullptr || b->data == nullptr) {
    BUFFER_free(b);
    HVX_ERR(HVX_F_SECRET_KEY_RANDOM_BYTES, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  HVX_SECRET_KEY* key = nullptr;
  // Success is the full byte count. On any other result key stays null, and the buffer is freed
  // either way.
  if (RAND_bytes(b->data, size) != size)
    HVX_ERR(HVX_F_SECRET_KEY_RANDOM_BYTES, ERR_R_INTERNAL_ERROR);
  else
    key = HVX_SECRET_KEY_init(b->data, size);
  BUFFER_free(b);
  return key;
}

HVX_SECRET_KEY* HVX_SecretKeyGenerate(int alg) {
  if (alg != HVX_ALG_GOST28147) {
    HVX_ERR(HVX_F_SECRET_KEY_GENERATE, ERR_R_UNKNOWN_ALGORITHM);
    ERR_set_last_error(LAST_ERROR_UNKNOWN_ALGORITHM);
    return nullptr;
  }
  HVX_SECRET_KEY* key = HVX_SecretKeyRandomBytes(32);
  if (key == nullptr) HVX_ERR(HVX_F_SECRET_KEY_GENERATE, ERR_R_INTERNAL_ERROR);
  return key;
}

}  // namespace vorna
