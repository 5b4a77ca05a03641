// Time-stamp tokens read and verified: decoding through the CMS reader,
// the verification steps with their recorded codes, the TSA certificate's
// extendedKeyUsage check, the verification context and the result records.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "messages/cms_read.hpp"
#include "appservices/tsp_sign.hpp"
#include "certmodel/cadb_v3ext.hpp"
#include "certmodel/x509.hpp"
#include "certmodel/x509_cmp.hpp"
#include "core/lock.hpp"
#include "core/obj_mac.hpp"
#include "messages/pk7_attr.hpp"
#include "messages/pk7_lib.hpp"

namespace vorna {

namespace {

// Decodes time-stamp tokens, judges them against a verification context and keeps the outcome in
// the token. Decoding leaves two things for verification: the CMS message, which is verified
// later, and the TSTInfo, which is compared with the signer and the request. Every failed check of
// a non-null token passes through one function that appends a record to the token's error list and
// clears its valid flag; the flag is raised only at the very end of a successful run. The context
// has to be filled with certificates, CRLs and flags before verification, which hands its store
// and flags to the CMS code. The texts below are indexed by verification code, so their order must
// follow the enum.
const char* const kTokenTexts[] = {
    "ok",
    "signature failure",
    "out of memory",
    "internal error",
    "missing signing certificate",
    "invalid signing certificate",
    "certificate signature failure",
    "no signature",
    "invalid content type",
    "invalid encapsulated content type",
    "too many signatures",
    "invalid signature",
    "invalid signer's certificate",
    "invalid token version",
    "mismatched TSA's name",
    "mismatched message imprint",
    "mismatched nonce",
    "missing nonce",
    "missing extendedKeyUsage extension",
    "extendedKeyUsage extension is not critical",
    "too many purposes in extendedKeyUsage extension",
    "id-kp-timeSamping purpose not found in extendedKeyUsage extension",
};

// The longest result fits: 13 characters of prefix, up to 20 for a 64-bit long with its sign, and
// the terminator make 34.
thread_local char t_error_text[40];

}  // namespace

// Codes 0 to 21 give a constant string; anything else is formatted into the thread's buffer, so 22
// gives "error number 22". A caller that keeps such a text must copy it before the next call.
const char* TSP_verify_error_string(long code) {
  if (code >= 0 && code < static_cast<long>(sizeof kTokenTexts / sizeof kTokenTexts[0])) return kTokenTexts[code];
  std::snprintf(t_error_text, sizeof t_error_text, "error number %ld", code);
  return t_error_text;
}

// Appends one record and clears the valid flag unless the mask covers the code. It never raises
// the flag. A result of 0 means that nothing was recorded.
int TIME_STAMP_TOKEN_add_verify_error(TIME_STAMP_TOKEN* t, int code, uint64_t mask) {
  if (t == nullptr) return 0;
  X509_VERIFY_ERROR* e = X509_VERIFY_ERROR_new();
  const char* text = TSP_verify_error_string(code);
  if (e != nullptr) {
    e->error = code;
    // Bit N of the mask ignores code N: code 15 is ignored when the mask contains 0x8000. The
    // range test comes before the shift, because shifting a 64-bit value by a negative count or by
    // 64 and more is undefined.
    e->ignored = code != 0 && code > 0 && code < 64 && ((mask >> code) & 1) != 0 ? 1 : 0;
    e->text = BUFFER_fill(text, static_cast<int>(std::strlen(text)));
  }
  if (t->errors == nullptr) t->errors = stack_new<X509_VERIFY_ERROR>();
  // The list owns the record only after a successful push, so until then it is freed here. A
  // failure that can't be recorded still makes the token invalid, even if the mask would have
  // ignored it.
  if (e == nullptr || e->text == nullptr || t->errors == nullptr || !stack_push(t->errors, e)) {
    X509_VERIFY_ERROR_free(e);
    t->valid = 0;
    return 0;
  }
  if (!e->ignored) t->valid = 0;
  return 1;
}

// ---- decoding ----

TIME_STAMP_TOKEN* TIME_STAMP_TOKEN_decode(const unsigned char* der, int len) {
  // The steps are chained through ok: each runs only if all before it succeeded, and the
  // temporaries are released in one place on both outcomes.
  constexpr int F = TSP_F_TIME_STAMP_TOKEN_DECODE;
  if (der == nullptr || len <= 0) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return nullptr;
  }
  TIME_STAMP_TOKEN* t = TIME_STAMP_TOKEN_new();
  CMS* second = nullptr;
  X509_STORE* empty = nullptr;
  BUFFER* content = nullptr;
  // This reason stands for every failure before the TSTInfo step, a message of another type
  // included. Only a TSTInfo that doesn't decode changes it, as TST_INFO_decode has then queued
  // the detail itself.
  int reason = TSP_R_MALLOC_FAILURE;
  // This message stays in the token and is not verified here, so TIME_STAMP_TOKEN_verify starts
  // from one that the throwaway check below has not touched.
  bool ok = t != nullptr && (t->message = CMS_new()) != nullptr && CMS_update(t->message, der, len) == 1 &&
            CMS_get_type(t->message) == NID_signedData;
  // The content comes from a second reading, verified against an empty
  // store: its outcome does not matter here (TIME_STAMP_TOKEN_verify judges).
  ok = ok && (second = CMS_new()) != nullptr && CMS_update(second, der, len) == 1 &&
       (empty = X509_STORE_new()) != nullptr;
  if (ok) {
    // A failed verification leaves its entries; they say nothing here.
    if (CMS_verify(second, empty, 0, std::time(nullptr)) != 1) ERR_clear_error();
    ok = (content = CMS_get_content(second)) != nullptr;
  }
  if (ok) {
    if ((t->content = TST_INFO_decode(reinterpret_cast<const unsigned char*>(content->data), content->length)) ==
        nullptr) {
      ok = false;
      reason = TSP_R_PASSED_UP;
    }
  }
  BUFFER_free(content);
  CMS_free(second);
  X509_STORE_free(empty);
  if (!ok) {
    TIME_STAMP_TOKEN_free(t);
    TSP_ERR(F, reason);
    return nullptr;
  }
  return t;
}

