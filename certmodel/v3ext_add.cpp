// Encoding pending lists into objects, with the deferred authority key
// identifier of self-signed certificates, and the list accessors of CRLs,
// revoked entries and requests.
#include "certmodel/v3ext_add.hpp"

#include "certmodel/v3_akey.hpp"
#include "core/err.hpp"

namespace vorna {

namespace {

// A missing CRL, a CRL without its inner part and one without extensions all give NULL here, so
// the readers below need no checks of their own.
X509_EXTENSIONS* crl_exts(const X509_CRL* c) { return c != nullptr && c->crl != nullptr ? c->crl->extensions : nullptr; }
X509_EXTENSIONS* rev_exts(const X509_REVOKED* r) { return r != nullptr ? r->extensions : nullptr; }

// The general rule: every entry in order through add (skipped for a NULL
// target).
template <class T, class Add>
int add_all(V3EXTS* list, X509V3_CTX* ctx, T* target, int func, Add add) {
  for (int i = 0, n = stack_num(list); i < n; ++i) {
    // Each pending entry is encoded just before it is added, so its encoding can depend on
    // extensions that earlier entries have put into the target.
    X509_EXTENSION* ext = V3EXT_i2d(stack_value(list, i), ctx);
    // With no target, the entries are still encoded, which makes the call a trial run of the whole
    // list.
    const bool ok = ext != nullptr && (target == nullptr || add(target, ext));
    // The encoded extension is freed whether or not it was added, so an add callback must not keep
    // this pointer.
    X509_EXTENSION_free(ext);
    if (!ok) {
      VORNA_ERR(ERR_LIB_X509V3, func, X509V3_R_FAILED);
      // Entries added before the failing one stay in the target; nothing is rolled back.
      return 0;
    }
  }
  return 1;
}

}  // namespace

int V3EXT_X509_add_exts(V3EXTS* list, X509V3_CTX* ctx, X509* x) {
  if (list == nullptr) return 1;
  // Makes the pending list reachable through ctx while entries are encoded. The pointer stays in
  // ctx after the return, so it must not be followed once the list is freed.
  if (ctx != nullptr) ctx->list = list;
  auto add = [](X509* c, X509_EXTENSION* e) { return X509_add_ext(c, e, -1) == 1; };
  // Only an authority key identifier marked AKID_DEFERRED needs two passes. Without one, the last
  // line of the function is the only pass.
  V3EXT* aki = V3EXT_get_v3ext_by_NID(list, NID_authorityKeyIdentifier);
  auto* akid = aki != nullptr ? static_cast<AUTHORITY_KEYID*>(aki->value) : nullptr;
  if (akid != nullptr && (akid->flags & AKID_DEFERRED)) {
    // First pass: the subject key identifier lands in x, then the authority
    // key identifier is taken from the issuer (x itself when self-signed).
    if (!add_all(list, ctx, x, X509V3_F_V3EXT_X509_ADD_EXTS, add)) return 0;
    // Has to come after the first pass: for a self-signed certificate the issuer is x, whose
    // subject key identifier exists only from then on. The result goes into the pending value
    // itself, so the second pass encodes the completed identifier.
    if (!AUTHORITY_KEYID_set(akid, ctx != nullptr ? ctx->issuer_cert : nullptr, akid->flags)) {
      VORNA_ERR(ERR_LIB_X509V3, X509V3_F_V3EXT_X509_ADD_EXTS, X509V3_R_FAILED);
      return 0;
    }
    // The first pass has already appended every entry, so the list is dropped before the second.
    // With two pending entries x ends up with 2 extensions; without this step it would be given 4.
    // Setting the pointer to NULL lets the next add start a new list.
    if (x != nullptr && x->cert_info != nullptr) {
      X509_EXTENSIONS_free(x->cert_info->extensions);
      x->cert_info->extensions = nullptr;
    }
  }
  return add_all(list, ctx, x, X509V3_F_V3EXT_X509_ADD_EXTS, add);
}

// One pass is enough here, as no deferred identifier is resolved for requests. A NULL list means
// nothing to add and counts as success.
int V3EXT_X509_REQ_add_exts(V3EXTS* list, X509V3_CTX* ctx, X509_REQ* req) {
  if (list == nullptr) return 1;
  if (ctx != nullptr) ctx->list = list;
  return add_all(list, ctx, req, X509V3_F_V3EXT_X509_REQ_ADD_EXTS,
                 [](X509_REQ* r, X509_EXTENSION* e) { return X509_REQ_add_ext(r, e) == 1; });
}

int V3EXT_CRMF_add_exts(V3EXTS* list, X509V3_CTX* ctx, CRMF_CERT_TEMPLATE* tmpl) {
  if (list == nullptr) return 1;
  if (ctx != nullptr) ctx->list = list;
  // Failures are recorded under the same function code as for certificates, so the error entry
  // alone does not tell the two apart.
  return add_all(list, ctx, tmpl, X509V3_F_V3EXT_X509_ADD_EXTS,
                 [](CRMF_CERT_TEMPLATE* t, X509_EXTENSION* e) { return CRMF_add_ext(t, e) == 1; });
}

int V3EXT_X509_CRL_add_exts(V3EXTS* list, X509V3_CTX* ctx, X509_CRL* crl) {
  if (list == nullptr) return 1;
  // The position -1 appends, so the CRL keeps the order of the pending list.
  return add_all(list, ctx, crl, X509V3_F_V3EXT_X509_CRL_ADD_EXTS,
                 [](X509_CRL* c, X509_EXTENSION* e) { return X509_CRL_add_ext(c, e, -1) == 1; });
}

int V3EXT_X509_REVOKED_add_exts(V3EXTS* list, X509V3_CTX* ctx, X509_REVOKED* rev) {
  if (list == nullptr) return 1;
  return add_all(list, ctx, rev, X509V3_F_V3EXT_X509_REVOKED_ADD_EXTS,
                 [](X509_REVOKED* r, X509_EXTENSION* e) { return X509_REVOKED_add_ext(r, e, -1) == 1; });
}

// NULL is returned directly only when the CRL or its inner part is missing; a CRL without
// extensions is left to the shared parser.
V3EXTS* V3EXT_X509_CRL_EXTENSIONS_parse(const X509_CRL* crl) {
  if (crl == nullptr || crl->crl == nullptr) return nullptr;
  return V3EXT_EXTENSIONS_parse(crl->crl->extensions);
}

V3EXTS* V3EXT_X509_REVOKED_EXTENSIONS_parse(const X509_REVOKED* r) {
  if (r == nullptr) return nullptr;
  return V3EXT_EXTENSIONS_parse(r->extensions);
}

int X509_CRL_get_ext_count(const X509_CRL* x) { return X509v3_get_ext_count(crl_exts(x)); }
X509_EXTENSION* X509_CRL_get_ext(const X509_CRL* x, int loc) { return X509v3_get_ext(crl_exts(x), loc); }
// The search begins after lastpos: pass -1 to start, then the index last found to get the next
// match.
int X509_CRL_get_ext_by_NID(const X509_CRL* x, int nid, int lastpos) {
  return X509v3_get_ext_by_NID(crl_exts(x), nid, lastpos);
}
int X509_CRL_get_ext_by_OBJ(const X509_CRL* x, const ASN1_OBJECT* obj, int lastpos) {
  return X509v3_get_ext_by_OBJ(crl_exts(x), obj, lastpos);
}
int X509_CRL_get_ext_by_critical(const X509_CRL* x, int crit, int lastpos) {
  return X509v3_get_ext_by_critical(crl_exts(x), crit, lastpos);
}
// The extension taken out is returned and no longer belongs to the CRL, so the caller has to free
// it.
X509_EXTENSION* X509_CRL_delete_ext(X509_CRL* x, int loc) { return X509v3_delete_ext(crl_exts(x), loc); }
int X509_CRL_add_ext(X509_CRL* x, const X509_EXTENSION* ex, int loc) {
  if (x == nullptr || x->crl == nullptr) return 0;
  // The address of the list pointer is passed, not the list, because the first extension added has
  // to create the list and store it in the CRL.
  return X509v3_add_ext(&x->crl->extensions, ex, loc) != nullptr ? 1 : 0;
}

int X509_REVOKED_get_ext_count(const X509_REVOKED* x) { return X509v3_get_ext_count(rev_exts(x)); }
X509_EXTENSION* X509_REVOKED_get_ext(const X509_REVOKED* x, int loc) { return X509v3_get_ext(rev_exts(x), loc); }
int X509_REVOKED_get_ext_by_NID(const X509_REVOKED* x, int nid, int lastpos) {
  return X509v3_get_ext_by_NID(rev_exts(x), nid, lastpos);
}
int X509_REVOKED_get_ext_by_OBJ(const X509_REVOKED* x, const ASN1_OBJECT* obj, int lastpos) {
  return X509v3_get_ext_by_OBJ(rev_exts(x), obj, lastpos);
}
int X509_REVOKED_get_ext_by_critical(const X509_REVOKED* x, int crit, int lastpos) {
  return X509v3_get_ext_by_critical(rev_exts(x), crit, lastpos);
}
// As with a CRL, the removed extension passes to the caller, who frees it.
X509_EXTENSION* X509_REVOKED_delete_ext(X509_REVOKED* x, int loc) { return X509v3_delete_ext(rev_exts(x), loc); }
int X509_REVOKED_add_ext(X509_REVOKED* x, const X509_EXTENSION* ex, int loc) {
  if (x == nullptr) return 0;
  // Takes the address for the same reason as the CRL version: an entry without extensions starts
  // with a NULL list.
  return X509v3_add_ext(&x->extensions, ex, loc) != nullptr ? 1 : 0;
}

// Unlike the CRL and revoked-entry versions there is no position argument; a new extension goes to
// the end. The result is 1 or 0, which the request callback above compares with 1.
int X509_REQ_add_ext(X509_REQ* req, const X509_EXTENSION* ex) {
  if (req == nullptr || req->req_info == nullptr) return 0;
  return X509v3_add_ext(&req->req_info->extensions, ex, -1) != nullptr ? 1 : 0;
}

}  // namespace vorna
