// The typed PEM functions of every object, and PKCS#8 private keys.
#include <climits>
#include <cstring>

#include "certmodel/pem.hpp"
#include "core/bio.hpp"
#include "core/osrand.hpp"
#include "publickey/dh_asn1.hpp"
#include "publickey/ecgost_asn1.hpp"
#include "publickey/p12_crypt.hpp"
#include "publickey/p5_pbe.hpp"
#include "publickey/r3410_asn1.hpp"

namespace vorna {
namespace {

// Gives each object type its named PEM readers and writers by binding a label and a DER codec to
// the generic PEM_ASN1 functions. The codecs differ in their parameter types, so d2i_of and i2d_of
// wrap each one in a function with the exact void-pointer signature the generic code calls. Macros
// then produce a BIO form and a FILE form per type. Private keys of any kind are handled apart:
// the label is chosen from the key when writing and resolved by the generic reader when reading.
// The PKCS#8 writer first converts the key, then emits a plain or a password-encrypted block.
template <class T, auto D2I>
void* d2i_of(void** a, const unsigned char** pp, long n) {
  // The cast changes only the pointer's type, so the void** must really address a T*; the
  // generated readers ensure this by passing on their own T** x.
  return D2I(reinterpret_cast<T**>(a), pp, n);
}
// The codec is a template argument, so each instantiation is a plain function that needs no
// context pointer. The generic writer calls it twice: with a null pp to learn the size, then to
// fill the buffer.
template <class T, auto I2D>
int i2d_of(void* a, unsigned char** pp) {
  return I2D(static_cast<T*>(a), pp);
}

// libcrypto's RSA and DSA codecs with its own queue left as it was.
#define VORNA_OSSL_CODEC(NAME, T)                                         \
  T* ossl_d2i_##NAME(T** a, const unsigned char** pp, long n) {           \
    ::ERR_set_mark();                                                     \
    T* r = ::d2i_##NAME(a, pp, n);                                        \
    ::ERR_pop_to_mark();                                                  \
    return r;                                                             \
  }                                                                       \
  int ossl_i2d_##NAME(T* a, unsigned char** pp) {                         \
    ::ERR_set_mark();                                                     \
    const int r = ::i2d_##NAME(a, pp);                                    \
    ::ERR_pop_to_mark();                                                  \
    return r;                                                             \
  }
// The mark set before the call and popped after it drops the entries libcrypto queued in between
// and keeps the older ones. A failure therefore shows only in the return value, and the generic
// reader turns a null result into ERR_R_ASN1_LIB.
VORNA_OSSL_CODEC(RSAPrivateKey, ::RSA)
VORNA_OSSL_CODEC(RSAPublicKey, ::RSA)
VORNA_OSSL_CODEC(DSAPrivateKey, ::DSA)
VORNA_OSSL_CODEC(DSAparams, ::DSA)
#undef VORNA_OSSL_CODEC

int i2d_pkey(EVP_PKEY* k, unsigned char** pp) { return i2d_PrivateKey(k, pp); }
int i2d_r3410params(GOSTS* k, unsigned char** pp) { return i2d_R3410params(k, pp); }
int i2d_r3410priv(GOSTS* k, unsigned char** pp) { return i2d_R3410PrivateKey(k, pp); }
int i2d_dhparams(DH* d, unsigned char** pp) { return i2d_DHparams(d, pp); }
int i2d_p8inf(PKCS8_PRIV_KEY_INFO* p, unsigned char** pp) { return i2d_PKCS8_PRIV_KEY_INFO(p, pp); }
int i2d_sig(X509_SIG* s, unsigned char** pp) { return i2d_X509_SIG(s, pp); }
int i2d_req(X509_REQ* r, unsigned char** pp) { return i2d_X509_REQ(r, pp); }

::BIO* file_bio(FILE* fp, int func) {
  ::BIO* b = fp == nullptr ? nullptr : vorna::BIO_new_fp(fp, BIO_NOCLOSE);
  // A null stream and a failed BIO_new_fp are reported alike under the caller's function code, so
  // the caller only has to test for null.
  if (b == nullptr) VORNA_ERR(ERR_LIB_PEM, func, ERR_R_BUF_LIB);
  // The caller owns the BIO and must free it; BIO_NOCLOSE keeps that from closing the FILE.
  return b;
}

