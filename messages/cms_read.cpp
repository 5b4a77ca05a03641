/*
 * Reads a PKCS#7/CMS message: it recognises the type, fills the object's lists of signers,
 * recipients, certificates and CRLs, and then verifies, decrypts or unpacks the content.
 * CMS_get_type parses the collected input into a fresh tree; CMS_verify and the decrypt calls run
 * it themselves while the type is still 0. Opening a message builds a BIO chain over the tree,
 * CMS_save_content drains that chain into cms->content, and CMS_get_content hands the result out.
 * Signers are checked after the drain, since the chain's digests are complete only then. Detached
 * content is fed in between recognition and verification.
 */
#include "messages/cms_read.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "certmodel/x509_attr_split.hpp"
#include "certmodel/x509_cmp.hpp"
#include "certmodel/x509_name_split.hpp"
#include "certservices/x509_vfy.hpp"
#include "core/a_time.hpp"
#include "core/asn1_lib.hpp"
#include "core/bio.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/mem.hpp"
#include "core/obj.hpp"
#include "core/obj_mac.hpp"
#include "core/osrand.hpp"
#include "keystore/cadb_err.hpp"
#include "messages/p7_io.hpp"
#include "messages/pk7_attr.hpp"
#include "messages/pk7_dec.hpp"
#include "messages/pk7_doit.hpp"
#include "messages/pk7_lib.hpp"
#include "publickey/names.hpp"

