// Stores, lookups and their level-ordered searches.
#include "certservices/x509_lu.hpp"

#include <cstring>

#include "certmodel/cert_split.hpp"
#include "certmodel/crl.hpp"
#include "certmodel/x509_cmp.hpp"
#include "core/buffer.hpp"
#include "core/err.hpp"
#include "core/lock.hpp"
#include "core/mem.hpp"
#include "core/path.hpp"

namespace vorna {

namespace {

// Public functions nest under this guard: X509_STORE_add_cert holds the lock while
// X509_LOOKUP_add_cert takes it again, which works only because the lock is recursive.
#define STORE_LOCK() LockGuard guard_(CRYPTO_LOCK_X509_STORE, __FILE__, __LINE__)

// Copies the terminator too, so s must be a real string; null means the allocation failed.
char* copy_text(const char* s) {
  const size_t n = std::strlen(s) + 1;
  char* p = static_cast<char*>(CRYPTO_malloc(n));
  if (p != nullptr) std::memcpy(p, s, n);
  return p;
}

// Compares the two names only; no signature is checked here.
bool self_issued(const X509* x) {
  return x->cert_info != nullptr && X509_NAME_cmp(x->cert_info->subject, x->cert_info->issuer) == 0;
}

// A missing certificate body or a missing serial on either side counts as no match, so the
// comparison below sees two real serials.
bool issuer_serial_match(const X509* x, const X509_NAME* name, const ::ASN1_INTEGER* serial) {
  if (x == nullptr || x->cert_info == nullptr || serial == nullptr || x->cert_info->serialNumber == nullptr)
    return false;
  return ::ASN1_STRING_cmp(x->cert_info->serialNumber, serial) == 0 &&
         X509_NAME_cmp(x->cert_info->issuer, name) == 0;
}

bool take_cert(Stack<X509>* list, X509* x) {
  // The list gets a reference of its own, taken before the push so that an entry is never in the
  // list uncounted. A failed push gives it back, and the caller's reference is untouched either
  // way.
  CRYPTO_add(&x->references, 1, CRYPTO_LOCK_X509);
  if (stack_push(list, x)) return true;
  X509_free(x);
  return false;
}

bool take_crl(Stack<X509_CRL>* list, X509_CRL* c) {
  // Same ownership rule as take_cert, with the count kept under the CRL lock.
  CRYPTO_add(&c->references, 1, CRYPTO_LOCK_X509_CRL);
  if (stack_push(list, c)) return true;
  X509_CRL_free(c);
  return false;
}

// The lookup's own lists, searched in order.
int own_by_subject_keyid(X509_LOOKUP* ctx, X509_NAME* name, X509_EXTENSIONS* exts, Stack<X509>* list, int all) {
  // The return value tells whether the pass ran, not whether it matched: an empty result still
  // gives 1. Callers compare the list's length before and after.
  STORE_LOCK();
  for (int i = 0, n = stack_num(ctx->certs); i < n; ++i) {
    X509* x = stack_value(ctx->certs, i);
    if (X509_name_keyid_cmp(x, name, exts) != 0) continue;
    // Matches appended before a failed push stay in the list with their references.
    if (!take_cert(list, x)) return 0;
    if (!all) break;
  }
  return 1;
}

int own_by_issuer_serial(X509_LOOKUP* ctx, X509_NAME* name, ::ASN1_INTEGER* serial, Stack<X509>* list, int all) {
  STORE_LOCK();
  for (int i = 0, n = stack_num(ctx->certs); i < n; ++i) {
    X509* x = stack_value(ctx->certs, i);
    if (!issuer_serial_match(x, name, serial)) continue;
    if (!take_cert(list, x)) return 0;
    // With all zero the first match in insertion order is the answer, even if later entries match
    // as well.
    if (!all) break;
  }
  return 1;
}

// The unnamed time parameter only fits the signature in the method table; CRLs are chosen by name
// and key identifier, whatever the time asked for.
int own_crl_by_issuer_keyid(X509_LOOKUP* ctx, X509* x, Stack<X509_CRL>* list, int all, const struct tm*) {
  STORE_LOCK();
  for (int i = 0, n = stack_num(ctx->crls); i < n; ++i) {
    X509_CRL* c = stack_value(ctx->crls, i);
    if (X509_CRL_name_keyid_cmp(c, x) != 0) continue;
    if (!take_crl(list, c)) return 0;
    if (!all) break;
  }
  return 1;
}

// The initialisers are positional and the CRL search comes first. The five nulls are new_item,
// free, init, shutdown and ctrl, for which the wrappers below have defaults.
const X509_LOOKUP_METHOD kLocal = {
    "local untrusted store", nullptr, nullptr, nullptr, nullptr, nullptr,
    own_crl_by_issuer_keyid, own_by_issuer_serial, own_by_subject_keyid,
};
// Runs the same searches as kLocal. What makes certificates trusted is the level given to
// X509_LOOKUP_new, not the choice of this table.
const X509_LOOKUP_METHOD kTrusted = {
    "trusted store", nullptr, nullptr, nullptr, nullptr, nullptr,
    own_crl_by_issuer_keyid, own_by_issuer_serial, own_by_subject_keyid,
};

// Kinds whose search is the own-list search need no second pass over it.
bool searches_own_lists(const X509_LOOKUP_METHOD* m) { return m == &kLocal || m == &kTrusted; }

// Adapter for CADB_by_dir, with the lookup travelling in arg. It reports 1 even for a file that
// held neither a certificate nor a CRL.
int add_file_cb(const char* path, void* arg) { return X509_LOOKUP_add_file(static_cast<X509_LOOKUP*>(arg), path); }

// Ends a store search. Only a list the search made itself is freed, and it is empty at that point,
// so freeing the container alone loses no references.
template <class List>
List* finish(List* list, bool made) {
  if (stack_num(list) > 0) return list;
  if (made) ::OPENSSL_sk_free(sk_raw(list));
  return nullptr;
}

}  // namespace

const X509_LOOKUP_METHOD* X509_LOOKUP_local() { return &kLocal; }
const X509_LOOKUP_METHOD* X509_LOOKUP_trusted() { return &kTrusted; }

// ---- store ----

X509_STORE* X509_STORE_new() {
  auto* s = static_cast<X509_STORE*>(CRYPTO_malloc(sizeof(X509_STORE)));
  if (s == nullptr) return nullptr;
  // Zeroing leaves current null, so adding a certificate fails until a lookup exists, and leaves
  // both verify hooks null.
  std::memset(s, 0, sizeof(*s));
  if ((s->lookups = stack_new<X509_LOOKUP>()) == nullptr) {
    CRYPTO_free(s);
    return nullptr;
  }
  s->references = 1;
  // Certificate searches stop at the first lookup with a hit, while CRL searches go on and gather
  // from every enabled lookup.
  s->cache = 0;
  s->crl_cache = 1;
  return s;
}

void X509_STORE_free(X509_STORE* store) {
  if (store == nullptr) return;
  // CRYPTO_add returns the new count, so only the holder that brings it to zero goes on to tear
  // the store down.
  if (CRYPTO_add(&store->references, -1, CRYPTO_LOCK_X509_STORE) > 0) return;
  {
    STORE_LOCK();
    for (int i = 0, n = stack_num(store->lookups); i < n; ++i) {
      X509_LOOKUP* l = stack_value(store->lookups, i);
      // Shutdown runs first, while the lookup and its method_data are still whole.
      X509_LOOKUP_shutdown(l);
      X509_LOOKUP_free(l);
    }
    ::OPENSSL_sk_free(sk_raw(store->lookups));
  }
  // The guard's block has ended here, so the lock is released before the store's memory goes.
  CRYPTO_free_ex_data(&store->ex_data);
  CRYPTO_free(store);
}

X509_LOOKUP* X509_STORE_add_lookup(X509_STORE* store, const X509_LOOKUP_METHOD* m, const char* name, int level) {
  if (store == nullptr) return nullptr;
  STORE_LOCK();
  // Names are unique within a store, and a duplicate yields null instead of the existing lookup.
  // Null or empty names are exempt, so a store can hold several unnamed lookups.
  if (name != nullptr && *name != '\0' && X509_STORE_get_lookup_by_name(store, name) != nullptr) return nullptr;
  X509_LOOKUP* l = X509_LOOKUP_new(m, name, level);
  if (l == nullptr) return nullptr;
  // The back pointer lets the file loaders find the store's current lookup.
  l->store_ctx = store;
  if (!stack_push(store->lookups, l)) {
    X509_LOOKUP_free(l);
    return nullptr;
  }
  // The newest lookup becomes the target of X509_STORE_add_cert and X509_STORE_add_crl. After
  // adding "file" and then "hash dir", later certificates go into "hash dir".
  store->current = l;
  return l;
}

// The result is borrowed: the store still owns the lookup and frees it in X509_STORE_free. Unnamed
// lookups can't be found this way.
X509_LOOKUP* X509_STORE_get_lookup_by_name(X509_STORE* store, const char* name) {
  if (store == nullptr || name == nullptr) return nullptr;
  STORE_LOCK();
  for (int i = 0, n = stack_num(store->lookups); i < n; ++i) {
    X509_LOOKUP* l = stack_value(store->lookups, i);
    if (l->name != nullptr && std::strcmp(l->name, name) == 0) return l;
  }
  return nullptr;
}

int X509_STORE_add_cert(X509_STORE* store, X509* x) {
  if (store == nullptr) return 0;
  STORE_LOCK();
  // A store without lookups has nowhere to put the certificate and answers 0. The lock spans both
  // reading current and adding to it.
  return store->current != nullptr ? X509_LOOKUP_add_cert(store->current, x) : 0;
}

int X509_STORE_add_crl(X509_STORE* store, X509_CRL* crl) {
  if (store == nullptr) return 0;
  STORE_LOCK();
  return store->current != nullptr ? X509_LOOKUP_add_crl(store->current, crl) : 0;
}

int X509_STORE_add_CERT(X509_STORE* store, const CERT* cert) {
  // The store shares the X509 inside the wrapper by reference, so the caller still frees its CERT.
  return cert != nullptr ? X509_STORE_add_cert(store, cert->x509) : 0;
}

int X509_STORE_add_CRL(X509_STORE* store, const CRL* crl) {
  return crl != nullptr ? X509_STORE_add_crl(store, crl->crl) : 0;
}

namespace {

// Level 1, then level 0; the first lookup that finds something ends the
// search unless the store collects all.
template <class Search>
Stack<X509>* store_cert_search(X509_STORE_CTX* ctx, Stack<X509>* list, Search search) {
  if (ctx == nullptr || ctx->ctx == nullptr) return nullptr;
  // Remembers who owns the list, since finish may free only one made here.
  const bool made = list == nullptr;
  if (made && (list = stack_new<X509>()) == nullptr) return nullptr;
  X509_STORE* store = ctx->ctx;
  STORE_LOCK();
  bool done = false;
  // Levels other than 1 and 0 are never visited: a lookup added with level 2 would get no
  // certificate search, though the CRL search, which ignores levels, would still ask it.
  for (int level = 1; level >= 0 && !done; --level) {
    for (int i = 0, n = stack_num(store->lookups); i < n && !done; ++i) {
      X509_LOOKUP* l = stack_value(store->lookups, i);
      if (l->level != level || l->disabled) continue;
      // The search's return value is dropped; the length of list is what tells a hit. Passing
      // cache as the all flag lets one setting govern both the search inside a lookup and the walk
      // across lookups.
      search(l, list, store->cache);
      if (stack_num(list) > 0 && !store->cache) done = true;
    }
  }
  return finish(list, made);
}

}  // namespace

Stack<X509>* X509_STORE_cert_by_subject_keyid(X509_STORE_CTX* ctx, X509_NAME* name, X509_EXTENSIONS* exts,
                                              Stack<X509>* list) {
  return store_cert_search(ctx, list, [&](X509_LOOKUP* l, Stack<X509>* out, int all) {
    X509_LOOKUP_cert_by_subject_keyid(l, name, exts, out, all);
  });
}

Stack<X509>* X509_STORE_cert_by_issuer_serial(X509_STORE_CTX* ctx, X509_NAME* name, ::ASN1_INTEGER* serial,
                                              Stack<X509>* list) {
  return store_cert_search(ctx, list, [&](X509_LOOKUP* l, Stack<X509>* out, int all) {
    X509_LOOKUP_cert_by_issuer_serial(l, name, serial, out, all);
  });
}

Stack<X509_CRL>* X509_STORE_crl_by_issuer_keyid(X509_STORE_CTX* ctx, X509* x, Stack<X509_CRL>* list,
                                                const struct tm* time) {
  if (ctx == nullptr || ctx->ctx == nullptr) return nullptr;
  const bool made = list == nullptr;
  if (made && (list = stack_new<X509_CRL>()) == nullptr) return nullptr;
  X509_STORE* store = ctx->ctx;
  STORE_LOCK();
  // CRLs are gathered in the order the lookups were added, without a pass per level.
  for (int i = 0, n = stack_num(store->lookups); i < n; ++i) {
    X509_LOOKUP* l = stack_value(store->lookups, i);
    if (l->disabled) continue;
    X509_LOOKUP_crl_by_issuer_keyid(l, x, list, store->crl_cache, time);
    if (stack_num(list) > 0 && !store->crl_cache) break;
  }
  return finish(list, made);
}

int X509_STORE_load_locations(X509_STORE* store, const char* file, const char* dir) {
  if (store == nullptr || (file == nullptr && dir == nullptr)) return 0;
  if (file != nullptr) {
    X509_LOOKUP* l = X509_STORE_get_lookup_by_name(store, "file");
    // A lookup already named "file" is reused whatever its kind, for example the
    // X509_LOOKUP_file() one from X509_STORE_set_default_paths. That works because
    // X509_LOOKUP_add_path fills the lookup's own lists, which every kind has.
    if (l == nullptr && (l = X509_STORE_add_lookup(store, X509_LOOKUP_local(), "file", 1)) == nullptr) return 0;
    // The result is dropped, so a final 1 means the lookups exist, not that anything was loaded.
    X509_LOOKUP_add_path(l, file, 0);
  }
  if (dir != nullptr) {
    X509_LOOKUP* l = X509_STORE_get_lookup_by_name(store, "hash dir");
    // Failing here leaves a "file" lookup added above in place, with whatever it loaded.
    if (l == nullptr && (l = X509_STORE_add_lookup(store, X509_LOOKUP_hash(), "hash dir", 1)) == nullptr) return 0;
    X509_LOOKUP_add_path(l, dir, 0);
  }
  return 1;
}

int X509_STORE_set_default_paths(X509_STORE* store) {
  if (store == nullptr) return 0;
  X509_LOOKUP* f = X509_STORE_get_lookup_by_name(store, "file");
  if (f == nullptr) f = X509_STORE_add_lookup(store, X509_LOOKUP_file(), "file", 1);
  // The default type makes the kind ignore the null path and use its built-in and environment
  // locations.
  if (f != nullptr) X509_LOOKUP_ctrl(f, X509_L_FILE_LOAD, nullptr, X509_FILETYPE_DEFAULT, nullptr);
  X509_LOOKUP* d = X509_STORE_get_lookup_by_name(store, "hash dir");
  if (d == nullptr) d = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir(), "hash dir", 1);
  if (d != nullptr) X509_LOOKUP_ctrl(d, X509_L_ADD_DIR, nullptr, X509_FILETYPE_DEFAULT, nullptr);
  // Default locations may well be absent, so their errors are discarded. This empties the thread's
  // whole queue, including entries from before the call.
  ERR_clear_error();
  return 1;
}

