/*
 * Builds signed, enveloped, encrypted and digested messages on a PKCS7 tree, collects encoded
 * messages for a later parse, and manages the message, signature and recipient records. A build
 * starts with CMS_set_type, which shapes the tree with default algorithms and stores the flags;
 * the setters and signers then adjust that tree. The first CMS_update makes the filter chain from
 * the tree and later calls reuse it, so ciphers, digests, keys and signers belong before it.
 * CMS_final flushes the chain and completes the tree, and CMS_get encodes it. Without
 * CMS_set_type, cms->building stays 0 and CMS_update treats its bytes as a message to read, or as
 * the content of a detached one.
 */
#include "messages/cms.hpp"
#include "messages/cms_read.hpp"

#include <cstdio>
#include <cstring>

#include "certmodel/pem_util.hpp"
#include "core/asn1_lib.hpp"
#include "core/bio.hpp"
#include "certmodel/x509_name_split.hpp"
#include "certmodel/x509_set.hpp"
#include "certservices/crl_vfy.hpp"
#include "core/err.hpp"
#include "core/mem.hpp"
#include "core/osrand.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "core/util.hpp"
#include "keystore/pkcs10_make.hpp"
#include "messages/pk7_attr.hpp"
#include "messages/pk7_doit.hpp"
#include "messages/pk7_lib.hpp"
#include "publickey/names.hpp"
#include "publickey/p5_pbe.hpp"

