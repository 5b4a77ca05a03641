/*
 * Builds a certificate request from key records, signs it and returns it as a freshly parsed view,
 * and matches keys with requests, SPKACs and certificates. PKCS10_make resolves both records to
 * EVP_PKEYs and hands an empty request to make, which fills the body, signs it, encodes it to DER
 * and reads that back. The body has to be complete before the token digest and the signature,
 * since both cover its encoding. The checks only borrow their arguments and answer 0 when a record
 * yields no EVP_PKEY.
 */
#include "keystore/pkcs10_make.hpp"

#include "certmodel/v3ext_add.hpp"
#include "certmodel/x509_cmp.hpp"
#include "certmodel/x509_name_text.hpp"
#include "certmodel/x509_set.hpp"
#include "certmodel/x509v3_ext.hpp"
#include "certmodel/x_all_keys.hpp"
#include "core/err.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "core/x509_attrib.hpp"
#include "keystore/pkey_evp.hpp"
#include "publickey/evp_pkey.hpp"
#include "publickey/names.hpp"

namespace vorna {

namespace {

// The same number serves twice: kLib is the library of an error entry, kCadbLib the reason in it.
constexpr int kLib = 66;
constexpr int kCadbLib = 66;

// The staged extensions as one extensionRequest attribute (a SET holding the
// SEQUENCE OF Extension), appended after the caller's attributes.
bool add_extension_request(X509_REQ* req) {
  X509_REQ_INFO* ri = req->req_info;
  // The list is encoded first because the attribute value is kept as raw DER inside an ASN1_STRING
  // of type SEQUENCE.
  BUFFER* der = x2der(ri->extensions, reinterpret_cast<::i2d_of_void*>(i2d_X509_EXTENSIONS));
  ::ASN1_STRING* seq = der != nullptr ? ::ASN1_STRING_type_new(V_ASN1_SEQUENCE) : nullptr;
  X509_ATTRIBUTE* attr = nullptr;
  if (seq != nullptr && ::ASN1_STRING_set(seq, der->data, der->length) == 1) {
    attr = vorna::X509_ATTRIBUTE_create(NID_extensionRequest, V_ASN1_SEQUENCE, seq);
  }
  BUFFER_free(der);
  // Without an attribute the string still belongs to this function; once the attribute exists it
  // owns the string, so the later failure path frees the attribute alone.
  if (attr == nullptr) {
    ::ASN1_STRING_free(seq);
    VORNA_ERR(kLib, CADB_F_ADD_ATTRIBUTE_OBJECT, kCadbLib);
    return false;
  }
  if (!stack_push(ri->attributes, attr)) {
    X509_ATTRIBUTE_free(attr);
    VORNA_ERR(kLib, CADB_F_ADD_ATTRIBUTE_OBJECT, ERR_R_MALLOC_FAILURE);
    return false;
  }
  return true;
}

// Fills req and returns the parsed result, or NULL with *reason set; it never frees req, which
// stays with the caller.
PKCS10* make(X509_REQ* req, X509_NAME* subject, EVP_PKEY* key, EVP_PKEY* signer, int md_nid, const ATTRIBUTE* attrs,
             V3EXTS* exts, int save_params, int options, int* reason) {
  X509_REQ_INFO* ri = req->req_info;
  if (X509_REQ_set_version(req, 0) != 1) {
    *reason = kCadbLib;
    return nullptr;
  }
  if (subject != nullptr) {
    // The request frees its subject with itself, so it gets a copy and the caller keeps the
    // original.
    X509_NAME* copy = X509_NAME_dup(subject);
    if (copy == nullptr) {
      *reason = CADB_R_SUBJECT_IS_EMPTY;
      return nullptr;
    }
    X509_NAME_free(ri->subject);
    ri->subject = copy;
  }
  // This changes the flag on the caller's key, and has to come before the public key is encoded
  // into the request.
  EVP_PKEY_save_parameters(key, key->type == NID_DSA ? 1 : save_params);
  if (X509_REQ_set_pubkey(req, key) != 1) {
    *reason = kCadbLib;
    return nullptr;
  }
  for (const ATTRIBUTE* a = attrs; a != nullptr; a = a->next) {
    if (X509_ATTRIBUTES_add(ri->attributes, a->nid, a->value, a->length, a->type, 1) != 1) {
      *reason = kCadbLib;
      return nullptr;
    }
  }
  // Extensions follow the caller's attributes, so their attribute is the last one; an empty or
  // NULL list adds none.
  if (stack_num(exts) > 0) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, nullptr, nullptr, req, nullptr, nullptr, 0, 1);
    if (V3EXT_X509_REQ_add_exts(exts, &ctx, req) != 1 || !add_extension_request(req)) {
      *reason = kCadbLib;
      return nullptr;
    }
  }
  // The signing key, not the certified key, decides the digest. A NID without a name or a
  // registered digest ends the call before anything is signed.
  const char* sn = OBJ_nid2sn(EVP_PKEY_fix_digest(signer, md_nid));
  const EVP_MD* md = sn != nullptr ? EVP_get_digestbyname(sn) : nullptr;
  if (md == nullptr) {
    *reason = kCadbLib;
    return nullptr;
  }
  if ((options & PKCS10_MAKE_TOKEN_DIGEST) != 0 && signer->token_method != nullptr &&
      signer->token_method->digest != nullptr) {
    // The token receives the DER of the body alone, without signature fields; a result other than
    // 1 stops the signing.
    BUFFER* body = x2der(ri, reinterpret_cast<::i2d_of_void*>(i2d_X509_REQ_INFO));
    const bool ok = body != nullptr && signer->token_method->digest(signer, body->data, body->length, nullptr,
                                                                    nullptr) == 1;
    BUFFER_free(body);
    if (!ok) {
      *reason = kCadbLib;
      return nullptr;
    }
  }
  if (X509_REQ_sign(req, signer, md) == 0) {
    *reason = kCadbLib;
    return nullptr;
  }
  // The returned object comes from the encoded bytes and shares nothing with req, which is why the
  // caller can free req on success too.
  BUFFER* der = x2der(req, reinterpret_cast<::i2d_of_void*>(i2d_X509_REQ));
  PKCS10* p = der != nullptr ? PKCS10_read_buffer(CADB_FORMAT_DER, der->data, der->length, -1) : nullptr;
  BUFFER_free(der);
  if (p == nullptr) *reason = kCadbLib;
  return p;
}

}  // namespace

