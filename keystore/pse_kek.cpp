/*
 * Manages the key-encryption key of a PSE and the data sealed with it. The KEK is stored sealed
 * under the master key, and PSE_wrap and PSE_unwrap then use it for data of a given length.
 * Opening or generating a PSE first sets up the master key from its shares, then loads or creates
 * the KEK, which also refreshes the fingerprint. Work on the keys inside a PSE runs under the PSE
 * lock, and clear key copies on the stack are wiped before returning.
 */
#include "keystore/pse_kek.hpp"

#include <cstring>

#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/osrand.hpp"
#include "keystore/cadb_err.hpp"
#include "keystore/pse_err.hpp"
#include "keystore/pse_mkey.hpp"
#include "symmetric/gosth.hpp"
#include "symmetric/mask_key.hpp"

namespace vorna {
namespace {

// The lock has to be recursive: PSE_generate_kek and PSE_load_kek hold it while PSE_finger_print
// takes it again.
#define PSE_LOCK() LockGuard pse_guard(CRYPTO_LOCK_PSE, __FILE__, __LINE__)

int fail(int lib, int func, int reason) {
  VORNA_ERR(lib, func, reason);
  return 0;
}

}  // namespace

// The digest covers the 32-byte master key fed in twice, 64 bytes in all, using the PSE's own
// S-box. The stored fingerprint changes only if every step succeeds.
int PSE_finger_print(PSE* pse) {
  if (pse == nullptr) return fail(ERR_LIB_PSE, PSE_F_PSE_FINGER_PRINT, PSE_R_PSE_LIB);
  PSE_LOCK();
  bool ok = false;
  unsigned char digest[32];
  if (GOSTE_KEY_unmask(&pse->mkey)) {
    GOSTH_CTX h;
    std::memset(static_cast<void*>(&h), 0, sizeof h);
    ok = GOSTH_init(&h, nullptr, pse->sbox) && GOSTH_update(&h, pse->mkey.key, 32) == 32 &&
         GOSTH_update(&h, pse->mkey.key, 32) == 32 && GOSTH_final(&h, digest) == 32;
    GOSTH_clean(&h);
    // The key is masked again whether or not the hashing worked, and a failure to do so fails the
    // whole call.
    if (!GOSTE_KEY_mask(&pse->mkey)) ok = false;
  }
  if (ok) std::memcpy(pse->fingerprint, digest, sizeof digest);
  secure_zero(digest, sizeof digest);
  return ok ? 1 : fail(ERR_LIB_PSE, PSE_F_PSE_FINGER_PRINT, PSE_R_PSE_LIB);
}

// Recomputes the fingerprint rather than trusting the stored one, and returns a new buffer with
// it. A null PSE is turned away by PSE_finger_print before the pointer is used here.
BUFFER* PSE31_finger_print(PSE* pse) {
  BUFFER* b = nullptr;
  if (PSE_finger_print(pse)) {
    PSE_LOCK();
    b = BUFFER_fill(pse->fingerprint, sizeof pse->fingerprint);
  }
  if (b == nullptr) VORNA_ERR(ERR_LIB_CADB, CADB_F_PSE31_FINGER_PRINT, ERR_R_INTERNAL_ERROR);
  return b;
}

// Fills out with the new KEK sealed under the master key, so the master key must be set up already
// and out must hold PSE_SEALED_KEY_SIZE bytes.
int PSE_generate_kek(PSE* pse, unsigned char* out) {
  if (pse == nullptr || out == nullptr) return fail(ERR_LIB_PSE, PSE_F_PSE_GENERATE_KEK, PSE_R_PSE_LIB);
  unsigned char kek[32];
  // Drawn before lock 25: the generator's lock 17 always comes first.
  bool ok = PSE_key32_generate(kek) != 0;
  if (ok) {
    PSE_LOCK();
    // The old KEK goes first, so after a failure from here on the PSE has no KEK rather than the
    // former one.
    GOSTE_KEY_destroy(&pse->kek);
    ok = PSE_encrypt32(kek, out, &pse->mkey, pse->sbox) && GOSTE_KEY_init(&pse->kek, kek) && PSE_finger_print(pse);
    if (!ok) {
      GOSTE_KEY_destroy(&pse->kek);
      secure_zero(out, PSE_SEALED_KEY_SIZE);
    }
  }
  secure_zero(kek, sizeof kek);
  return ok ? 1 : fail(ERR_LIB_PSE, PSE_F_PSE_GENERATE_KEK, PSE_R_PSE_LIB);
}

// Counterpart of PSE_generate_kek for a stored KEK. A failed load also leaves the PSE without a
// KEK, even if it had one before.
int PSE_load_kek(PSE* pse, const unsigned char* sealed) {
  if (pse == nullptr || sealed == nullptr) return fail(ERR_LIB_PSE, PSE_F_PSE_LOAD_KEK, PSE_R_PSE_LIB);
  unsigned char kek[32];
  bool ok;
  {
    PSE_LOCK();
    GOSTE_KEY_destroy(&pse->kek);
    ok = PSE_decrypt32(sealed, kek, &pse->mkey, pse->sbox) && GOSTE_KEY_init(&pse->kek, kek) &&
         PSE_finger_print(pse);
    if (!ok) GOSTE_KEY_destroy(&pse->kek);
  }
  secure_zero(kek, sizeof kek);
  return ok ? 1 : fail(ERR_LIB_PSE, PSE_F_PSE_LOAD_KEK, PSE_R_PSE_LIB);
}

// Returns out on success and NULL on failure, so the result doubles as the status. The KEK must
// have been loaded or generated before.
unsigned char* PSE_wrap(PSE* pse, const unsigned char* clear, unsigned char* out, int len) {
  if (pse != nullptr && clear != nullptr && out != nullptr) {
    PSE_LOCK();
    if (PSE_encrypt(clear, out, len, &pse->kek, pse->sbox)) return out;
  }
  VORNA_ERR(ERR_LIB_PSE, PSE_F_PSE_WRITE_OPAQUE, PSE_R_PSE_LIB);
  return nullptr;
}

unsigned char* PSE_unwrap(PSE* pse, const unsigned char* sealed, unsigned char* out, int len) {
  if (pse != nullptr && sealed != nullptr && out != nullptr) {
    PSE_LOCK();
    if (PSE_decrypt(sealed, out, len, &pse->kek, pse->sbox)) return out;
  }
  VORNA_ERR(ERR_LIB_PSE, PSE_F_PSE_READ_OPAQUE, PSE_R_PSE_LIB);
  return nullptr;
}

OPAQUE_PRIV_KEY* PSE_encrypt_opaque(PSE* pse, const unsigned char* secret, OPAQUE_PRIV_KEY* out) {
  // Null arguments are passed on as nulls, leaving PSE_write_opaque to report the failure.
  if (secret == nullptr || out == nullptr) return PSE_write_opaque(pse, nullptr, nullptr) ? out : nullptr;
  unsigned char copy[32];
  // All 32 bytes are read before out is written, so secret and out may overlap.
  std::memcpy(copy, secret, sizeof copy);
  bool ok = PSE_write_opaque(pse, copy, reinterpret_cast<unsigned char*>(out)) != nullptr;
  secure_zero(copy, sizeof copy);
  return ok ? out : nullptr;
}

unsigned char* PSE_decrypt_opaque(PSE* pse, const OPAQUE_PRIV_KEY* sealed, unsigned char* out) {
  if (sealed == nullptr || out == nullptr) return PSE_read_opaque(pse, nullptr, nullptr);
  unsigned char copy[PSE_SEALED_KEY_SIZE];
  // Copied for the same reason as in PSE_encrypt_opaque: sealed and out may share memory.
  std::memcpy(copy, sealed, sizeof copy);
  unsigned char* r = PSE_read_opaque(pse, copy, out);
  secure_zero(copy, sizeof copy);
  return r;
}

int PSE31_write_opaque(PSE* pse, const unsigned char* secret, unsigned char* out) {
  return PSE_write_opaque(pse, secret, out) != nullptr ? 1 : 0;
}

int PSE31_read_opaque(PSE* pse, const unsigned char* sealed, unsigned char* out) {
  return PSE_read_opaque(pse, sealed, out) != nullptr ? 1 : 0;
}

// A missing sealed KEK fails before PSE_init is tried. On success the caller owns the PSE and
// releases it with PSE31_close.
PSE* PSE31_open(const char* path, const unsigned char* shares, int shares_len, const unsigned char* sealed_kek,
                int sbox_id) {
  PSE* pse = sealed_kek != nullptr ? PSE_init(path, shares, shares_len, sbox_id) : nullptr;
  if (pse != nullptr && !PSE_load_kek(pse, sealed_kek)) {
    PSE_free(pse);
    pse = nullptr;
  }
  if (pse == nullptr) VORNA_ERR(ERR_LIB_CADB, CADB_F_PSE31_OPEN, ERR_R_INTERNAL_ERROR);
  return pse;
}

PSE* PSE31_generate(const char* path, unsigned char* shares, int* shares_len, unsigned char* sealed_kek,
                    int sbox_id) {
  PSE* pse = nullptr;
  if (sealed_kek != nullptr && PSE_generate_mkey(path, shares, shares_len, sbox_id)) {
    // The PSE is built from the shares just produced, the same way PSE31_open does it, so shares
    // that cannot be opened again fail here.
    pse = PSE_init(path, shares, shares_len != nullptr ? *shares_len : 0, sbox_id);
    if (pse != nullptr && !PSE_generate_kek(pse, sealed_kek)) {
      PSE_free(pse);
      pse = nullptr;
    }
  }
  if (pse == nullptr) {
    // Shares of a key without a usable PSE are not handed out.
    if (shares != nullptr && shares_len != nullptr && *shares_len > 0)
      secure_zero(shares, static_cast<size_t>(*shares_len));
    // A zero length tells the caller that no shares were produced.
    if (shares_len != nullptr) *shares_len = 0;
    VORNA_ERR(ERR_LIB_CADB, CADB_F_PSE31_GENERATE, ERR_R_INTERNAL_ERROR);
  }
  return pse;
}

void PSE31_close(PSE* pse) { PSE_free(pse); }

}  // namespace vorna