namespace vorna {
namespace {

constexpr const char* kFile = "n_cms";

void err(int func, int reason, int line) { ERR_put_error(ERR_LIB_PKCS7, func, reason, kFile, line); }
// A macro, so that __LINE__ is the line of the failing check and not one inside err.
#define CMS_ERR(f, r) err((f), (r), __LINE__)

// The closing entry of a failing operation.
int fail(int func, int line) {
  // The reason is ERR_R_MALLOC_FAILURE whatever went wrong, so the real cause has to be looked for
  // in the entries queued before this one.
  err(func, ERR_R_MALLOC_FAILURE, line);
  return 0;
}
#define CMS_FAIL(f) fail((f), __LINE__)


// The mark and pop drop any entry libcrypto queues during the set, so a failure shows only as
// false and the caller reports it in the toolkit's own terms.
bool set_version(::ASN1_INTEGER* v, long n) {
  if (v == nullptr) return false;
  ::ERR_set_mark();
  const int ok = ::ASN1_INTEGER_set(v, n);
  ::ERR_pop_to_mark();
  return ok == 1;
}

// Goes through the short name, so a cipher is found only if it is registered under that name; an
// unknown nid gives NULL, which callers must expect.
const EVP_CIPHER* cipher_by_nid(int nid) {
  const char* sn = OBJ_nid2sn(nid);
  return sn != nullptr ? EVP_get_cipherbyname(sn) : nullptr;
}

const EVP_MD* digest_by_nid(int nid) {
  const char* sn = OBJ_nid2sn(nid);
  return sn != nullptr ? EVP_get_digestbyname(sn) : nullptr;
}

// A fresh inner data content for signed and digested data.
PKCS7* new_data_content() {
  PKCS7* inner = PKCS7_new();
  if (inner != nullptr && !PKCS7_set_type(inner, NID_pkcs7_data)) {
    PKCS7_free(inner);
    return nullptr;
  }
  return inner;
}

// Gives the tree the shape of the type and fills in default algorithms that CMS_set_cipher and
// CMS_digested_set_md can replace later. It reads the flags from its argument because CMS_set_type
// stores them only after this succeeds.
bool set_type_tree(CMS* cms, int type, uint64_t flags) {
  PKCS7* p7 = cms->p7;
  switch (type) {
    case NID_signedData: {
      if (!PKCS7_set_type(p7, type) || !PKCS7_content_new(p7, NID_pkcs7_data)) return false;
      PKCS7* inner = p7->d.sign->contents;
      // Certificates-only wins over detached when both flags are set: the empty data string is
      // dropped, so the message has no content at all, and the detached mark is not made.
      if ((flags & CMS_FLAG_CERTS_ONLY) != 0) {
        if (inner != nullptr && inner->d.data != nullptr) {
          vorna::ASN1_STRING_free(inner->d.data);
          inner->d.data = nullptr;
        }
      } else if ((flags & CMS_FLAG_DETACHED) != 0) {
        p7->detached = 1;
      }
      return true;
    }
    case NID_envelopedData:
    case NID_encryptedData:
      return PKCS7_set_type(p7, type) && PKCS7_set_cipher(p7, cipher_by_nid(NID_RUS_GAMMAR));
    case NID_digestedData: {
      if (!PKCS7_set_type(p7, type)) return false;
      PKCS7_DIGEST* d = p7->d.digest;
      PKCS7* inner = new_data_content();
      if (inner == nullptr) return false;
      // The old contents are freed only once the new inner data exists, so a failed allocation
      // above leaves the tree with what it had.
      PKCS7_free(d->contents);
      d->contents = inner;
      if (d->md == nullptr && (d->md = X509_ALGOR_new()) == nullptr) return false;
      ASN1_OBJECT_free(d->md->algorithm);
      // The lookup may give NULL after the old object is gone; the field is then NULL, which is
      // still fit to free, and the return reports the failure.
      d->md->algorithm = OBJ_nid2obj(NID_RUS_HASH);
      return d->md->algorithm != nullptr;
    }
    default:
      CMS_ERR(PKCS7_F_CMS_SET_TYPE, PKCS7_R_UNSUPPORTED_CONTENT_TYPE);
      return false;
  }
}

// The inner PKCS7 of signed and digested data.
PKCS7* inner_of(PKCS7* p7) {
  switch (p7_record_type(p7)) {
    case NID_signedData:
      return p7->d.sign != nullptr ? p7->d.sign->contents : nullptr;
    case NID_digestedData:
      return p7->d.digest != nullptr ? p7->d.digest->contents : nullptr;
    default:
      return nullptr;
  }
}

// NULL for types other than enveloped and encrypted data, and also when the record of the type is
// absent, so callers need only one check.
PKCS7_ENC_CONTENT* enc_content_of(PKCS7* p7) {
  switch (p7_record_type(p7)) {
    case NID_envelopedData:
      return p7->d.enveloped != nullptr ? p7->d.enveloped->enc_data : nullptr;
    case NID_encryptedData:
      return p7->d.encrypted != nullptr ? p7->d.encrypted->enc_data : nullptr;
    default:
      return nullptr;
  }
}

// The text buffer of CMS_verify_error_string: one per thread, so that two
// threads formatting codes at once never see each other's text.
thread_local char t_error_text[40];

}  // namespace

// ---- records ----

CMS_SIGNATURE* CMS_SIGNATURE_new() {
  auto* s = static_cast<CMS_SIGNATURE*>(CRYPTO_malloc(sizeof(CMS_SIGNATURE)));
  if (s == nullptr) {
    CMS_ERR(130, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  std::memset(s, 0, sizeof *s);
  // Both statuses start at -1 for "not decided yet", which stays distinct from the 0 that
  // CMS_SIGNATURE_add_verify_error stores for a failure. The zeroed record lets CMS_SIGNATURE_free
  // run at any stage of filling.
  s->cert_status = -1;
  s->signature_status = -1;
  return s;
}

void CMS_SIGNATURE_free(CMS_SIGNATURE* s) {
  if (s == nullptr) return;
  ATTRIBUTE_free(s->issuer_attributes);
  BUFFER_free(s->serial_bytes);
  X509_NAME_free(s->issuer);
  ::ASN1_INTEGER_free(s->serial);
  CERT_free(s->cert);
  CRYPTO_free(s->signing_time);
  stack_pop_free(s->errors, X509_VERIFY_ERROR_free);
  // Counter signatures are full records of the same type, so this recurses through them; a record
  // must therefore have one parent only and never sit below itself.
  stack_pop_free(s->counter_signatures, CMS_SIGNATURE_free);
  BUFFER_free(s->ski_bytes);
  vorna::ASN1_STRING_free(s->ski);
  BUFFER_free(s->comment);
  CRYPTO_free(s);
}

CMS_RECIPIENT* CMS_RECIPIENT_new() {
  auto* r = static_cast<CMS_RECIPIENT*>(CRYPTO_malloc(sizeof(CMS_RECIPIENT)));
  if (r == nullptr) {
    CMS_ERR(131, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  std::memset(r, 0, sizeof *r);
  return r;
}

void CMS_RECIPIENT_free(CMS_RECIPIENT* r) {
  if (r == nullptr) return;
  ATTRIBUTE_free(r->issuer_attributes);
  BUFFER_free(r->serial_bytes);
  X509_NAME_free(r->issuer);
  ::ASN1_INTEGER_free(r->serial);
  CRYPTO_free(r);
}

// A deep copy: the two records share no pointers and are freed separately. If any copied field
// fails, the partly filled duplicate is released and NULL returned, and a NULL source gives NULL
// as well.
CMS_RECIPIENT* CMS_RECIPIENT_dup(const CMS_RECIPIENT* r) {
  if (r == nullptr) return nullptr;
  CMS_RECIPIENT* d = CMS_RECIPIENT_new();
  if (d == nullptr) return nullptr;
  d->kind = r->kind;
  bool ok = true;
  if (r->issuer != nullptr) {
    ok = (d->issuer = X509_NAME_dup(r->issuer)) != nullptr;
    // The attributes are split again from the copied name instead of being duplicated. A NULL
    // result here does not make the copy fail.
    if (ok) d->issuer_attributes = X509_NAME_split(d->issuer);
  }
  if (ok && r->serial_bytes != nullptr)
    ok = (d->serial_bytes = BUFFER_fill(r->serial_bytes->data, r->serial_bytes->length)) != nullptr;
  if (ok && r->serial != nullptr) {
    ::ERR_set_mark();
    ok = (d->serial = ::ASN1_INTEGER_dup(r->serial)) != nullptr;
    ::ERR_pop_to_mark();
  }
  if (!ok) {
    CMS_RECIPIENT_free(d);
    return nullptr;
  }
  return d;
}

const char* CMS_verify_error_string(long code) {
  switch (code) {
    case CMS_VERIFY_OK:
      return "ok";
    case CMS_VERIFY_SIGNATURE_FAILURE:
      return "signature failure";
    case CMS_VERIFY_OUT_OF_MEMORY:
      return "out of memory";
    case CMS_VERIFY_INTERNAL_ERROR:
      return "internal error";
    case CMS_VERIFY_MISSING_SIGNING_CERT:
      return "missing signing certificate";
    case CMS_VERIFY_INVALID_SIGNING_CERT:
      return "invalid signing certificate";
    case CMS_VERIFY_CERT_SIGNATURE_FAILURE:
      return "certificate signature failure";
    default:
      // The longest text fits: 13 characters of "error number ", up to 20 for a 64-bit long with
      // its sign, and the end mark make 34 of the 40 bytes. The text lasts until the next unknown
      // code on the same thread, while known codes give constant strings.
      std::snprintf(t_error_text, sizeof t_error_text, "error number %ld", code);
      return t_error_text;
  }
}

// Adds one entry to the signature's error list and sets signature_status to 0 unless the mask
// excuses the code. It never raises the status, so an earlier failure stands whatever is added
// later.
int CMS_SIGNATURE_add_verify_error(CMS_SIGNATURE* s, int code, uint64_t mask) {
  if (s == nullptr) return 0;
  X509_VERIFY_ERROR* e = X509_VERIFY_ERROR_new();
  bool ok = e != nullptr;
  if (ok) {
    e->error = code;
    // The mask bit is the code modulo 32: code 33 tests bit 1, the same bit as code 1. Code 0 is
    // never marked ignored, whatever the mask says.
    e->ignored = code != 0 && ((mask >> (static_cast<unsigned>(code) % 32)) & 1) != 0 ? 1 : 0;
    ok = (e->text = BUFFER_fill(CMS_verify_error_string(code), -1)) != nullptr;
  }
  if (ok && s->errors == nullptr) ok = (s->errors = stack_new<X509_VERIFY_ERROR>()) != nullptr;
  if (ok) ok = stack_push(s->errors, e) == 1;
  if (!ok) {
    X509_VERIFY_ERROR_free(e);
    // An error that could not be recorded still counts as a failure, so short memory cannot leave
    // the signature looking good. The entry is freed here because the list did not take it.
    s->signature_status = 0;
    return 0;
  }
  if (!e->ignored) s->signature_status = 0;
  return 1;
}

// ---- object ----

CMS* CMS_new() {
  auto* cms = static_cast<CMS*>(CRYPTO_malloc(sizeof(CMS)));
  if (cms != nullptr) {
    std::memset(cms, 0, sizeof *cms);
    // The tree is made together with the object, so a CMS from here has a non-NULL p7; if the tree
    // fails, the shell is freed and a single error is queued.
    if ((cms->p7 = PKCS7_new()) == nullptr) {
      CRYPTO_free(cms);
      cms = nullptr;
    }
  }
  if (cms == nullptr) {
    CMS_ERR(PKCS7_F_CMS_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  // Path builders of the certificate layer search a message's certificates
  // through this store.
  CRL_set_cms_store_hook(CMS_create_store);
  return cms;
}

void CMS_free(CMS* cms) {
  if (cms == nullptr) return;
  // The chain first: it may read from the tree.
  ::BIO_free_all(cms->chain);
  PKCS7_free(cms->p7);
  ::BIO_free_all(cms->input);
  ::BIO_free_all(cms->content);
  ::BIO_free_all(cms->detached_content);
  stack_pop_free(cms->signatures, CMS_SIGNATURE_free);
  stack_pop_free(cms->recipients, CMS_RECIPIENT_free);
  X509_STORE_free(cms->store);
  stack_pop_free(cms->certificates, CERT_free);
  stack_pop_free(cms->crls, CRL_free);
  BUFFER_free(cms->input_buffer);
  // Wiped before release so that no flags or stale pointers of the message stay behind in the
  // heap.
  secure_zero(cms, sizeof *cms);
  CRYPTO_free(cms);
}

uint64_t CMS_get_flags(const CMS* cms) { return cms == nullptr ? 0 : cms->flags; }

uint64_t CMS_set_flags(CMS* cms, uint64_t flags) {
  if (cms == nullptr) return 0;
  // The object keeps the caller's value whole, so CMS_get_flags returns it unchanged even where
  // the tree below keeps its own raw-content bit.
  cms->flags = flags;
  // The raw-content bit is the decoder's: it says how the tree holds its
  // content (and so how it is encoded and freed), never the caller's.
  if (cms->p7 != nullptr)
    cms->p7->flags = (flags & ~PKCS7_FLAG_RAW_CONTENT) | (cms->p7->flags & PKCS7_FLAG_RAW_CONTENT);
  return flags;
}

// Fills a new store from cms->certificates and cms->crls, not from what CMS_add_CERT and
// CMS_add_CRL put in the tree. The result is not saved in the object, so the caller has to free
// it.
X509_STORE* CMS_create_store(CMS* cms) {
  if (cms == nullptr) return nullptr;
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  X509_LOOKUP* lu = X509_STORE_add_lookup(store, X509_LOOKUP_local(), "cms", 0);
  // Without a lookup the store is still returned, only empty, so a non-NULL result does not prove
  // that the message's certificates are in it.
  if (lu == nullptr) return store;
  for (int i = 0, n = stack_num(cms->certificates); i < n; ++i) {
    const CERT* c = stack_value(cms->certificates, i);
    if (c != nullptr && c->x509 != nullptr) X509_LOOKUP_add_cert(lu, c->x509);
  }
  for (int i = 0, n = stack_num(cms->crls); i < n; ++i) {
    const CRL* c = stack_value(cms->crls, i);
    if (c != nullptr && c->crl != nullptr) X509_LOOKUP_add_crl(lu, c->crl);
  }
  return store;
}

// ---- building ----

int CMS_set_type(CMS* cms, int type, uint64_t flags) {
  constexpr int F = PKCS7_F_CMS_SET_TYPE;
  if (cms == nullptr || cms->p7 == nullptr) {
    CMS_ERR(F, ERR_R_INTERNAL_ERROR);
    return CMS_FAIL(F);
  }
  if (!set_type_tree(cms, type, flags)) return CMS_FAIL(F);
  // Set only after the tree is ready: from here on CMS_update takes its bytes as content to be
  // processed and no longer as an encoded message.
  cms->building = 1;
  cms->type = type;
  CMS_set_flags(cms, flags);
  return 1;
}

int CMS_set_content_type(CMS* cms, int nid) {
  constexpr int F = PKCS7_F_CMS_SET_TYPE;
  PKCS7* p7 = cms != nullptr ? cms->p7 : nullptr;
  switch (p7_record_type(p7)) {
    case NID_signedData:
    case NID_digestedData: {
      PKCS7* inner = inner_of(p7);
      if (inner == nullptr) break;
      if (!PKCS7_set_type(inner, nid)) return CMS_FAIL(F);
      // Signed data whose content is not plain data must carry version 3 under the CMS standard;
      // plain data leaves the version as it is.
      if (p7_record_type(p7) == NID_signedData && nid != NID_pkcs7_data && !set_version(p7->d.sign->version, 3))
        return CMS_FAIL(F);
      return 1;
    }
    case NID_envelopedData:
    case NID_encryptedData: {
      PKCS7_ENC_CONTENT* ec = enc_content_of(p7);
      ASN1_OBJECT* o = OBJ_nid2obj(nid);
      if (ec == nullptr || o == nullptr) break;
      ASN1_OBJECT_free(ec->content_type);
      ec->content_type = o;
      return 1;
    }
    default:
      break;
  }
  // Reached through the breaks above as well as for types with no content type to set, so a
  // missing inner content, record or object ends in the same error.
  CMS_ERR(F, ERR_R_INTERNAL_ERROR);
  return CMS_FAIL(F);
}

int CMS_set_encapsulated_content_type(CMS* cms, int nid) {
  constexpr int F = PKCS7_F_CMS_SET_TYPE;
  ASN1_OBJECT* o = nid != 0 ? OBJ_nid2obj(nid) : nullptr;
  if (cms == nullptr || cms->p7 == nullptr || o == nullptr) {
    CMS_ERR(F, ERR_R_INTERNAL_ERROR);
    return CMS_FAIL(F);
  }
  const PKCS7* p7 = cms->p7;
  // With no record present the type is taken from the object identifier, so an empty signed
  // message goes on and fails at the missing inner content below. Other types return 1 with
  // nothing changed.
  if ((p7->d.ptr == nullptr ? OBJ_obj2nid(p7->type) : p7_record_type(p7)) != NID_signedData) return 1;
  PKCS7* inner = inner_of(cms->p7);
  if (inner == nullptr) {
    CMS_ERR(F, ERR_R_INTERNAL_ERROR);
    return CMS_FAIL(F);
  }
  ASN1_OBJECT_free(inner->alt_type);
  inner->alt_type = o;
  if (nid != NID_pkcs7_data && !set_version(cms->p7->d.sign->version, 3)) return CMS_FAIL(F);
  return 1;
}

int CMS_set_content(CMS* cms, CMS* inner) {
  constexpr int F = PKCS7_F_CMS_SET_TYPE;
  if (cms == nullptr || inner == nullptr) {
    CMS_ERR(F, ERR_R_INTERNAL_ERROR);
    return CMS_FAIL(F);
  }
  if (!PKCS7_set_content(cms->p7, inner->p7)) return CMS_FAIL(F);
  return 1;
}

int CMS_set_cipher(CMS* cms, int nid) {
  constexpr int F = PKCS7_F_CMS_SET_CIPHER;
  const EVP_CIPHER* c = cipher_by_nid(nid);
  if (cms == nullptr || c == nullptr) {
    CMS_ERR(F, PKCS7_R_EVP_LIB);
    return CMS_FAIL(F);
  }
  if (!PKCS7_set_cipher(cms->p7, c)) return CMS_FAIL(F);
  return 1;
}

int CMS_digested_set_md(CMS* cms, int nid) {
  constexpr int F = PKCS7_F_CMS_DIGESTED_SET_MD;
  // The lookup only proves that the digest is available; what the tree stores is the object
  // identifier. Checking first keeps an unusable algorithm out of the message.
  if (digest_by_nid(nid) == nullptr) {
    CMS_ERR(F, PKCS7_R_EVP_LIB);
    return CMS_FAIL(F);
  }
  PKCS7* p7 = cms != nullptr ? cms->p7 : nullptr;
  if (p7_record_type(p7) != NID_digestedData || p7->d.digest == nullptr || p7->d.digest->md == nullptr) {
    CMS_ERR(F, ERR_R_INTERNAL_ERROR);
    return CMS_FAIL(F);
  }
  ASN1_OBJECT* o = OBJ_nid2obj(nid);
  if (o == nullptr) return CMS_FAIL(F);
  ASN1_OBJECT_free(p7->d.digest->md->algorithm);
  p7->d.digest->md->algorithm = o;
  return 1;
}

int CMS_encrypted_set_key(CMS* cms, const unsigned char* key, int len) {
  constexpr int F = PKCS7_F_CMS_SET_TYPE;
  PKCS7* p7 = cms != nullptr ? cms->p7 : nullptr;
  // A negative length must be refused here, since ASN1_STRING_set takes -1 as a request to measure
  // the data as a C string.
  if (p7_record_type(p7) != NID_encryptedData || p7->d.encrypted == nullptr || key == nullptr || len < 0) {
    CMS_ERR(F, ERR_R_INTERNAL_ERROR);
    return CMS_FAIL(F);
  }
  ::ERR_set_mark();
  ::ASN1_STRING* copy = ::ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
  if (copy != nullptr && !::ASN1_STRING_set(copy, key, len)) {
    vorna::ASN1_STRING_free(copy);
    copy = nullptr;
  }
  ::ERR_pop_to_mark();
  if (copy == nullptr) return CMS_FAIL(F);
  // The old key goes only after the new copy is complete, so a failed call leaves the former key
  // in force. The caller's own buffer is not kept and stays the caller's to wipe.
  vorna::ASN1_STRING_free(p7->d.encrypted->key);  // wipes the old key
  p7->d.encrypted->key = copy;
  return 1;
}

// The key buffer must have room for EVP_MAX_KEY_LENGTH bytes even for a cipher with a shorter key,
// because a failure wipes that many. key_len is written only on success.
int CMS_passwd2key(int cipher_nid, const char* passwd, int passwd_len, unsigned char* key, int* key_len,
                   int iterations) {
  constexpr int F = PKCS7_F_CMS_PASSWD2KEY;
  const EVP_CIPHER* c = cipher_by_nid(cipher_nid);
  if (passwd == nullptr || key == nullptr || key_len == nullptr || c == nullptr) {
    if (key != nullptr) secure_zero(key, EVP_MAX_KEY_LENGTH);
    CMS_ERR(F, ERR_R_INTERNAL_ERROR);
    return CMS_FAIL(F);
  }
  // A length of 0 or less means a C string, so passwd must then be NUL-terminated. A missing
  // iteration count becomes 2048.
  if (passwd_len < 1) passwd_len = static_cast<int>(std::strlen(passwd));
  if (iterations < 1) iterations = 2048;
  // The cipher selects the hash under PBKDF2 as well as the key length, so both sides must name
  // the same cipher to derive the same key.
  const EVP_MD* prf = cipher_nid == NID_RUS_GAMMAR ? EVP_rus_hash() : EVP_sha1();
  static const unsigned char salt[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const int n = c->key_len;
  if (n < 1 || n > EVP_MAX_KEY_LENGTH ||
      PKCS5_PBKDF2_HMAC(prf, passwd, passwd_len, salt, sizeof salt, iterations, n, key) != 1) {
    secure_zero(key, EVP_MAX_KEY_LENGTH);
    CMS_ERR(F, ERR_R_INTERNAL_ERROR);
    return CMS_FAIL(F);
  }
  *key_len = n;
  return 1;
}

// Signs without checking that the key belongs to the certificate; CMS_add_signature makes that
// check first, and direct callers must make sure of it themselves. The flags come from the object,
// so CMS_set_type has to run before this for the signing time and signing certificate to be added.
int _CMS_add_signature(CMS* cms, X509* x509, EVP_PKEY* pkey, int md_nid) {
  constexpr int F = PKCS7_F_CMS_ADD_SIGNATURE;
  if (cms == nullptr || cms->p7 == nullptr || x509 == nullptr || pkey == nullptr ||
      (cms->flags & CMS_FLAG_CERTS_ONLY) != 0) {
    CMS_ERR(F, ERR_R_INTERNAL_ERROR);
    return CMS_FAIL(F);
  }
  // The key may replace the requested digest with one it can sign with, so the digest used can
  // differ from md_nid.
  const EVP_MD* md = digest_by_nid(EVP_PKEY_fix_digest(pkey, md_nid));
  PKCS7_SIGNER_INFO* si = PKCS7_add_signature(cms->p7, x509, pkey, md);
  if (si == nullptr) return CMS_FAIL(F);
  if ((cms->flags & CMS_FLAG_SIGNING_TIME) != 0) {
    ::ASN1_TIME* t = X509_gmtime_adj(nullptr, 0);
    // The time is freed here only when the attribute did not take it; after success it belongs to
    // the signer info and must not be freed again.
    if (t == nullptr || !PKCS7_add_signed_attribute(si, NID_signingTime, V_ASN1_UTCTIME, t)) {
      ::ASN1_TIME_free(t);
      return CMS_FAIL(F);
    }
  }
  if ((cms->flags & CMS_FLAG_SIGNING_CERT) != 0 && !PKCS7_add_signing_cert(si, x509)) return CMS_FAIL(F);
  return 1;
}

int CMS_add_signature(CMS* cms, const CERT* cert, const PKEY* key, int md_nid) {
  constexpr int F = PKCS7_F_CMS_ADD_SIGNATURE;
  if (cert == nullptr || key == nullptr || CERT_PKEY_is_pair(cert, key) != 1) {
    CMS_ERR(F, ERR_R_INTERNAL_ERROR);
    return CMS_FAIL(F);
  }
  return _CMS_add_signature(cms, cert->x509, key->key, md_nid);
}

// Bad arguments leave only the internal-error entry, while a refusal by the tree also gets the
// closing entry; both return 0.
int CMS_add_CERT(CMS* cms, const CERT* cert) {
  constexpr int F = PKCS7_F_CMS_ADD_CERT;
  if (cms == nullptr || cert == nullptr || cert->x509 == nullptr) {
    CMS_ERR(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  if (!PKCS7_add_certificate(cms->p7, cert->x509)) return CMS_FAIL(F);
  return 1;
}

int CMS_add_CRL(CMS* cms, const CRL* crl) {
  constexpr int F = PKCS7_F_CMS_ADD_CRL;
  if (cms == nullptr || crl == nullptr || crl->crl == nullptr) {
    CMS_ERR(F, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  if (!PKCS7_add_crl(cms->p7, crl->crl)) return CMS_FAIL(F);
  return 1;
}

// Works in three modes: content for a message being built, content for a parsed detached message,
// or encoded bytes stored for the parser. Certificates-only messages take no content and are
// refused. NULL data is accepted when len is 0.
int CMS_update(CMS* cms, const void* data, int len) {
  constexpr int F = PKCS7_F_CMS_UPDATE;
  if (cms == nullptr || (cms->flags & CMS_FLAG_CERTS_ONLY) != 0 || (data == nullptr && len > 0) || len < 0) {
    CMS_ERR(F, ERR_R_INTERNAL_ERROR);
    return CMS_FAIL(F);
  }
  if (!cms->building) {
    // Once a detached message is parsed, what follows is its content.
    if (cms->type != 0 && cms->detached) {
      if (!CMS_update_detached(cms, data, len)) return CMS_FAIL(F);
      return 1;
    }
    // An encoded message to be read: kept until it is parsed.
    if (cms->input_buffer == nullptr && (cms->input_buffer = BUFFER_new()) == nullptr) return CMS_FAIL(F);
    if (cms->input == nullptr) {
      // The memory stream is created with its end-of-data value at 0, so that running empty reads
      // as the end and not as a call to retry. The bytes themselves are collected in input_buffer.
      if ((cms->input = ::BIO_new(BIO_s_mem())) == nullptr) return CMS_FAIL(F);
      ::BIO_ctrl(cms->input, BIO_C_SET_BUF_MEM_EOF_RETURN, 0, nullptr);
    }
    if (len > 0 && BUFFER_write(cms->input_buffer, data, len) != len) return CMS_FAIL(F);
    return 1;
  }
  // The chain is made even when len is 0. Empty content therefore needs one CMS_update with length
  // 0, or CMS_final finds no chain and fails.
  if (cms->chain == nullptr && (cms->chain = PKCS7_dataInit(cms->p7, nullptr)) == nullptr) return CMS_FAIL(F);
  // The chain is flushed once, by CMS_final: a flush runs a cipher's final
  // step, after which no more content could be encrypted.
  if (len > 0 && ::BIO_write(cms->chain, data, len) != len) return CMS_FAIL(F);
  return 1;
}

// For an object that is not being built there is nothing to finish, so it returns 1 at once.
int CMS_final(CMS* cms) {
  constexpr int F = PKCS7_F_CMS_FINAL;
  if (cms == nullptr) {
    CMS_ERR(F, ERR_R_INTERNAL_ERROR);
    return CMS_FAIL(F);
  }
  if (!cms->building) return 1;
  if (cms->chain == nullptr) {
    CMS_ERR(F, ERR_R_INTERNAL_ERROR);
    return CMS_FAIL(F);
  }
  // The flush comes before PKCS7_dataFinal because it pushes the cipher's last padded block
  // through the chain; completing the tree first would miss that block.
  if (::BIO_ctrl(cms->chain, BIO_CTRL_FLUSH, 0, nullptr) != 1) return CMS_FAIL(F);
  if (!PKCS7_dataFinal(cms->p7, cms->chain)) return CMS_FAIL(F);
  return 1;
}

// Form 2 gives PEM and any other value gives DER. The caller owns the returned buffer, and NULL
// means the encoding failed.
BUFFER* CMS_get(CMS* cms, int form) {
  constexpr int F = PKCS7_F_CMS_GET;
  if (cms == nullptr || cms->p7 == nullptr) {
    CMS_ERR(F, ERR_R_INTERNAL_ERROR);
    CMS_FAIL(F);
    return nullptr;
  }
  auto* i2d = reinterpret_cast<::i2d_of_void*>(&i2d_PKCS7);
  BUFFER* out = nullptr;
  if (form == 2) {
    const bool one_line = (cms->flags & CMS_FLAG_PEM_CERTIFICATE) != 0;
    out = x2pem(cms->p7, i2d, one_line ? "CERTIFICATE" : "PKCS7", 0, nullptr, 0);
    if (out != nullptr && one_line) {
      int w = 0;
      // Squeezes out the line breaks in place, which works because w never passes r. For
      // "AB\r\nCD\n", 7 bytes long, w ends at 4: the buffer holds "ABCD", the 3 bytes left over
      // are zeroed and the length becomes 4.
      for (int r = 0; r < out->length; ++r)
        if (out->data[r] != '\r' && out->data[r] != '\n') out->data[w++] = out->data[r];
      std::memset(out->data + w, 0, static_cast<size_t>(out->length - w));
      out->length = w;
    }
  } else {
    out = x2der(cms->p7, i2d);
  }
  if (out == nullptr) CMS_FAIL(F);
  return out;
}

}  // namespace vorna
