// libcrypto has functions of these names: call them as vorna::d2i_PKCS7_bio
// etc.
//
// The ContentInfo on streams and files, as PEM ("PKCS7"), copied, and the
// digest of an IssuerAndSerialNumber.
#pragma once

#include <cstdio>

#include "certmodel/pem.hpp"
#include "messages/p7_asn1.hpp"

namespace vorna {

// One encoded ContentInfo (DER or BER) from the stream or file, into *p7
// when it holds one, else a new one; NULL on failure.
PKCS7* d2i_PKCS7_bio(::BIO* bp, PKCS7** p7);
PKCS7* d2i_PKCS7_fp(FILE* fp, PKCS7** p7);
// The encoding of i2d_PKCS7 to the stream or file; 1, or 0 with (13, 109)
// or (13, 110) entries.
int i2d_PKCS7_bio(::BIO* bp, PKCS7* p7);
int i2d_PKCS7_fp(FILE* fp, PKCS7* p7);
// A copy through the encoding (raw content moves its type on the way).
PKCS7* PKCS7_dup(PKCS7* p7);
// The digest of the structure's DER; 1, or 0.
int PKCS7_ISSUER_AND_SERIAL_digest(PKCS7_ISSUER_AND_SERIAL* data, const EVP_MD* type, unsigned char* md,
                                   unsigned int* len);

VORNA_PEM_READ_DECL(PKCS7, PKCS7)
VORNA_PEM_WRITE_DECL(PKCS7, PKCS7)

}  // namespace vorna
