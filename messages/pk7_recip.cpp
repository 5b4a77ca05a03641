// Recipient set-up and adding recipients to a message.
#include "messages/pk7_recip.hpp"

#include <memory>

#include "certmodel/x509_cmp.hpp"
#include "core/lock.hpp"
#include "core/mem.hpp"
#include "core/obj_mac.hpp"
#include "core/rand.hpp"
#include "core/osrand.hpp"
#include "messages/pk7_attr.hpp"
#include "messages/pk7_cek.hpp"
#include "messages/pk7_doit.hpp"
#include "messages/pk7_kari.hpp"
#include "messages/pk7_local.hpp"

namespace vorna {

namespace {

using pk7_local::p7err;
using pk7_local::type_nid;

// Prepares recipient entries from certificates, adds them to enveloped or signed-and-enveloped
// messages, and later encrypts the content key for each of them. PKCS7_add_recipient_ex fixes the
// kind, lets PKCS7_RECIP_INFO_set choose the version and key-encryption algorithm, and hands the
// entry to PKCS7_add_recipient_info. PKCS7_encrypt_cek_for_recipients relies on that kind and
// version: the kind selects the encryption routine, and place_key uses both to choose the stored
// form. Set-up therefore has to come before encryption.
constexpr int kUkmLen = 64;

// Leaves the parameters absent. The object lookup is checked first, so a failure changes nothing
// in the identifier.
bool set_oid(X509_ALGOR* a, int nid) {
  ASN1_OBJECT* o = OBJ_nid2obj(nid);
  if (a == nullptr || o == nullptr) return false;
  ASN1_OBJECT_free(a->algorithm);
  a->algorithm = o;
  ASN1_TYPE_free(a->parameter);
  a->parameter = nullptr;
  X509_ALGOR_free(a->nested);
  a->nested = nullptr;
  return true;
}

// The recipient's encrypted key and form after its key was encrypted into
// ek: a key-agreement recipient gets a RecipientEncryptedKeys entry that
// borrows its identifier and key (envelope version 2), or, as kind 2, is
// written as its pseudo key-agreement structure inside a key-transport
// recipient of version 0 (envelope version 0).
bool place_key(PKCS7_RECIP_INFO* ri, const unsigned char* ek, int n, long* version) {
  if (ri->enc_key == nullptr) ri->enc_key = ::ASN1_OCTET_STRING_new();
  if (ri->enc_key == nullptr || ::ASN1_OCTET_STRING_set(ri->enc_key, ek, n) != 1) return false;
  // Only version 3, the key-agreement form, needs more work. A key-transport recipient is finished
  // once enc_key is filled, and *version keeps the caller's value.
  if (ri->version == nullptr || ::ASN1_INTEGER_get(ri->version) != 3) return true;
  if (ri->kind != PKCS7_RECIP_KIND_PSEUDO) {
    if (ri->rek == nullptr && (ri->rek = stack_new<PKCS7_RECIP_ENC_KEY>()) == nullptr) return false;
    PKCS7_RECIP_ENC_KEY* e = PKCS7_RECIP_ENC_KEY_new();
    if (e == nullptr) return false;
    // The entry and ri now point at the same objects; borrowed records that ri remains their
    // owner, and it is set before any path that frees the entry.
    e->issuer_and_serial = ri->issuer_and_serial;
    e->enc_key = ri->enc_key;
    e->borrowed = 1;
    if (!stack_push(ri->rek, e)) {
      PKCS7_RECIP_ENC_KEY_free(e);
      return false;
    }
    *version = 2;
    return true;
  }
  // A first call with no output gives the length; the second call below must write exactly that
  // many bytes.
  const int len = i2d_PKCS7_pseudo_KARI(ri, nullptr);
  if (len <= 0) return false;
  unsigned char* der = static_cast<unsigned char*>(CRYPTO_malloc(static_cast<size_t>(len)));
  if (der == nullptr) return false;
  unsigned char* w = der;
  const X509_PUBKEY* pk = ri->cert != nullptr && ri->cert->cert_info != nullptr ? ri->cert->cert_info->key : nullptr;
  X509_ALGOR* alg = pk != nullptr && pk->algor != nullptr ? X509_ALGOR_dup(pk->algor) : nullptr;
  // The order matters: ri is encoded while it still has its key-agreement form, and only then are
  // enc_key and the version overwritten.
  const bool ok = alg != nullptr && i2d_PKCS7_pseudo_KARI(ri, &w) == len &&
                  ::ASN1_OCTET_STRING_set(ri->enc_key, der, len) == 1 && ::ASN1_INTEGER_set(ri->version, 0) == 1;
  CRYPTO_free(der);
  if (!ok) {
    X509_ALGOR_free(alg);
    return false;
  }
  // The key-agreement identifier gives way to the certificate's own public-key algorithm, matching
  // the key-transport form.
  X509_ALGOR_free(ri->key_enc_algor);
  ri->key_enc_algor = alg;
  *version = 0;
  return true;
}

}  // namespace

// Stops at the first failure, and recipients handled before it keep their encrypted keys. With no
// recipients it succeeds and leaves *version alone.
int PKCS7_encrypt_cek_for_recipients(Stack<PKCS7_RECIP_INFO>* recipients, const unsigned char* cek, int cek_len,
                                     const EVP_CIPHER* cipher, long* version) {
  constexpr int kBuf = 1024;
  unsigned char* buf = static_cast<unsigned char*>(CRYPTO_malloc(kBuf));
  if (buf == nullptr) {
    p7err(PKCS7_F_PKCS7_DATAINIT, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  bool ok = true;
  for (int i = 0, n = stack_num(recipients); i < n && ok; ++i) {
    PKCS7_RECIP_INFO* ri = stack_value(recipients, i);
    if (ri == nullptr) {
      ok = false;
      break;
    }
    const int len = ri->kind == PKCS7_RECIP_KIND_EXPLICIT
                        ? PKCS7_inline_cek_encrypt(buf, kBuf, cek, cek_len, ri, cipher)
                        : PKCS7_cek_encrypt(buf, kBuf, cek, cek_len, ri, cipher);
    // A result below 1 is a failure, and one above the buffer size is refused before place_key
    // would read past the buffer.
    ok = len >= 1 && len <= kBuf && place_key(ri, buf, len, version);
  }
  // Reached on success and failure alike, so the working buffer is wiped before it is released.
  secure_zero(buf, kBuf);
  CRYPTO_free(buf);
  return ok ? 1 : 0;
}

// The new parts are collected first and swapped in after the last check, so the old algorithm,
// issuer, serial and certificate survive a failure.
int PKCS7_RECIP_INFO_set(PKCS7_RECIP_INFO* ri, X509* x509) {
  constexpr int F = PKCS7_F_PKCS7_RECIP_INFO_SET;
  if (ri == nullptr || x509 == nullptr || x509->cert_info == nullptr || ri->issuer_and_serial == nullptr) {
    p7err(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  // Only the key's type is needed, so the key is released at once. An unreadable key becomes
  // NID_undef and ends in the unknown-algorithm error.
  EVP_PKEY* key = X509_get_pubkey(x509);
  const int type = key != nullptr ? key->type : NID_undef;
  EVP_PKEY_free(key);
  long version = 0;
  X509_ALGOR* kea = nullptr;
  switch (type) {
    case NID_ECR3410:
    case NID_DSA:
      version = 3;
      kea = X509_ALGOR_new();
      if (kea != nullptr &&
          !set_oid(kea, type == NID_ECR3410 ? NID_ecdh_SinglePass_cofactorDH_r3411kdf : NID_ESDH)) {
        // Nulling kea lets the joint check below report this failure and release the copied issuer
        // and serial.
        X509_ALGOR_free(kea);
        kea = nullptr;
      }
      break;
    case NID_RSAEncryption:
    case NID_ECR3410_CP:
    case NID_id_tc26_gost3410_12_256:
    case NID_id_tc26_gost3410_12_512: {
      // The algorithm is copied because ri frees its identifier independently of the certificate.
      const X509_PUBKEY* pk = x509->cert_info->key;
      kea = pk != nullptr && pk->algor != nullptr ? X509_ALGOR_dup(pk->algor) : nullptr;
      break;
    }
    default:
      p7err(F, ERR_R_UNKNOWN_ALGORITHM);
      return 0;
  }
  X509_NAME* issuer = X509_NAME_dup(X509_get_issuer_name(x509));
  ::ASN1_INTEGER* serial = ::ASN1_INTEGER_dup(X509_get_serialNumber(x509));
  if (kea == nullptr || issuer == nullptr || serial == nullptr || ri->version == nullptr ||
      ::ASN1_INTEGER_set(ri->version, version) != 1) {
    X509_ALGOR_free(kea);
    X509_NAME_free(issuer);
    ::ASN1_INTEGER_free(serial);
    p7err(F, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  X509_ALGOR_free(ri->key_enc_algor);
  ri->key_enc_algor = kea;
  X509_NAME_free(ri->issuer_and_serial->issuer);
  ri->issuer_and_serial->issuer = issuer;
  ::ASN1_INTEGER_free(ri->issuer_and_serial->serial);
  ri->issuer_and_serial->serial = serial;
  // The reference is taken before the old certificate is freed, so setting the same certificate
  // again is harmless.
  CRYPTO_add(&x509->references, 1, CRYPTO_LOCK_X509);
  X509_free(ri->cert);
  ri->cert = x509;
  return 1;
}

// On failure ri stays the caller's to free.
int PKCS7_add_recipient_info(PKCS7* p7, PKCS7_RECIP_INFO* ri) {
  constexpr int F = PKCS7_F_PKCS7_ADD_RECIPIENT_INFO;
  Stack<PKCS7_RECIP_INFO>* list = nullptr;
  switch (p7_record_type(p7)) {
    case NID_envelopedData:
      list = p7->d.enveloped->recipientinfo;
      // Applies to enveloped data only; for signed-and-enveloped data the flag has no effect and
      // any UKM in ri is kept.
      if (ri != nullptr && (p7->flags & PKCS7_FLAG_RANDOM_UKM) != 0) {
        unsigned char ukm[kUkmLen];
        ::ASN1_STRING* s = ::ASN1_OCTET_STRING_new();
        // RAND_bytes must deliver all 64 bytes; a smaller result fails the call and leaves the
        // recipient's old UKM in place.
        if (s == nullptr || RAND_bytes(ukm, kUkmLen) < kUkmLen || ::ASN1_OCTET_STRING_set(s, ukm, kUkmLen) != 1) {
          vorna::ASN1_STRING_free(s);
          return 0;
        }
        vorna::ASN1_STRING_free(ri->ukm);
        ri->ukm = s;
      }
      break;
    case NID_signedAndEnvelopedData:
      list = p7->d.signed_and_enveloped->recipientinfo;
      break;
    default:
      p7err(F, PKCS7_R_WRONG_CONTENT_TYPE);
      return 0;
  }
  if (ri == nullptr || list == nullptr) {
    p7err(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  if (!stack_push(list, ri)) {
    p7err(F, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  return 1;
}

// The returned entry is borrowed from p7, which frees it with the message.
PKCS7_RECIP_INFO* PKCS7_add_recipient_ex(PKCS7* p7, X509* x509, int kind) {
  PKCS7_RECIP_INFO* ri = PKCS7_RECIP_INFO_new();
  if (ri == nullptr) return nullptr;
  // Stored now because the encryption step reads the kind to choose its routine and the final
  // form.
  ri->kind = kind == PKCS7_RECIP_KIND_EXPLICIT || kind == PKCS7_RECIP_KIND_PSEUDO ? kind : PKCS7_RECIP_KIND_STANDARD;
  if (PKCS7_RECIP_INFO_set(ri, x509) != 1 || PKCS7_add_recipient_info(p7, ri) != 1) {
    // The entry is not in the message's list when either step fails, so freeing it here is the
    // only release.
    PKCS7_RECIP_INFO_free(ri);
    return nullptr;
  }
  return ri;
}

PKCS7_RECIP_INFO* PKCS7_add_recipient(PKCS7* p7, X509* x509) {
  return PKCS7_add_recipient_ex(p7, x509, PKCS7_RECIP_KIND_STANDARD);
}

// The result points into the message and is not a copy, so it is valid only while that recipient
// exists.
PKCS7_ISSUER_AND_SERIAL* PKCS7_get_issuer_and_serial(PKCS7* p7, int i) {
  if (p7_record_type(p7) != NID_signedAndEnvelopedData || p7->d.signed_and_enveloped == nullptr) return nullptr;
  PKCS7_RECIP_INFO* ri = stack_value(p7->d.signed_and_enveloped->recipientinfo, i);
  return ri != nullptr ? ri->issuer_and_serial : nullptr;
}

}  // namespace vorna
