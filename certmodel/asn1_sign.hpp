// Signing, verifying and hashing the DER of an object over the digest layer:
// the signature algorithm comes from the digest record's pkey_type, with a
// NULL parameter (none for dsaWithSHA1), and the key signs or verifies the
// digest of the encoding.
//
// libcrypto has functions of these names: call them as vorna::ASN1_sign etc.
#pragma once

#include <functional>

#include "core/x509_algor.hpp"
#include "publickey/evp.hpp"

namespace vorna {

inline constexpr int ASN1_F_ASN1_SIGN = 114;
inline constexpr int ASN1_F_ASN1_VERIFY = 121;
inline constexpr int ASN1_R_THE_ASN1_OBJECT_IDENTIFIER_IS_NOT_KNOWN_FOR_THIS_MD = 143;
inline constexpr int ASN1_R_UNKNOWN_MESSAGE_DIGEST_ALGORITHM = 148;
inline constexpr int ASN1_R_UNKNOWN_OBJECT_TYPE = 149;

// The encoder of one object: i2d(obj, pp) bound to its object.
using Asn1Encode = std::function<int(unsigned char** pp)>;

// Sets algor1 and algor2 (either may be NULL) to the signature algorithm of
// type, encodes the signed part, signs the digest of the encoding with pkey
// and stores the signature in the BIT STRING (0 unused bits). Returns the
// signature length, 0 on failure: (13, 114, 149) without an object for the
// algorithm, (13, 114, 143) for an object without identifier, (13, 114, 33)
// when memory is short; the digest layer reports a refused key or a failed
// signature. The temporary encoding is wiped.
int ASN1_sign_encoded(const Asn1Encode& i2d, X509_ALGOR* algor1, X509_ALGOR* algor2, ::ASN1_STRING* signature,
                      EVP_PKEY* pkey, const EVP_MD* type);
// 1 when the signature over the encoding is valid under pkey, 0 when it is
// not, -1 when verification could not run: (13, 121, 148) for a signature
// algorithm no digest record is registered for, (13, 121, 33) when memory is
// short, or the digest layer's entries for a refused key.
int ASN1_verify_encoded(const Asn1Encode& i2d, const X509_ALGOR* algor, const ::ASN1_STRING* signature,
                        EVP_PKEY* pkey);
// The digest of the encoding into md, its length into *len; 1 or 0.
int ASN1_digest_encoded(const Asn1Encode& i2d, const EVP_MD* type, unsigned char* md, unsigned int* len);

template <class Q>
int ASN1_sign(int (*i2d)(Q*, unsigned char**), X509_ALGOR* algor1, X509_ALGOR* algor2, ::ASN1_STRING* signature,
              Q* data, EVP_PKEY* pkey, const EVP_MD* type) {
  return ASN1_sign_encoded([i2d, data](unsigned char** pp) { return i2d(data, pp); }, algor1, algor2, signature,
                           pkey, type);
}

template <class Q>
int ASN1_verify(int (*i2d)(Q*, unsigned char**), const X509_ALGOR* algor, const ::ASN1_STRING* signature, Q* data,
                EVP_PKEY* pkey) {
  return ASN1_verify_encoded([i2d, data](unsigned char** pp) { return i2d(data, pp); }, algor, signature, pkey);
}

template <class Q>
int ASN1_digest(int (*i2d)(Q*, unsigned char**), const EVP_MD* type, Q* data, unsigned char* md,
                unsigned int* len) {
  return ASN1_digest_encoded([i2d, data](unsigned char** pp) { return i2d(data, pp); }, type, md, len);
}

}  // namespace vorna
