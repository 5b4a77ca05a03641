// Random-generator bring-up: at start-up from a hardware source, or when a
// key store is opened from the 36-byte random state the PSE keeps ("rand.opq")
// or, failing that, from gathered entropy; and the state's rewrite.
//
// Everything here runs under lock 17 "rand"; the PSE's seal takes lock 25
// "pse" inside, always after 17.
#pragma once

#include "keystore/pse_record.hpp"
#include "symmetric/rand_entropy.hpp"

namespace vorna {

inline constexpr int PSE_HWRAND_NONE = 0;
inline constexpr int PSE_HWRAND_SABLE = 4;
inline constexpr int PSE_RAND_STATE_SIZE = 36;

enum : int {
  PSE_F_PSE_RAND_INIT = 114,
  PSE_F_PSE_RAND_SAVE_STATE = 115,
};

// 1 when a generator that is not a pseudo one is installed, else last error 4 and 0.
int PSE_rand_inited();
int PSE_get_hwrand_type();
void PSE_rand_close();
// types: a list of hardware types ended by 0, or NULL for the default {4}.
int PSE_pseudo_rand_init_hardware(const unsigned char* types);
int PSE_rand_init_hardware(const unsigned char* types);
// blob: in/out buffer of at least 36 bytes (may be NULL); *blob_len (when
// given) is 0 on entry and 36 when a new state was written into blob.
int PSE_pseudo_rand_init(PSE* pse, unsigned char* blob, int* blob_len, RAND_KEY_CB key_cb, void* key_data);
// Draws 32 bytes and seals them into blob (36 bytes) as the next state.
int PSE_rand_save_state(PSE* pse, unsigned char* blob);

// Seeds the installed gamma generator from 32 bytes of stored state, with 32
// bytes of the operating system's random source mixed in (so two processes
// that read the same stored state still draw different streams). state
// receives the next 32 bytes of state. 1 or 0.
int PSE_rand_seed_stored_state(unsigned char* state);

}  // namespace vorna
