#include "core/startup.hpp"

#include <atomic>

#include "core/err.hpp"
#include "core/lock.hpp"

namespace vorna {
namespace {

int inited = 0;       // start counter, changed under lock 18
std::atomic<int> core_inited{0};  // HVX_init's flag, changed under lock 25

}  // namespace

void _CADB_init(uint32_t flags) {
  // The first call runs before any locking callback exists: a plain addition.
  if (CRYPTO_add_lock(&inited, 1, CRYPTO_LOCK_MALLOC, "n_init", 127) > 1) return;

  if (flags & CADB_INIT_LOCKS) unix_locks_create();
  if (!HVX_init()) {
    if (flags & CADB_INIT_LOCKS) unix_locks_destroy();
    return;
  }
  if (flags & CADB_INIT_ERROR_STRINGS) ERR_load_crypto_strings();
  if (flags & CADB_INIT_ALGORITHMS) Corvel_add_all_algorithms();
  if (flags & CADB_INIT_X509V3) X509V3_add_standard_extensions();
  PSE_masks_blob_init();
  RAND_set_stat_tests(0);
  if (flags & CADB_INIT_HWRAND) PSE_pseudo_rand_init_hardware(nullptr);
  if (flags & CADB_INIT_CHECK_TABLES) HVXLIB_check_data_integrity();
}

void CADB_init() { _CADB_init(0xFFFFFFFFu); }

int CADB_close() {
  // A surplus close leaves the counter at 0 and touches nothing, so two later
  // starts can never initialise live mutexes twice.
  CRYPTO_w_lock(CRYPTO_LOCK_MALLOC);
  if (inited <= 0) {
    CRYPTO_w_unlock(CRYPTO_LOCK_MALLOC);
    return -1;
  }
  int n = CRYPTO_add_lock(&inited, -1, CRYPTO_LOCK_MALLOC, "n_init", 190);
  CRYPTO_w_unlock(CRYPTO_LOCK_MALLOC);
  if (n != 0) return n;

  ERR_remove_state(0);
  ERR_free_strings();
  EVP_cleanup();
  X509V3_EXT_cleanup();
  OBJ_NAME_cleanup(-1);
  PSE_rand_close();
  HVX_close();
  return unix_locks_destroy();
}

// The random service takes lock 17 before lock 25 (a bring-up reads the PSE
// under 25 while it holds 17), so start and stop make their random-generator
// calls before they take 25: one order holds everywhere.
int HVX_init() {
  if (core_inited.load()) return 1;
  RAND_set_rand_method(nullptr);
  CRYPTO_lock(CRYPTO_LOCK | CRYPTO_WRITE, CRYPTO_LOCK_PSE, "hvxlib", 117);
  if (!core_inited.load()) {
    PKCS11_init();
    PSE_mask_init();
    ECPOINT_FBW_cache_init();
    core_inited.store(1);
  }
  CRYPTO_lock(CRYPTO_UNLOCK | CRYPTO_WRITE, CRYPTO_LOCK_PSE, "hvxlib", 170);
  return 1;
}

void HVX_close() {
  if (!core_inited.load()) return;
  PSE_rand_close();
  CRYPTO_lock(CRYPTO_LOCK | CRYPTO_WRITE, CRYPTO_LOCK_PSE, "hvxlib", 190);
  if (!core_inited.load()) {  // another thread closed meanwhile
    CRYPTO_lock(CRYPTO_UNLOCK | CRYPTO_WRITE, CRYPTO_LOCK_PSE, "hvxlib", 245);
    return;
  }
  PKCS11_close();
  ERR_remove_state(0);
  ERR_free_strings();
  PSE_mask_close();
  ECPOINT_FBW_cache_close();
  core_inited.store(0);
  CRYPTO_lock(CRYPTO_UNLOCK | CRYPTO_WRITE, CRYPTO_LOCK_PSE, "hvxlib", 245);
}

int HVX_loaded() { return 1; }

void CADB_set_token_passwd_callback(CADB_PASSWD_CB cb) { PKCS11_set_default_password_callback(cb); }

}  // namespace vorna
