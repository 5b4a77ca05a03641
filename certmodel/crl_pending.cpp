// Weak defaults of functions built by other modules at the same time.
#include "certmodel/crl.hpp"
#include "certmodel/pkcs10.hpp"

namespace vorna {

int X509_CRL_print(::BIO* bp, X509_CRL* x);
__attribute__((weak)) int X509_CRL_print(::BIO*, X509_CRL*) { return 0; }
__attribute__((weak)) void X509_VERIFY_ERROR_free(X509_VERIFY_ERROR*) {}
int ASN1_TIME_print(::BIO* bp, const ::ASN1_TIME* tm);
__attribute__((weak)) int ASN1_TIME_print(::BIO*, const ::ASN1_TIME*) { return 0; }
int X509_REQ_print(::BIO* bp, X509_REQ* x);
__attribute__((weak)) int X509_REQ_print(::BIO*, X509_REQ*) { return 0; }
ATTRIBUTE* X509_ATTRIBUTES_split(Stack<X509_ATTRIBUTE>* attributes, X509_EXTENSIONS** extensions);
__attribute__((weak)) ATTRIBUTE* X509_ATTRIBUTES_split(Stack<X509_ATTRIBUTE>*, X509_EXTENSIONS**) { return nullptr; }

}  // namespace vorna