// ---- verification ----

namespace {

// The time-stamping checks of the signer's certificate; the token code of
// the first failure, or 0.
int check_tsa_extensions(X509* x509) {
  constexpr int F = TSP_F_X509_CHECK_TSA_EXTENSIONS;
  if (x509 == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return TSP_VERIFY_INTERNAL_ERROR;
  }
  // The extension and its OID list are reached through this view, so they may be used only until
  // CERT_free below; just the integer code leaves the function.
  CERT* view = CERT_split(x509, 0);
  if (view == nullptr) {
    TSP_ERR(F, TSP_R_CADB_LIB);
    return TSP_VERIFY_INTERNAL_ERROR;
  }
  int code = 0;
  const CADB_V3EXT* eku = CADB_V3EXT_ext_by_nid(view->v3exts, NID_extendedKeyUsage);
  const auto* oids = eku != nullptr && eku->parsed ? static_cast<const CADB_OIDS*>(eku->value.ptr) : nullptr;
  // The order decides which code is reported: present, critical, exactly one purpose, the right
  // purpose. A critical extension with timeStamping and a second purpose therefore gives
  // TSP_VERIFY_TOO_MANY_PURPOSES, although the wanted purpose is in it.
  if (eku == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_EXTENDED_KEY_USAGE);
    code = TSP_VERIFY_MISSING_EKU;
  } else if (!eku->critical) {
    TSP_ERR(F, TSP_R_NON_CRITICAL_EXTENDED_KEY_USAGE);
    code = TSP_VERIFY_EKU_NOT_CRITICAL;
  } else if (stack_num(oids) != 1) {
    TSP_ERR(F, TSP_R_NOT_ONLY_ONE_KEY_PURPOSE);
    code = TSP_VERIFY_TOO_MANY_PURPOSES;
  } else if (stack_value(oids, 0)->nid != NID_timeStamping) {
    TSP_ERR(F, TSP_R_TIMESTAMP_PURPOSE_NOT_FOUND);
    code = TSP_VERIFY_TIMESTAMPING_PURPOSE_NOT_FOUND;
  }
  CERT_free(view);
  return code;
}

// Tells equal from different and gives no ordering. The type is compared too, because ASN1_INTEGER
// keeps the sign there and not in the bytes. Contents 05 and 00 05 count as different, since the
// lengths differ; two empty values of the same type are equal without touching their data
// pointers.
int nonce_cmp(const ::ASN1_INTEGER* a, const ::ASN1_INTEGER* b) {
  if (a->length != b->length || a->type != b->type) return 1;
  return a->length > 0 ? std::memcmp(a->data, b->data, static_cast<size_t>(a->length)) : 0;
}

}  // namespace

