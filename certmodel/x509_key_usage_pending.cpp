// The key-usage word read straight from the keyUsage extension's BIT STRING.
// Weak: the parsed certificate views define the lasting one.
#include <cstring>

#include "certmodel/x509_key_usage.hpp"
#include "certmodel/x509v3_lib.hpp"
#include "core/obj_mac.hpp"

#define VORNA_PENDING __attribute__((weak))

namespace vorna {

VORNA_PENDING unsigned long X509_get_key_usage(X509* cert) {
  if (cert == nullptr || cert->cert_info == nullptr) return 0;
  const int loc = X509_get_ext_by_NID(cert, NID_keyUsage, -1);
  if (loc < 0) return 0xFFFFFFFFUL;
  const X509_EXTENSION* ext = X509_get_ext(cert, loc);
  if (ext == nullptr || ext->value == nullptr) return 0;
  const unsigned char* p = ext->value->data;
  ::ERR_set_mark();
  ::ASN1_BIT_STRING* bits = ::d2i_ASN1_BIT_STRING(nullptr, &p, ext->value->length);
  ::ERR_pop_to_mark();
  if (bits == nullptr) return 0;
  unsigned long word = 0;
  for (int i = 0; i < 32; ++i)
    if (::ASN1_BIT_STRING_get_bit(bits, i)) word |= 1UL << i;
  ::ASN1_BIT_STRING_free(bits);
  return word;
}

}  // namespace vorna
