/*
 * Creates, releases and parses the key and item holders that the PEM layer uses. Both start zeroed
 * with one reference, and their free functions drop a reference and tear the object down when the
 * count reaches zero, wiping key or encrypted data first. Parsing a key also resolves its cipher
 * and fills in the IV, so a key is returned once both are settled.
 */
#include "certmodel/x509_pkey.hpp"

#include <cstdlib>
#include <cstring>

#include "core/lock.hpp"
#include "core/mem.hpp"
#include "core/obj.hpp"
#include "core/osrand.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/names.hpp"

namespace vorna {

X509_PKEY* X509_PKEY_new() {
  auto* k = static_cast<X509_PKEY*>(std::calloc(1, sizeof(X509_PKEY)));
  if (k != nullptr) {
    k->references = 1;
    k->enc_algor = X509_ALGOR_new();
    k->enc_pkey = ::ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
    if (k->enc_algor != nullptr && k->enc_pkey != nullptr) return k;
    // The object was not handed out yet, so its parts are released directly, without going through
    // the reference count.
    X509_ALGOR_free(k->enc_algor);
    vorna::ASN1_STRING_free(k->enc_pkey);
    std::free(k);
  }
  ::ERR_clear_error();
  // The queue is cleared just before, so this is the one record left; errors queued earlier by the
  // caller are lost too.
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_X509_PKEY_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void X509_PKEY_free(X509_PKEY* xk) {
  if (xk == nullptr) return;
  // CRYPTO_add returns the new count; above zero, another holder still uses the object.
  if (CRYPTO_add(&xk->references, -1, CRYPTO_LOCK_X509_PKEY) > 0) return;
  X509_ALGOR_free(xk->enc_algor);
  vorna::ASN1_STRING_free(xk->enc_pkey);
  EVP_PKEY_free(xk->dec_pkey);
  // Without key_free the data belongs to someone else and is neither wiped nor released.
  if (xk->key_free && xk->key_data != nullptr) {
    if (xk->key_length > 0) ::OPENSSL_cleanse(xk->key_data, static_cast<size_t>(xk->key_length));
    CRYPTO_free(xk->key_data);
  }
  ::OPENSSL_cleanse(xk->cipher.iv, sizeof xk->cipher.iv);
  std::free(xk);
}

X509_PKEY* d2i_X509_PKEY(X509_PKEY** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_X509_PKEY, pp, length);
  X509_PKEY* k = a != nullptr && *a != nullptr ? *a : nullptr;
  // An object passed in by the caller is not released on failure, but members parsed before the
  // error may already have changed.
  const bool made = k == nullptr;
  if (made && (k = X509_PKEY_new()) == nullptr) {
    f.fail(ASN1_R_NESTED_ASN1_ERROR);
    return nullptr;
  }
  bool ok = f.open() && f.member(&d2i_X509_ALGOR, &k->enc_algor) &&
            f.member(&vorna::d2i_ASN1_OCTET_STRING, &k->enc_pkey) && f.close();
  if (ok) {
    const char* ln = OBJ_nid2ln(OBJ_obj2nid(k->enc_algor->algorithm));
    k->cipher.cipher = ln != nullptr ? EVP_get_cipherbyname(ln) : nullptr;
    std::memset(k->cipher.iv, 0, sizeof k->cipher.iv);
    const ASN1_TYPE* p = k->enc_algor->parameter;
    if (k->cipher.cipher == nullptr) {
      ok = f.fail(ASN1_R_UNSUPPORTED_CIPHER);
    } else if (p != nullptr && p->type == V_ASN1_OCTET_STRING && p->value.asn1_string != nullptr) {
      const ::ASN1_STRING* iv = p->value.asn1_string;
      // The length is checked before copying into the fixed array. An IV of 8 bytes fills the
      // first 8, and the remaining 8 stay zero from the memset above.
      if (iv->length > EVP_MAX_IV_LENGTH)
        ok = f.fail(ASN1_R_IV_TOO_LARGE);
      else if (iv->length > 0)
        std::memcpy(k->cipher.iv, iv->data, static_cast<size_t>(iv->length));
    }
  }
  if (!ok) {
    if (made) X509_PKEY_free(k);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = k;
  return k;
}

int i2d_X509_PKEY(const X509_PKEY*, unsigned char**) { return 0; }

// ---- X509_INFO ----

X509_INFO* X509_INFO_new() {
  auto* xi = static_cast<X509_INFO*>(std::calloc(1, sizeof(X509_INFO)));
  if (xi == nullptr) {
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_X509_INFO_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  xi->references = 1;
  return xi;
}

void X509_INFO_free(X509_INFO* xi) {
  if (xi == nullptr) return;
  if (CRYPTO_add(&xi->references, -1, CRYPTO_LOCK_X509_INFO) > 0) return;
  X509_free(xi->x509);
  X509_CRL_free(xi->crl);
  X509_PKEY_free(xi->x_pkey);
  if (xi->enc_data != nullptr) {
    // Wiping comes before the release, and a zero or negative enc_len skips it.
    if (xi->enc_len > 0) secure_zero(xi->enc_data, static_cast<size_t>(xi->enc_len));
    std::free(xi->enc_data);
  }
  std::free(xi);
}

}  // namespace vorna