// Runs from the outer layer inwards: message types, CMS signature and chain, signer certificate,
// TSTInfo, then the request. Later steps rely on earlier ones, for example on sig->cert being
// non-null, so they can't be reordered freely. Records of earlier runs stay in the error list, so
// after a repeated verification the list alone does not tell the latest result.
int TIME_STAMP_TOKEN_verify(TIME_STAMP_TOKEN* t, const TIME_STAMP_REQ* req, VERIFY_CTX* ctx) {
  constexpr int F = TSP_F_TIME_STAMP_TOKEN_VERIFY;
  // The mask is 0, so a failure found here can't be ignored; the context's flags reach only
  // CMS_verify. With a null token there is nowhere to record, and only the error queue gets an
  // entry.
  auto fail = [&](int code, int reason) {
    if (t != nullptr) TIME_STAMP_TOKEN_add_verify_error(t, code, 0);
    TSP_ERR(F, reason);
    return 0;
  };
  if (t == nullptr || ctx == nullptr || t->message == nullptr)
    return fail(TSP_VERIFY_INTERNAL_ERROR, TSP_R_MISSING_PARAMETER);
  CMS* m = t->message;
  if (m->type != NID_signedData) return fail(TSP_VERIFY_INVALID_CONTENT_TYPE, TSP_R_INVALID_TOKEN_CONTENT_TYPE);
  if (m->content_type != NID_id_ct_TSTInfo)
    return fail(TSP_VERIFY_INVALID_ENCAPSULATED_CONTENT_TYPE, TSP_R_INVALID_TOKEN_CONTENT);
  // The time handed over is the current clock, not the token's gen_time. A result of 1 does not
  // end the matter: the status of the single signature and of its certificate is still tested
  // below.
  if (CMS_verify(m, ctx->store, ctx->flags, std::time(nullptr)) != 1)
    return fail(TSP_VERIFY_INTERNAL_ERROR, TSP_R_TOKEN_VERIFICATION_FAILED);
  // Exactly one signature is accepted, and this is what lets the code below take index 0 of both
  // the signatures and the signer infos as the same signer.
  const int nsig = stack_num(m->signatures);
  if (nsig < 1) return fail(TSP_VERIFY_NO_SIGNATURE, TSP_R_TOKEN_NOT_SIGNED);
  if (nsig > 1) return fail(TSP_VERIFY_TOO_MANY_SIGNATURES, TSP_R_TOO_MANY_SIGNATURES);
  const CMS_SIGNATURE* sig = stack_value(m->signatures, 0);
  // A status must be at least 1 to pass, so zero and negative values both count as failure.
  if (sig->cert == nullptr || sig->signature_status < 1)
    return fail(TSP_VERIFY_INVALID_SIGNATURE, TSP_R_INVALID_SIGNATURE);
  if (sig->cert_status < 1) return fail(TSP_VERIFY_INVALID_SIGNER_CERT, TSP_R_INVALID_CERTIFICATE);
  Stack<PKCS7_SIGNER_INFO>* infos = PKCS7_get_signer_infos(m->p7);
  PKCS7_SIGNER_INFO* si = stack_num(infos) > 0 ? stack_value(infos, 0) : nullptr;
  if (si == nullptr) return fail(TSP_VERIFY_INTERNAL_ERROR, TSP_R_MALLOC_FAILURE);
  // Either version of the attribute is enough; the token is refused here only if both are missing.
  if (PKCS7_get_signed_attribute(si, NID_id_aa_SigningCertificateV2) == nullptr &&
      PKCS7_get_signed_attribute(si, NID_id_aa_SigningCertificate) == nullptr)
    return fail(TSP_VERIFY_MISSING_SIGNING_CERT, TSP_R_MISSING_SIGNING_CERT_ATTRIBUTE);
  X509* signer = sig->cert->x509;
  // The check has already queued its specific reason, so this adds the matching token code and a
  // passed-up entry.
  if (const int code = check_tsa_extensions(signer); code != 0) return fail(code, TSP_R_PASSED_UP);
  const TST_INFO* tst = t->content;
  if (tst == nullptr) return fail(TSP_VERIFY_INTERNAL_ERROR, TSP_R_PASSED_UP);
  // Only version 1 passes, as a non-negative INTEGER whose content is the single byte 01. The
  // length is tested before data[0] is read, so an empty value is refused without reading it.
  if (tst->version == nullptr || tst->version->type != V_ASN1_INTEGER || tst->version->length != 1 ||
      tst->version->data[0] != 1)
    return fail(TSP_VERIFY_INVALID_TOKEN_VERSION, TSP_R_INVALID_TOKEN_VERSION);
  // The TSA name is optional. If present, it must be a directory name equal to the signer's
  // subject, which is what signing with TSP_TOKEN_INCLUDE_TSA puts there.
  if (tst->tsa != nullptr) {
    if (tst->tsa->type != GEN_DIRNAME) return fail(TSP_VERIFY_INTERNAL_ERROR, TSP_R_UNSUPPORTED_NAME_TYPE);
    if (X509_NAME_cmp(tst->tsa->d.dirn, X509_get_subject_name(signer)) != 0)
      return fail(TSP_VERIFY_MISMATCHED_TSA_NAME, TSP_R_INVALID_TSA_NAME);
  }
  // Without a request the imprint is not compared: the caller must compare
  // it with the imprint of its own data.
  if (req != nullptr) {
    // A request without a policy accepts whatever policy the token names.
    if (req->policy != nullptr) {
      if (tst->policy == nullptr) return fail(TSP_VERIFY_INTERNAL_ERROR, TSP_R_MISSING_POLICY);
      if (OBJ_cmp(req->policy, tst->policy) != 0) return fail(TSP_VERIFY_MISMATCHED_TSA_NAME, TSP_R_INVALID_POLICY);
    }
    if (MESSAGE_IMPRINT_cmp(req->message_imprint, tst->message_imprint) != 0)
      return fail(TSP_VERIFY_MISMATCHED_MESSAGE_IMPRINT, TSP_R_INVALID_MESSAGE_IMPRINT);
    // The request decides whether nonces matter: if it has none, a nonce in the token is not
    // looked at; if it has one, the token must carry the same value.
    if (req->nonce != nullptr) {
      if (tst->nonce == nullptr) return fail(TSP_VERIFY_MISSING_NONCE, TSP_R_MISSING_NONCE);
      if (nonce_cmp(req->nonce, tst->nonce) != 0) return fail(TSP_VERIFY_MISMATCHED_NONCE, TSP_R_INVALID_NONCE);
    }
  }
  // The only place in this function that raises the flag. It also overrides a 0 left by an earlier
  // failed run.
  t->valid = 1;
  return 1;
}