// ---- lookup ----

X509_LOOKUP* X509_LOOKUP_new(const X509_LOOKUP_METHOD* m, const char* name, int level) {
  auto* l = static_cast<X509_LOOKUP*>(CRYPTO_malloc(sizeof(X509_LOOKUP)));
  if (l == nullptr) return nullptr;
  // Leaves method_data, store_ctx and both lists null, and the lookup enabled.
  std::memset(l, 0, sizeof(*l));
  l->method = m;
  l->level = level;
  if (name != nullptr && *name != '\0' && (l->name = copy_text(name)) == nullptr) {
    CRYPTO_free(l);
    return nullptr;
  }
  // Cleaned up by hand: X509_LOOKUP_free would call the kind's free hook for an item whose
  // new_item failed.
  if (m != nullptr && m->new_item != nullptr && !m->new_item(l)) {
    CRYPTO_free(l->name);
    CRYPTO_free(l);
    return nullptr;
  }
  l->certs = stack_new<X509>();
  l->crls = stack_new<X509_CRL>();
  // From here on new_item has succeeded, so X509_LOOKUP_free is the right way out and lets the
  // kind release its data.
  if (l->certs == nullptr || l->crls == nullptr) {
    X509_LOOKUP_free(l);
    return nullptr;
  }
  return l;
}