// The reader picks the key type from the label, so this mapping must mirror read_any_key: type 177
// is written as "R3410 PRIVATE KEY" and read back as 177. A new label here needs an entry there
// and in private_key_label.
const char* pkey_label(const EVP_PKEY* x) {
  // A null key still gets a label, because x->type below cannot be read through a null pointer.
  if (x == nullptr) return PEM_STRING_RSA;
  switch (x->type) {
    case 116: return PEM_STRING_DSA;
    case 177: return PEM_STRING_R3410;
    case 181: return PEM_STRING_ECGOST;
    default: return PEM_STRING_RSA;
  }
}

}  // namespace

// The FILE form goes through PEM_ASN1_read and not the BIO form beside it, so a stream that cannot
// be wrapped is reported under PEM_F_PEM_ASN1_READ.
#define VORNA_PEM_READ(X, T, LABEL, D2I)                                                              \
  T* PEM_read_bio_##X(::BIO* bp, T** x, pem_password_cb cb, void* u) {                                \
    return static_cast<T*>(vorna::PEM_ASN1_read_bio(D2I, LABEL, bp, reinterpret_cast<void**>(x), cb, u));   \
  }                                                                                                   \
  T* PEM_read_##X(FILE* fp, T** x, pem_password_cb cb, void* u) {                                     \
    return static_cast<T*>(vorna::PEM_ASN1_read(D2I, LABEL, fp, reinterpret_cast<void**>(x), cb, u));       \
  }
// For objects written in the clear: the null cipher makes the generic writer skip the password and
// the encryption header.
#define VORNA_PEM_WRITE(X, T, LABEL, I2D)                                                            \
  int PEM_write_bio_##X(::BIO* bp, T* x) {                                                           \
    return vorna::PEM_ASN1_write_bio(I2D, LABEL, bp, x, nullptr, nullptr, 0, nullptr, nullptr);             \
  }                                                                                                  \
  int PEM_write_##X(FILE* fp, T* x) {                                                                \
    return vorna::PEM_ASN1_write(I2D, LABEL, fp, x, nullptr, nullptr, 0, nullptr, nullptr);                 \
  }
// With enc null the password arguments go unused and the block is plain. With enc set, kstr is
// used if given, else cb is asked, or def_callback when cb is null too.
#define VORNA_PEM_WRITE_CB(X, T, LABEL, I2D)                                                          \
  int PEM_write_bio_##X(::BIO* bp, T* x, const EVP_CIPHER* enc, const unsigned char* kstr, int klen,  \
                        pem_password_cb cb, void* u) {                                                \
    return vorna::PEM_ASN1_write_bio(I2D, LABEL, bp, x, enc, kstr, klen, cb, u);                             \
  }                                                                                                   \
  int PEM_write_##X(FILE* fp, T* x, const EVP_CIPHER* enc, const unsigned char* kstr, int klen,       \
                    pem_password_cb cb, void* u) {                                                    \
    return vorna::PEM_ASN1_write(I2D, LABEL, fp, x, enc, kstr, klen, cb, u);                                 \
  }

// No decoder is needed: for the label "ANY PRIVATE KEY" the generic reader calls read_any_key and
// does not look at d2i.
VORNA_PEM_READ(PrivateKey, EVP_PKEY, PEM_STRING_EVP_PKEY, nullptr)
int PEM_write_bio_PrivateKey(::BIO* bp, EVP_PKEY* x, const EVP_CIPHER* enc, const unsigned char* kstr, int klen,
                             pem_password_cb cb, void* u) {
  // The label must name the actual key type, as "ANY PRIVATE KEY" is only a request to the reader
  // and is not among the labels it accepts for a key.
  return vorna::PEM_ASN1_write_bio(i2d_of<EVP_PKEY, i2d_pkey>, pkey_label(x), bp, x, enc, kstr, klen, cb, u);
}
int PEM_write_PrivateKey(FILE* fp, EVP_PKEY* x, const EVP_CIPHER* enc, const unsigned char* kstr, int klen,
                         pem_password_cb cb, void* u) {
  return vorna::PEM_ASN1_write(i2d_of<EVP_PKEY, i2d_pkey>, pkey_label(x), fp, x, enc, kstr, klen, cb, u);
}

