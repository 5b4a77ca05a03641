// The random-generator calls of the PSE31_* family, over the bring-ups of
// keystore/pse_rand.hpp.
#pragma once

#include "keystore/pse_rand.hpp"

namespace vorna {

// Generator types reported for the key store.
inline constexpr int PSE_RAND_TYPE_NONE = 0;
inline constexpr int PSE_RAND_TYPE_CRAND = 5;  // the time-seeded linear congruential one
inline constexpr int PSE_RAND_TYPE_GAMMA = 6;  // the GOST gamma generator

// The hardware type when a hardware source brought the generator up, else
// PSE_RAND_TYPE_GAMMA or PSE_RAND_TYPE_CRAND by the installed method, else 0.
int PSE31_rand_type();
int PSE_get_rand_type();
int PSE31_rand_inited();
void PSE31_rand_close();
int PSE31_rand_save_state(PSE* pse, unsigned char* blob);
int PSE31_rand_init_hardware(const unsigned char* types);
// With a generator running, writes a fresh 36-byte state into blob (when
// given); otherwise installs the gamma generator from the sealed state in
// blob, or by entropy gathering without one (PSE_pseudo_rand_init).
int PSE31_rand_init(PSE* pse, unsigned char* blob, RAND_KEY_CB key_cb, void* key_data);

}  // namespace vorna
