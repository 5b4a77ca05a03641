// libcrypto has functions of these names: call the stream, file and copy
// ones as vorna::d2i_X509_CRL_bio etc.
//
// Stream, file and copy wrappers of the CRL, request, encrypted PKCS#8 and
// key codecs, and the signing and verification wrappers of CRLs, requests
// and signed public keys. Writers of private keys wipe the DER they made
// before releasing it; readers gather the element in a buffer that is wiped.
#pragma once

#include <cstdio>

#include "certmodel/x509_crl.hpp"
#include "certmodel/x509_req.hpp"
#include "certmodel/x509_spki.hpp"
#include "core/openssl.hpp"
#include "core/x509_algor.hpp"
#include "publickey/ecgost.hpp"

namespace vorna {

// Writers: 1 on success, 0 on failure. Readers: the object (also stored in
// *slot when slot is given and decoded into *slot when it holds one), or NULL.
int i2d_X509_CRL_bio(::BIO* bp, X509_CRL* crl);
X509_CRL* d2i_X509_CRL_bio(::BIO* bp, X509_CRL** crl);
int i2d_X509_CRL_fp(FILE* fp, X509_CRL* crl);
X509_CRL* d2i_X509_CRL_fp(FILE* fp, X509_CRL** crl);

int i2d_X509_REQ_bio(::BIO* bp, X509_REQ* req);
X509_REQ* d2i_X509_REQ_bio(::BIO* bp, X509_REQ** req);
int i2d_X509_REQ_fp(FILE* fp, X509_REQ* req);
X509_REQ* d2i_X509_REQ_fp(FILE* fp, X509_REQ** req);

// The encrypted PKCS#8 key (X509_SIG).
int i2d_PKCS8_bio(::BIO* bp, X509_SIG* p8);
X509_SIG* d2i_PKCS8_bio(::BIO* bp, X509_SIG** p8);
int i2d_PKCS8_fp(FILE* fp, X509_SIG* p8);
X509_SIG* d2i_PKCS8_fp(FILE* fp, X509_SIG** p8);

int i2d_ECGOSTPrivateKey_bio(::BIO* bp, ECGOST* key);
ECGOST* d2i_ECGOSTPrivateKey_bio(::BIO* bp, ECGOST** key);
int i2d_ECGOSTPrivateKey_fp(FILE* fp, ECGOST* key);
ECGOST* d2i_ECGOSTPrivateKey_fp(FILE* fp, ECGOST** key);

int i2d_DSAPrivateKey_bio(::BIO* bp, ::DSA* dsa);
::DSA* d2i_DSAPrivateKey_bio(::BIO* bp, ::DSA** dsa);
int i2d_DSAPrivateKey_fp(FILE* fp, ::DSA* dsa);
::DSA* d2i_DSAPrivateKey_fp(FILE* fp, ::DSA** dsa);

int i2d_RSAPublicKey_bio(::BIO* bp, ::RSA* rsa);
::RSA* d2i_RSAPublicKey_bio(::BIO* bp, ::RSA** rsa);
int i2d_RSAPublicKey_fp(FILE* fp, ::RSA* rsa);
::RSA* d2i_RSAPublicKey_fp(FILE* fp, ::RSA** rsa);

int i2d_RSAPrivateKey_bio(::BIO* bp, ::RSA* rsa);
::RSA* d2i_RSAPrivateKey_bio(::BIO* bp, ::RSA** rsa);
int i2d_RSAPrivateKey_fp(FILE* fp, ::RSA* rsa);
::RSA* d2i_RSAPrivateKey_fp(FILE* fp, ::RSA** rsa);

// Copies through DER; NULL on failure. The private-key DER is wiped.
X509_CRL* X509_CRL_dup(X509_CRL* crl);
X509_REQ* X509_REQ_dup(X509_REQ* req);
::RSA* RSAPrivateKey_dup(::RSA* rsa);
::RSA* RSAPublicKey_dup(::RSA* rsa);

// Signing over ASN1_sign: the CRL sets the body's and the outer algorithm,
// the request and the SPKI their outer one; the signature length, 0 on
// failure. Verification over ASN1_verify: 1 valid, 0 not, -1 could not run.
int X509_CRL_sign(X509_CRL* x, EVP_PKEY* pkey, const EVP_MD* md);
int X509_CRL_verify(X509_CRL* x, EVP_PKEY* pkey);
int X509_REQ_sign(X509_REQ* x, EVP_PKEY* pkey, const EVP_MD* md);
int X509_REQ_verify(X509_REQ* x, EVP_PKEY* pkey);
int NETSCAPE_SPKI_sign(NETSCAPE_SPKI* x, EVP_PKEY* pkey, const EVP_MD* md);
int NETSCAPE_SPKI_verify(NETSCAPE_SPKI* x, EVP_PKEY* pkey);

}  // namespace vorna