// The codec arguments stand in parentheses because the comma between the template arguments would
// otherwise split them into two macro arguments.
VORNA_PEM_READ(RSAPrivateKey, ::RSA, PEM_STRING_RSA, (d2i_of<::RSA, ossl_d2i_RSAPrivateKey>))
VORNA_PEM_WRITE_CB(RSAPrivateKey, ::RSA, PEM_STRING_RSA, (i2d_of<::RSA, ossl_i2d_RSAPrivateKey>))
VORNA_PEM_READ(DSAPrivateKey, ::DSA, PEM_STRING_DSA, (d2i_of<::DSA, ossl_d2i_DSAPrivateKey>))
VORNA_PEM_WRITE_CB(DSAPrivateKey, ::DSA, PEM_STRING_DSA, (i2d_of<::DSA, ossl_i2d_DSAPrivateKey>))
VORNA_PEM_READ(R3410PrivateKey, GOSTS, PEM_STRING_R3410, (d2i_of<GOSTS, d2i_R3410PrivateKey>))
VORNA_PEM_WRITE_CB(R3410PrivateKey, GOSTS, PEM_STRING_R3410, (i2d_of<GOSTS, i2d_r3410priv>))
VORNA_PEM_READ(ECGOSTPrivateKey, ECGOST, PEM_STRING_ECGOST, (d2i_of<ECGOST, d2i_ECGOSTPrivateKey>))
VORNA_PEM_WRITE_CB(ECGOSTPrivateKey, ECGOST, PEM_STRING_ECGOST, (i2d_of<ECGOST, i2d_ECGOSTPrivateKey>))
VORNA_PEM_READ(RSAPublicKey, ::RSA, PEM_STRING_RSA_PUBLIC, (d2i_of<::RSA, ossl_d2i_RSAPublicKey>))
VORNA_PEM_WRITE(RSAPublicKey, ::RSA, PEM_STRING_RSA_PUBLIC, (i2d_of<::RSA, ossl_i2d_RSAPublicKey>))
VORNA_PEM_READ(DSAparams, ::DSA, PEM_STRING_DSAPARAMS, (d2i_of<::DSA, ossl_d2i_DSAparams>))
VORNA_PEM_WRITE(DSAparams, ::DSA, PEM_STRING_DSAPARAMS, (i2d_of<::DSA, ossl_i2d_DSAparams>))
VORNA_PEM_READ(DHparams, DH, PEM_STRING_DHPARAMS, (d2i_of<DH, d2i_DHparams>))
VORNA_PEM_WRITE(DHparams, DH, PEM_STRING_DHPARAMS, (i2d_of<DH, i2d_dhparams>))
VORNA_PEM_READ(R3410params, GOSTS, PEM_STRING_R3410PARAMS, (d2i_of<GOSTS, d2i_R3410params>))
VORNA_PEM_WRITE(R3410params, GOSTS, PEM_STRING_R3410PARAMS, (i2d_of<GOSTS, i2d_r3410params>))
VORNA_PEM_READ(ECGOSTparams, ECGOST, PEM_STRING_ECGOSTPARAMS, (d2i_of<ECGOST, d2i_ECGOSTparams>))
VORNA_PEM_WRITE(ECGOSTparams, ECGOST, PEM_STRING_ECGOSTPARAMS, (i2d_of<ECGOST, i2d_ECGOSTparams>))
VORNA_PEM_READ(PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO, PEM_STRING_PKCS8INF,
               (d2i_of<PKCS8_PRIV_KEY_INFO, d2i_PKCS8_PRIV_KEY_INFO>))
