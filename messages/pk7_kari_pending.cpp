// Stand-ins for the recipient key transport, which its own module provides.
// Each is weak: the real definition replaces it. Remove a line once that
// module has landed.
#include "core/err.hpp"
#include "messages/p7_asn1.hpp"

#define VORNA_PENDING __attribute__((weak))

namespace vorna {

VORNA_PENDING int PKCS7_cek_encrypt(unsigned char*, int, const unsigned char*, int, PKCS7_RECIP_INFO*,
                                    const EVP_CIPHER*) {
  VORNA_ERR(ERR_LIB_PKCS7, 114, 118);
  return 0;
}
VORNA_PENDING int PKCS7_cek_decrypt(unsigned char*, int, const unsigned char*, int, PKCS7_RECIP_INFO*, EVP_PKEY*) {
  VORNA_ERR(ERR_LIB_PKCS7, 115, 118);
  return 0;
}
VORNA_PENDING int CP_PKCS7_cek_encrypt(unsigned char*, int, const unsigned char*, int, PKCS7_RECIP_INFO*,
                                       const EVP_CIPHER*) {
  VORNA_ERR(ERR_LIB_PKCS7, 114, 118);
  return 0;
}
VORNA_PENDING int CP_PKCS7_cek_decrypt(unsigned char*, int, const unsigned char*, int, PKCS7_RECIP_INFO*,
                                       EVP_PKEY*) {
  VORNA_ERR(ERR_LIB_PKCS7, 115, 118);
  return 0;
}

}  // namespace vorna