void X509_LOOKUP_free(X509_LOOKUP* ctx) {
  if (ctx == nullptr) return;
  // The kind's hook goes first because it needs the lookup intact to reach method_data.
  if (ctx->method != nullptr && ctx->method->free != nullptr) ctx->method->free(ctx);
  CRYPTO_free(ctx->name);
  // Drops the one reference per entry that take_cert added; a certificate held elsewhere lives on.
  stack_pop_free(ctx->certs, X509_free);
  stack_pop_free(ctx->crls, X509_CRL_free);
  CRYPTO_free(ctx);
}

void X509_LOOKUP_enable(X509_LOOKUP* ctx) {
  if (ctx == nullptr) return;
  STORE_LOCK();
  ctx->disabled = 0;
}

void X509_LOOKUP_disable(X509_LOOKUP* ctx) {
  if (ctx == nullptr) return;
  STORE_LOCK();
  // Searches skip a disabled lookup, but it keeps its entries and can still be added to.
  ctx->disabled = 1;
}

int X509_LOOKUP_add_cert(X509_LOOKUP* ctx, X509* x) {
  if (ctx == nullptr || x == nullptr || ctx->certs == nullptr) return 0;
  STORE_LOCK();
  // Only self-issued certificates inherit the level. In a level 1 lookup a root with equal subject
  // and issuer gets 1, while an intermediate gets 0. The mark sits on the shared X509, so adding
  // the same object to another lookup overwrites it.
  x->trusted = self_issued(x) ? ctx->level : 0;
  return take_cert(ctx->certs, x) ? 1 : 0;
}