PKCS10* PKCS10_make(X509_NAME* subject, const PKEY* key, const PKEY* sign_key, int md_nid, const ATTRIBUTE* attrs,
                    V3EXTS* exts, int save_params, int options) {
  EVP_PKEY* k = PKEY_evp(key);
  // A missing or identical signing record reuses k, giving a self-signed request.
  EVP_PKEY* s = sign_key != nullptr && sign_key != key ? PKEY_evp(sign_key) : k;
  int reason = 0;
  PKCS10* p = nullptr;
  X509_REQ* req = nullptr;
  if (k == nullptr || s == nullptr) {
    reason = ERR_R_INTERNAL_ERROR;
  } else if ((req = X509_REQ_new()) == nullptr) {
    reason = kCadbLib;
  } else {
    p = make(req, subject, k, s, md_nid, attrs, exts, save_params, options, &reason);
  }
  X509_REQ_free(req);
  if (p == nullptr) {
    // A specific reason is pushed first and the general 66 after it; when the reason is already
    // 66, only one entry is pushed here.
    if (reason != kCadbLib) VORNA_ERR(kLib, CADB_F_PKCS10_MAKE, reason);
    VORNA_ERR(kLib, CADB_F_PKCS10_MAKE, kCadbLib);
  }
  return p;
}

int PKCS10_verify_by_PKEY(const PKCS10* p, const PKEY* key) {
  EVP_PKEY* k = PKEY_evp(key);
  if (p == nullptr || p->req == nullptr || k == nullptr ||
      (p->kind != PKCS10_KIND_PKCS10 && p->kind != PKCS10_KIND_MSIE)) {
    return 0;
  }
  // The result is passed through, so a caller must compare with 1: the error value -1 is non-zero
  // too.
  return X509_REQ_verify(p->req, k);
}

int SPKAC_verify_by_PKEY(const SPKAC* s, const PKEY* key) {
  EVP_PKEY* k = PKEY_evp(key);
  if (s == nullptr || s->spki == nullptr || k == nullptr) return 0;
  return NETSCAPE_SPKI_verify(s->spki, k);
}

int PKEY_cmp(const PKEY* a, const PKEY* b) {
  EVP_PKEY* x = PKEY_evp(a);
  EVP_PKEY* y = PKEY_evp(b);
  // EVP_PKEY_cmp also has negative answers for differing or unsupported types; these become 0.
  return x != nullptr && y != nullptr && EVP_PKEY_cmp(x, y) == 1 ? 1 : 0;
}

int CERT_PKEY_is_pair(const CERT* cert, const PKEY* key) {
  EVP_PKEY* k = PKEY_evp(key);
  if (cert == nullptr || cert->x509 == nullptr || k == nullptr) return 0;
  return X509_check_private_key(cert->x509, k) == 1 ? 1 : 0;
}

int PKEY_PKCS10_is_pair(const PKEY* key, const PKCS10* p) {
  EVP_PKEY* k = PKEY_evp(key);
  if (k == nullptr || p == nullptr || p->req == nullptr) return 0;
  // X509_REQ_get_pubkey hands out a reference of its own, released below, while k is borrowed from
  // the record and not freed.
  EVP_PKEY* pub = X509_REQ_get_pubkey(p->req);
  const int r = pub != nullptr && EVP_PKEY_cmp(k, pub) == 1 ? 1 : 0;
  EVP_PKEY_free(pub);
  return r;
}

}  // namespace vorna
