// Stand-ins for functions whose modules are not in the library yet. Each is
// weak: the module that builds one defines it with the same declaration and
// its definition replaces this one. Remove a part here once its module has
// landed.
#include "core/err.hpp"
#include "messages/pk7_attr.hpp"

#define VORNA_PENDING __attribute__((weak))

namespace vorna {

::BIO* PKCS7_dataDecode(PKCS7* p7, EVP_PKEY* pkey, X509* cert, Stack<EVP_PKEY>* keys, Stack<X509>* certs,
                        ::BIO* in);
int PKCS7_signatureVerify(::BIO* chain, PKCS7* p7, PKCS7_SIGNER_INFO* si, X509* signer);

// Without the reading engine no message opens.
VORNA_PENDING ::BIO* PKCS7_dataDecode(PKCS7*, EVP_PKEY*, X509*, Stack<EVP_PKEY>*, Stack<X509>*, ::BIO*) {
  VORNA_ERR(ERR_LIB_PKCS7, 112, PKCS7_R_UNSUPPORTED_CONTENT_TYPE);
  return nullptr;
}
VORNA_PENDING int PKCS7_signatureVerify(::BIO*, PKCS7*, PKCS7_SIGNER_INFO*, X509*) {
  VORNA_ERR(ERR_LIB_PKCS7, 113, PKCS7_R_WRONG_CONTENT_TYPE);
  return 0;
}

}  // namespace vorna
