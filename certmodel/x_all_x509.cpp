/*
 * Binds the certificate's constructor, encoder and decoder to the shared stream, copy, signing and
 * digest helpers. Signing and verification work on the encoded body alone, while the certificate
 * digest covers the whole encoding, signature included.
 */
#include "certmodel/x_all_x509.hpp"

#include <cstdlib>

#include "certmodel/asn1_sign.hpp"
#include "core/asn1_lib.hpp"
#include "core/bio.hpp"
#include "core/i2d_bio.hpp"

namespace vorna {

X509* d2i_X509_bio(::BIO* bp, X509** x) { return vorna::ASN1_d2i_bio(&X509_new, &d2i_X509, bp, x); }

X509* d2i_X509_fp(FILE* fp, X509** x) { return vorna::ASN1_d2i_fp(&X509_new, &d2i_X509, fp, x); }

int i2d_X509_bio(::BIO* bp, X509* x) { return i2d_whole_bio(&i2d_X509, bp, x); }

int i2d_X509_fp(FILE* fp, X509* x) { return i2d_whole_fp(&i2d_X509, fp, x); }

X509* X509_dup(X509* x) { return ASN1_dup(&i2d_X509, &d2i_X509, x); }

int X509_sign(X509* x, EVP_PKEY* pkey, const EVP_MD* md) {
  if (x == nullptr || x->cert_info == nullptr) return 0;
  // cert_info->signature is an algorithm identifier inside the signed body; the signature bits
  // belong in x->signature. Any later change to the body calls for a new signing.
  return vorna::ASN1_sign(&i2d_X509_CINF, x->cert_info->signature, x->sig_alg, x->signature, x->cert_info, pkey, md);
}

int X509_verify(X509* x, EVP_PKEY* pkey) {
  if (x == nullptr || x->cert_info == nullptr) return -1;
  return vorna::ASN1_verify(&i2d_X509_CINF, x->sig_alg, x->signature, x->cert_info, pkey);
}

int X509_digest(X509* x, const EVP_MD* md, unsigned char* out, unsigned int* outlen) {
  // Signing again can change this digest even when the body stays the same.
  return vorna::ASN1_digest(&i2d_X509, md, x, out, outlen);
}

int X509_NAME_digest(X509_NAME* name, const EVP_MD* md, unsigned char* out, unsigned int* outlen) {
  return vorna::ASN1_digest(&i2d_X509_NAME, md, name, out, outlen);
}

}  // namespace vorna
