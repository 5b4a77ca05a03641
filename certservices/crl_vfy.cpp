/*
 * Judges a CRL against a store and links certificates and CRLs to their issuers. CRL_verify finds
 * the issuer, has its certificate verified, then checks the CRL's dates and signature; problems
 * are collected through CRL_verify_callback into the view's error list, and the verdict is drawn
 * from that list at the end. The two path functions only look up and attach issuer views and CRLs,
 * searching the store first and then the message's own store, which exists only if a hook was
 * installed. The views built here are owned by the view they are attached to.
 */
#include "certservices/crl_vfy.hpp"

#include <atomic>

#include "certmodel/x509_cmp.hpp"
#include "certmodel/x_all_keys.hpp"
#include "core/a_time.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"
#include "publickey/evp_pkey.hpp"

namespace vorna {

namespace {

std::atomic<CMS_CREATE_STORE_HOOK> g_cms_store{nullptr};

void free_x509_list(Stack<X509>* s) { stack_pop_free(s, X509_free); }
void free_crl_list(Stack<X509_CRL>* s) { stack_pop_free(s, X509_CRL_free); }

// Splitting fingerprints the certificate's cached key, which verifications
// on the same store share: under lock 3, as the verify callback does.
CERT* split_shared(X509* x) {
  LockGuard g(CRYPTO_LOCK_X509, __FILE__, __LINE__);
  return CERT_split(x, 0);
}

// Reports a problem found here in the same way as a failing verification would: the code goes into
// the context and the callback stores it. The result is 1 when the error was stored, so checking
// can go on, and 0 when it could not be.
int record(X509_STORE_CTX* ctx, int code) {
  ctx->error = code;
  return CRL_verify_callback(0, ctx);
}

// The first certificate that can have issued the CRL, from the store and
// then from the message's store.
X509* find_crl_issuer(X509_STORE* store, X509_STORE* msg_store, const X509_CRL* crl) {
  X509* out = nullptr;
  for (X509_STORE* s : {store, msg_store}) {
    if (s == nullptr || out != nullptr) continue;
    X509_STORE_CTX c;
    X509_STORE_CTX_init(&c, s, nullptr, nullptr);
    Stack<X509>* found = X509_STORE_cert_by_subject_keyid(&c, crl->crl->issuer, crl->crl->extensions, nullptr);
    if (found != nullptr) {
      out = stack_value(found, 0);
      // Freeing the list drops its references, so the chosen certificate needs one of its own
      // first; the caller releases it with X509_free.
      CRYPTO_add(&out->references, 1, CRYPTO_LOCK_X509);
    }
    free_x509_list(found);
    X509_STORE_CTX_cleanup(&c);
  }
  return out;
}

}  // namespace

void CRL_set_cms_store_hook(CMS_CREATE_STORE_HOOK hook) { g_cms_store.store(hook); }

// A failure is turned into a list entry and then cleared from the context, and 1 is returned so
// that later checks still run. Only a missing record or a failed allocation gives 0.
int CRL_verify_callback(int ok, X509_STORE_CTX* ctx) {
  auto* rec = ctx != nullptr ? static_cast<CRL_VERIFY_RECORD*>(X509_STORE_CTX_get_ex_data(ctx, 0)) : nullptr;
  if (rec == nullptr || rec->crl == nullptr) return 0;
  if (!ok) {
    CRL* v = rec->crl;
    if (v->errors == nullptr && (v->errors = stack_new<X509_VERIFY_ERROR>()) == nullptr) return 0;
    X509_VERIFY_ERROR* e = X509_VERIFY_ERROR_make(ctx->error, rec->mask);
    if (e == nullptr || !stack_push(v->errors, e)) {
      X509_VERIFY_ERROR_free(e);
      return 0;
    }
  }
  ctx->error = 0;
  return 1;
}

int CRL_verify(CRL* crl, X509_STORE* store, uint64_t mask, const struct tm* time) {
  if (crl == nullptr || store == nullptr || crl->crl == nullptr) {
    VORNA_ERR(ERR_LIB_PKCS7, 0, PKCS7_R_MISSING_ARGUMENT);
    return 0;
  }
  // Results of an earlier run are dropped first. Each early exit through done returns this 0.
  crl->valid = 0;
  stack_pop_free(crl->errors, X509_VERIFY_ERROR_free);
  crl->errors = nullptr;
  CERT_free(crl->issuer_cert);
  crl->issuer_cert = nullptr;
  struct tm now;
  if (time == nullptr) time = get_gmtm(&now);

  X509_STORE_CTX ctx;
  X509_STORE_CTX_init(&ctx, store, nullptr, nullptr);
  ctx.verify = CADB_verify;
  ctx.verify_cb = CRL_verify_callback;
  CRL_VERIFY_RECORD rec{crl, mask};
  int result = 0;
  X509* issuer = nullptr;
  CERT* view = nullptr;
  EVP_PKEY* key = nullptr;
  if (!X509_STORE_CTX_set_ex_data(&ctx, 0, &rec)) {
    // Nothing to record into without the record.
    goto done;
  }
  if ((issuer = find_crl_issuer(store, nullptr, crl->crl)) == nullptr) {
    record(&ctx, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    VORNA_ERR(ERR_LIB_PKCS7, 0, PKCS7_R_MISSING_ARGUMENT);
    goto done;
  }
  if ((view = split_shared(issuer)) == nullptr) {
    record(&ctx, X509_V_ERR_OUT_OF_MEM);
    goto done;
  }
  if ((key = X509_get_pubkey(issuer)) == nullptr) {
    record(&ctx, X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY);
    // The view is not yet attached to the CRL, so the cleanup at done would not reach it.
    CERT_free(view);
    goto done;
  }
  // The outcome is left in view->valid and read after the CRL's own checks. Bit n of the mask
  // stands for error code n; the added bit lets a self-signed issuer pass as the end of its own
  // chain.
  _CERT_verify(view, store, nullptr, nullptr, mask | (1ull << X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT), time);
  crl->issuer_cert = view;
  {
    // The inner block ends the scope of t and sig before done, since a goto may not jump into the
    // scope of an initialized variable.
    struct tm t;
    if (vorna::ASN1_TIME_to_tm(crl->crl->crl->lastUpdate, &t) == nullptr) {
      if (!record(&ctx, X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD)) goto done;
    } else if (tm_comp(&t, time) > 0) {
      if (!record(&ctx, X509_V_ERR_CRL_NOT_YET_VALID)) goto done;
    }
    // nextUpdate is optional in a CRL; without it no expiry is checked.
    if (crl->crl->crl->nextUpdate != nullptr) {
      if (vorna::ASN1_TIME_to_tm(crl->crl->crl->nextUpdate, &t) == nullptr) {
        if (!record(&ctx, X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD)) goto done;
      } else if (tm_comp(&t, time) < 0) {
        if (!record(&ctx, X509_V_ERR_CRL_HAS_EXPIRED)) goto done;
      }
    }
    const int sig = vorna::X509_CRL_verify(crl->crl, key);
    if (sig != 1) {
      record(&ctx, X509_V_ERR_CRL_SIGNATURE_FAILURE);
      // A signature that does not match is never ignored.
      if (sig == 0) goto done;
    }
  }
  if (view->valid == 1) {
    // One error that is not ignored is enough for 0: with two recorded and only one of them
    // ignored, the CRL is not valid.
    result = 1;
    for (int i = 0, n = stack_num(crl->errors); i < n; ++i)
      if (!stack_value(crl->errors, i)->ignored) result = 0;
  }
  crl->valid = result;
done:
  EVP_PKEY_free(key);
  X509_free(issuer);
  X509_STORE_CTX_cleanup(&ctx);
  return crl->valid;
}

// Climbs from cert to its issuer, level by level, hanging a CRL and the next issuer view on each.
// For a leaf, an intermediate and a root the depths become 0, 1 and 2 and the result is 1. If an
// issuer is missing the result is 0, but the links made so far stay on cert.
int CERT_get_cert_path(CERT* cert, X509_STORE* store, CMS* msg) {
  if (cert == nullptr || store == nullptr) return 0;
  CERT_free(cert->issuer_cert);
  cert->issuer_cert = nullptr;
  CRL_free(cert->crl);
  cert->crl = nullptr;
  const CMS_CREATE_STORE_HOOK hook = g_cms_store.load();
  X509_STORE* msg_store = msg != nullptr && hook != nullptr ? hook(msg) : nullptr;
  X509_STORE_CTX c, m;
  X509_STORE_CTX_init(&c, store, nullptr, nullptr);
  X509_STORE_CTX_init(&m, msg_store, nullptr, nullptr);
  int result = 0;
  CERT* v = cert;
  for (int depth = 0; depth < X509_VERIFY_MAX_CHAIN && v != nullptr && v->x509 != nullptr; ++depth) {
    X509* x = v->x509;
    Stack<X509_CRL>* crls = X509_STORE_crl_by_issuer_keyid(&c, x, nullptr, nullptr);
    // The message's CRLs are added to the store's list, or form the list when the store has none,
    // so the freshest is chosen across both.
    if (msg_store != nullptr) {
      if (crls == nullptr) crls = X509_STORE_crl_by_issuer_keyid(&m, x, nullptr, nullptr);
      else X509_STORE_crl_by_issuer_keyid(&m, x, crls, nullptr);
    }
    if (X509_CRL* fresh = X509_CRL_get_freshest(crls, nullptr); fresh != nullptr && v->crl == nullptr)
      v->crl = CRL_split(fresh, -1);
    free_crl_list(crls);
    v->depth = depth;
    // Equal subject and issuer names end the climb.
    if (X509_NAME_cmp(x->cert_info->subject, x->cert_info->issuer) == 0) {
      result = 1;
      break;
    }
    Stack<X509>* found = X509_STORE_cert_by_subject_keyid(&c, x->cert_info->issuer, x->cert_info->extensions, nullptr);
    if (found == nullptr && msg_store != nullptr)
      found = X509_STORE_cert_by_subject_keyid(&m, x->cert_info->issuer, x->cert_info->extensions, nullptr);
    CERT* up = found != nullptr ? split_shared(stack_value(found, 0)) : nullptr;
    free_x509_list(found);
    if (up == nullptr) break;
    v->issuer_cert = up;
    v = up;
  }
  X509_STORE_CTX_cleanup(&c);
  X509_STORE_CTX_cleanup(&m);
  X509_STORE_free(msg_store);
  return result;
}

int CRL_get_cert_path(CRL* crl, X509_STORE* store, CMS* msg) {
  if (crl == nullptr || store == nullptr || crl->crl == nullptr) return 0;
  CERT_free(crl->issuer_cert);
  crl->issuer_cert = nullptr;
  const CMS_CREATE_STORE_HOOK hook = g_cms_store.load();
  X509_STORE* msg_store = msg != nullptr && hook != nullptr ? hook(msg) : nullptr;
  X509* issuer = find_crl_issuer(store, msg_store, crl->crl);
  // The issuer holds its own reference, so the message store can go now; CERT_get_cert_path builds
  // another one from msg.
  X509_STORE_free(msg_store);
  if (issuer == nullptr) return 0;
  CERT* view = split_shared(issuer);
  X509_free(issuer);
  if (view == nullptr) return 0;
  // A partial path is discarded here, leaving issuer_cert NULL, whereas CERT_get_cert_path keeps
  // one.
  if (CERT_get_cert_path(view, store, msg) != 1) {
    CERT_free(view);
    return 0;
  }
  crl->issuer_cert = view;
  return 1;
}

}  // namespace vorna
