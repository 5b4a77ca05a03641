// Stand-ins for functions whose modules are not in the library yet. Each is
// weak: the module that builds one defines it with the same declaration and
// its definition replaces this one. Remove a part here once its module has
// landed.
#include "messages/pk7_dec.hpp"

#define VORNA_PENDING __attribute__((weak))

namespace vorna {

int PKCS7_cek_decrypt(unsigned char* out, int out_len, const unsigned char* ek, int ek_len, PKCS7_RECIP_INFO* ri,
                      EVP_PKEY* pkey);
int PKCS7_inline_cek_decrypt(unsigned char* out, int out_len, PKCS7_RECIP_INFO* ri, EVP_PKEY* pkey);

// Without the recipient key decryption no content key can be recovered.
VORNA_PENDING int PKCS7_cek_decrypt(unsigned char*, int, const unsigned char*, int, PKCS7_RECIP_INFO*, EVP_PKEY*) {
  VORNA_ERR(ERR_LIB_PKCS7, 115, PKCS7_R_EVP_LIB);
  return 0;
}
VORNA_PENDING int PKCS7_inline_cek_decrypt(unsigned char*, int, PKCS7_RECIP_INFO*, EVP_PKEY*) {
  VORNA_ERR(ERR_LIB_PKCS7, 115, PKCS7_R_EVP_LIB);
  return 0;
}

}  // namespace vorna