// Splits the first signature's certificate into a new view, which the caller releases with
// CERT_free.
CERT* TIME_STAMP_TOKEN_get_signing_cert(const TIME_STAMP_TOKEN* t) {
  constexpr int F = TSP_F_VERIFY_CTX_GET_SIGNING_CERT;
  if (t == nullptr || t->message == nullptr) {
    TSP_ERR(F, TSP_R_ILLEGAL_STATE);
    return nullptr;
  }
  const CMS_SIGNATURE* sig = stack_num(t->message->signatures) > 0 ? stack_value(t->message->signatures, 0) : nullptr;
  if (sig == nullptr) {
    TSP_ERR(F, TSP_R_TOKEN_NOT_SIGNED);
    return nullptr;
  }
  // A signature without a certificate gives null and no error entry, so callers can't count on
  // finding a reason in the queue.
  if (sig->cert == nullptr || sig->cert->x509 == nullptr) return nullptr;
  CERT* c = CERT_split(sig->cert->x509, 0);
  if (c == nullptr) TSP_ERR(F, TSP_R_X509_LIB);
  return c;
}

// ---- verification context ----

VERIFY_CTX* VERIFY_CTX_new() {
  // Zeroed memory means flags 0, so a new context ignores no verification errors until
  // VERIFY_CTX_set_flags is called.
  auto* c = static_cast<VERIFY_CTX*>(std::calloc(1, sizeof(VERIFY_CTX)));
  if (c == nullptr) {
    TSP_ERR(TSP_F_VERIFY_CTX_NEW, TSP_R_MALLOC_FAILURE);
    return nullptr;
  }
  if ((c->store = X509_STORE_new()) == nullptr) {
    std::free(c);
    TSP_ERR(TSP_F_VERIFY_CTX_NEW, TSP_R_X509_LIB);
    return nullptr;
  }
  return c;
}

void VERIFY_CTX_free(VERIFY_CTX* c) {
  if (c == nullptr) return;
  X509_STORE_free(c->store);
  std::free(c);
}