int X509_LOOKUP_add_crl(X509_LOOKUP* ctx, X509_CRL* crl) {
  if (ctx == nullptr || crl == nullptr || ctx->crls == nullptr) return 0;
  STORE_LOCK();
  return take_crl(ctx->crls, crl) ? 1 : 0;
}

int X509_LOOKUP_add_file(X509_LOOKUP* ctx, const char* path) {
  BUFFER* b = path != nullptr ? BUFFER_read_file(path) : nullptr;
  if (b != nullptr && b->length > 0) {
    // The bytes are tried as a certificate first and as a CRL only if that fails, so one file
    // yields at most one of the two.
    if (CERT* c = CERT_read(b->data, b->length)) {
      // The list takes its own reference, which is why the wrapper can be freed right after.
      X509_LOOKUP_add_cert(ctx, c->x509);
      CERT_free(c);
    } else if (CRL* r = CRL_read(b->data, b->length)) {
      X509_LOOKUP_add_crl(ctx, r->crl);
      CRL_free(r);
    }
  }
  BUFFER_free(b);
  // Failed parses are expected when a directory holds other files, so their errors are dropped,
  // along with anything queued earlier. The result is 1 in every case.
  ERR_clear_error();
  return 1;
}

int X509_LOOKUP_add_path(X509_LOOKUP* ctx, const char* path, uint64_t flags) {
  if (ctx == nullptr) return 0;
  return CADB_by_dir(path, flags, add_file_cb, ctx);
}

