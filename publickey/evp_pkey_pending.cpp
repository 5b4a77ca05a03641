// Weak defaults of publickey/evp_pkey_pending.hpp: each finds nothing. The
// module that builds one defines it with that declaration and removes its
// line here.
#include "publickey/evp_pkey_pending.hpp"

#define VORNA_PENDING __attribute__((weak))

namespace vorna {

VORNA_PENDING PKCS8_PRIV_KEY_INFO* d2i_PKCS8_PRIV_KEY_INFO(PKCS8_PRIV_KEY_INFO**, const unsigned char**, long) {
  return nullptr;
}
VORNA_PENDING void PKCS8_PRIV_KEY_INFO_free(PKCS8_PRIV_KEY_INFO*) {}
VORNA_PENDING EVP_PKEY* EVP_PKCS82PKEY(PKCS8_PRIV_KEY_INFO*) { return nullptr; }
VORNA_PENDING void* PKCS12_decrypt_d2i(X509_ALGOR*, PKCS12_d2i_fn, PKCS12_free_fn, const char*, int, ::ASN1_STRING*,
                                       int) {
  return nullptr;
}
VORNA_PENDING EVP_PKEY* PEM_read_bio_PrivateKey(::BIO*, EVP_PKEY**, pem_password_cb, void*) { return nullptr; }

}  // namespace vorna