int VERIFY_CTX_set_flags(VERIFY_CTX* c, uint64_t flags) {
  if (c == nullptr) {
    TSP_ERR(TSP_F_VERIFY_CTX_SET_FLAGS, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  // Replaces the whole mask; to add one bit, combine it with VERIFY_CTX_get_flags first.
  c->flags = flags;
  return 1;
}

// A null context also gives 0, which looks the same as a context without flags.
uint64_t VERIFY_CTX_get_flags(const VERIFY_CTX* c) { return c == nullptr ? 0 : c->flags; }

namespace {

// The named lookup of the store, added on first use.
X509_LOOKUP* named_lookup(X509_STORE* store, const char* name, int level) {
  // The name is the key: a second certificate added as "trusted" lands in the lookup made for the
  // first. The level counts only when the lookup is created.
  X509_LOOKUP* lu = X509_STORE_get_lookup_by_name(store, name);
  if (lu == nullptr) lu = X509_STORE_add_lookup(store, X509_LOOKUP_local(), name, level);
  return lu;
}

int add_cert(X509_STORE* store, const CERT* cert, const char* name, int level) {
  constexpr int F = TSP_F_ADD_CERT;
  // The callers turn a null context into a null store, so this one test covers both.
  if (store == nullptr || cert == nullptr || cert->x509 == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  X509_LOOKUP* lu = named_lookup(store, name, level);
  if (lu == nullptr || !X509_LOOKUP_add_cert(lu, cert->x509)) {
    TSP_ERR(F, TSP_R_X509_LIB);
    return 0;
  }
  return 1;
}

}  // namespace

// The only lookup created with level 1; the other three get 0.
int VERIFY_CTX_add_trusted_ca(VERIFY_CTX* c, const CERT* cert) {
  return add_cert(c != nullptr ? c->store : nullptr, cert, "trusted", 1);
}
int VERIFY_CTX_add_intermediate_ca(VERIFY_CTX* c, const CERT* cert) {
  return add_cert(c != nullptr ? c->store : nullptr, cert, "intermediate", 0);
}
// Same level as the intermediates; the separate name keeps these certificates in a lookup of their
// own.
int VERIFY_CTX_add_cert(VERIFY_CTX* c, const CERT* cert) {
  return add_cert(c != nullptr ? c->store : nullptr, cert, "untrusted", 0);
}

int VERIFY_CTX_add_crl(VERIFY_CTX* c, const CRL* crl) {
  constexpr int F = TSP_F_VERIFY_CTX_ADD_CRL;
  // The store needs no test of its own, because VERIFY_CTX_new never returns a context without
  // one.
  if (c == nullptr || crl == nullptr || crl->crl == nullptr) {
    TSP_ERR(F, TSP_R_MISSING_PARAMETER);
    return 0;
  }
  X509_LOOKUP* lu = named_lookup(c->store, "crl", 0);
  if (lu == nullptr || !X509_LOOKUP_add_crl(lu, crl->crl)) {
    TSP_ERR(F, TSP_R_X509_LIB);
    return 0;
  }
  return 1;
}

// ---- result records ----

TOKEN_VERIFY_RESULTS* TOKEN_VERIFY_RESULTS_new() {
  // Zeroed memory makes a new record start without a token and as not valid.
  auto* r = static_cast<TOKEN_VERIFY_RESULTS*>(std::calloc(1, sizeof(TOKEN_VERIFY_RESULTS)));
  if (r == nullptr) TSP_ERR(TSP_F_TOKEN_VERIFY_RESULTS_NEW, TSP_R_MALLOC_FAILURE);
  return r;
}

void TOKEN_VERIFY_RESULTS_free(TOKEN_VERIFY_RESULTS* r) {
  if (r == nullptr) return;
  // Gives up the record's one reference; the token lives on while others hold it.
  TIME_STAMP_TOKEN_free(r->token);
  std::free(r);
}

CERT_VERIFY_RESULTS* TSP_CERT_VERIFY_RESULTS_new() {
  auto* r = static_cast<CERT_VERIFY_RESULTS*>(std::calloc(1, sizeof(CERT_VERIFY_RESULTS)));
  if (r == nullptr) {
    TSP_ERR(TSP_F_CERT_VERIFY_RESULTS_NEW, TSP_R_MALLOC_FAILURE);
    return nullptr;
  }
  // Set explicitly, so that a fresh record differs from one whose status was set to 0.
  r->status = -1;
  return r;
}

// The record owns nothing else, and free accepts null.
void CERT_VERIFY_RESULTS_free(CERT_VERIFY_RESULTS* r) { std::free(r); }

}  // namespace vorna