int X509_LOOKUP_init(X509_LOOKUP* ctx) {
  if (ctx == nullptr || ctx->method == nullptr) return 0;
  // A kind without the hook has nothing to prepare and counts as ready.
  return ctx->method->init != nullptr ? ctx->method->init(ctx) : 1;
}

int X509_LOOKUP_shutdown(X509_LOOKUP* ctx) {
  if (ctx == nullptr || ctx->method == nullptr) return 0;
  return ctx->method->shutdown != nullptr ? ctx->method->shutdown(ctx) : 1;
}

int X509_LOOKUP_ctrl(X509_LOOKUP* ctx, int cmd, const char* argc, long argl, char** ret) {
  if (ctx == nullptr || ctx->method == nullptr) return -1;
  // Three outcomes need telling apart: -1 for no lookup or method, 1 for a kind that takes no
  // commands, otherwise the hook's own answer.
  return ctx->method->ctrl != nullptr ? ctx->method->ctrl(ctx, cmd, argc, argl, ret) : 1;
}

int X509_LOOKUP_cert_by_subject_keyid(X509_LOOKUP* ctx, X509_NAME* name, X509_EXTENSIONS* exts, Stack<X509>* list,
                                      int all) {
  if (ctx == nullptr || ctx->method == nullptr || ctx->disabled || list == nullptr) return 0;
  const X509_LOOKUP_METHOD* m = ctx->method;
  if (!searches_own_lists(m)) {
    // The list may arrive with entries from other lookups, so a hit is a growth, not a non-empty
    // list: 2 before and 3 after means one was found here.
    const int before = stack_num(list);
    own_by_subject_keyid(ctx, name, exts, list, all);
    if (stack_num(list) > before && !all) return 1;
  }
  // Reached when the own lists gave nothing or all matches are wanted. For the local and trusted
  // kinds this call is the own-list search itself.
  return m->cert_by_subject_keyid != nullptr ? m->cert_by_subject_keyid(ctx, name, exts, list, all) : 0;
}

