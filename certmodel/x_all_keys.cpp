/*
 * Moves CRLs, requests, encrypted PKCS#8 blobs and keys between objects and DER in streams or
 * files, and signs or verifies CRL, request and SPKAC bodies. One macro row per codec ties a
 * constructor, an encoder and a decoder to the shared stream helpers, and the copy functions use
 * the same encoder and decoder pairs. RSA and DSA go through small adapters around libcrypto that
 * discard the errors it queues. The signing and verification functions check that the body exists,
 * then choose its encoder and the algorithm and signature fields to pass on.
 */
#include "certmodel/x_all_keys.hpp"

#include <climits>
#include <cstdlib>

#include "certmodel/asn1_sign.hpp"
#include "core/asn1_lib.hpp"
#include "core/bio.hpp"
#include "core/i2d_bio.hpp"
#include "core/mem.hpp"
#include "publickey/ecgost_asn1.hpp"

namespace vorna {

namespace {

// libcrypto's key codecs, with their entries kept off the toolkit's queue.
int rsa_priv_i2d(const ::RSA* r, unsigned char** pp) {
  ::ERR_set_mark();
  // The result is held in a variable because the mark must be popped on failure too. Popping drops
  // just the entries queued since the mark; older ones stay.
  const int n = ::i2d_RSAPrivateKey(r, pp);
  ::ERR_pop_to_mark();
  return n;
}
::RSA* rsa_priv_d2i(::RSA** a, const unsigned char** pp, long len) {
  ::ERR_set_mark();
  ::RSA* r = ::d2i_RSAPrivateKey(a, pp, len);
  ::ERR_pop_to_mark();
  // With libcrypto's entries gone, a NULL result is the only sign of failure the caller gets from
  // here.
  return r;
}
int rsa_pub_i2d(const ::RSA* r, unsigned char** pp) {
  ::ERR_set_mark();
  const int n = ::i2d_RSAPublicKey(r, pp);
  ::ERR_pop_to_mark();
  return n;
}
::RSA* rsa_pub_d2i(::RSA** a, const unsigned char** pp, long len) {
  ::ERR_set_mark();
  ::RSA* r = ::d2i_RSAPublicKey(a, pp, len);
  ::ERR_pop_to_mark();
  return r;
}
int dsa_priv_i2d(const ::DSA* d, unsigned char** pp) {
  ::ERR_set_mark();
  const int n = ::i2d_DSAPrivateKey(d, pp);
  ::ERR_pop_to_mark();
  return n;
}
::DSA* dsa_priv_d2i(::DSA** a, const unsigned char** pp, long len) {
  ::ERR_set_mark();
  ::DSA* d = ::d2i_DSAPrivateKey(a, pp, len);
  ::ERR_pop_to_mark();
  return d;
}
::RSA* rsa_new() { return ::RSA_new(); }
::DSA* dsa_new() { return ::DSA_new(); }
ECGOST* ecgost_new() { return ECGOST_new_null(); }

}  // namespace

// WORD is pasted into four function names: the PKCS8 row defines i2d_PKCS8_bio, d2i_PKCS8_bio,
// i2d_PKCS8_fp and d2i_PKCS8_fp over the X509_SIG codec. NEW, I2D and D2I must all belong to type
// T.
#define VORNA_ROW(WORD, T, NEW, I2D, D2I)                                                                   \
  int i2d_##WORD##_bio(::BIO* bp, T* x) { return i2d_whole_bio(I2D, bp, x); }                                  \
  T* d2i_##WORD##_bio(::BIO* bp, T** x) { return vorna::ASN1_d2i_bio<T>(NEW, D2I, bp, x); }               \
  int i2d_##WORD##_fp(FILE* fp, T* x) { return i2d_whole_fp(I2D, fp, x); }                                     \
  T* d2i_##WORD##_fp(FILE* fp, T** x) { return vorna::ASN1_d2i_fp<T>(NEW, D2I, fp, x); }

VORNA_ROW(X509_CRL, X509_CRL, &X509_CRL_new, &i2d_X509_CRL, &d2i_X509_CRL)
VORNA_ROW(X509_REQ, X509_REQ, &X509_REQ_new, &i2d_X509_REQ, &d2i_X509_REQ)
VORNA_ROW(PKCS8, X509_SIG, &X509_SIG_new, &i2d_X509_SIG, &d2i_X509_SIG)
VORNA_ROW(ECGOSTPrivateKey, ECGOST, &ecgost_new, &i2d_ECGOSTPrivateKey, &d2i_ECGOSTPrivateKey)
VORNA_ROW(DSAPrivateKey, ::DSA, &dsa_new, &dsa_priv_i2d, &dsa_priv_d2i)
VORNA_ROW(RSAPublicKey, ::RSA, &rsa_new, &rsa_pub_i2d, &rsa_pub_d2i)
VORNA_ROW(RSAPrivateKey, ::RSA, &rsa_new, &rsa_priv_i2d, &rsa_priv_d2i)

#undef VORNA_ROW

X509_CRL* X509_CRL_dup(X509_CRL* crl) { return ASN1_dup(&i2d_X509_CRL, &d2i_X509_CRL, crl); }
// A copy holds only what the encoding carries: RSAPublicKey_dup of a full private key yields just
// the modulus and the public exponent.
X509_REQ* X509_REQ_dup(X509_REQ* req) { return ASN1_dup(&i2d_X509_REQ, &d2i_X509_REQ, req); }
::RSA* RSAPrivateKey_dup(::RSA* rsa) { return ASN1_dup(&rsa_priv_i2d, &rsa_priv_d2i, rsa); }
::RSA* RSAPublicKey_dup(::RSA* rsa) { return ASN1_dup(&rsa_pub_i2d, &rsa_pub_d2i, rsa); }

// ---- Signing and verification ----

int X509_CRL_sign(X509_CRL* x, EVP_PKEY* pkey, const EVP_MD* md) {
  if (x == nullptr || x->crl == nullptr) return 0;
  // A CRL names its algorithm twice, inside the signed body and outside it, so both fields are
  // passed. The inner one is part of the signed bytes, and changing it later invalidates the
  // signature.
  return vorna::ASN1_sign(&i2d_X509_CRL_INFO, x->crl->sig_alg, x->sig_alg, x->signature, x->crl, pkey, md);
}

int X509_CRL_verify(X509_CRL* x, EVP_PKEY* pkey) {
  // -1 keeps "nothing to check" apart from a bad signature. It counts as true in a condition, so
  // callers must compare with 1.
  if (x == nullptr || x->crl == nullptr) return -1;
  return vorna::ASN1_verify(&i2d_X509_CRL_INFO, x->sig_alg, x->signature, x->crl, pkey);
}

int X509_REQ_sign(X509_REQ* x, EVP_PKEY* pkey, const EVP_MD* md) {
  if (x == nullptr || x->req_info == nullptr) return 0;
  // A request body has no algorithm field of its own, hence the null second slot.
  return vorna::ASN1_sign(&i2d_X509_REQ_INFO, x->sig_alg, nullptr, x->signature, static_cast<const X509_REQ_INFO*>(x->req_info), pkey, md);
}

int X509_REQ_verify(X509_REQ* x, EVP_PKEY* pkey) {
  if (x == nullptr || x->req_info == nullptr) return -1;
  return vorna::ASN1_verify(&i2d_X509_REQ_INFO, x->sig_alg, x->signature, static_cast<const X509_REQ_INFO*>(x->req_info), pkey);
}

int NETSCAPE_SPKI_sign(NETSCAPE_SPKI* x, EVP_PKEY* pkey, const EVP_MD* md) {
  if (x == nullptr || x->spkac == nullptr) return 0;
  // The signature covers the inner SPKAC, that is the public key and the challenge. Like a
  // request, it has just the outer algorithm field.
  return vorna::ASN1_sign(&i2d_NETSCAPE_SPKAC, x->sig_algor, nullptr, x->signature, static_cast<const NETSCAPE_SPKAC*>(x->spkac), pkey, md);
}

int NETSCAPE_SPKI_verify(NETSCAPE_SPKI* x, EVP_PKEY* pkey) {
  if (x == nullptr || x->spkac == nullptr) return -1;
  return vorna::ASN1_verify(&i2d_NETSCAPE_SPKAC, x->sig_algor, x->signature, static_cast<const NETSCAPE_SPKAC*>(x->spkac), pkey);
}

}  // namespace vorna
