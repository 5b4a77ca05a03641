/*
 * Builds, frees, encodes and decodes the PKCS#8 private-key record and moves it through BIO and
 * FILE streams. The encoder measures the members and then writes them in SEQUENCE order; the
 * decoder walks the same order through a D2iFrame. Both stream writers go through write_der, while
 * the readers hand the constructor and the decoder to generic helpers. The broken field is not
 * encoded: the encoder goes by the type of pkey, the decoder derives broken from that type, and
 * PKCS8_set_broken changes both for the form without an OCTET STRING.
 */
#include "publickey/p8_pkey.hpp"

#include <climits>
#include <cstdlib>
#include <vector>

#include "core/asn1_lib.hpp"
#include "core/bio.hpp"
#include "core/err.hpp"

namespace vorna {

namespace {

// Function codes under which write_der reports, telling the BIO writer from the FILE writer.
inline constexpr int ASN1_F_ASN1_I2D_BIO = 109;
inline constexpr int ASN1_F_ASN1_I2D_FP = 110;

::ASN1_STRING* d2i_version(::ASN1_STRING** a, const unsigned char** pp, long length) {
  return d2i_ASN1_bytes(a, pp, length, V_ASN1_INTEGER, V_ASN1_UNIVERSAL, V_ASN1_INTEGER);
}

// The attributes carry the context-specific tag 0 in place of the universal SET tag, so the tag
// and class are passed explicitly.
Stack<X509_ATTRIBUTE>* d2i_attributes(Stack<X509_ATTRIBUTE>** a, const unsigned char** pp, long length) {
  return d2i_ASN1_SET<X509_ATTRIBUTE>(a, pp, length, &d2i_X509_ATTRIBUTE, X509_ATTRIBUTE_free, 0,
                                      V_ASN1_CONTEXT_SPECIFIC);
}

// An empty stack counts as absent, so no empty [0] element is written.
bool has_attributes(const PKCS8_PRIV_KEY_INFO* p8) { return stack_num(p8->attributes) > 0; }

// Encodes into a temporary buffer and sends it to bp. A NULL bp, a NULL record and a failed
// measurement all report the same reason. The buffer holds the private key in clear and is
// cleansed whether or not the write succeeded.
int write_der(::BIO* bp, const PKCS8_PRIV_KEY_INFO* p8, int func) {
  const int n = i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr);
  if (bp == nullptr || n <= 0) {
    VORNA_ERR(ERR_LIB_ASN1, func, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  std::vector<unsigned char> buf(static_cast<size_t>(n));
  unsigned char* p = buf.data();
  int ok = i2d_PKCS8_PRIV_KEY_INFO(p8, &p) == n;
  // BIO_write may take less than asked: if it accepts 512 of 600 bytes, the next turn sends the
  // remaining 88. A result of 0 or less ends the loop as a failure.
  for (int off = 0; ok && off < n;) {
    const int w = ::BIO_write(bp, buf.data() + off, n - off);
    if (w <= 0)
      ok = 0;
    else
      off += w;
  }
  ::OPENSSL_cleanse(buf.data(), buf.size());
  if (!ok) VORNA_ERR(ERR_LIB_ASN1, func, ERR_R_INTERNAL_ERROR);
  return ok;
}

}  // namespace

PKCS8_PRIV_KEY_INFO* PKCS8_PRIV_KEY_INFO_new() {
  auto* p8 = static_cast<PKCS8_PRIV_KEY_INFO*>(std::calloc(1, sizeof(PKCS8_PRIV_KEY_INFO)));
  if (p8 != nullptr) {
    // The INTEGER 0 needs one zero content byte; an empty string would not be a valid encoding.
    static const unsigned char zero = 0;
    p8->version = ::ASN1_STRING_type_new(V_ASN1_INTEGER);
    p8->pkeyalg = X509_ALGOR_new();
    p8->pkey = ASN1_TYPE_new();
    ::ASN1_STRING* oct = ::ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
    if (p8->version != nullptr && ::ASN1_STRING_set(p8->version, &zero, 1) == 1 && p8->pkeyalg != nullptr &&
        p8->pkey != nullptr && oct != nullptr) {
      // Ownership of oct passes to pkey here. On the failure path below it has no owner yet and is
      // freed separately.
      ASN1_TYPE_set(p8->pkey, V_ASN1_OCTET_STRING, oct);
      return p8;
    }
    vorna::ASN1_STRING_free(oct);
    PKCS8_PRIV_KEY_INFO_free(p8);
  }
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_PKCS8_PRIV_KEY_INFO_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

// PKCS8_PRIV_KEY_INFO_new also uses this for half-built records, so members may still be NULL.
void PKCS8_PRIV_KEY_INFO_free(PKCS8_PRIV_KEY_INFO* p8) {
  if (p8 == nullptr) return;
  vorna::ASN1_STRING_free(p8->version);
  X509_ALGOR_free(p8->pkeyalg);
  ASN1_TYPE_free(p8->pkey);
  stack_pop_free(p8->attributes, X509_ATTRIBUTE_free);
  std::free(p8);
}

// Returns the full DER length, 0 for a NULL record or -1 on failure. With pp or *pp NULL it just
// measures and allocates nothing; otherwise the caller must provide that many bytes, and *pp moves
// past them.
int i2d_PKCS8_PRIV_KEY_INFO(const PKCS8_PRIV_KEY_INFO* p8, unsigned char** pp) {
  if (p8 == nullptr) return 0;
  const int v = i2d_ASN1_bytes(p8->version, nullptr, -1, V_ASN1_UNIVERSAL);
  const int a = i2d_X509_ALGOR(p8->pkeyalg, nullptr);
  const int k = vorna::i2d_ASN1_TYPE(p8->pkey, nullptr);
  const int t = has_attributes(p8)
                    ? i2d_ASN1_SET(p8->attributes, nullptr, i2d_X509_ATTRIBUTE, 0, V_ASN1_CONTEXT_SPECIFIC)
                    : 0;
  // Four lengths of at most INT_MAX / 8 add up to at most INT_MAX / 2, so neither the sum nor the
  // header added to it can overflow an int.
  if (v <= 0 || a <= 0 || k <= 0 || t < 0 || v > INT_MAX / 8 || a > INT_MAX / 8 || k > INT_MAX / 8 ||
      t > INT_MAX / 8)
    return -1;
  const int body = v + a + k + t;
  const int total = asn1_object_size(1, body, V_ASN1_SEQUENCE);
  if (pp == nullptr || *pp == nullptr) return total;
  asn1_put_header(pp, 1, body, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  i2d_ASN1_bytes(p8->version, pp, -1, V_ASN1_UNIVERSAL);
  i2d_X509_ALGOR(p8->pkeyalg, pp);
  vorna::i2d_ASN1_TYPE(p8->pkey, pp);
  if (t > 0) i2d_ASN1_SET(p8->attributes, pp, i2d_X509_ATTRIBUTE, 0, V_ASN1_CONTEXT_SPECIFIC);
  return total;
}

// Decodes into *a when it exists, else into a new record. On failure a new record is freed, while
// a reused one stays with the caller and may be partly overwritten.
PKCS8_PRIV_KEY_INFO* d2i_PKCS8_PRIV_KEY_INFO(PKCS8_PRIV_KEY_INFO** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_PKCS8_PRIV_KEY_INFO, pp, length);
  PKCS8_PRIV_KEY_INFO* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = PKCS8_PRIV_KEY_INFO_new()) == nullptr) {
    f.fail(ASN1_R_NESTED_ASN1_ERROR);
    return nullptr;
  }
  // The attributes are optional in the input, so old ones are dropped first; otherwise they would
  // survive a decode that has none.
  if (!made) {
    stack_pop_free(ret->attributes, X509_ATTRIBUTE_free);
    ret->attributes = nullptr;
  }
  bool ok = f.open() && f.member(&d2i_version, &ret->version) && f.member(&d2i_X509_ALGOR, &ret->pkeyalg) &&
            f.member(&vorna::d2i_ASN1_TYPE, &ret->pkey);
  if (ok && f.more() && f.next_is(0, V_ASN1_CONTEXT_SPECIFIC)) ok = f.member(&d2i_attributes, &ret->attributes);
  ok = ok && f.close();
  if (!ok) {
    if (made) PKCS8_PRIV_KEY_INFO_free(ret);
    return nullptr;
  }
  // The form is recognised by the type that was actually read for the key.
  ret->broken = ret->pkey->type == V_ASN1_SEQUENCE ? PKCS8_NO_OCTET : PKCS8_OK;
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

int i2d_PKCS8_PRIV_KEY_INFO_bio(::BIO* bp, PKCS8_PRIV_KEY_INFO* p8) { return write_der(bp, p8, ASN1_F_ASN1_I2D_BIO); }

PKCS8_PRIV_KEY_INFO* d2i_PKCS8_PRIV_KEY_INFO_bio(::BIO* bp, PKCS8_PRIV_KEY_INFO** p8) {
  return vorna::ASN1_d2i_bio(&PKCS8_PRIV_KEY_INFO_new, &d2i_PKCS8_PRIV_KEY_INFO, bp, p8);
}

// The BIO borrows fp: BIO_NOCLOSE leaves the file open for the caller after the BIO is freed.
int i2d_PKCS8_PRIV_KEY_INFO_fp(FILE* fp, PKCS8_PRIV_KEY_INFO* p8) {
  ::BIO* b = fp != nullptr ? vorna::BIO_new_fp(fp, BIO_NOCLOSE) : nullptr;
  if (b == nullptr) {
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_ASN1_I2D_FP, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  const int ok = write_der(b, p8, ASN1_F_ASN1_I2D_FP);
  ::BIO_ctrl(b, BIO_CTRL_FLUSH, 0, nullptr);
  ::BIO_free(b);
  return ok;
}

PKCS8_PRIV_KEY_INFO* d2i_PKCS8_PRIV_KEY_INFO_fp(FILE* fp, PKCS8_PRIV_KEY_INFO** p8) {
  return vorna::ASN1_d2i_fp(&PKCS8_PRIV_KEY_INFO_new, &d2i_PKCS8_PRIV_KEY_INFO, fp, p8);
}

PKCS8_PRIV_KEY_INFO* PKCS8_set_broken(PKCS8_PRIV_KEY_INFO* p8, int broken) {
  if (p8 == nullptr) return nullptr;
  switch (broken) {
    case PKCS8_OK:
      p8->broken = PKCS8_OK;
      return p8;
    case PKCS8_NO_OCTET:
      // Just the type of pkey changes and its bytes stay as they are, so they must already be a
      // complete SEQUENCE encoding.
      p8->broken = PKCS8_NO_OCTET;
      if (p8->pkey != nullptr) p8->pkey->type = V_ASN1_SEQUENCE;
      return p8;
    default:
      VORNA_ERR(ERR_LIB_EVP, EVP_F_PKCS8_SET_BROKEN, EVP_R_PKCS8_UNKNOWN_BROKEN_TYPE);
      return nullptr;
  }
}

}  // namespace vorna
