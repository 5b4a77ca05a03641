// Stand-ins for functions whose modules are not in the library yet. Each is
// weak: the module that builds one defines it with the same declaration and
// its definition replaces this one. Remove a part here once its module has
// landed.
#include "core/err.hpp"
#include "messages/p7_asn1.hpp"

#define VORNA_PENDING __attribute__((weak))

namespace vorna {

// Without the key-agreement recipients their key types are refused.
VORNA_PENDING int PKCS7_kari_cek_encrypt(unsigned char*, int, const unsigned char*, int, PKCS7_RECIP_INFO*,
                                         const EVP_CIPHER*) {
  VORNA_ERR(ERR_LIB_PKCS7, PKCS7_F_PKCS7_CEK_ENCRYPT, PKCS7_R_UNSUPPORTED_CIPHER_TYPE);
  return 0;
}
VORNA_PENDING int PKCS7_kari_cek_decrypt(unsigned char*, int, const unsigned char*, int, PKCS7_RECIP_INFO*,
                                         EVP_PKEY*) {
  VORNA_ERR(ERR_LIB_PKCS7, PKCS7_F_PKCS7_CEK_DECRYPT, PKCS7_R_UNSUPPORTED_CIPHER_TYPE);
  return 0;
}
VORNA_PENDING int PKCS7_inline_cek_encrypt(unsigned char*, int, const unsigned char*, int, PKCS7_RECIP_INFO*,
                                           const EVP_CIPHER*) {
  VORNA_ERR(ERR_LIB_PKCS7, PKCS7_F_PKCS7_CEK_ENCRYPT, PKCS7_R_UNSUPPORTED_CIPHER_TYPE);
  return 0;
}

}  // namespace vorna
