// Weak defaults of functions built by other modules at the same time.
#include "certmodel/crl.hpp"
#include "certmodel/pkcs10.hpp"

namespace vorna {

__attribute__((weak)) void X509_VERIFY_ERROR_free(X509_VERIFY_ERROR*) {}
ATTRIBUTE* X509_ATTRIBUTES_split(const Stack<X509_ATTRIBUTE>* attrs, X509_EXTENSIONS** exts);
__attribute__((weak)) ATTRIBUTE* X509_ATTRIBUTES_split(const Stack<X509_ATTRIBUTE>*, X509_EXTENSIONS**) { return nullptr; }
int ASN1_TIME_print_ex(const ::ASN1_TIME* t, unsigned char* buf, int* len, int format);
__attribute__((weak)) int ASN1_TIME_print_ex(const ::ASN1_TIME*, unsigned char*, int*, int) { return 0; }
int X509_NAME_print_ex(X509_NAME* name, unsigned char* buf, int* len, int format);
__attribute__((weak)) int X509_NAME_print_ex(X509_NAME*, unsigned char*, int*, int) { return 0; }
int X509_ALGOR_print_ex(const X509_ALGOR* a, unsigned char* buf, int* len, int format);
__attribute__((weak)) int X509_ALGOR_print_ex(const X509_ALGOR*, unsigned char*, int*, int) { return 0; }
int print_public_key(::BIO* bp, EVP_PKEY* key);
__attribute__((weak)) int print_public_key(::BIO*, EVP_PKEY*) { return 0; }

}  // namespace vorna
