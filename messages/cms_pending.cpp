// Message-library and processing steps of the CMS object whose modules are
// not in the library yet. Each default is weak and fails; the module that
// builds the function defines it and its definition replaces this one.
// Remove a line here once its module has landed.
#include "messages/cms_pk7.hpp"

#define VORNA_PENDING __attribute__((weak))

namespace vorna {

VORNA_PENDING int PKCS7_set_type(PKCS7*, int) { return 0; }
VORNA_PENDING int PKCS7_set_content(PKCS7*, PKCS7*) { return 0; }
VORNA_PENDING int PKCS7_content_new(PKCS7*, int) { return 0; }
VORNA_PENDING int PKCS7_set_cipher(PKCS7*, const EVP_CIPHER*) { return 0; }
VORNA_PENDING int PKCS7_add_certificate(PKCS7*, X509*) { return 0; }
VORNA_PENDING int PKCS7_add_crl(PKCS7*, X509_CRL*) { return 0; }
VORNA_PENDING PKCS7_SIGNER_INFO* PKCS7_add_signature(PKCS7*, X509*, EVP_PKEY*, const EVP_MD*) { return nullptr; }
VORNA_PENDING int PKCS7_add_signed_attribute(PKCS7_SIGNER_INFO*, int, int, void*) { return 0; }
VORNA_PENDING int PKCS7_add_signing_cert(PKCS7_SIGNER_INFO*, X509*) { return 0; }
VORNA_PENDING ::BIO* PKCS7_dataInit(PKCS7*, ::BIO*) { return nullptr; }
VORNA_PENDING int PKCS7_dataFinal(PKCS7*, ::BIO*) { return 0; }

}  // namespace vorna
