// The extension method registry: an array of method records kept in NID
// order. Every add inserts after the records of equal NID, so the order is
// settled by the writers and a lookup only bisects.
#include "certmodel/x509v3_ext.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "certmodel/x509_ext.hpp"
#include "core/err.hpp"

namespace vorna {

namespace {

// Constant-initialized state with no destructor: the registry is used by the
// library's own load and unload steps, outside the order of static objects.
pthread_rwlock_t g_lock = PTHREAD_RWLOCK_INITIALIZER;
// Array of g_cap slots with the first g_num in use, ascending by ext_nid. The array belongs to the
// registry, the records only when they carry X509V3_EXT_DYNAMIC. All three variables are guarded
// by g_lock.
X509V3_EXT_METHOD** g_methods = nullptr;
int g_num = 0;
int g_cap = 0;

// Releases the lock on every return path of the scope that holds it.
struct ReadLock {
  ReadLock() { pthread_rwlock_rdlock(&g_lock); }
  ~ReadLock() { pthread_rwlock_unlock(&g_lock); }
};
// A function holding this must not call another one here that locks, since g_lock is not
// recursive.
struct WriteLock {
  WriteLock() { pthread_rwlock_wrlock(&g_lock); }
  ~WriteLock() { pthread_rwlock_unlock(&g_lock); }
};

// Index of the first record whose NID is above nid (after equal ones).
int upper_bound(int nid) {
  // With NIDs 5, 7, 7, 9 and nid 7, mid 2 moves lo to 3, then mid 3 moves hi to 3: the new record
  // goes in behind both sevens.
  int lo = 0, hi = g_num;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (g_methods[mid]->ext_nid <= nid)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

}  // namespace

int X509V3_EXT_add(X509V3_EXT_METHOD* ext) {
  if (ext == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_X509V3_EXT_ADD, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  WriteLock lock;
  if (g_num == g_cap) {
    // Capacity runs 64, 128, 256 and so on. The globals change only after realloc succeeds, so on
    // failure the old array remains in use.
    const int cap = g_cap == 0 ? 64 : g_cap * 2;
    auto* grown = static_cast<X509V3_EXT_METHOD**>(std::realloc(g_methods, sizeof(*g_methods) * static_cast<size_t>(cap)));
    if (grown == nullptr) {
      VORNA_ERR(ERR_LIB_X509V3, X509V3_F_X509V3_EXT_ADD, ERR_R_MALLOC_FAILURE);
      return 0;
    }
    g_methods = grown;
    g_cap = cap;
  }
  const int at = upper_bound(ext->ext_nid);
  // Moves the tail up one slot; the ranges overlap, hence memmove. The growth step above ensures
  // the extra slot exists.
  std::memmove(g_methods + at + 1, g_methods + at, sizeof(*g_methods) * static_cast<size_t>(g_num - at));
  g_methods[at] = ext;
  ++g_num;
  return 1;
}

// The registry keeps pointers into this array, so it must outlive its registration. Records added
// before a failure stay registered, and a NULL list counts as success.
int X509V3_EXT_add_list(X509V3_EXT_METHOD* extlist) {
  if (extlist == nullptr) return 1;
  for (; extlist->ext_nid != -1; ++extlist)
    if (!X509V3_EXT_add(extlist)) return 0;
  return 1;
}

const X509V3_EXT_METHOD* X509V3_EXT_get_nid(int nid) {
  if (nid < 0) return nullptr;
  ReadLock lock;
  // The first record of that NID (the one registered first).
  int lo = 0, hi = g_num;
  // The strict comparison finds the first equal record: for NIDs 5, 7, 7, 9 and nid 7 it ends at
  // index 1.
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (g_methods[mid]->ext_nid < nid)
      lo = mid + 1;
    else
      hi = mid;
  }
  // lo equals g_num when the registry is empty or every NID is lower. The pointer is used after
  // the lock is released, so a dynamic record is valid only until X509V3_EXT_cleanup.
  return lo < g_num && g_methods[lo]->ext_nid == nid ? g_methods[lo] : nullptr;
}

int X509V3_EXT_add_alias(int nid_to, int nid_from) {
  // The read lock is already released when this returns, so X509V3_EXT_add can take the write lock
  // below.
  const X509V3_EXT_METHOD* from = X509V3_EXT_get_nid(nid_from);
  if (from == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_X509V3_EXT_ADD_ALIAS, X509V3_R_EXTENSION_NOT_FOUND);
    return 0;
  }
  auto* copy = static_cast<X509V3_EXT_METHOD*>(std::malloc(sizeof(X509V3_EXT_METHOD)));
  if (copy == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_X509V3_EXT_ADD_ALIAS, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  *copy = *from;
  // The copy shares the original's function pointers and usr_data. If nid_to already has a method,
  // that earlier one is still the one lookups return.
  copy->ext_nid = nid_to;
  copy->ext_flags |= X509V3_EXT_DYNAMIC;
  if (!X509V3_EXT_add(copy)) {
    // A failed add has not stored the pointer, so the copy is still owned here.
    std::free(copy);
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_X509V3_EXT_ADD_ALIAS, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  return 1;
}

void X509V3_EXT_cleanup() {
  WriteLock lock;
  // The flag is read from each record, so this must run before the array is freed.
  for (int i = 0; i < g_num; ++i)
    if (g_methods[i]->ext_flags & X509V3_EXT_DYNAMIC) std::free(g_methods[i]);
  std::free(g_methods);
  // Resetting all three lets a later add start again from an empty registry.
  g_methods = nullptr;
  g_num = 0;
  g_cap = 0;
}

void X509V3_set_ctx(X509V3_CTX* ctx, X509* issuer, X509* subject, X509_REQ* req, X509_CRL* crl,
                    CRMF_CERT_TEMPLATE* tmpl, int flags, int keyid_src) {
  if (ctx == nullptr) return;
  // Also clears db_meth, db and list, which have no parameter here. The other pointers are stored
  // as given, without copying.
  std::memset(ctx, 0, sizeof(*ctx));
  ctx->issuer_cert = issuer;
  ctx->subject_cert = subject;
  ctx->subject_req = req;
  ctx->crl = crl;
  ctx->crmf_template = tmpl;
  ctx->flags = flags;
  ctx->keyid_src = keyid_src;
}

const X509V3_EXT_METHOD* X509V3_EXT_get(X509_EXTENSION* ext) {
  if (ext == nullptr) return nullptr;
  const int nid = OBJ_obj2nid(ext->object);
  if (nid == NID_undef) return nullptr;
  return X509V3_EXT_get_nid(nid);
}

void* X509V3_EXT_d2i(X509_EXTENSION* ext) {
  const X509V3_EXT_METHOD* m = X509V3_EXT_get(ext);
  // A method found implies ext is not NULL, so the order of these tests protects ext->value.
  if (m == nullptr || m->d2i == nullptr || ext->value == nullptr) return nullptr;
  // The decoder advances its pointer, so it gets a local one and the extension's own data pointer
  // stays put.
  const unsigned char* p = ext->value->data;
  return m->d2i(nullptr, &p, ext->value->length);
}

X509_EXTENSION* X509_EXTENSION_get_by_nid(Stack<X509_EXTENSION>* exts, int nid) {
  for (int i = 0, n = stack_num(exts); i < n; ++i) {
    X509_EXTENSION* ex = stack_value(exts, i);
    if (ex == nullptr || ex->object == nullptr) continue;
    // The NID found is stored in the object, so this search can write to the stack's entries; only
    // objects flagged as dynamic are changed.
    if (ex->object->nid == NID_undef && (ex->object->flags & ASN1_OBJECT_FLAG_DYNAMIC))
      ex->object->nid = OBJ_obj2nid(ex->object);
    if (OBJ_obj2nid(ex->object) == nid) return ex;
  }
  return nullptr;
}

char* hex_to_string(const unsigned char* buf, long len) {
  if (buf == nullptr || len < 0) return nullptr;
  ::ERR_set_mark();
  // The mark around the call removes errors it raises, so failure shows only as NULL.
  char* s = ::OPENSSL_buf2hexstr(buf, len);
  ::ERR_pop_to_mark();
  return s;
}

unsigned char* string_to_hex(const char* str, long* len) {
  if (str == nullptr || len == nullptr) return nullptr;
  ::ERR_set_mark();
  unsigned char* b = ::OPENSSL_hexstr2buf(str, len);
  ::ERR_pop_to_mark();
  return b;
}

bool v3_name_cmp(const char* name, const char* cmp) {
  if (name == nullptr || cmp == nullptr) return false;
  const size_t n = std::strlen(cmp);
  if (std::strncmp(name, cmp, n) != 0) return false;
  // Equal first n characters mean name is at least n long, so name[n] can be read. For the keyword
  // email, "emailx" fails because its next character is x.
  return name[n] == '\0' || name[n] == '.';
}

}  // namespace vorna
