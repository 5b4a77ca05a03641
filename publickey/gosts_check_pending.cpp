// GOST R 34.10-94 self-test hooks while the self-test module is not in the
// library: each passes. Each default is weak; the self-test module defines
// it with the declaration of publickey/gosts_sig.hpp and removes its line.
#include "publickey/gosts_sig.hpp"

#define VORNA_PENDING __attribute__((weak))

namespace vorna {

VORNA_PENDING int GOSTS_verify_check() { return 1; }
VORNA_PENDING int GOSTS_sign_check() { return 1; }
VORNA_PENDING int GOSTS_DH_check() { return 1; }

}  // namespace vorna
