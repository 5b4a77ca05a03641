#include "certmodel/x_all_x509.hpp"

#include <cstdlib>

#include "certmodel/asn1_sign.hpp"
#include "core/asn1_lib.hpp"
#include "core/bio.hpp"

namespace vorna {

namespace {

inline constexpr int ASN1_F_ASN1_I2D_BIO = 109;
inline constexpr int ASN1_F_ASN1_I2D_FP = 110;

// Writes the whole DER of x to the stream.
int write_der(::BIO* bp, X509* x, int func) {
  const int n = i2d_X509(x, nullptr);
  if (bp == nullptr || n <= 0) {
    VORNA_ERR(ERR_LIB_ASN1, func, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  auto* buf = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n)));
  if (buf == nullptr) {
    VORNA_ERR(ERR_LIB_ASN1, func, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  unsigned char* p = buf;
  int ok = i2d_X509(x, &p) == n;
  for (int off = 0; ok && off < n;) {
    const int w = ::BIO_write(bp, buf + off, n - off);
    if (w <= 0) ok = 0;
    else off += w;
  }
  std::free(buf);
  if (!ok) VORNA_ERR(ERR_LIB_ASN1, func, ERR_R_INTERNAL_ERROR);
  return ok ? 1 : 0;
}

}  // namespace

X509* d2i_X509_bio(::BIO* bp, X509** x) { return vorna::ASN1_d2i_bio(&X509_new, &d2i_X509, bp, x); }

X509* d2i_X509_fp(FILE* fp, X509** x) { return vorna::ASN1_d2i_fp(&X509_new, &d2i_X509, fp, x); }

int i2d_X509_bio(::BIO* bp, X509* x) { return write_der(bp, x, ASN1_F_ASN1_I2D_BIO); }

int i2d_X509_fp(FILE* fp, X509* x) {
  ::BIO* b = fp != nullptr ? vorna::BIO_new_fp(fp, BIO_NOCLOSE) : nullptr;
  if (b == nullptr) {
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_ASN1_I2D_FP, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  const int ok = write_der(b, x, ASN1_F_ASN1_I2D_FP);
  ::BIO_ctrl(b, BIO_CTRL_FLUSH, 0, nullptr);
  ::BIO_free(b);
  return ok;
}

X509* X509_dup(X509* x) { return ASN1_dup(&i2d_X509, &d2i_X509, x); }

int X509_sign(X509* x, EVP_PKEY* pkey, const EVP_MD* md) {
  if (x == nullptr || x->cert_info == nullptr) return 0;
  return vorna::ASN1_sign(&i2d_X509_CINF, x->cert_info->signature, x->sig_alg, x->signature, x->cert_info, pkey, md);
}

int X509_verify(X509* x, EVP_PKEY* pkey) {
  if (x == nullptr || x->cert_info == nullptr) return -1;
  return vorna::ASN1_verify(&i2d_X509_CINF, x->sig_alg, x->signature, x->cert_info, pkey);
}

int X509_digest(X509* x, const EVP_MD* md, unsigned char* out, unsigned int* outlen) {
  return vorna::ASN1_digest(&i2d_X509, md, x, out, outlen);
}

int X509_NAME_digest(X509_NAME* name, const EVP_MD* md, unsigned char* out, unsigned int* outlen) {
  return vorna::ASN1_digest(&i2d_X509_NAME, md, name, out, outlen);
}

}  // namespace vorna
