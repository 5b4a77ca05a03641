// In-memory masking of secret big numbers, and the masking service's
// start-up flag.
//
// A masked number's digit array holds digits XOR mask, where the mask is
// dmax fresh words from the operating system's random source, and its check
// word is the CRC-32 register of the plain digits. Unmasking works on a copy
// and verifies the check, so a corrupted number is detected.
#pragma once

#include "core/bn.hpp"

namespace vorna {

// Masks a in place (already masked: nothing changes). 1, or 0 with
// (74, 141, 12) and last error 12.
int BN_mask(BIGNUM* a);
// A new plain copy of a, to be released with BN_clear_free; a stays as it
// is. NULL with (74, 142, 12) for NULL, a missing mask or a failed check.
BIGNUM* BN_unmask(const BIGNUM* a);

// Declared in core/startup.hpp: PSE_mask_init, PSE_mask_close.

}  // namespace vorna
