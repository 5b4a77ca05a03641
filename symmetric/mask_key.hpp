// In-memory masking of GOST 28147-89 keys. The mask is 32 bytes from the
// operating system's random source, redrawn at most once a second and only
// between uses of the key.
#pragma once

#include "symmetric/goste_key.hpp"

namespace vorna {

// Error library of the key store and its masking function codes.
inline constexpr int ERR_LIB_PSE = 74;
inline constexpr int PSE_F_MASK = 141;
inline constexpr int PSE_F_UNMASK = 142;
inline constexpr int PSE_F_CHECK = 143;

// XORs the key with its mask and sets the masked flag (1), or 0.
int GOSTE_KEY_mask(GOSTE_KEY* k);
// Removes the mask and checks the clear key against its CRC-32 (1), or 0.
int GOSTE_KEY_unmask(GOSTE_KEY* k);
// Stores the check of the clear key; does nothing while the key is masked.
int GOSTE_KEY_crc_calc(GOSTE_KEY* k);
// Compares the check with the clear key; a masked key passes unchecked.
int GOSTE_KEY_crc_check(GOSTE_KEY* k);
// Wipes and releases the mask and zeroes the whole record (not released).
void GOSTE_KEY_destroy(GOSTE_KEY* k);

// The same, returning 0 (or doing nothing) silently for NULL.
int GOSTE_key_mask(GOSTE_KEY* k);
int GOSTE_key_unmask(GOSTE_KEY* k);
void GOSTE_key_destroy(GOSTE_KEY* k);

}  // namespace vorna
