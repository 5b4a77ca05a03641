/*
 * Encodes an object to DER through a callback, then signs, verifies or digests those bytes. The
 * three entry points share one path: Der runs the encoder and holds the result, the digest layer
 * consumes it, and the buffer is wiped when the function returns. Signing writes the algorithm
 * fields before it encodes, because one of them can lie inside the signed part. Verifying goes the
 * other way and finds the digest from the algorithm field.
 */
#include "certmodel/asn1_sign.hpp"

#include <cstdlib>

#include "core/obj_mac.hpp"
#include "core/osrand.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/names.hpp"

namespace vorna {

namespace {

// The DER of the signed part in a buffer that is wiped when released.
class Der {
 public:
  // The destructor frees buf_, so a copy would free it twice.
  Der(const Der&) = delete;
  Der& operator=(const Der&) = delete;
  // Runs the encoder twice: with null to learn the length, then into a buffer of that size. len_
  // is set last, so ok() stays false after a failure at any step.
  explicit Der(const Asn1Encode& i2d) {
    const int n = i2d(nullptr);
    if (n <= 0) return;
    buf_ = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n)));
    cap_ = n;
    if (buf_ == nullptr) {
      malloc_failed_ = true;
      return;
    }
    unsigned char* p = buf_;
    // The second pass must report the same length and move the pointer by exactly that much; an
    // object that encodes differently the second time is refused.
    if (i2d(&p) != n || p != buf_ + n) return;
    len_ = n;
  }
  ~Der() {
    if (buf_ != nullptr) {
      // Wipes cap_ bytes, not len_, since a refused second pass leaves len_ at 0 with data already
      // written.
      secure_zero(buf_, static_cast<size_t>(cap_));
      std::free(buf_);
    }
  }
  bool ok() const { return len_ > 0; }
  // Tells a memory failure from an encoder failure; callers queue an entry for the first and add
  // none for the second.
  bool malloc_failed() const { return malloc_failed_; }
  const unsigned char* data() const { return buf_; }
  int size() const { return len_; }

 private:
  unsigned char* buf_ = nullptr;
  int len_ = 0;
  int cap_ = 0;
  bool malloc_failed_ = false;
};

// Sets one algorithm field to the signature algorithm of type.
bool set_algorithm(X509_ALGOR* a, const EVP_MD* type) {
  if (type->pkey_type == NID_DSA_SHA1) {
    ASN1_TYPE_free(a->parameter);
    a->parameter = nullptr;
  } else if (a->parameter == nullptr || a->parameter->type != V_ASN1_NULL) {
    // The new value is made before the old one is freed, so a failed allocation leaves the field
    // as it was.
    ASN1_TYPE* t = ASN1_TYPE_new();
    if (t == nullptr) {
      VORNA_ERR(ERR_LIB_ASN1, ASN1_F_ASN1_SIGN, ERR_R_MALLOC_FAILURE);
      return false;
    }
    ASN1_TYPE_set(t, V_ASN1_NULL, nullptr);
    ASN1_TYPE_free(a->parameter);
    a->parameter = t;
  }
  ASN1_OBJECT* obj = type->pkey_type != NID_undef ? OBJ_nid2obj(type->pkey_type) : nullptr;
  if (obj == nullptr) {
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_ASN1_SIGN, ASN1_R_UNKNOWN_OBJECT_TYPE);
    return false;
  }
  // An object can exist in the table without identifier bytes; it couldn't be encoded, so it gets
  // its own error.
  if (obj->length == 0) {
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_ASN1_SIGN, ASN1_R_THE_ASN1_OBJECT_IDENTIFIER_IS_NOT_KNOWN_FOR_THIS_MD);
    return false;
  }
  ASN1_OBJECT_free(a->algorithm);
  a->algorithm = obj;
  return true;
}

}  // namespace

