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

}  // namespace vorna