namespace vorna {

namespace {

constexpr const char* kFile = "n_cms_read";

// The line is an argument so that fail and refuse, reached through the macros, report the place of
// their caller and not their own.
void err(int func, int reason, int line) { ERR_put_error(ERR_LIB_PKCS7, func, reason, kFile, line); }
#define READ_ERR(f, r) err((f), (r), __LINE__)

// The closing entry of a failing operation.
int fail(int func, int line) {
  // This reason closes a failing operation whatever went wrong, so it does not by itself mean that
  // memory ran out; an entry queued before it names the cause.
  err(func, ERR_R_MALLOC_FAILURE, line);
  return 0;
}
#define READ_FAIL(f) fail((f), __LINE__)

// A missing argument or state: the cause and the closing entry.
int refuse(int func, int line) {
  err(func, ERR_R_INTERNAL_ERROR, line);
  return fail(func, line);
}
#define READ_REFUSE(f) refuse((f), __LINE__)

// The signer accessors and CMS_get_signatures report here: one entry in the CADB library, under
// the same function code for all of them, with no closing entry.
int cadb_refuse(int line) {
  ERR_put_error(ERR_LIB_CADB, CADB_F_CMS_GET_SIGNATURES, ERR_R_INTERNAL_ERROR, kFile, line);
  return 0;
}

// Looks at the object identifier alone. Where the content will be used as a structure,
// p7_record_type is asked instead, because it does not report a structured type for content held
// as raw octets.
int type_of(const PKCS7* p7) { return p7 == nullptr ? 0 : OBJ_obj2nid(p7->type); }

long version_of(const ::ASN1_INTEGER* v) {
  // A missing version gives -1, which no accepted version equals, so callers need no separate
  // test. ASN1_INTEGER_get also gives -1 for a number too large for a long, and the mark keeps its
  // error out of the queue.
  if (v == nullptr) return -1;
  ::ERR_set_mark();
  const long n = ::ASN1_INTEGER_get(v);
  ::ERR_pop_to_mark();
  return n;
}

::BIO* new_mem_bio() {
  ::BIO* b = ::BIO_new(BIO_s_mem());
  // An empty memory BIO then reports end of data (0) instead of "retry" (-1), so a reader sees a
  // plain end.
  if (b != nullptr) ::BIO_ctrl(b, BIO_C_SET_BUF_MEM_EOF_RETURN, 0, nullptr);
  return b;
}

// The input BIO emptied and filled with the whole input buffer.
bool refill_input(CMS* cms) {
  ::BIO_ctrl(cms->input, BIO_CTRL_RESET, 0, nullptr);
  // The PEM reader consumes the BIO, while input_buffer keeps the whole message, so the BIO can be
  // filled again at will. An empty message needs no write and counts as success.
  const int n = cms->input_buffer->length;
  return n == 0 || ::BIO_write(cms->input, cms->input_buffer->data, n) == n;
}

// The list returned still belongs to the tree: it must not be freed and is gone after the next
// CMS_get_type. Types that carry no certificates give NULL, which the callers treat as an empty
// list.
Stack<X509>* message_certs(PKCS7* p7) {
  switch (p7_record_type(p7)) {
    case NID_signedData:
      return p7->d.sign != nullptr ? p7->d.sign->cert : nullptr;
    case NID_signedAndEnvelopedData:
      return p7->d.signed_and_enveloped != nullptr ? p7->d.signed_and_enveloped->cert : nullptr;
    default:
      return nullptr;
  }
}

Stack<X509_CRL>* message_crls(PKCS7* p7) {
  switch (p7_record_type(p7)) {
    case NID_signedData:
      return p7->d.sign != nullptr ? p7->d.sign->crl : nullptr;
    case NID_signedAndEnvelopedData:
      return p7->d.signed_and_enveloped != nullptr ? p7->d.signed_and_enveloped->crl : nullptr;
    default:
      return nullptr;
  }
}

// Splitting fingerprints the certificate's cached key, which verifications
// on the same store share: under lock 3.
CERT* split_shared(X509* x) {
  LockGuard g(CRYPTO_LOCK_X509, __FILE__, __LINE__);
  return CERT_split(x, 0);
}

// Issuer and serial copied into a record's four fields.
template <class R>
bool copy_issuer_serial(R* rec, X509_NAME* issuer, const ::ASN1_INTEGER* serial) {
  // Serves both CMS_SIGNATURE and CMS_RECIPIENT, which name these four fields alike. On failure
  // the fields already filled stay in the record, and freeing the record releases them.
  if (issuer == nullptr || serial == nullptr) return false;
  if ((rec->issuer = X509_NAME_dup(issuer)) == nullptr) return false;
  // A NULL split does not fail the copy; the name itself is still in rec->issuer.
  rec->issuer_attributes = X509_NAME_split(rec->issuer);
  ::ERR_set_mark();
  rec->serial = ::ASN1_INTEGER_dup(serial);
  ::ERR_pop_to_mark();
  if (rec->serial == nullptr) return false;
  // A serial without content bytes gives an empty BUFFER, so a NULL here can only mean a failed
  // allocation.
  rec->serial_bytes = serial->length > 0 ? BUFFER_fill(serial->data, serial->length) : BUFFER_new();
  return rec->serial_bytes != nullptr;
}

// Signing time and signature comment of a signer; false when the time
// record could not be allocated.
bool read_time_and_comment(CMS_SIGNATURE* rec, PKCS7_SIGNER_INFO* si) {
  // Only a failed allocation turns this false. A signing time that is absent, of another type or
  // not convertible leaves signing_time NULL and counts as success.
  bool ok = true;
  const ASN1_TYPE* t = PKCS7_get_signed_attribute(si, NID_signingTime);
  if (t != nullptr && (t->type == V_ASN1_UTCTIME || t->type == V_ASN1_GENERALIZEDTIME) &&
      t->value.asn1_string != nullptr) {
    auto* tm = static_cast<struct tm*>(CRYPTO_malloc(sizeof(struct tm)));
    if (tm == nullptr) {
      ok = false;
    } else {
      std::memset(tm, 0, sizeof *tm);
      if (vorna::ASN1_TIME_to_tm(t->value.asn1_string, tm) != nullptr) {
        rec->signing_time = tm;
      } else {
        CRYPTO_free(tm);
      }
    }
  }
  const ::ASN1_STRING* c = PKCS7_get_signature_comment(si);
  if (c != nullptr) rec->comment = ASN1_STRING_get_value(c);
  return ok;
}

// The identifier of a signer named by subject key identifier.
bool copy_ski(CMS_SIGNATURE* rec, const ::ASN1_STRING* ski) {
  ::ERR_set_mark();
  rec->ski = ::ASN1_STRING_dup(ski);
  ::ERR_pop_to_mark();
  if (rec->ski == nullptr) return false;
  rec->ski_bytes = ski->length > 0 ? BUFFER_fill(ski->data, ski->length) : BUFFER_new();
  return rec->ski_bytes != nullptr;
}

// The certificate and CRL views of the message, rebuilt; false (with
// (66, 66)) when a view cannot be made.
bool rebuild_views(CMS* cms) {
  // The old views are dropped before new ones are made. After a failure the lists may be partly
  // filled; they stay with the object and are released with it.
  stack_pop_free(cms->certificates, CERT_free);
  stack_pop_free(cms->crls, CRL_free);
  cms->certificates = stack_new<CERT>();
  cms->crls = stack_new<CRL>();
  if (cms->certificates == nullptr || cms->crls == nullptr) return false;
  Stack<X509>* certs = message_certs(cms->p7);
  for (int i = 0, n = stack_num(certs); i < n; ++i) {
    CERT* c = CERT_split(stack_value(certs, i), 0);
    if (c == nullptr || !stack_push(cms->certificates, c)) {
      // The view is not on the list yet, so nothing else would release it.
      CERT_free(c);
      ERR_put_error(ERR_LIB_CADB, PKCS7_F_CMS_GET_TYPE, 66, kFile, __LINE__);
      return false;
    }
    // Removes what a successful split may have queued. The thread's whole queue is emptied, so
    // entries from before the call are lost as well.
    ERR_clear_error();
  }
  Stack<X509_CRL>* crls = message_crls(cms->p7);
  for (int i = 0, n = stack_num(crls); i < n; ++i) {
    CRL* c = CRL_split(stack_value(crls, i), -1);
    if (c == nullptr || !stack_push(cms->crls, c)) {
      CRL_free(c);
      ERR_put_error(ERR_LIB_CADB, PKCS7_F_CMS_GET_TYPE, 66, kFile, __LINE__);
      return false;
    }
    ERR_clear_error();
  }
  return true;
}

// One record per recipient, in order; false when a recipient cannot be
// described.
bool parse_recipients(CMS* cms, Stack<PKCS7_RECIP_INFO>* ris) {
  stack_pop_free(cms->recipients, CMS_RECIPIENT_free);
  if ((cms->recipients = stack_new<CMS_RECIPIENT>()) == nullptr) return false;
  for (int i = 0, n = stack_num(ris); i < n; ++i) {
    PKCS7_RECIP_INFO* ri = stack_value(ris, i);
    if (ri == nullptr) return false;
    const PKCS7_ISSUER_AND_SERIAL* ias = nullptr;
    int kind = ri->kind;
    // The version tells where the recipient is named: in 0 directly by issuer and serial, in 3 by
    // the first encrypted key of the list. Any other value, including the -1 of a missing version,
    // makes the whole list fail.
    switch (version_of(ri->version)) {
      case 0:
        ias = ri->issuer_and_serial;
        // Such a recipient has the same layout as an ordinary one of version 0; only its key
        // encryption algorithm tells them apart.
        if (ri->key_enc_algor != nullptr && OBJ_obj2nid(ri->key_enc_algor->algorithm) == NID_R3410)
          kind = PKCS7_RECIP_KIND_PSEUDO;
        break;
      case 3: {
        const PKCS7_RECIP_ENC_KEY* k = stack_value(ri->rek, 0);
        if (stack_num(ri->rek) == 0 || k == nullptr) return false;
        ias = k->issuer_and_serial;
        break;
      }
      default:
        return false;
    }
    if (ias == nullptr) return false;
    CMS_RECIPIENT* rec = CMS_RECIPIENT_new();
    if (rec == nullptr) return false;
    rec->kind = kind;
    // Until the push succeeds the record belongs to this function, so both failures must free it
    // here.
    if (!copy_issuer_serial(rec, ias->issuer, ias->serial) || !stack_push(cms->recipients, rec)) {
      CMS_RECIPIENT_free(rec);
      return false;
    }
    ERR_clear_error();
  }
  return true;
}

// A fresh empty tree in place of one that did not parse.
void reset_tree(CMS* cms, uint64_t flags) {
  // When even the empty tree cannot be made, p7 stays NULL, which is why other functions test it
  // before use.
  if ((cms->p7 = PKCS7_new()) != nullptr) cms->p7->flags = flags;
}

struct tm* to_tm(time_t t, struct tm* out) {
  // Time 0 means that no time was given and is passed on as NULL. Otherwise the result points into
  // *out, which must live as long as the result is used.
  if (t == 0) return nullptr;
  return ::gmtime_r(&t, out);
}

bool has_recipient_of_kind(const CMS* cms, int kind) {
  for (int i = 0, n = stack_num(cms->recipients); i < n; ++i) {
    const CMS_RECIPIENT* r = stack_value(cms->recipients, i);
    if (r != nullptr && r->kind == kind) return true;
  }
  return false;
}

// ---- verification of one signer ----

struct VerifyArgs {
  // The time is carried in two forms: _CERT_verify takes the broken-down one, while nested
  // counter-signatures start again from the time_t. The pointer when refers to a variable on the
  // stack of the function that filled this structure.
  X509_STORE* store;
  uint64_t mask;
  const struct tm* when;
  time_t check_time;
  int depth;  // counter-signature nesting level of the signers verified
};

// Declared early because the functions call each other in a circle: verifying a signer may verify
// its counter-signatures, which are signers again.
int verify_at_depth(CMS* cms, X509_STORE* store, uint64_t mask, time_t check_time, int depth);

// A copy of a signer info through its encoding.
PKCS7_SIGNER_INFO* dup_signer(const PKCS7_SIGNER_INFO* si) {
  const int len = i2d_PKCS7_SIGNER_INFO(si, nullptr);
  if (len <= 0) return nullptr;
  auto* der = static_cast<unsigned char*>(CRYPTO_malloc(static_cast<size_t>(len)));
  if (der == nullptr) return nullptr;
  // The encoder moves the pointer it is given, so a second one is used and der still marks the
  // start for decoding and freeing.
  unsigned char* w = der;
  PKCS7_SIGNER_INFO* out = nullptr;
  if (i2d_PKCS7_SIGNER_INFO(si, &w) == len) {
    const unsigned char* r = der;
    out = d2i_PKCS7_SIGNER_INFO(nullptr, &r, len);
  }
  CRYPTO_free(der);
  return out;
}

// The counter-signatures of a signer, verified as the signers of a detached
// signedData whose content is the signer's signature value. Their records,
// or NULL on failure.
Stack<CMS_SIGNATURE>* verify_counter_signatures(PKCS7_SIGNER_INFO* si, Stack<PKCS7_SIGNER_INFO>* counters,
                                                const VerifyArgs& a) {
  // A signedData without content or signers is built and encoded, then read back by outer, since
  // verification needs an object that holds parsed input. Being without content it counts as
  // detached, which is what CMS_update_detached requires. The message carries no certificates, so
  // those of the counter-signers must be found in the store.
  Stack<CMS_SIGNATURE>* out = nullptr;
  CMS* empty = CMS_new();
  CMS* outer = CMS_new();
  BUFFER* enc = nullptr;
  BUFFER* value = nullptr;
  bool ok = empty != nullptr && outer != nullptr && CMS_set_type(empty, NID_signedData, CMS_FLAG_CERTS_ONLY) &&
            (enc = CMS_get(empty, 1)) != nullptr && CMS_update(outer, enc->data, enc->length) &&
            CMS_get_type(outer) == NID_signedData && (value = PKCS7_get_signature_value(si)) != nullptr &&
            CMS_update_detached(outer, value->data, value->length);
  for (int i = 0, n = stack_num(counters); ok && i < n; ++i) {
    // A copy is added because outer's tree takes over the signer and frees it later, while the
    // caller still frees the counters list itself. If adding fails, the copy is released here.
    PKCS7_SIGNER_INFO* copy = dup_signer(stack_value(counters, i));
    if (copy == nullptr || !PKCS7_add_signer(outer->p7, copy)) {
      PKCS7_SIGNER_INFO_free(copy);
      ok = false;
    }
  }
  if (ok && verify_at_depth(outer, a.store, a.mask, a.check_time, a.depth + 1)) {
    // The records are moved out of outer and its pointer cleared; otherwise CMS_free below would
    // free the list being returned.
    out = outer->signatures;
    outer->signatures = nullptr;
  }
  BUFFER_free(value);
  BUFFER_free(enc);
  CMS_free(outer);
  CMS_free(empty);
  return out;
}

// The ESS signing-certificate binding of a signer: 0 when it holds or is
// absent, else the code to record.
int check_signing_cert(PKCS7_SIGNER_INFO* si, X509* signer) {
  SIGNING_CERT* sc = PKCS7_get_signing_cert(si);
  if (sc == nullptr) return 0;
  const ASN1_TYPE* v2 = PKCS7_get_signed_attribute(si, NID_id_aa_SigningCertificateV2);
  // This only decides the default hash below, for an identifier that names no algorithm.
  const bool version2 = v2 != nullptr && v2->type == V_ASN1_SEQUENCE;
  int code = 0;
  // Only the first identifier in the attribute is compared with the signer; an empty list is
  // reported as an internal error.
  const ESS_CERT_ID* id = stack_value(sc->cert_ids, 0);
  if (stack_num(sc->cert_ids) == 0 || id == nullptr || id->hash == nullptr) {
    code = CMS_VERIFY_INTERNAL_ERROR;
  } else if (id->issuer_serial != nullptr) {
    // An identifier may also name issuer and serial. The serial must then match, and if issuer
    // names are given, at least one must be a directory name equal to the certificate's issuer.
    // With an empty issuer list the serial alone decides.
    const ::ASN1_INTEGER* serial = X509_get_serialNumber(signer);
    if (id->issuer_serial->serial == nullptr || serial == nullptr ||
        ::ASN1_STRING_cmp(id->issuer_serial->serial, serial) != 0) {
      code = CMS_VERIFY_INVALID_SIGNING_CERT;
    } else if (stack_num(id->issuer_serial->issuer) > 0) {
      bool named = false;
      for (int i = 0, n = stack_num(id->issuer_serial->issuer); i < n && !named; ++i) {
        const GENERAL_NAME* g = stack_value(id->issuer_serial->issuer, i);
        named = g != nullptr && g->type == GEN_DIRNAME && g->d.dirn != nullptr &&
                X509_NAME_cmp(g->d.dirn, X509_get_issuer_name(signer)) == 0;
      }
      if (!named) code = CMS_VERIFY_INVALID_SIGNING_CERT;
    }
  }
  if (code == 0) {
    // Version 1 hashes with SHA-1; an absent algorithm of version 2 is its
    // DEFAULT, SHA-256.
    int nid = id->hash_alg != nullptr ? OBJ_obj2nid(id->hash_alg->algorithm) : (version2 ? NID_SHA256 : NID_SHA1);
    const char* sn = OBJ_nid2sn(nid);
    const EVP_MD* md = sn != nullptr ? vorna::EVP_get_digestbyname(sn) : nullptr;
    BUFFER* d = md != nullptr ? X509_get_digest(signer, md) : nullptr;
    if (d == nullptr) {
      code = CMS_VERIFY_INTERNAL_ERROR;
    } else {
      // For these digests the comparison runs over the reversed byte order: a computed digest
      // ending in 1F 20 is compared as one that begins with 20 1F.
      if (nid == NID_RUS_HASH_CP || nid == NID_GOST3411_12_256 || nid == NID_GOST3411_12_512)
        std::reverse(d->data, d->data + d->length);
      // The length is compared first, so memcmp runs only over two areas of equal size.
      if (d->length != id->hash->length || std::memcmp(d->data, id->hash->data, static_cast<size_t>(d->length)) != 0)
        code = CMS_VERIFY_INVALID_SIGNING_CERT;
      BUFFER_free(d);
    }
  }
  SIGNING_CERT_free(sc);
  return code;
}

// The message certificate of the signer (unless flag 0x8), else the first
// match in the store; a new reference, or NULL.
X509* find_signer(CMS* cms, X509_STORE* store, X509_NAME* issuer, ::ASN1_INTEGER* serial) {
  X509* x = nullptr;
  if ((cms->flags & CMS_FLAG_NO_MESSAGE_CERTS) == 0) {
    x = X509_find_by_issuer_and_serial(message_certs(cms->p7), issuer, serial);
    // The tree keeps its own reference, so one is added here; the caller can then free the result
    // the same way whether it came from the message or the store.
    if (x != nullptr) CRYPTO_add(&x->references, 1, CRYPTO_LOCK_X509);
  }
  if (x == nullptr && store != nullptr) {
    X509_STORE_CTX ctx;
    X509_STORE_CTX_init(&ctx, store, nullptr, nullptr);
    Stack<X509>* found = X509_STORE_cert_by_issuer_serial(&ctx, issuer, serial, nullptr);
    // The list found is freed with its members on the next line, so the certificate to be returned
    // needs its own reference before that.
    if (found != nullptr && (x = stack_value(found, 0)) != nullptr) CRYPTO_add(&x->references, 1, CRYPTO_LOCK_X509);
    stack_pop_free(found, X509_free);
    X509_STORE_CTX_cleanup(&ctx);
  }
  return x;
}

// Steps 2-8 of one signer into rec.
void verify_one(CMS* cms, PKCS7_SIGNER_INFO* si, CMS_SIGNATURE* rec, const VerifyArgs& a) {
  // A failed allocation for the time is recorded, and the remaining checks still run.
  if (!read_time_and_comment(rec, si)) CMS_SIGNATURE_add_verify_error(rec, CMS_VERIFY_OUT_OF_MEMORY, a.mask);
  if (si->subject_key_id != nullptr) {
    // Named by key identifier: recorded, not checked.
    copy_ski(rec, si->subject_key_id);
    // Both statuses stay at -1, so a caller can tell this signer from one that was checked and
    // failed.
    return;
  }
  const PKCS7_ISSUER_AND_SERIAL* ias = si->issuer_and_serial;
  X509* x = ias != nullptr ? find_signer(cms, a.store, ias->issuer, ias->serial) : nullptr;
  if (ias == nullptr || !copy_issuer_serial(rec, ias->issuer, ias->serial))
    CMS_SIGNATURE_add_verify_error(rec, CMS_VERIFY_INTERNAL_ERROR, a.mask);
  // Without a certificate nothing more can be checked: cert stays NULL and cert_status stays -1.
  if (x == nullptr) return;

  rec->cert = split_shared(x);
  if (rec->cert == nullptr) {
    CMS_SIGNATURE_add_verify_error(rec, CMS_VERIFY_INTERNAL_ERROR, a.mask);
    X509_free(x);
    return;
  }
  const bool own_certs = (cms->flags & CMS_FLAG_NO_MESSAGE_CERTS) == 0;
  const bool own_crls = (cms->flags & CMS_FLAG_NO_MESSAGE_CRLS) == 0;
  // When a flag excludes the message's own certificates or CRLs, NULL is passed in place of the
  // list, so that path building does not see them.
  rec->cert_status = _CERT_verify(rec->cert, a.store, own_certs ? cms->certificates : nullptr,
                                  own_crls ? cms->crls : nullptr, a.mask, a.when);
  if (rec->cert_status != 1) CMS_SIGNATURE_add_verify_error(rec, CMS_VERIFY_CERT_SIGNATURE_FAILURE, a.mask);

  // The chain must already have been drained by CMS_save_content, since the content digest is
  // taken from it.
  rec->signature_status = PKCS7_signatureVerify(cms->chain, cms->p7, si, x);

  const int ess = check_signing_cert(si, x);
  X509_free(x);
  if (ess != 0) {
    // This comes after the signature status is set, so a mismatch that is not ignored turns a good
    // status into 0. For code 5 the deciding bit is 5, so a mask containing 0x20 records the
    // mismatch and leaves the status alone.
    CMS_SIGNATURE_add_verify_error(rec, ess, a.mask);
    return;
  }

  Stack<PKCS7_SIGNER_INFO>* counters = PKCS7_get_counter_signatures(si);
  if (counters != nullptr) {
    // A bounded depth: a crafted chain of nested counter-signatures must not
    // exhaust the stack.
    Stack<CMS_SIGNATURE>* recs =
        a.depth < CMS_COUNTER_SIGNATURE_DEPTH ? verify_counter_signatures(si, counters, a) : nullptr;
    if (recs == nullptr) {
      // The depth limit ends here too: counter-signatures that are not followed leave an error in
      // the record rather than passing unnoticed.
      CMS_SIGNATURE_add_verify_error(rec, CMS_VERIFY_INTERNAL_ERROR, a.mask);
    } else {
      stack_pop_free(rec->counter_signatures, CMS_SIGNATURE_free);
      rec->counter_signatures = recs;
    }
    stack_pop_free(counters, PKCS7_SIGNER_INFO_free);
  }
}

// Replaces all records, including those CMS_parse_signer_infos made without checks. The result
// says whether every signer could be examined; how each one fared is in its record. A message
// without signers gives 1 and an empty list.
int verify_signers(CMS* cms, const VerifyArgs& a) {
  stack_pop_free(cms->signatures, CMS_SIGNATURE_free);
  if ((cms->signatures = stack_new<CMS_SIGNATURE>()) == nullptr) return 0;
  Stack<PKCS7_SIGNER_INFO>* sis = PKCS7_get_signer_infos(cms->p7);
  const int t = p7_record_type(cms->p7);
  for (int i = 0, n = stack_num(sis); i < n; ++i) {
    PKCS7_SIGNER_INFO* si = stack_value(sis, i);
    if (si == nullptr || (t != NID_signedData && t != NID_signedAndEnvelopedData)) return 0;
    CMS_SIGNATURE* rec = CMS_SIGNATURE_new();
    if (rec == nullptr) return 0;
    verify_one(cms, si, rec, a);
    if (!stack_push(cms->signatures, rec)) {
      CMS_SIGNATURE_free(rec);
      return 0;
    }
    // What went wrong with a signer is kept in its record, so the queue is emptied before the next
    // one.
    ERR_clear_error();
  }
  return 1;
}

void keep_store(CMS* cms, X509_STORE* store) {
  if (store == cms->store) return;
  // The new reference is taken before the old store is released. The same store given again
  // changes nothing, so repeated verification does not pile up references.
  CRYPTO_add(&store->references, 1, CRYPTO_LOCK_X509_STORE);
  X509_STORE_free(cms->store);
  cms->store = store;
}

// Recognises the message first when its type is still unknown.
int known_type(CMS* cms) {
  if (cms->type == 0) CMS_get_type(cms);
  return cms->type;
}

int verify_at_depth(CMS* cms, X509_STORE* store, uint64_t mask, time_t check_time, int depth) {
  constexpr int F = PKCS7_F_CMS_VERIFY;
  if (cms == nullptr || cms->input == nullptr || store == nullptr) return READ_REFUSE(F);
  if (known_type(cms) != NID_signedData || cms->p7 == nullptr) return READ_FAIL(F);
  // Detached content must have been fed before the call. A successful chain takes it over, so a
  // second verification needs it fed in again.
  if (cms->detached_content == nullptr && cms->detached) return READ_FAIL(F);
  keep_store(cms, store);
  ::BIO_free_all(cms->chain);
  // Cleared at once, because the returns below would otherwise leave a pointer to the freed chain.
  cms->chain = nullptr;
  ::BIO* source = cms->detached_content;
  if (source == nullptr) {
    // An attached data content is read where it lies in the tree, without
    // the copy the default sink would make; the tree outlives the chain
    // (CMS_get_type drops the chain before it frees the tree).
    const PKCS7* inner = cms->p7->d.sign != nullptr ? cms->p7->d.sign->contents : nullptr;
    const ::ASN1_STRING* os = inner != nullptr && type_of(inner) == NID_pkcs7_data ? inner->d.data : nullptr;
    // For empty content or another content type, source stays NULL and PKCS7_dataInit sets up the
    // content side itself.
    if (os != nullptr && os->length > 0 && (source = ::BIO_new_mem_buf(os->data, os->length)) == nullptr)
      return READ_FAIL(F);
  }
  cms->chain = vorna::PKCS7_dataInit(cms->p7, source);
  if (cms->chain == nullptr) {
    // Without a chain nobody has taken over a source made here, so it is freed. The caller's
    // detached content stays with the object and can be used for another try.
    if (source != cms->detached_content) ::BIO_free(source);
    return READ_FAIL(F);
  }
  cms->detached_content = nullptr;  // now the chain's sink
  // Draining the chain drives the content through its digests, so this must come before
  // verify_signers.
  if (!CMS_save_content(cms)) return READ_FAIL(F);
  struct tm when_tm;
  // The store is read from the object, which now holds a reference to it; when_tm has to stay in
  // scope until verify_signers returns.
  const VerifyArgs a{cms->store, mask, to_tm(check_time, &when_tm), check_time, depth};
  if (!verify_signers(cms, a)) return READ_FAIL(F);
  return 1;
}

// The chain of PKCS7_dataDecode over the tree alone, then the content saved.
int decode_and_save(CMS* cms, int func, int type) {
  if (cms == nullptr || cms->input == nullptr) return READ_REFUSE(func);
  if (known_type(cms) != type || cms->p7 == nullptr) return READ_FAIL(func);
  ::BIO_free_all(cms->chain);
  // No key is passed: an encryptedData has its key beside the structure, put there by
  // CMS_encrypted_set_key, and the other two types need none.
  cms->chain = PKCS7_dataDecode(cms->p7, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (cms->chain == nullptr || !CMS_save_content(cms)) return READ_FAIL(func);
  return 1;
}

// The chain of PKCS7_dataDecode for the recipient's key, then the content
// saved.
int decrypt_and_save(CMS* cms, const CERT* cert, const PKEY* key, int func, int type) {
  if (cms == nullptr || cms->input == nullptr || key == nullptr || key->key == nullptr) return READ_REFUSE(func);
  if (known_type(cms) != type || cms->p7 == nullptr) return READ_FAIL(func);
  X509* x = cert != nullptr ? cert->x509 : nullptr;
  // The certificate is optional. If one is given it must hold an X509 that fits the key, or
  // nothing is decrypted; without one, PKCS7_dataDecode receives NULL in its place.
  if (cert != nullptr && (x == nullptr || X509_check_private_key(x, key->key) != 1)) return READ_FAIL(func);
  ::BIO_free_all(cms->chain);
  cms->chain = PKCS7_dataDecode(cms->p7, key->key, x, nullptr, nullptr, nullptr);
  if (cms->chain == nullptr || !CMS_save_content(cms)) return READ_FAIL(func);
  return 1;
}

}  // namespace

// ---- feeding ----

int CMS_update_detached(CMS* cms, const void* data, int len) {
  constexpr int F = PKCS7_F_CMS_UPDATE;
  if (cms == nullptr || (data == nullptr && len > 0) || len < 0) return READ_REFUSE(F);
  // The type must be known already, because only parsing tells whether the content is detached.
  // Later calls append to the same BIO, so content may arrive in pieces.
  if (cms->type == 0 || !cms->detached) return READ_FAIL(F);
  if (cms->detached_content == nullptr && (cms->detached_content = new_mem_bio()) == nullptr) return READ_FAIL(F);
  if (len > 0 && ::BIO_write(cms->detached_content, data, len) != len) return READ_FAIL(F);
  ::BIO_ctrl(cms->detached_content, BIO_CTRL_FLUSH, 0, nullptr);
  return 1;
}

// ---- recognising ----

int CMS_get_type(CMS* cms) {
  // Every call parses the input again from the start. Pointers taken earlier from the tree, the
  // signatures or the recipients are invalid afterwards; saved content in cms->content is left
  // alone.
  constexpr int F = PKCS7_F_CMS_GET_TYPE;
  if (cms == nullptr || cms->input == nullptr || cms->input_buffer == nullptr) return READ_REFUSE(F);
  cms->type = 0;
  cms->detached = 0;
  cms->content_type = 0;
  cms->cipher = 0;
  cms->no_signers = 0;
  stack_pop_free(cms->signatures, CMS_SIGNATURE_free);
  cms->signatures = nullptr;
  stack_pop_free(cms->recipients, CMS_RECIPIENT_free);
  cms->recipients = nullptr;
  const uint64_t flags = cms->flags;
  // A chain of the old tree may read from it.
  ::BIO_free_all(cms->chain);
  cms->chain = nullptr;
  PKCS7_free(cms->p7);
  cms->p7 = nullptr;

  // DER (or BER) straight from the input buffer: the same element the input
  // BIO would hand d2i_PKCS7_bio, without copying the message through it.
  const unsigned char* der = cms->input_buffer->data;
  PKCS7* p7 = der != nullptr ? vorna::d2i_PKCS7(nullptr, &der, cms->input_buffer->length) : nullptr;
  if (p7 == nullptr) {
    // A PEM message fails the binary attempt as a matter of course, so those errors are dropped
    // before the text form is tried. Flag 0x200 rules out that second attempt.
    ERR_clear_error();
    if ((flags & CMS_FLAG_DER_ONLY) == 0 && refill_input(cms))
      p7 = vorna::PEM_read_bio_PKCS7(cms->input, nullptr, nullptr, nullptr);
    if (p7 == nullptr) {
      // Input that is no message is not treated as an error: the result is 0 with an empty queue
      // and an empty tree in place.
      ERR_clear_error();
      reset_tree(cms, flags);
      return 0;
    }
  }
  // The kept flag word, but the tree's own raw-content bit: it says how the
  // parsed content is held, and so how it is encoded and freed.
  p7->flags = (flags & ~PKCS7_FLAG_RAW_CONTENT) | (p7->flags & PKCS7_FLAG_RAW_CONTENT);
  cms->p7 = p7;
  // The PEM attempt may have read the input BIO to its end, so it is filled again before the
  // function returns.
  if (!refill_input(cms)) {
    READ_ERR(F, PKCS7_R_BIO_LIB);
    return 0;
  }
  cms->detached = p7->detached;

  // Raw octets under a structured type are no message of that type.
  const int nid = p7->d.ptr == nullptr ? type_of(p7) : p7_record_type(p7);
  // Once the type is stored, a later failure is reported and the type still
  // returned.
  auto stop = [&](int reason) {
    if (reason != 0) READ_ERR(F, reason);
    READ_FAIL(F);
    return cms->type;
  };
  switch (nid) {
    case NID_pkcs7_data:
      cms->type = nid;
      break;
    case NID_signedData: {
      cms->type = nid;
      PKCS7_SIGNED* sd = p7->d.sign;
      if (sd == nullptr || sd->contents == nullptr) return stop(ERR_R_INTERNAL_ERROR);
      cms->content_type = type_of(sd->contents);
      const long v = version_of(sd->version);
      // Versions 1 and 3 are accepted here and 1 and 2 for signedAndEnvelopedData below. The -1 of
      // a missing version is turned away by the same test.
      if (v != 1 && v != 3) return stop(PKCS7_R_WRONG_CONTENT_TYPE);
      if (stack_num(sd->signer_info) > 0) {
        if (!CMS_parse_signer_infos(cms)) return stop(0);
      } else {
        // Marks a message that carries no signer at all, such as one holding only certificates, as
        // opposed to one whose signers were not examined.
        cms->no_signers = 1;
      }
      if (!rebuild_views(cms)) return stop(0);
      break;
    }
    case NID_envelopedData: {
      cms->type = nid;
      PKCS7_ENVELOPE* env = p7->d.enveloped;
      if (env == nullptr || env->enc_data == nullptr) return stop(ERR_R_INTERNAL_ERROR);
      cms->content_type = OBJ_obj2nid(env->enc_data->content_type);
      // Without an algorithm the cipher stays 0, as set at the start of the function.
      if (env->enc_data->algorithm != nullptr) cms->cipher = OBJ_obj2nid(env->enc_data->algorithm->algorithm);
      if (!parse_recipients(cms, env->recipientinfo)) return stop(ERR_R_INTERNAL_ERROR);
      break;
    }
    case NID_signedAndEnvelopedData: {
      cms->type = nid;
      PKCS7_SIGN_ENVELOPE* se = p7->d.signed_and_enveloped;
      if (se == nullptr || se->enc_data == nullptr) return stop(ERR_R_INTERNAL_ERROR);
      cms->content_type = OBJ_obj2nid(se->enc_data->content_type);
      if (se->enc_data->algorithm != nullptr) cms->cipher = OBJ_obj2nid(se->enc_data->algorithm->algorithm);
      const long v = version_of(se->version);
      if (v != 1 && v != 2) return stop(PKCS7_R_WRONG_CONTENT_TYPE);
      if (stack_num(se->signer_info) > 0) {
        if (!CMS_parse_signer_infos(cms)) return stop(0);
      } else {
        cms->no_signers = 1;
      }
      if (!rebuild_views(cms)) return stop(0);
      if (!parse_recipients(cms, se->recipientinfo)) return stop(ERR_R_INTERNAL_ERROR);
      break;
    }
    case NID_digestedData:
      cms->type = nid;
      if (p7->d.digest == nullptr || p7->d.digest->contents == nullptr) return stop(ERR_R_INTERNAL_ERROR);
      cms->content_type = type_of(p7->d.digest->contents);
      break;
    case NID_encryptedData: {
      cms->type = nid;
      PKCS7_ENCRYPT* e = p7->d.encrypted;
      if (e == nullptr || e->enc_data == nullptr) return stop(ERR_R_INTERNAL_ERROR);
      cms->content_type = OBJ_obj2nid(e->enc_data->content_type);
      if (e->enc_data->algorithm != nullptr) cms->cipher = OBJ_obj2nid(e->enc_data->algorithm->algorithm);
      break;
    }
    case NID_compressedData:
      cms->type = nid;
      break;
    default:
      // The tree is kept but the type stays 0, so the caller sees an unknown message with no error
      // queued.
      break;
  }
  return cms->type;
}

// Describes the signers without checking them: the records keep both statuses at -1 until a
// verification replaces the list.
int CMS_parse_signer_infos(CMS* cms) {
  constexpr int F = PKCS7_F_CMS_VERIFY;
  if (cms == nullptr || cms->p7 == nullptr) return READ_REFUSE(F);
  Stack<PKCS7_SIGNER_INFO>* sis = PKCS7_get_signer_infos(cms->p7);
  if (sis == nullptr) return READ_REFUSE(F);
  stack_pop_free(cms->signatures, CMS_SIGNATURE_free);
  if ((cms->signatures = stack_new<CMS_SIGNATURE>()) == nullptr) return READ_FAIL(F);
  for (int i = 0, n = stack_num(sis); i < n; ++i) {
    PKCS7_SIGNER_INFO* si = stack_value(sis, i);
    CMS_SIGNATURE* rec = CMS_SIGNATURE_new();
    if (si == nullptr || rec == nullptr) {
      CMS_SIGNATURE_free(rec);
      return READ_FAIL(F);
    }
    // The results of this and the copies below are not needed: a detail that cannot be read stays
    // NULL and the signer is still listed.
    read_time_and_comment(rec, si);
    if (si->subject_key_id != nullptr) {
      copy_ski(rec, si->subject_key_id);
    } else if (si->issuer_and_serial != nullptr) {
      const PKCS7_ISSUER_AND_SERIAL* ias = si->issuer_and_serial;
      copy_issuer_serial(rec, ias->issuer, ias->serial);
      X509* x = X509_find_by_issuer_and_serial(message_certs(cms->p7), ias->issuer, ias->serial);
      // Only the message's own certificates are searched here, since no store takes part in this
      // step.
      if (x != nullptr) rec->cert = split_shared(x);
    }
    if (!stack_push(cms->signatures, rec)) {
      CMS_SIGNATURE_free(rec);
      return READ_FAIL(F);
    }
    ERR_clear_error();
  }
  return 1;
}

PKCS7_SIGNER_INFO* CMS_get_signer_info(CMS* cms, int i) {
  // An object being built is used as it stands. A parsed one is parsed again by this test, so the
  // signer returned by an earlier call is no longer valid after the next one.
  if (cms == nullptr || (!cms->building && CMS_get_type(cms) != NID_signedData)) {
    cadb_refuse(__LINE__);
    return nullptr;
  }
  Stack<PKCS7_SIGNER_INFO>* sis = PKCS7_get_signer_infos(cms->p7);
  if (i < 0 || i >= stack_num(sis)) {
    cadb_refuse(__LINE__);
    return nullptr;
  }
  return stack_value(sis, i);
}

int CMS_get_signer_info_num(CMS* cms) {
  // An object being built is refused here, unlike in CMS_get_signer_info. The result -1 means
  // refused, while 0 is a message without signers.
  if (cms == nullptr || cms->building || CMS_get_type(cms) != NID_signedData) {
    cadb_refuse(__LINE__);
    return -1;
  }
  return stack_num(PKCS7_get_signer_infos(cms->p7));
}

// ---- opening ----

int CMS_save_content(CMS* cms) {
  constexpr int F = PKCS7_F_CMS_SAVE_CONTENT;
  // The read buffer starts at 1024 bytes and doubles after each read up to the largest size: ten
  // doublings give 1024 * 1024 = 1048576. Small contents stay cheap and large ones need few reads.
  constexpr int kFirst = 1024;
  constexpr int kLargest = 1048576;
  if (cms == nullptr || cms->chain == nullptr) return READ_REFUSE(F);
  ::BIO_free_all(cms->content);
  if ((cms->content = new_mem_bio()) == nullptr) return READ_FAIL(F);
  // Room for what the chain's source holds, so that a large content is not
  // copied again at every growth of the buffer.
  const long pending = ::BIO_ctrl(cms->chain, BIO_CTRL_PENDING, 0, nullptr);
  BUF_MEM* bm = nullptr;
  // The buffer is grown to the expected size and then set back to length 0, which keeps the memory
  // but leaves the content empty. The upper bound keeps the cast to int from overflowing.
  if (pending > 0 && pending < INT32_MAX && ::BIO_ctrl(cms->content, BIO_C_GET_BUF_MEM_PTR, 0, &bm) == 1 &&
      bm != nullptr) {
    // Without the room the buffer grows as it is written.
    if (BUF_MEM_grow(bm, static_cast<int>(pending)) == static_cast<int>(pending))
      BUF_MEM_grow(bm, 0);
    else
      ERR_clear_error();
  }
  int size = kFirst;
  auto* buf = static_cast<unsigned char*>(CRYPTO_malloc(static_cast<size_t>(size)));
  if (buf == nullptr) return READ_FAIL(F);
  // The buffer may hold decrypted content, so it is wiped before it is given back; size must
  // therefore match the current allocation at each call.
  auto release = [&] {
    secure_zero(buf, static_cast<size_t>(size));
    CRYPTO_free(buf);
    buf = nullptr;
  };
  for (;;) {
    const int n = ::BIO_read(cms->chain, buf, size);
    if (n <= 0) break;
    if (::BIO_write(cms->content, buf, n) != n) {
      release();
      return READ_FAIL(F);
    }
    if (size < kLargest) {
      // A larger buffer for the next read, or the same size again when the
      // larger one cannot be had.
      release();
      size *= 2;
      if ((buf = static_cast<unsigned char*>(CRYPTO_malloc(static_cast<size_t>(size)))) == nullptr) {
        // The old buffer is already gone, so the former size is requested afresh, and size is set
        // back first so that later reads and the wipe stay within it.
        size /= 2;
        if ((buf = static_cast<unsigned char*>(CRYPTO_malloc(static_cast<size_t>(size)))) == nullptr)
          return READ_FAIL(F);
      }
    }
  }
  release();

  // An envelope of explicit key-agreement recipients names the type of what
  // it carries by the content itself.
  const int t = cms->type;
  if ((t == NID_envelopedData || t == NID_signedAndEnvelopedData) &&
      has_recipient_of_kind(cms, PKCS7_RECIP_KIND_EXPLICIT)) {
    // The saved bytes are fed to a second object as if they were a message of their own. If they
    // parse as a known type, that type becomes content_type; if not, or if there are none, it is
    // plain data.
    char* p = nullptr;
    const long len = ::BIO_ctrl(cms->content, BIO_CTRL_INFO, 0, &p);
    CMS* inner = CMS_new();
    int inner_type = 0;
    if (inner != nullptr && len > 0 && p != nullptr && CMS_update(inner, p, static_cast<int>(len)))
      inner_type = CMS_get_type(inner);
    CMS_free(inner);
    // Failing to parse is a normal outcome of this probe and must leave no errors behind.
    ERR_clear_error();
    cms->content_type = inner_type != 0 ? inner_type : NID_pkcs7_data;
  }
  return 1;
}

// A result of 1 means that the content was read and each signer examined, not that the signatures
// hold; the statuses and errors in cms->signatures tell that.
int CMS_verify(CMS* cms, X509_STORE* store, uint64_t ignore_mask, time_t check_time) {
  return verify_at_depth(cms, store, ignore_mask, check_time, 0);
}

int CMS_verify_signer_infos(CMS* cms, X509_STORE* store, uint64_t ignore_mask, time_t check_time) {
  constexpr int F = PKCS7_F_CMS_VERIFY;
  if (cms == nullptr || cms->p7 == nullptr) return READ_REFUSE(F);
  struct tm when_tm;
  // Without a store the one kept from an earlier verification is used. Neither the chain nor the
  // saved content is rebuilt, so this checks the signers again over what is already there.
  const VerifyArgs a{store != nullptr ? store : cms->store, ignore_mask, to_tm(check_time, &when_tm), check_time,
                     0};
  if (!verify_signers(cms, a)) return READ_FAIL(F);
  return 1;
}

int CMS_decrypt(CMS* cms, const CERT* cert, const PKEY* key) {
  return decrypt_and_save(cms, cert, key, PKCS7_F_CMS_DECRYPT, NID_envelopedData);
}

int CMS_decrypt_and_verify(CMS* cms, const CERT* cert, const PKEY* key, X509_STORE* store, uint64_t ignore_mask,
                           time_t check_time) {
  constexpr int F = PKCS7_F_CMS_DECRYPT_AND_VERIFY;
  // Tested before anything is decrypted, so a call without a store leaves the object unchanged.
  if (store == nullptr) return READ_REFUSE(F);
  // Decryption comes first because the signers' digests are computed as the content passes through
  // the chain. A failure has already been closed under this function's code, so no entry is added.
  if (!decrypt_and_save(cms, cert, key, F, NID_signedAndEnvelopedData)) return 0;
  keep_store(cms, store);
  struct tm when_tm;
  const VerifyArgs a{cms->store, ignore_mask, to_tm(check_time, &when_tm), check_time, 0};
  if (!verify_signers(cms, a)) return READ_FAIL(F);
  return 1;
}

int CMS_verify_digested(CMS* cms) { return decode_and_save(cms, PKCS7_F_CMS_VERIFY, NID_digestedData); }

// CMS_encrypted_set_key has to come first. The key lives with the tree, so another CMS_get_type in
// between would discard it.
int CMS_decrypt_encrypted(CMS* cms) { return decode_and_save(cms, PKCS7_F_CMS_DECRYPT, NID_encryptedData); }

int CMS_uncompress(CMS* cms) { return decode_and_save(cms, PKCS7_F_CMS_UNCOMPRESS, NID_compressedData); }

BUFFER* CMS_get_content(CMS* cms) {
  constexpr int F = PKCS7_F_CMS_GET_CONTENT;
  if (cms == nullptr) {
    READ_REFUSE(F);
    return nullptr;
  }
  // An object being built has no saved content to offer; this gives NULL without queuing an error.
  if (cms->building) return nullptr;
  if (cms->content == nullptr) {
    READ_REFUSE(F);
    return nullptr;
  }
  char* p = nullptr;
  const long len = ::BIO_ctrl(cms->content, BIO_CTRL_INFO, 0, &p);
  // Empty content gives an empty BUFFER, which keeps it apart from the NULL of a failure.
  BUFFER* out = len > 0 && p != nullptr ? BUFFER_fill(p, static_cast<int>(len)) : BUFFER_new();
  if (out == nullptr) READ_FAIL(F);
  return out;
}

BUFFER* CMS_get_signatures(CMS* cms, int form) {
  PKCS7* p7 = cms != nullptr ? cms->p7 : nullptr;
  if (p7 == nullptr || cms->building || cms->type != NID_signedData || p7_record_type(p7) != NID_signedData ||
      cms->detached || p7->detached || p7->d.sign == nullptr || p7->d.sign->contents == nullptr) {
    cadb_refuse(__LINE__);
    return nullptr;
  }
  PKCS7* inner = p7->d.sign->contents;
  // The content is taken out of the tree for the length of one encoding, so that the message comes
  // out as a detached one, and is then put back. Nothing may return between here and the restoring
  // lines, or the content would be lost to the tree; a failed CMS_get still passes through them.
  // The tree must not be used elsewhere meanwhile.
  void* content = inner->d.ptr;
  inner->d.ptr = nullptr;
  p7->detached = 1;
  BUFFER* out = CMS_get(cms, form);
  p7->detached = 0;
  inner->d.ptr = content;
  return out;
}

}  // namespace vorna