int ASN1_sign_encoded(const Asn1Encode& i2d, X509_ALGOR* algor1, X509_ALGOR* algor2, ::ASN1_STRING* signature,
                      EVP_PKEY* pkey, const EVP_MD* type) {
  if (type == nullptr || signature == nullptr) {
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_ASN1_SIGN, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  // Has to come before the encoding: in a certificate the inner algorithm field is part of the
  // signed bytes, and setting it later would leave the signature over other data.
  for (X509_ALGOR* a : {algor1, algor2})
    if (a != nullptr && !set_algorithm(a, type)) return 0;
  Der der(i2d);
  if (!der.ok()) {
    if (der.malloc_failed()) VORNA_ERR(ERR_LIB_ASN1, ASN1_F_ASN1_SIGN, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  const int room = pkey != nullptr ? EVP_PKEY_size(pkey) : 0;
  if (room <= 0) {
    // EVP_SignFinal names the refused key.
    unsigned char none[1];
    // This path runs for the error entry alone; the result is ignored and the function returns 0
    // either way.
    unsigned int n = 0;
    EVP_MD_CTX ctx;
    if (EVP_DigestInit(&ctx, type) == 1) {
      EVP_SignFinal(&ctx, none, &n, pkey);
      EVP_MD_CTX_cleanup(&ctx);
    }
    return 0;
  }
  auto* out = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(room)));
  if (out == nullptr) {
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_ASN1_SIGN, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  unsigned int outl = 0;
  EVP_MD_CTX ctx;
  int ok = EVP_DigestInit(&ctx, type) == 1 && EVP_DigestUpdate(&ctx, der.data(), static_cast<size_t>(der.size())) == 1 &&
           EVP_SignFinal(&ctx, out, &outl, pkey) == 1 && outl <= static_cast<unsigned int>(room);
  EVP_MD_CTX_cleanup(&ctx);
  if (ok) {
    ::ERR_set_mark();
    // ASN1_STRING_set copies the bytes, so out can be wiped and freed below. The mark drops what
    // libcrypto queued, leaving one entry of this library.
    ok = ::ASN1_STRING_set(signature, out, static_cast<int>(outl)) == 1;
    ::ERR_pop_to_mark();
    if (!ok) VORNA_ERR(ERR_LIB_ASN1, ASN1_F_ASN1_SIGN, ERR_R_MALLOC_FAILURE);
  }
  secure_zero(out, static_cast<size_t>(room));
  std::free(out);
  if (!ok) return 0;
  // The low three flag bits hold the number of unused bits. Without the BITS_LEFT flag the encoder
  // would derive that number from trailing zero bits, so a signature ending in 0x80 would be
  // written with 7 unused bits.
  signature->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07L);
  signature->flags |= ASN1_STRING_FLAG_BITS_LEFT;
  return static_cast<int>(outl);
}

int ASN1_verify_encoded(const Asn1Encode& i2d, const X509_ALGOR* algor, const ::ASN1_STRING* signature,
                        EVP_PKEY* pkey) {
  // The digest is looked up by the short name of the signature algorithm, so a digest has to be
  // registered under that name to be found.
  const int nid = algor != nullptr ? OBJ_obj2nid(algor->algorithm) : NID_undef;
  const char* sn = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
  const EVP_MD* type = sn != nullptr ? EVP_get_digestbyname(sn) : nullptr;
  if (type == nullptr) {
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_ASN1_VERIFY, ASN1_R_UNKNOWN_MESSAGE_DIGEST_ALGORITHM);
    return -1;
  }
  if (signature == nullptr) {
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_ASN1_VERIFY, ERR_R_PASSED_NULL_PARAMETER);
    return -1;
  }
  Der der(i2d);
  if (!der.ok()) {
    if (der.malloc_failed()) VORNA_ERR(ERR_LIB_ASN1, ASN1_F_ASN1_VERIFY, ERR_R_MALLOC_FAILURE);
    return -1;
  }
  EVP_MD_CTX ctx;
  // Starts at -1, so that a digest failure reads as "could not run" and not as a bad signature.
  int ret = -1;
  if (EVP_DigestInit(&ctx, type) == 1 && EVP_DigestUpdate(&ctx, der.data(), static_cast<size_t>(der.size())) == 1)
    ret = EVP_VerifyFinal(&ctx, signature->data, static_cast<unsigned int>(signature->length), pkey);
  EVP_MD_CTX_cleanup(&ctx);
  return ret == 1 ? 1 : ret == 0 ? 0 : -1;
}

// md needs room for the digest of type. len may be null and is written on success only. Null type
// or md returns 0 without an error entry.
int ASN1_digest_encoded(const Asn1Encode& i2d, const EVP_MD* type, unsigned char* md, unsigned int* len) {
  if (type == nullptr || md == nullptr) return 0;
  Der der(i2d);
  if (!der.ok()) {
    if (der.malloc_failed()) VORNA_ERR(ERR_LIB_ASN1, ASN1_F_ASN1_SIGN, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  EVP_MD_CTX ctx;
  unsigned int n = 0;
  const int ok = EVP_DigestInit(&ctx, type) == 1 &&
                 EVP_DigestUpdate(&ctx, der.data(), static_cast<size_t>(der.size())) == 1 &&
                 EVP_DigestFinal(&ctx, md, &n) == 1;
  EVP_MD_CTX_cleanup(&ctx);
  if (!ok) return 0;
  if (len != nullptr) *len = n;
  return 1;
}

}  // namespace vorna
