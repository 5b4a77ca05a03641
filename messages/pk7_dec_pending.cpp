// Stand-ins for functions whose modules are not in the library yet. Each is
// weak: the module that builds one defines it with the same declaration and
// its definition replaces this one. Remove a part here once its module has
// landed.
#include "messages/cms.hpp"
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

// The reading half of the CMS object: nothing is recognised or opened.
int CMS_get_type(CMS* cms);
int CMS_verify_digested(CMS* cms);
int CMS_decrypt_encrypted(CMS* cms);
BUFFER* CMS_get_content(CMS* cms);
VORNA_PENDING int CMS_get_type(CMS*) { return 0; }
VORNA_PENDING int CMS_verify_digested(CMS*) {
  VORNA_ERR(ERR_LIB_PKCS7, 134, ERR_R_MALLOC_FAILURE);
  return 0;
}
VORNA_PENDING int CMS_decrypt_encrypted(CMS*) {
  VORNA_ERR(ERR_LIB_PKCS7, 135, ERR_R_MALLOC_FAILURE);
  return 0;
}
VORNA_PENDING BUFFER* CMS_get_content(CMS*) {
  VORNA_ERR(ERR_LIB_PKCS7, 137, ERR_R_INTERNAL_ERROR);
  return nullptr;
}

}  // namespace vorna