VORNA_PEM_WRITE(PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO, PEM_STRING_PKCS8INF, (i2d_of<PKCS8_PRIV_KEY_INFO, i2d_p8inf>))
VORNA_PEM_READ(PKCS8, X509_SIG, PEM_STRING_PKCS8, (d2i_of<X509_SIG, d2i_X509_SIG>))
VORNA_PEM_WRITE(PKCS8, X509_SIG, PEM_STRING_PKCS8, (i2d_of<X509_SIG, i2d_sig>))
VORNA_PEM_READ(X509_CRL, X509_CRL, PEM_STRING_X509_CRL, (d2i_of<X509_CRL, d2i_X509_CRL>))
VORNA_PEM_WRITE(X509_CRL, X509_CRL, PEM_STRING_X509_CRL, (i2d_of<X509_CRL, i2d_X509_CRL>))
VORNA_PEM_READ(X509_REQ, X509_REQ, PEM_STRING_X509_REQ, (d2i_of<X509_REQ, d2i_X509_REQ>))
VORNA_PEM_WRITE(X509_REQ, X509_REQ, PEM_STRING_X509_REQ, (i2d_of<X509_REQ, i2d_req>))
VORNA_PEM_READ(X509, X509, PEM_STRING_X509, (d2i_of<X509, d2i_X509>))
VORNA_PEM_WRITE(X509, X509, PEM_STRING_X509, (i2d_of<X509, i2d_X509>))

#undef VORNA_PEM_READ
#undef VORNA_PEM_WRITE
#undef VORNA_PEM_WRITE_CB

int PEM_write_bio_PKCS8PrivateKey(::BIO* bp, EVP_PKEY* x, const EVP_CIPHER* enc, const EVP_MD* md, const char* kstr,
                                  int klen, pem_password_cb cb, void* u) {
  // The converted key is a separate object owned here, and each path after the null check reaches
  // its release at the end.
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(x);
  if (p8 == nullptr) {
    VORNA_ERR(ERR_LIB_PEM, PEM_F_PEM_WRITE_BIO_PKCS8PRIVATEKEY, PEM_R_ERROR_CONVERTING_PRIVATE_KEY);
    return 0;
  }
  int ret = 0;
  // Without a cipher the block is a plain "PRIVATE KEY", and md, kstr, klen, cb and u are ignored.
  if (enc == nullptr) {
    ret = vorna::PEM_write_bio_PKCS8_PRIV_KEY_INFO(bp, p8);
  } else {
    char buf[PEM_BUFSIZE];
    // A password passed in wins over the callback. The 1 asks the callback to verify the entry,
    // since a mistyped password would make the written key unreadable.
    if (kstr == nullptr) {
      klen = cb != nullptr ? cb(buf, PEM_BUFSIZE, 1, u) : def_callback(buf, PEM_BUFSIZE, 1, u);
      // Pointing kstr at buf also marks the password as the callback's, which the length check
      // below relies on.
      kstr = buf;
    }
    // The callback's length may not exceed the buffer it was given: 1025 is refused, while a
    // caller's own password of 1025 bytes passes, as INT_MAX sets no real limit. Zero and negative
    // lengths are refused for both.
    if (klen < 1 || klen > (kstr == buf ? PEM_BUFSIZE : INT_MAX)) {
      VORNA_ERR(ERR_LIB_PEM, PEM_F_PEM_WRITE_BIO_PKCS8PRIVATEKEY, PEM_R_READ_KEY);
    } else {
      X509_SIG* sig = PKCS8_encrypt(-1, enc, md, kstr, klen, nullptr, 0, 0, p8);
      // ret stays 0 when encryption fails, so nothing is written and the caller sees the failure.
      if (sig != nullptr) ret = vorna::PEM_write_bio_PKCS8(bp, sig);
      X509_SIG_free(sig);
    }
    // The whole buffer is wiped, not just klen bytes, because a callback may have stored
    // characters before returning an error.
    secure_zero(buf, sizeof buf);
  }
  PKCS8_PRIV_KEY_INFO_free(p8);
  return ret;
}

int PEM_write_PKCS8PrivateKey(FILE* fp, EVP_PKEY* x, const EVP_CIPHER* enc, const EVP_MD* md, const char* kstr,
                              int klen, pem_password_cb cb, void* u) {
  ::BIO* b = file_bio(fp, PEM_F_PEM_WRITE_PKCS8PRIVATEKEY);
  // file_bio has already queued the error; failures further on carry the BIO form's function code
  // instead.
  if (b == nullptr) return 0;
  const int r = vorna::PEM_write_bio_PKCS8PrivateKey(b, x, enc, md, kstr, klen, cb, u);
  ::BIO_free(b);
  return r;
}

}  // namespace vorna
