/*
 * Moves a PKCS7 structure between memory and BIO streams or C files, in binary or PEM form, copies
 * it, and digests an issuer-and-serial pair. The PKCS7 routines all rest on d2i_PKCS7 and
 * i2d_PKCS7: the binary ones hand them straight to generic helpers, the PEM ones go through
 * void-pointer adapters. No state is kept between calls.
 */
#include "messages/p7_io.hpp"

#include <cstdlib>

#include "certmodel/asn1_sign.hpp"
#include "core/asn1_lib.hpp"
#include "core/bio.hpp"
#include "core/i2d_bio.hpp"

namespace vorna {

namespace {

// The PEM helpers work on void pointers. Real wrappers restore the types, because calling
// d2i_PKCS7 through a cast function pointer of another type would be undefined behaviour.
void* pem_d2i(void** a, const unsigned char** pp, long n) { return d2i_PKCS7(reinterpret_cast<PKCS7**>(a), pp, n); }
int pem_i2d(void* a, unsigned char** pp) { return i2d_PKCS7(static_cast<PKCS7*>(a), pp); }
int i2d_ias(PKCS7_ISSUER_AND_SERIAL* a, unsigned char** pp) { return i2d_PKCS7_ISSUER_AND_SERIAL(a, pp); }

}  // namespace

PKCS7* d2i_PKCS7_bio(::BIO* bp, PKCS7** p7) { return vorna::ASN1_d2i_bio(&PKCS7_new, &d2i_PKCS7, bp, p7); }

PKCS7* d2i_PKCS7_fp(FILE* fp, PKCS7** p7) { return vorna::ASN1_d2i_fp(&PKCS7_new, &d2i_PKCS7, fp, p7); }

int i2d_PKCS7_bio(::BIO* bp, PKCS7* p7) { return i2d_whole_bio(&i2d_PKCS7, bp, p7); }

int i2d_PKCS7_fp(FILE* fp, PKCS7* p7) { return i2d_whole_fp(&i2d_PKCS7, fp, p7); }

PKCS7* PKCS7_dup(PKCS7* p7) { return ASN1_dup(&i2d_PKCS7, &d2i_PKCS7, p7); }

int PKCS7_ISSUER_AND_SERIAL_digest(PKCS7_ISSUER_AND_SERIAL* data, const EVP_MD* type, unsigned char* md,
                                   unsigned int* len) {
  return vorna::ASN1_digest(&i2d_ias, type, data, md, len);
}

PKCS7* PEM_read_bio_PKCS7(::BIO* bp, PKCS7** x, pem_password_cb cb, void* u) {
  return static_cast<PKCS7*>(vorna::PEM_ASN1_read_bio(&pem_d2i, PEM_STRING_PKCS7, bp, reinterpret_cast<void**>(x), cb, u));
}

PKCS7* PEM_read_PKCS7(FILE* fp, PKCS7** x, pem_password_cb cb, void* u) {
  return static_cast<PKCS7*>(vorna::PEM_ASN1_read(&pem_d2i, PEM_STRING_PKCS7, fp, reinterpret_cast<void**>(x), cb, u));
}

int PEM_write_bio_PKCS7(::BIO* bp, PKCS7* x) {
  // No cipher, key or password callback is given, so the PEM text is written unencrypted.
  return vorna::PEM_ASN1_write_bio(&pem_i2d, PEM_STRING_PKCS7, bp, x, nullptr, nullptr, 0, nullptr, nullptr);
}

int PEM_write_PKCS7(FILE* fp, PKCS7* x) {
  return vorna::PEM_ASN1_write(&pem_i2d, PEM_STRING_PKCS7, fp, x, nullptr, nullptr, 0, nullptr, nullptr);
}

}  // namespace vorna
