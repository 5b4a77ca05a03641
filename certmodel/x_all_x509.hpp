// libcrypto has functions of these names: call the stream and file ones as
// vorna::d2i_X509_bio etc.
//
// Stream, file and copy wrappers of the certificate codec and of the records
// of certmodel/x509.hpp and certmodel/x509_ext.hpp, and certificate signing,
// verification and digests over certmodel/asn1_sign.hpp.
#pragma once

#include <cstdio>

#include "certmodel/x509.hpp"

namespace vorna {

// One DER certificate from the stream or file, into *x when it holds one,
// else a new one; NULL on failure.
X509* d2i_X509_bio(::BIO* bp, X509** x);
X509* d2i_X509_fp(FILE* fp, X509** x);
// The certificate's DER to the stream or file; 1, or 0 with (13, 109) or
// (13, 110) entries.
int i2d_X509_bio(::BIO* bp, X509* x);
int i2d_X509_fp(FILE* fp, X509* x);

// Copies through DER.
X509* X509_dup(X509* x);

// Signs the body with the key and digest record (the body's signature
// algorithm and sig_alg are set); the signature length, 0 on failure.
int X509_sign(X509* x, EVP_PKEY* pkey, const EVP_MD* md);
// 1 valid, 0 not valid, -1 verification could not run.
int X509_verify(X509* x, EVP_PKEY* pkey);
// The digest of the certificate's DER, or of the name's DER; 1 or 0.
int X509_digest(X509* x, const EVP_MD* md, unsigned char* out, unsigned int* outlen);
int X509_NAME_digest(X509_NAME* name, const EVP_MD* md, unsigned char* out, unsigned int* outlen);

}  // namespace vorna
