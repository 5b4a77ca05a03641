// SubjectPublicKeyInfo (X509_PUBKEY): the algorithm identifier, the BIT
// STRING with the encoded public key and the key decoded from them, cached
// under lock 10. The record and its DER codec.
#pragma once

#include "core/x509_algor.hpp"
#include "publickey/evp.hpp"

namespace vorna {

inline constexpr int ASN1_F_D2I_X509_PUBKEY = 170;
inline constexpr int ASN1_F_X509_PUBKEY_NEW = 215;

struct X509_PUBKEY {
  X509_ALGOR* algor;
  ::ASN1_STRING* public_key;  // BIT STRING
  EVP_PKEY* pkey;             // cached key (one reference), NULL until decoded or set
  // The fingerprint of the cached key, once made (lock 10); 0 long until then.
  unsigned char finger_print[64];
  int finger_print_length;
};

// An empty algorithm identifier and an empty BIT STRING, no key; (13, 215,
// 33) when memory is short.
X509_PUBKEY* X509_PUBKEY_new();
// Releases the identifier, the BIT STRING and the cached key's reference;
// NULL accepted.
void X509_PUBKEY_free(X509_PUBKEY* key);
// SEQUENCE { AlgorithmIdentifier, BIT STRING }; 0 for NULL.
int i2d_X509_PUBKEY(const X509_PUBKEY* key, unsigned char** pp);
// Decodes into the given or a new record; a reused record drops its cached
// key. Function 170.
X509_PUBKEY* d2i_X509_PUBKEY(X509_PUBKEY** a, const unsigned char** pp, long length);

// Quick DER writers for the certificate records: with pp NULL (or *pp NULL)
// they return the length only, else they write at *pp and advance it. The
// bytes are those of libcrypto's ::i2d_ASN1_INTEGER and ::i2d_ASN1_BIT_STRING
// (two's complement from the magnitude; unused bits from the string's flags,
// or trailing zero bits counted when the flags hold none), under the given
// identifier octet; -1 for a NULL string.
inline int der_header_size(long content) {
  if (content < 0x80) return 2;
  int n = 2;
  for (long l = content; l > 0; l >>= 8) ++n;
  return n;
}

inline void der_put_header(unsigned char** pp, unsigned char tag, long content) {
  unsigned char* p = *pp;
  *p++ = tag;
  if (content < 0x80) {
    *p++ = static_cast<unsigned char>(content);
  } else {
    int n = 0;
    for (long l = content; l > 0; l >>= 8) ++n;
    *p++ = static_cast<unsigned char>(0x80 | n);
    for (int i = n - 1; i >= 0; --i) *p++ = static_cast<unsigned char>(content >> (8 * i));
  }
  *pp = p;
}
int der_integer(const ::ASN1_STRING* a, unsigned char** pp, unsigned char tag = 0x02);
int der_bit_string(const ::ASN1_STRING* a, unsigned char** pp, unsigned char tag = 0x03);

}  // namespace vorna
