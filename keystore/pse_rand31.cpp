/*
 * Reports which kind of random generator is in use and forwards the other PSE31 calls to the
 * bring-up code, adding only the choice between saving a state and starting a generator.
 */
#include "keystore/pse_rand31.hpp"

#include "core/lock.hpp"
#include "core/rand.hpp"
#include "symmetric/rand_gamma.hpp"
#include "symmetric/rand_methods.hpp"

namespace vorna {

int PSE31_rand_type() {
  LockGuard g(CRYPTO_LOCK_RAND, __FILE__, __LINE__);
  // The recorded hardware type wins: a gamma generator seeded by PSE_pseudo_rand_init_hardware is
  // therefore reported as the hardware type.
  const int hw = PSE_get_hwrand_type();
  if (hw != PSE_HWRAND_NONE) return hw;
  const RAND_METHOD* m = RAND_get_rand_method();
  if (m != nullptr && m == RAND_gamma()) return PSE_RAND_TYPE_GAMMA;
  if (m != nullptr && m == RAND_crand()) return PSE_RAND_TYPE_CRAND;
  return PSE_RAND_TYPE_NONE;
}

int PSE_get_rand_type() { return PSE31_rand_type(); }

int PSE31_rand_inited() { return PSE_rand_inited(); }

void PSE31_rand_close() { PSE_rand_close(); }

int PSE31_rand_save_state(PSE* pse, unsigned char* blob) { return PSE_rand_save_state(pse, blob); }

int PSE31_rand_init_hardware(const unsigned char* types) { return PSE_rand_init_hardware(types); }

int PSE31_rand_init(PSE* pse, unsigned char* blob, RAND_KEY_CB key_cb, void* key_data) {
  LockGuard g(CRYPTO_LOCK_RAND, __FILE__, __LINE__);
  if (PSE_rand_inited()) return blob != nullptr ? PSE_rand_save_state(pse, blob) : 1;
  // A non-null length makes PSE_pseudo_rand_init write the next state back into blob.
  int len = 0;
  return PSE_pseudo_rand_init(pse, blob, &len, key_cb, key_data);
}

}  // namespace vorna
