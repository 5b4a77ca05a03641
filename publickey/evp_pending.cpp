// Entry points of publickey/evp_sig.hpp whose modules are not in the library
// yet. Each default is weak: the module that builds the function defines it
// with the declaration of evp_sig.hpp, and its definition replaces this one.
// Remove a line here once its module has landed.
#include "publickey/evp_sig.hpp"

#define VORNA_PENDING __attribute__((weak))

namespace vorna {

VORNA_PENDING int GOSTS_sign(int, GOSTS*, const unsigned char*, int, unsigned char*, unsigned int*) { return 0; }
VORNA_PENDING int GOSTS_verify(int, GOSTS*, const unsigned char*, int, const unsigned char*, int) { return 0; }
VORNA_PENDING void Corvel_add_all_ciphers() {}
VORNA_PENDING void PKCS5_PBE_add() {}
VORNA_PENDING void PKCS12_PBE_add() {}

}  // namespace vorna