int X509_LOOKUP_cert_by_issuer_serial(X509_LOOKUP* ctx, X509_NAME* name, ::ASN1_INTEGER* serial, Stack<X509>* list,
                                      int all) {
  if (ctx == nullptr || ctx->method == nullptr || ctx->disabled || list == nullptr) return 0;
  const X509_LOOKUP_METHOD* m = ctx->method;
  if (!searches_own_lists(m)) {
    const int before = stack_num(list);
    own_by_issuer_serial(ctx, name, serial, list, all);
    if (stack_num(list) > before && !all) return 1;
  }
  return m->cert_by_issuer_serial != nullptr ? m->cert_by_issuer_serial(ctx, name, serial, list, all) : 0;
}

int X509_LOOKUP_crl_by_issuer_keyid(X509_LOOKUP* ctx, X509* x, Stack<X509_CRL>* list, int all,
                                    const struct tm* time) {
  if (ctx == nullptr || ctx->method == nullptr || ctx->disabled || list == nullptr) return 0;
  const X509_LOOKUP_METHOD* m = ctx->method;
  if (!searches_own_lists(m)) {
    const int before = stack_num(list);
    // Own CRLs are matched without regard to time; only the kind's search below can make use of
    // it.
    own_crl_by_issuer_keyid(ctx, x, list, all, time);
    if (stack_num(list) > before && !all) return 1;
  }
  return m->crl_by_issuer_keyid != nullptr ? m->crl_by_issuer_keyid(ctx, x, list, all, time) : 0;
}

}  // namespace vorna
