// Weak defaults of the parameter printers until the certificate model's key
// dumps define them: they print nothing and fail.
#include "keystore/pkey_params_pending.hpp"

#define VORNA_PENDING __attribute__((weak))

namespace vorna {

VORNA_PENDING int DSAparams_print(::BIO*, const ::DSA*) { return 0; }
VORNA_PENDING int R3410params_print(::BIO*, const GOSTS*) { return 0; }
VORNA_PENDING int ECGOSTparams_print(::BIO*, const ECGOST*) { return 0; }

}  // namespace vorna
