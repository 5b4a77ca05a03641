#include "keystore/pse_rand.hpp"

#include <cstring>

#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/osrand.hpp"
#include "core/startup.hpp"
#include "symmetric/rand_gamma.hpp"
#include "symmetric/rand_methods.hpp"

namespace vorna {
namespace {

int hwrand_type = PSE_HWRAND_NONE;  // lock 17
const unsigned char default_types[] = {PSE_HWRAND_SABLE, 0};

#define RAND_LOCK() LockGuard rand_guard(CRYPTO_LOCK_RAND, __FILE__, __LINE__)

void uninstall() {
  if (RAND_get_rand_method() != nullptr) RAND_cleanup();
  RAND_set_rand_method(nullptr);
}

// Walks the list until one hardware source is up; `draw` also takes the
// 32-byte seed from it. Leaves that source installed, or none.
bool bring_up_hardware(const unsigned char* types, unsigned char* seed, bool draw) {
  for (const unsigned char* t = types != nullptr ? types : default_types; *t != 0; t++) {
    if (*t == PSE_HWRAND_SABLE) {
      RAND_set_rand_method(RAND_sable());
      bool ok = RAND_init(nullptr, nullptr) != 0 && (!draw || rand_fill(seed, 32));
      if (!ok) {
        uninstall();
        hwrand_type = PSE_HWRAND_NONE;
        // A missing or failing card is not an error of the caller's.
        ERR_remove_state(0);
      }
    }
    if (PSE_rand_inited()) {
      hwrand_type = *t;
      return true;
    }
  }
  uninstall();
  return false;
}

}  // namespace

int PSE_rand_inited() {
  RAND_LOCK();
  if (RAND_get_rand_method() != nullptr && RAND_is_pseudo() == 0) return 1;
  ERR_set_last_error(LAST_ERROR_NO_RANDOM);
  return 0;
}

int PSE_get_hwrand_type() { return hwrand_type; }

void PSE_rand_close() {
  RAND_LOCK();
  if (RAND_get_rand_method() == nullptr) return;
  RAND_cleanup();
  RAND_set_rand_method(nullptr);
  hwrand_type = PSE_HWRAND_NONE;
}

// Each bring-up asks again once it holds the lock: another thread may have
// brought a generator up meanwhile, and then nothing may change.
int PSE_pseudo_rand_init_hardware(const unsigned char* types) {
  if (PSE_rand_inited()) return 1;
  RAND_LOCK();
  if (PSE_rand_inited()) return 1;
  unsigned char seed[32] = {};
  int ret = 0;
  if (bring_up_hardware(types, seed, true)) {
    RAND_cleanup();
    RAND_set_rand_method(RAND_gamma());
    if (RAND_seed(seed, 32)) {
      ret = 1;
    } else {
      uninstall();
    }
  }
  secure_zero(seed, sizeof seed);
  return ret;
}

int PSE_rand_init_hardware(const unsigned char* types) {
  if (PSE_rand_inited()) return 1;
  RAND_LOCK();
  if (PSE_rand_inited()) return 1;
  return bring_up_hardware(types, nullptr, false) ? 1 : 0;
}

int PSE_rand_seed_stored_state(unsigned char* state) {
  if (state == nullptr) return 0;
  unsigned char seed[64];
  std::memcpy(seed, state, 32);
  int ok = os_random_bytes(seed + 32, 32) && RAND_seed(seed, 64);
  // The generator wrote its output over the whole seed; the first 32 bytes
  // are the next state.
  if (ok) std::memcpy(state, seed, 32);
  secure_zero(seed, sizeof seed);
  return ok;
}

int PSE_pseudo_rand_init(PSE* pse, unsigned char* blob, int* blob_len, RAND_KEY_CB key_cb, void* key_data) {
  if (blob_len != nullptr) *blob_len = 0;
  if (PSE_rand_inited()) return 1;
  RAND_LOCK();
  if (PSE_rand_inited()) return 1;
  unsigned char buf[32] = {};
  bool ok;
  RAND_set_rand_method(RAND_gamma());
  if (pse != nullptr && blob != nullptr && PSE_read_opaque(pse, blob, buf) != nullptr) {
    ok = PSE_rand_seed_stored_state(buf) != 0;
    if (ok && blob_len != nullptr) {
      ok = PSE_write_opaque(pse, buf, blob) != nullptr;
      if (ok) *blob_len = PSE_RAND_STATE_SIZE;
    }
  } else {
    // A missing or unreadable state is no error: gather entropy instead.
    ERR_remove_state(0);
    void* pair[2] = {reinterpret_cast<void*>(key_cb), key_data};
    ok = RAND_init(buf, pair) != 0;
    if (ok && pse != nullptr && blob != nullptr && blob_len != nullptr) {
      ok = PSE_write_opaque(pse, buf, blob) != nullptr;
      if (ok) *blob_len = PSE_RAND_STATE_SIZE;
    }
  }
  if (!ok) {
    VORNA_ERR(RAND_PSE_ERRLIB, PSE_F_PSE_RAND_INIT, RAND_R_PSE_LIB);
    uninstall();
  }
  secure_zero(buf, sizeof buf);
  return ok ? 1 : 0;
}

int PSE_rand_save_state(PSE* pse, unsigned char* blob) {
  unsigned char buf[32];
  bool ok = pse != nullptr && blob != nullptr && rand_fill(buf, 32) && PSE_write_opaque(pse, buf, blob) != nullptr;
  secure_zero(buf, sizeof buf);
  if (!ok) {
    VORNA_ERR(RAND_PSE_ERRLIB, PSE_F_PSE_RAND_SAVE_STATE, RAND_R_PSE_LIB);
    return 0;
  }
  return 1;
}

}  // namespace vorna
