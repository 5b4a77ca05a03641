// The message library over the PKCS7 tree.
#include "messages/pk7_lib.hpp"

#include "certmodel/x509_cmp.hpp"
#include "certmodel/x509_name.hpp"
#include "core/lock.hpp"
#include "core/obj_mac.hpp"
#include "messages/pk7_local.hpp"
#include "publickey/evp_pkey.hpp"

namespace vorna {

namespace {

using pk7_local::p7err;
using pk7_local::type_nid;

// Builds and edits a PKCS7 tree in place: it gives a message its type and an empty content, nests
// content, and attaches a cipher, certificates, CRLs and signers. The type comes first, because
// the functions that switch on p7_record_type use it to pick the member of the union d they touch.
// PKCS7_add_signature chains PKCS7_SIGNER_INFO_set and PKCS7_add_signer, and the latter also keeps
// the message's digest list in step with its signers. Attached certificates, CRLs, keys and nested
// messages are shared by reference count, while names and serial numbers are copied.
bool set_version(::ASN1_INTEGER* v, long n) { return v != nullptr && ::ASN1_INTEGER_set(v, n) == 1; }

// Digests whose AlgorithmIdentifier carries NULL parameters.
bool null_md_params(int nid) {
  // A digest outside this list, such as SHA-1, is written with the parameters field absent, so
  // set_algor leaves parameter null for it.
  return nid == NID_MD5 || nid == NID_RUS_HASH_CP || nid == NID_GOST3411_12_256 || nid == NID_GOST3411_12_512;
}

// Sets the identifier to nid with NULL or absent parameters.
bool set_algor(X509_ALGOR* a, int nid, bool null_params) {
  ASN1_OBJECT* o = OBJ_nid2obj(nid);
  if (a == nullptr || o == nullptr) return false;
  // The new parameter is built before anything in a is released, so a failed allocation leaves the
  // identifier as it was.
  ASN1_TYPE* t = nullptr;
  if (null_params) {
    if ((t = ASN1_TYPE_new()) == nullptr) return false;
    ASN1_TYPE_set(t, V_ASN1_NULL, nullptr);
  }
  ASN1_OBJECT_free(a->algorithm);
  a->algorithm = o;
  ASN1_TYPE_free(a->parameter);
  a->parameter = t;
  // A nested identifier belongs to the previous algorithm, so it must not survive the change.
  X509_ALGOR_free(a->nested);
  a->nested = nullptr;
  return true;
}

// Holds the addresses of a message's list fields rather than the lists, so that a caller can
// create a missing list in place.
struct CertLists {
  Stack<X509>** cert;
  Stack<X509_CRL>** crl;
};

// Both pointers are null for a type that carries no certificates; the callers turn that into their
// wrong-content-type error.
CertLists cert_lists(PKCS7* p7) {
  switch (p7_record_type(p7)) {
    case NID_signedData:
      return {&p7->d.sign->cert, &p7->d.sign->crl};
    case NID_signedAndEnvelopedData:
      return {&p7->d.signed_and_enveloped->cert, &p7->d.signed_and_enveloped->crl};
    default:
      return {nullptr, nullptr};
  }
}

}  // namespace

// The new content is built completely before p7 is touched, so an unsupported type or a failed
// allocation leaves the message unchanged.
int PKCS7_set_type(PKCS7* p7, int nid) {
  if (p7 == nullptr) {
    p7err(PKCS7_F_PKCS7_SET_TYPE, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  void* content = nullptr;
  bool ok = false;
  switch (nid) {
    case NID_pkcs7_data:
    case NID_pkiData:
    case NID_responseBody:
    case NID_id_ct_TSTInfo:
      // These four types share one representation, an empty OCTET STRING.
      ok = (content = ::ASN1_OCTET_STRING_new()) != nullptr;
      break;
    case NID_signedData: {
      PKCS7_SIGNED* s = PKCS7_SIGNED_new();
      content = s;
      ok = s != nullptr && set_version(s->version, 1);
      // content still holds the released pointer here, but ok is false, so the function returns
      // before using it. The other versioned cases work the same way.
      if (!ok) PKCS7_SIGNED_free(s);
      break;
    }
    case NID_envelopedData:
      // No version is set for this type or for digestedData; the record keeps what its constructor
      // gave it.
      ok = (content = PKCS7_ENVELOPE_new()) != nullptr;
      break;
    case NID_signedAndEnvelopedData: {
      PKCS7_SIGN_ENVELOPE* s = PKCS7_SIGN_ENVELOPE_new();
      content = s;
      ok = s != nullptr && set_version(s->version, 1);
      if (!ok) PKCS7_SIGN_ENVELOPE_free(s);
      break;
    }
    case NID_digestedData:
      ok = (content = PKCS7_DIGEST_new()) != nullptr;
      break;
    case NID_encryptedData: {
      PKCS7_ENCRYPT* e = PKCS7_ENCRYPT_new();
      content = e;
      ok = e != nullptr && set_version(e->version, 1);
      if (!ok) PKCS7_ENCRYPT_free(e);
      break;
    }
    default:
      p7err(PKCS7_F_PKCS7_SET_TYPE, PKCS7_R_UNSUPPORTED_CONTENT_TYPE);
      return 0;
  }
  if (!ok) {
    p7err(PKCS7_F_PKCS7_SET_TYPE, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  // Has to run while p7->type still names the old content, since the type tells which member of
  // the union d is in use.
  PKCS7_content_free(p7);
  // Decoded raw octets are gone: the new content is a record of its type, so
  // the raw-content bit goes, and with it a type that an encoding moved aside.
  if ((p7->flags & PKCS7_FLAG_RAW_CONTENT) != 0) {
    p7->flags &= ~PKCS7_FLAG_RAW_CONTENT;
    if (p7->type == nullptr) {
      ASN1_OBJECT_free(p7->alt_type);
      p7->alt_type = nullptr;
    }
  }
  ASN1_OBJECT_free(p7->type);
  p7->type = OBJ_nid2obj(nid);
  p7->d.ptr = content;
  return 1;
}

// Only signedData keeps inner itself. For enveloped and encrypted data just its type is recorded,
// so the caller's object is not retained.
int PKCS7_set_content(PKCS7* p7, PKCS7* inner) {
  if (p7 == nullptr || inner == nullptr) {
    p7err(PKCS7_F_PKCS7_SET_CONTENT, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  const int inner_nid = type_nid(inner);
  PKCS7_ENC_CONTENT* enc = nullptr;
  switch (p7_record_type(p7)) {
    case NID_signedData:
      // The reference is taken before the old content is released, so setting the object that is
      // already there does not destroy it.
      CRYPTO_add(&inner->references, 1, CRYPTO_LOCK_CMS);
      PKCS7_free(p7->d.sign->contents);
      p7->d.sign->contents = inner;
      return 1;
    case NID_envelopedData:
      enc = p7->d.enveloped->enc_data;
      // Version 2 needs both the flag and signed inner content; with either missing the version is
      // left alone.
      if ((p7->flags & PKCS7_FLAG_ENVELOPED_V2) != 0 && inner_nid == NID_signedData &&
          !set_version(p7->d.enveloped->version, 2)) {
        p7err(PKCS7_F_PKCS7_SET_CONTENT, ERR_R_MALLOC_FAILURE);
        return 0;
      }
      break;
    case NID_encryptedData:
      enc = p7->d.encrypted->enc_data;
      break;
    default:
      p7err(PKCS7_F_PKCS7_SET_CONTENT, PKCS7_R_UNSUPPORTED_CONTENT_TYPE);
      return 0;
  }
  ASN1_OBJECT* o = OBJ_nid2obj(inner_nid);
  // An inner message without a known type is refused here, because its type is all that would be
  // stored.
  if (enc == nullptr || o == nullptr || inner_nid == NID_undef) {
    p7err(PKCS7_F_PKCS7_SET_CONTENT, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  ASN1_OBJECT_free(enc->content_type);
  enc->content_type = o;
  return 1;
}

// Combines PKCS7_set_type on a fresh message with PKCS7_set_content on p7; p7 is not touched when
// the first step fails.
int PKCS7_content_new(PKCS7* p7, int nid) {
  PKCS7* inner = PKCS7_new();
  const int ok = inner != nullptr && PKCS7_set_type(inner, nid) == 1 && PKCS7_set_content(p7, inner) == 1;
  // Runs on success too: it drops the creator's reference. A signedData parent has taken its own
  // and keeps inner alive, while the other parents needed only its type.
  PKCS7_free(inner);
  return ok ? 1 : 0;
}

int PKCS7_set_cipher(PKCS7* p7, const EVP_CIPHER* cipher) {
  PKCS7_ENC_CONTENT* enc = nullptr;
  switch (p7_record_type(p7)) {
    case NID_signedAndEnvelopedData:
      enc = p7->d.signed_and_enveloped->enc_data;
      break;
    case NID_encryptedData:
      enc = p7->d.encrypted->enc_data;
      break;
    case NID_envelopedData:
      enc = p7->d.enveloped->enc_data;
      break;
    default:
      p7err(PKCS7_F_PKCS7_SET_CIPHER, PKCS7_R_WRONG_CONTENT_TYPE);
      return 0;
  }
  if (enc == nullptr) {
    p7err(PKCS7_F_PKCS7_SET_CIPHER, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  // Only the pointer is stored, so the cipher description must outlive its use by the message. A
  // null cipher is stored as given.
  enc->cipher = cipher;
  return 1;
}

// The returned stack still belongs to the message, so callers must not free it. No error is queued
// when there is none.
Stack<PKCS7_SIGNER_INFO>* PKCS7_get_signer_infos(PKCS7* p7) {
  switch (p7_record_type(p7)) {
    case NID_signedData:
      return p7->d.sign != nullptr ? p7->d.sign->signer_info : nullptr;
    case NID_signedAndEnvelopedData:
      return p7->d.signed_and_enveloped != nullptr ? p7->d.signed_and_enveloped->signer_info : nullptr;
    default:
      return nullptr;
  }
}

// A null p7 has type NID_undef, so both known commands end in the unsupported-type error without
// reading it.
long PKCS7_ctrl(PKCS7* p7, int cmd, long arg) {
  const bool signed_data = type_nid(p7) == NID_signedData;
  switch (cmd) {
    case PKCS7_OP_SET_DETACHED_SIGNATURE:
      if (!signed_data) break;
      p7->detached = static_cast<int>(arg);
      // Clearing the flag with arg 0 returns 0, the same value as a failure; only the error queue
      // tells the two apart.
      return p7->detached;
    case PKCS7_OP_GET_DETACHED_SIGNATURE:
      if (!signed_data) break;
      return p7->detached;
    default:
      p7err(PKCS7_F_PKCS7_CTRL, PKCS7_R_UNKNOWN_OPERATION);
      return 0;
  }
  p7err(PKCS7_F_PKCS7_CTRL, PKCS7_R_OPERATION_NOT_SUPPORTED_ON_THIS_TYPE);
  return 0;
}

// Signed-and-enveloped data gives null here even though it can carry certificates. No error is
// queued by the checks.
X509* PKCS7_cert_from_signer_info(PKCS7* p7, PKCS7_SIGNER_INFO* si) {
  if (p7_record_type(p7) != NID_signedData || p7->d.sign == nullptr || si == nullptr || si->issuer_and_serial == nullptr)
    return nullptr;
  return X509_find_by_issuer_and_serial(p7->d.sign->cert, si->issuer_and_serial->issuer,
                                        si->issuer_and_serial->serial);
}

int PKCS7_add_certificate(PKCS7* p7, X509* x509) {
  Stack<X509>** list = cert_lists(p7).cert;
  if (list == nullptr) {
    p7err(PKCS7_F_PKCS7_ADD_CERTIFICATE, PKCS7_R_WRONG_CONTENT_TYPE);
    return 0;
  }
  if (x509 == nullptr) {
    p7err(PKCS7_F_PKCS7_ADD_CERTIFICATE, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  // The list may be absent until the first certificate arrives; it is then created directly in the
  // message's field.
  if (*list == nullptr && (*list = stack_new<X509>()) == nullptr) {
    p7err(PKCS7_F_PKCS7_ADD_CERTIFICATE, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  // An equal certificate counts as success, but no reference is taken, so the caller's reference
  // count is unchanged.
  for (int i = 0, n = stack_num(*list); i < n; ++i)
    if (X509_compare(stack_value(*list, i), x509) == 0) return 1;
  if (!stack_push(*list, x509)) {
    p7err(PKCS7_F_PKCS7_ADD_CERTIFICATE, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  // Counted only after the push succeeded, so a failure leaves the caller's object with its old
  // count.
  CRYPTO_add(&x509->references, 1, CRYPTO_LOCK_X509);
  return 1;
}

// Follows the same steps as PKCS7_add_certificate, with the CRL comparison and the CRL lock.
int PKCS7_add_crl(PKCS7* p7, X509_CRL* crl) {
  Stack<X509_CRL>** list = cert_lists(p7).crl;
  if (list == nullptr) {
    p7err(PKCS7_F_PKCS7_ADD_CRL, PKCS7_R_WRONG_CONTENT_TYPE);
    return 0;
  }
  if (crl == nullptr) {
    p7err(PKCS7_F_PKCS7_ADD_CRL, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  if (*list == nullptr && (*list = stack_new<X509_CRL>()) == nullptr) {
    p7err(PKCS7_F_PKCS7_ADD_CRL, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  for (int i = 0, n = stack_num(*list); i < n; ++i)
    if (X509_CRL_compare(stack_value(*list, i), crl) == 0) return 1;
  if (!stack_push(*list, crl)) {
    p7err(PKCS7_F_PKCS7_ADD_CRL, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  CRYPTO_add(&crl->references, 1, CRYPTO_LOCK_X509_CRL);
  return 1;
}

// Failures are reported under the add-signer function code. The caller keeps its own references to
// x509 and pkey.
int PKCS7_SIGNER_INFO_set(PKCS7_SIGNER_INFO* si, X509* x509, EVP_PKEY* pkey, const EVP_MD* md) {
  if (si == nullptr || x509 == nullptr || pkey == nullptr || si->issuer_and_serial == nullptr ||
      si->digest_alg == nullptr || si->digest_enc_alg == nullptr) {
    p7err(PKCS7_F_PKCS7_ADD_SIGNER, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  int md_nid;
  switch (pkey->type) {
    // For this and the GOST key types below the key fixes the digest and md is ignored: a DSA key
    // with a SHA-256 md still gets SHA-1.
    case NID_DSA:
      md_nid = NID_SHA1;
      break;
    case NID_ECR3410:
      md_nid = NID_RUS_HASH;
      break;
    case NID_ECR3410_CP:
      md_nid = NID_RUS_HASH_CP;
      break;
    case NID_id_tc26_gost3410_12_256:
      md_nid = NID_GOST3411_12_256;
      break;
    case NID_id_tc26_gost3410_12_512:
      md_nid = NID_GOST3411_12_512;
      break;
    case NID_R3410:
    case NID_R3410_CP:
      p7err(PKCS7_F_PKCS7_ADD_SIGNER, ERR_R_UNKNOWN_ALGORITHM);
      return 0;
    default:
      // Only key types that reach this branch need md, so a null md is an error here and nowhere
      // else.
      if (md == nullptr) {
        p7err(PKCS7_F_PKCS7_ADD_SIGNER, ERR_R_INTERNAL_ERROR);
        return 0;
      }
      md_nid = md->type;
      break;
  }
  // Copies are made first and swapped in after the last step that can fail, so the old issuer,
  // serial and key stay in place on failure.
  X509_NAME* issuer = X509_NAME_dup(X509_get_issuer_name(x509));
  ::ASN1_INTEGER* serial = ::ASN1_INTEGER_dup(X509_get_serialNumber(x509));
  if (issuer == nullptr || serial == nullptr || !set_version(si->version, 1) ||
      !set_algor(si->digest_alg, md_nid, null_md_params(md_nid)) ||
      !set_algor(si->digest_enc_alg, EVP_PKEY_type(pkey->type), true)) {
    X509_NAME_free(issuer);
    ::ASN1_INTEGER_free(serial);
    p7err(PKCS7_F_PKCS7_ADD_SIGNER, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  X509_NAME_free(si->issuer_and_serial->issuer);
  si->issuer_and_serial->issuer = issuer;
  ::ASN1_INTEGER_free(si->issuer_and_serial->serial);
  si->issuer_and_serial->serial = serial;
  // Taking the new reference before freeing the old key keeps the key alive when the same one is
  // set again.
  CRYPTO_add(&pkey->references, 1, CRYPTO_LOCK_EVP_PKEY);
  EVP_PKEY_free(si->pkey);
  si->pkey = pkey;
  return 1;
}

// On failure si stays the caller's to free, and the digest list is restored if this call had
// extended it.
int PKCS7_add_signer(PKCS7* p7, PKCS7_SIGNER_INFO* si) {
  Stack<X509_ALGOR>* algs = nullptr;
  Stack<PKCS7_SIGNER_INFO>* signers = nullptr;
  switch (p7_record_type(p7)) {
    case NID_signedData:
      algs = p7->d.sign->md_algs;
      signers = p7->d.sign->signer_info;
      break;
    case NID_signedAndEnvelopedData:
      algs = p7->d.signed_and_enveloped->md_algs;
      signers = p7->d.signed_and_enveloped->signer_info;
      break;
    default:
      p7err(PKCS7_F_PKCS7_ADD_SIGNER, PKCS7_R_WRONG_CONTENT_TYPE);
      return 0;
  }
  if (si == nullptr || si->digest_alg == nullptr || algs == nullptr || signers == nullptr) {
    p7err(PKCS7_F_PKCS7_ADD_SIGNER, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  // Digests are matched by NID alone, not by parameters: two signers using SHA-1 share one entry
  // in the list.
  const int nid = OBJ_obj2nid(si->digest_alg->algorithm);
  bool have = false;
  for (int i = 0, n = stack_num(algs); i < n && !have; ++i)
    have = OBJ_obj2nid(stack_value(algs, i)->algorithm) == nid;
  // Stays null when the digest was already listed, which later tells the rollback whether there is
  // an entry to remove.
  X509_ALGOR* alg = nullptr;
  if (!have) {
    alg = X509_ALGOR_new();
    if (alg == nullptr || !set_algor(alg, nid, null_md_params(nid)) || !stack_push(algs, alg)) {
      X509_ALGOR_free(alg);
      p7err(PKCS7_F_PKCS7_ADD_SIGNER, ERR_R_MALLOC_FAILURE);
      return 0;
    }
  }
  if (!stack_push(signers, si)) {
    // The entry this call added is the last one: with two digests before, it sits at index 2 of 3,
    // and that index is removed.
    if (alg != nullptr) X509_ALGOR_free(stack_delete(algs, stack_num(algs) - 1));
    p7err(PKCS7_F_PKCS7_ADD_SIGNER, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  return 1;
}

// The returned pointer is borrowed from p7, so the caller may adjust the signer but must not free
// it.
PKCS7_SIGNER_INFO* PKCS7_add_signature(PKCS7* p7, X509* x509, EVP_PKEY* pkey, const EVP_MD* md) {
  PKCS7_SIGNER_INFO* si = PKCS7_SIGNER_INFO_new();
  if (si == nullptr) return nullptr;
  if (PKCS7_SIGNER_INFO_set(si, x509, pkey, md) != 1 || PKCS7_add_signer(p7, si) != 1) {
    // Neither step hands si to the message when it fails, so it is released here exactly once.
    PKCS7_SIGNER_INFO_free(si);
    return nullptr;
  }
  return si;
}

// Scans in list order and returns the key without adding a reference; null entries are skipped.
EVP_PKEY* X509_find_private_key_by_certificate(Stack<EVP_PKEY>* keys, X509* cert) {
  if (keys == nullptr || cert == nullptr) return nullptr;
  for (int i = 0, n = stack_num(keys); i < n; ++i) {
    EVP_PKEY* k = stack_value(keys, i);
    if (k != nullptr && X509_check_private_key(cert, k) == 1) return k;
  }
  return nullptr;
}

}  // namespace vorna
