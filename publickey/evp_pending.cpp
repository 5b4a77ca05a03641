// Entry points of publickey/evp_sig.hpp whose modules are not in the library
// yet. Each default is weak: the module that builds the function defines it
// with the declaration of evp_sig.hpp, and its definition replaces this one.
// Remove a line here once its module has landed.
#include "publickey/evp_sig.hpp"

#include "core/err.hpp"
#include "publickey/evp.hpp"
#include "publickey/evp_pbe.hpp"

#define VORNA_PENDING __attribute__((weak))

namespace vorna {

VORNA_PENDING void PKCS12_PBE_add() {}
VORNA_PENDING int PKCS5_PBE_keyivgen(EVP_CIPHER_CTX*, const char*, int, ASN1_TYPE*, const EVP_CIPHER*, const EVP_MD*,
                                     int) {
  VORNA_ERR(ERR_LIB_EVP, EVP_F_PKCS5_PBE_KEYIVGEN, ERR_R_UNSUPPORTED_OPERATION);
  return 0;
}
VORNA_PENDING int PKCS5_v2_PBE_keyivgen(EVP_CIPHER_CTX*, const char*, int, ASN1_TYPE*, const EVP_CIPHER*,
                                        const EVP_MD*, int) {
  VORNA_ERR(ERR_LIB_EVP, EVP_F_PKCS5_V2_PBE_KEYIVGEN, ERR_R_UNSUPPORTED_OPERATION);
  return 0;
}

}  // namespace vorna
