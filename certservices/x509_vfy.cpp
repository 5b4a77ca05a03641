// Chain building, the chain walks and the verification of certificate views.
#include "certservices/x509_vfy.hpp"

#include <cstring>

#include "certmodel/x509_cmp.hpp"
#include "certmodel/x_all_keys.hpp"
#include "certmodel/x_all_x509.hpp"
#include "core/a_time.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/obj_mac.hpp"
#include "publickey/evp_pkey.hpp"

namespace vorna {

namespace {

// Builds a chain from a target certificate up to a self-issued one, walks it back down checking
// signatures, dates and CRLs, and can record the outcome in certificate views. X509_verify_cert
// collects issuers first from the untrusted list and then from the store, judges the top, and
// hands the chain to the context's verify function or a built-in walk. Problems go through the
// context's callback, whose nonzero answer lets the work continue. _CERT_verify installs a
// callback that notes each problem and carries on, then links the resulting views from target to
// top and derives their validity.
bool is_self_issued(const X509* x) {
  return x != nullptr && x->cert_info != nullptr && X509_NAME_cmp(x->cert_info->subject, x->cert_info->issuer) == 0;
}

X509_STORE_VERIFY_CB callback_of(const X509_STORE_CTX* ctx) {
  return ctx->verify_cb != nullptr ? ctx->verify_cb : null_callback;
}

// Records a problem of x through the callback; its answer.
int report(X509_STORE_CTX* ctx, X509* x, int depth, int code) {
  // The callback learns what went wrong only from these context fields, so they must be set before
  // it runs.
  ctx->error = code;
  ctx->error_depth = depth;
  ctx->current_cert = x;
  return callback_of(ctx)(0, ctx);
}

X509_VERIFY_RECORD* record_of(const X509_STORE_CTX* ctx) {
  return static_cast<X509_VERIFY_RECORD*>(X509_STORE_CTX_get_ex_data(ctx, 0));
}

// The remembered-key signature check: 1 valid, 0 not.
template <class T, class Verify>
int cached_verify(T* obj, EVP_PKEY* key, int lock, Verify verify) {
  {
    LockGuard g(lock, __FILE__, __LINE__);
    // A result remembered under another key says nothing about this one, so it is dropped together
    // with the reference to that key. Keys are compared by pointer; an equal key in another object
    // leads to a new check.
    if (obj->pkey != key) {
      obj->valid = 0;
      EVP_PKEY_free(obj->pkey);
      obj->pkey = nullptr;
    }
    if (obj->valid) return 1;
  }
  // Encoding a CRL re-sorts its revoked list in place: its check runs under
  // the CRL lock.
  if (lock == CRYPTO_LOCK_X509_CRL) {
    LockGuard g(lock, __FILE__, __LINE__);
    if (verify(obj, key) < 1) return 0;
  } else if (verify(obj, key) < 1) {
    return 0;
  }
  LockGuard g(lock, __FILE__, __LINE__);
  // The lock was not held throughout the check, so another thread may have stored a different key
  // meanwhile. The object takes its own reference, which keeps the remembered pointer from being
  // reused for another key after the caller frees its own.
  if (obj->pkey != key) {
    EVP_PKEY_free(obj->pkey);
    CRYPTO_add(&key->references, 1, CRYPTO_LOCK_EVP_PKEY);
    obj->pkey = key;
  }
  obj->valid = 1;
  return 1;
}

bool revoked(X509_CRL* crl, const X509* x) {
  const ::ASN1_INTEGER* serial = x->cert_info->serialNumber;
  if (crl->crl == nullptr || serial == nullptr) return false;
  // Encoding the CRL under the same lock may reorder the revoked list, so the scan must not
  // overlap with it.
  LockGuard g(CRYPTO_LOCK_X509_CRL, __FILE__, __LINE__);
  for (int i = 0, n = stack_num(crl->crl->revoked); i < n; ++i) {
    const X509_REVOKED* r = stack_value(crl->crl->revoked, i);
    if (r != nullptr && r->serialNumber != nullptr && ::ASN1_STRING_cmp(r->serialNumber, serial) == 0) return true;
  }
  return false;
}

void free_x509_list(Stack<X509>* s) { stack_pop_free(s, X509_free); }
void free_crl_list(Stack<X509_CRL>* s) { stack_pop_free(s, X509_CRL_free); }

// The chain walk; with_crls also checks every level's CRL.
int walk(X509_STORE_CTX* ctx, const struct tm* time, X509_STORE* crl_store, X509_VERIFY_RECORD* rec, bool with_crls) {
  struct tm now;
  // The time is fetched once, so all levels are judged against the same moment.
  if (time == nullptr) time = get_gmtm(&now);
  const int n = stack_num(ctx->chain);
  if (n == 0) return 0;
  int i = n - 1;
  X509* issuer = stack_value(ctx->chain, i);
  // A self-issued top is checked with its own key. Any other top has no issuer to check it with,
  // so the walk starts one below: in a chain of two, index 1 only supplies the key for index 0. A
  // lone certificate of this kind can only be reported.
  if (!is_self_issued(issuer)) {
    if (n == 1) return report(ctx, issuer, 0, X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE);
    --i;
  }
  for (; i >= 0; --i) {
    // The walk runs from the top to the target, so each issuer has been handled before the
    // certificates below it.
    X509* x = stack_value(ctx->chain, i);
    ctx->error_depth = i;
    // A CRL left over from the level above must not be taken for this certificate's.
    ctx->current_crl = nullptr;
    if (rec != nullptr) rec->current_crl = nullptr;
    EVP_PKEY* key = X509_get_pubkey(issuer);
    if (key == nullptr) {
      // When the callback accepts this, key stays NULL and the remaining checks of the level still
      // run.
      if (!report(ctx, x, i, X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY)) return 0;
    } else if (!cached_verify(x, key, CRYPTO_LOCK_X509, vorna::X509_verify)) {
      if (!report(ctx, x, i, X509_V_ERR_CERT_SIGNATURE_FAILURE)) {
        EVP_PKEY_free(key);
        return 0;
      }
    }
    struct tm t;
    // t holds a date only if the conversion succeeded, hence the comparison in the else branch.
    // Both comparisons are strict, so a certificate is still accepted at exactly its notBefore or
    // notAfter time.
    if (vorna::ASN1_TIME_to_tm(x->cert_info->validity->notBefore, &t) == nullptr) {
      if (!report(ctx, x, i, X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD)) return EVP_PKEY_free(key), 0;
    } else if (tm_comp(&t, time) > 0) {
      if (!report(ctx, x, i, X509_V_ERR_CERT_NOT_YET_VALID)) return EVP_PKEY_free(key), 0;
    }
    if (vorna::ASN1_TIME_to_tm(x->cert_info->validity->notAfter, &t) == nullptr) {
      if (!report(ctx, x, i, X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD)) return EVP_PKEY_free(key), 0;
    } else if (tm_comp(&t, time) < 0) {
      if (!report(ctx, x, i, X509_V_ERR_CERT_HAS_EXPIRED)) return EVP_PKEY_free(key), 0;
    }
    if (with_crls) {
      Stack<X509_CRL>* crls = X509_STORE_crl_by_issuer_keyid(ctx, x, nullptr, time);
      if (crl_store != nullptr) {
        X509_STORE_CTX extra;
        X509_STORE_CTX_init(&extra, crl_store, nullptr, nullptr);
        // CRLs from the extra store join those already found, so that the freshest is chosen among
        // both. Without a first list the second search supplies its own.
        if (crls == nullptr) crls = X509_STORE_crl_by_issuer_keyid(&extra, x, nullptr, time);
        else X509_STORE_crl_by_issuer_keyid(&extra, x, crls, time);
        X509_STORE_CTX_cleanup(&extra);
      }
      X509_CRL* crl = X509_CRL_get_freshest(crls, time);
      if (crl == nullptr) {
        if (!report(ctx, x, i, X509_V_ERR_UNABLE_TO_GET_CRL)) return free_crl_list(crls), EVP_PKEY_free(key), 0;
      } else {
        if (rec != nullptr) rec->current_crl = crl;
        // From here each check runs only while go is nonzero, so a refusal by the callback skips
        // the rest and reaches the one exit that frees the list and the key.
        int go = 1;
        if (key != nullptr && !cached_verify(crl, key, CRYPTO_LOCK_X509_CRL, vorna::X509_CRL_verify)) {
          ctx->current_crl = crl;
          go = report(ctx, x, i, X509_V_ERR_CRL_SIGNATURE_FAILURE);
        }
        if (go && vorna::ASN1_TIME_to_tm(crl->crl->lastUpdate, &t) == nullptr) {
          ctx->current_crl = crl;
          go = report(ctx, x, i, X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD);
        } else if (go && tm_comp(&t, time) > 0) {
          ctx->current_crl = crl;
          go = report(ctx, x, i, X509_V_ERR_CRL_NOT_YET_VALID);
        }
        // nextUpdate is optional in a CRL; without it no expiry is checked.
        if (go && crl->crl->nextUpdate != nullptr) {
          if (vorna::ASN1_TIME_to_tm(crl->crl->nextUpdate, &t) == nullptr) {
            ctx->current_crl = crl;
            go = report(ctx, x, i, X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD);
          } else if (tm_comp(&t, time) < 0) {
            ctx->current_crl = crl;
            go = report(ctx, x, i, X509_V_ERR_CRL_HAS_EXPIRED);
          }
        }
        if (go && revoked(crl, x)) go = report(ctx, x, i, X509_V_ERR_CERT_REVOKED);
        if (!go) return free_crl_list(crls), EVP_PKEY_free(key), 0;
      }
      free_crl_list(crls);
    }
    EVP_PKEY_free(key);
    // The closing call with ok 1 comes once per level, even if the callback accepted problems
    // before, so the old error code has to be reset first.
    ctx->error = 0;
    ctx->error_depth = i;
    ctx->current_cert = x;
    if (!callback_of(ctx)(1, ctx)) return 0;
    // The certificate just handled supplies the key for the next one down.
    issuer = x;
  }
  return 1;
}

// The walk of a store without a verify function: signatures once, dates
// now, no CRLs.
int builtin_walk(X509_STORE_CTX* ctx) { return walk(ctx, nullptr, nullptr, nullptr, false); }

}  // namespace

int CADB_verify(X509_STORE_CTX* ctx) {
  X509_VERIFY_RECORD* rec = record_of(ctx);
  return walk(ctx, rec != nullptr ? rec->time : nullptr, rec != nullptr ? rec->crl_store : nullptr, rec, true);
}

int SSL_verify(X509_STORE_CTX* ctx) { return walk(ctx, nullptr, nullptr, nullptr, true); }

int X509_verify_cert(X509_STORE_CTX* ctx) {
  if (ctx == nullptr || ctx->cert == nullptr) {
    VORNA_ERR(ERR_LIB_X509, X509_F_X509_VERIFY_CERT, X509_R_NO_CERT_SET_FOR_US_TO_VERIFY);
    return -1;
  }
  // A chain already present in the context is kept and extended; otherwise it starts with the
  // target, which counts as the first untrusted certificate.
  if (ctx->chain == nullptr) {
    if ((ctx->chain = stack_new<X509>()) == nullptr || !stack_push(ctx->chain, ctx->cert)) {
      VORNA_ERR(ERR_LIB_X509, X509_F_X509_VERIFY_CERT, ERR_R_MALLOC_FAILURE);
      return 0;
    }
    CRYPTO_add(&ctx->cert->references, 1, CRYPTO_LOCK_X509);
    ctx->last_untrusted = 1;
  }
  auto push = [&](X509* x) {
    if (!stack_push(ctx->chain, x)) return false;
    // The chain owns a reference to each certificate in it, taken only once the push has
    // succeeded.
    CRYPTO_add(&x->references, 1, CRYPTO_LOCK_X509);
    return true;
  };
  auto last = [&] { return stack_value(ctx->chain, stack_num(ctx->chain) - 1); };
  // The smaller of the two bounds applies: a depth of 9 gives 9, a depth of 100 gives 32.
  const int limit = ctx->depth < X509_VERIFY_MAX_CHAIN ? ctx->depth : X509_VERIFY_MAX_CHAIN;
  bool too_long = false;

  // From the untrusted list.
  Stack<X509>* copy = ctx->untrusted != nullptr
                          ? reinterpret_cast<Stack<X509>*>(::OPENSSL_sk_dup(sk_raw(ctx->untrusted)))
                          : nullptr;
  // Works on a copy of the list, so that used certificates can be removed without touching the
  // caller's. The removal lets each entry serve only once, which ends the loop even if two
  // certificates name each other as issuer.
  while (copy != nullptr && !is_self_issued(last())) {
    if (stack_num(ctx->chain) >= limit) {
      too_long = true;
      break;
    }
    X509* x = X509_find_by_subject(copy, last()->cert_info->issuer);
    if (x == nullptr) break;
    if (!push(x)) {
      ::OPENSSL_sk_free(sk_raw(copy));
      VORNA_ERR(ERR_LIB_X509, X509_F_X509_VERIFY_CERT, ERR_R_MALLOC_FAILURE);
      return 0;
    }
    ::OPENSSL_sk_delete_ptr(sk_raw(copy), x);
    ++ctx->last_untrusted;
  }
  ::OPENSSL_sk_free(sk_raw(copy));

  X509* set_aside = nullptr;
  if (!too_long && is_self_issued(last())) {
    if (stack_num(ctx->chain) == 1) {
      if (!report(ctx, last(), 0, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)) return 0;
    } else {
      // A self-issued certificate supplied by the caller proves nothing by itself. It is taken off
      // the chain, with its reference, so that the store gets the chance to provide the top.
      set_aside = stack_delete(ctx->chain, stack_num(ctx->chain) - 1);
      --ctx->last_untrusted;
    }
  }

  // From the store.
  while (!too_long && !is_self_issued(last())) {
    if (stack_num(ctx->chain) >= limit) {
      too_long = true;
      break;
    }
    X509* child = last();
    Stack<X509>* found = X509_STORE_cert_by_subject_keyid(ctx, child->cert_info->issuer, child->cert_info->extensions,
                                                          nullptr);
    if (found == nullptr) break;
    // Only the first match is used. The chain takes its own reference before the list and its
    // references are released.
    const bool ok = push(stack_value(found, 0));
    free_x509_list(found);
    if (!ok) {
      X509_free(set_aside);
      VORNA_ERR(ERR_LIB_X509, X509_F_X509_VERIFY_CERT, ERR_R_MALLOC_FAILURE);
      return 0;
    }
  }

  // The top.
  X509* top = last();
  const int top_depth = stack_num(ctx->chain) - 1;
  int go = 1;
  if (too_long) {
    go = report(ctx, top, top_depth, X509_V_ERR_CERT_CHAIN_TOO_LONG);
  } else if (is_self_issued(top)) {
    // A complete chain is not enough: the self-issued top must also carry the trusted mark.
    if (top->trusted != 1)
      go = report(ctx, top, top_depth, X509_V_ERR_CERT_UNTRUSTED);
  } else if (set_aside != nullptr && X509_NAME_cmp(set_aside->cert_info->subject, top->cert_info->issuer) == 0) {
    if (stack_push(ctx->chain, set_aside)) {
      set_aside = nullptr;
      ctx->last_untrusted = stack_num(ctx->chain);
      go = report(ctx, last(), stack_num(ctx->chain) - 1, X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN);
    }
  } else {
    // last_untrusted counts the certificates that did not come from the store. With a target and
    // one untrusted intermediate it is 2; a chain of 3 then ended at a store certificate, a chain
    // of 2 never reached the store.
    const bool from_store = stack_num(ctx->chain) > ctx->last_untrusted;
    go = report(ctx, top, top_depth,
                from_store ? X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT : X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  }
  X509_free(set_aside);
  if (!go) return 0;
  // Keys certified without their domain parameters take them from above;
  // what this cannot do stays queued and the walk goes on.
  X509_get_pubkey_parameters(nullptr, ctx->chain);
  return ctx->verify != nullptr ? ctx->verify(ctx) : builtin_walk(ctx);
}

// ---- views ----

namespace {

// The release functions of the results this module attaches to views, for
// CERT_clean; installed when the library is loaded.
const bool g_view_hooks = [] {
  CERT_set_error_free(X509_VERIFY_ERROR_free);
  CERT_set_crl_free(CRL_free);
  return true;
}();

bool add_error(CERT* view, int code, uint64_t mask) {
  if (view->errors == nullptr && (view->errors = stack_new<X509_VERIFY_ERROR>()) == nullptr) return false;
  X509_VERIFY_ERROR* e = X509_VERIFY_ERROR_make(code, mask);
  if (e == nullptr) return false;
  // The list owns the error once it is pushed; only a failed push leaves it to be freed here.
  if (stack_push(view->errors, e)) return true;
  X509_VERIFY_ERROR_free(e);
  return false;
}

// The first problem of a certificate's extensions at its depth, 0 for none.
int extension_problem(const CERT* view, const X509_STORE_CTX* ctx) {
  const int depth = view->depth;
  for (int i = 0, n = stack_num(view->v3exts); i < n; ++i) {
    const CADB_V3EXT* e = stack_value(view->v3exts, i);
    // This applies at any depth, the target included: a critical extension that is unknown or did
    // not parse is a problem.
    if (e->critical && (e->unknown || !e->parsed)) return X509_V_ERR_UNKNOWN_CRITICAL_EXTENSION;
  }
  // The version field holds 2 for v3. The target and certificates of lower versions leave here, as
  // the CA rules below concern v3 issuers only.
  if (depth == 0 || view->version < 2) return 0;
  // A v3 certificate that issues must say it is a CA and may sign
  // certificates, whether or not the extensions are critical.
  const CADB_V3EXT* bc = CADB_V3EXT_ext_by_nid(view->v3exts, NID_basicConstraints);
  const auto* bcv = bc != nullptr && bc->parsed ? static_cast<const CADB_BASIC_CONSTRAINTS*>(bc->value.ptr) : nullptr;
  const CADB_V3EXT* ku = CADB_V3EXT_ext_by_nid(view->v3exts, NID_keyUsage);
  // Bit 5, value 0x20, is the right to sign certificates. The test applies only when the extension
  // is there and parsed.
  if (ku != nullptr && ku->parsed && (ku->value.word & (1u << 5)) == 0) return X509_V_ERR_INAPPROPRIATE_KEY_USAGE;
  if (bcv == nullptr || !bcv->ca) return X509_V_ERR_NOT_CA_CERT;
  if (bcv->pathlen >= 0) {
    // Non-self-issued intermediates below this CA.
    int below = 0;
    // Counts from index 1 to just below this CA. With the CA at depth 3 and ordinary intermediates
    // at 1 and 2, below is 2, which breaks a pathlen of 1 but not of 2. A negative pathlen sets no
    // limit.
    for (int j = 1; j < depth; ++j)
      if (!is_self_issued(stack_value(ctx->chain, j))) ++below;
    if (below > bcv->pathlen) return X509_V_ERR_CERT_CHAIN_TOO_LONG;
  }
  return 0;
}

}  // namespace

int CERT_verify_callback(int ok, X509_STORE_CTX* ctx) {
  X509_VERIFY_RECORD* rec = ctx != nullptr ? record_of(ctx) : nullptr;
  if (rec == nullptr || rec->views == nullptr) return 0;
  CERT* view = nullptr;
  // Views are matched by the identity of the X509 object, so several reports about one certificate
  // end up in the same view.
  for (int i = 0, n = stack_num(rec->views); i < n && view == nullptr; ++i)
    if (stack_value(rec->views, i)->x509 == ctx->current_cert) view = stack_value(rec->views, i);
  if (view == nullptr) {
    // A view first needed at depth 0 is the target's own, which only hands
    // its errors, CRL and depth to the caller's view: when that view was
    // split from the same certificate, the checks' fields are enough.
    const CERT* t = rec->target;
    if (ctx->error_depth == 0 && t != nullptr && t->x509 == ctx->current_cert && t->key_fingerprint != nullptr) {
      view = CERT_split_checks(ctx->current_cert);
    } else {
      // Splitting fingerprints the certificate's cached key, which other
      // verifications of the same store share.
      LockGuard g(CRYPTO_LOCK_X509, __FILE__, __LINE__);
      view = CERT_split(ctx->current_cert, 0);
    }
    if (view == nullptr) return 0;
    // The walk goes from the top down, so inserting at the front leaves the target first: root,
    // intermediate, target arrive in that order and are stored reversed.
    if (!stack_insert(rec->views, view, 0)) {
      CERT_free(view);
      return 0;
    }
  }
  view->depth = ctx->error_depth;
  if (view->crl == nullptr && rec->current_crl != nullptr) view->crl = CRL_split(rec->current_crl, -1);
  int code = ctx->error;
  // The extensions are examined on the closing call of a level, so their result is added once and
  // after the other problems.
  if (ok) code = extension_problem(view, ctx);
  if (code != 0 && !add_error(view, code, rec->mask)) return 0;
  // Once the problem is recorded the answer is 1, which keeps the walk going so that later
  // problems are found too.
  ctx->error = 0;
  return 1;
}

// Recurses to the top first and lets a 0 come down. With valid values 1, 1, 0 from target to root,
// the intermediate becomes 0 and then the target; a certificate that is already 0 stays so.
int CERT_set_valid(CERT* cert) {
  if (cert == nullptr) return 0;
  if (cert->issuer_cert == nullptr) return cert->valid;
  const int up = CERT_set_valid(cert->issuer_cert);
  if (cert->valid != 0) cert->valid = up;
  return cert->valid;
}

namespace {

int own_valid(const CERT* v) {
  // Errors marked as ignored stay in the list but do not make the view invalid.
  for (int i = 0, n = stack_num(v->errors); i < n; ++i)
    if (!stack_value(v->errors, i)->ignored) return 0;
  return 1;
}

void free_views(Stack<CERT>* s) { stack_pop_free(s, CERT_free); }

}  // namespace

int _CERT_verify(CERT* cert, X509_STORE* store, Stack<CERT>* certs, Stack<CRL>* crls, uint64_t mask,
                 const struct tm* time) {
  if (cert == nullptr || store == nullptr || cert->x509 == nullptr) {
    VORNA_ERR(ERR_LIB_PKCS7, 0, PKCS7_R_MISSING_ARGUMENT);
    return 0;
  }
  // Results of an earlier verification are released first, so a view can be verified repeatedly
  // without mixing old and new errors.
  cert->valid = 0;
  stack_pop_free(cert->errors, X509_VERIFY_ERROR_free);
  cert->errors = nullptr;
  CERT_free(cert->issuer_cert);
  cert->issuer_cert = nullptr;
  CRL_free(cert->crl);
  cert->crl = nullptr;

  Stack<X509>* untrusted = stack_new<X509>();
  for (int i = 0, n = stack_num(certs); i < n && untrusted != nullptr; ++i) {
    X509* x = stack_value(certs, i)->x509;
    // The list holds its own references, because it is later freed together with its elements.
    if (x != nullptr && stack_push(untrusted, x)) CRYPTO_add(&x->references, 1, CRYPTO_LOCK_X509);
  }
  X509_STORE* extra = nullptr;
  // The caller's CRLs go into a temporary store that lives only for this call, so the given store
  // does not gain them.
  if (stack_num(crls) > 0 && (extra = X509_STORE_new()) != nullptr) {
    X509_STORE_add_lookup(extra, X509_LOOKUP_local(), "cms", 0);
    for (int i = 0, n = stack_num(crls); i < n; ++i) X509_STORE_add_crl(extra, stack_value(crls, i)->crl);
  }
  X509_STORE_CTX ctx;
  X509_STORE_CTX_init(&ctx, store, cert->x509, untrusted);
  // This verification's own walk and callback; the store is left as it is.
  ctx.verify = CADB_verify;
  ctx.verify_cb = CERT_verify_callback;
  // The record lives on this stack frame and the context only points to it, so both are used only
  // within this call.
  X509_VERIFY_RECORD rec{stack_new<CERT>(), extra, time, mask, nullptr, cert};
  int failed = 0;
  if (rec.views == nullptr || !X509_STORE_CTX_set_ex_data(&ctx, 0, &rec)) {
    failed = 1;
  } else if (X509_verify_cert(&ctx) != 1) {
    // The walk ended early because the callback could not record: what was
    // recorded is incomplete, and the certificate stays invalid.
    failed = 1;
  }
  if (failed || stack_num(rec.views) == 0) {
    if (!add_error(cert, X509_V_ERR_OUT_OF_MEM, mask)) VORNA_ERR(ERR_LIB_PKCS7, 0, PKCS7_R_CALLBACK_FAILED);
    cert->valid = 0;
  } else {
    CERT* own = stack_delete(rec.views, 0);
    // Errors and CRL move to the caller's view. The pointers in own are cleared so that CERT_free
    // does not release what cert now holds.
    cert->errors = own->errors;
    own->errors = nullptr;
    cert->crl = own->crl;
    own->crl = nullptr;
    cert->depth = own->depth;
    CERT_free(own);
    cert->valid = own_valid(cert);
    CERT* below = cert;
    while (stack_num(rec.views) > 0) {
      CERT* v = stack_delete(rec.views, 0);
      v->valid = own_valid(v);
      // Each remaining view becomes the issuer of the one before it, and ownership passes along
      // this link; freeing the target's view later has to cover the whole chain.
      below->issuer_cert = v;
      below = v;
    }
    if (cert->issuer_cert != nullptr) {
      // The links must be complete before validity is passed down, since an invalid issuer at any
      // height also makes the target invalid.
      const int up = CERT_set_valid(cert->issuer_cert);
      if (cert->valid != 0) cert->valid = up;
    }
  }
  // After success the list is empty and only the container goes; after a failure it still owns the
  // views recorded so far.
  free_views(rec.views);
  stack_pop_free(untrusted, X509_free);
  X509_STORE_free(extra);
  X509_STORE_CTX_cleanup(&ctx);
  return cert->valid;
}

int CERT_verify(CERT* cert, X509_STORE* store, uint64_t mask, const struct tm* time) {
  return _CERT_verify(cert, store, nullptr, nullptr, mask, time);
}

}  // namespace vorna
