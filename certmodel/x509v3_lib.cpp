// Generic extension-list operations and the certificate's accessors.
#include "certmodel/x509v3_lib.hpp"

#include "core/err.hpp"

namespace vorna {

namespace {

// The certificate's own list, or NULL when the certificate, its body or the list is absent. The
// X509_ lookups below thus treat all three cases alike.
X509_EXTENSIONS* body_exts(const X509* x) {
  return x != nullptr && x->cert_info != nullptr ? x->cert_info->extensions : nullptr;
}

}  // namespace

int X509v3_get_ext_count(const X509_EXTENSIONS* x) { return stack_num(x); }

X509_EXTENSION* X509v3_get_ext(const X509_EXTENSIONS* x, int loc) {
  if (x == nullptr || loc < 0 || loc >= stack_num(x)) return nullptr;
  return stack_value(x, loc);
}

int X509v3_get_ext_by_NID(const X509_EXTENSIONS* x, int nid, int lastpos) {
  const ASN1_OBJECT* obj = OBJ_nid2obj(nid);
  // An unknown NID gives -2, not -1, so a loop over matches has to stop on any negative result.
  if (obj == nullptr) return -2;
  return X509v3_get_ext_by_OBJ(x, obj, lastpos);
}

int X509v3_get_ext_by_OBJ(const X509_EXTENSIONS* x, const ASN1_OBJECT* obj, int lastpos) {
  if (x == nullptr || obj == nullptr) return -1;
  // Any negative lastpos starts the search at index 0. To walk the matches, pass back the last
  // index found: with matches at 1 and 4, lastpos -1 gives 1, then 1 gives 4, then 4 gives -1.
  if (lastpos < 0) lastpos = -1;
  for (int i = lastpos + 1, n = stack_num(x); i < n; ++i)
    if (OBJ_cmp(stack_value(x, i)->object, obj) == 0) return i;
  return -1;
}

int X509v3_get_ext_by_critical(const X509_EXTENSIONS* x, int crit, int lastpos) {
  if (x == nullptr) return -1;
  if (lastpos < 0) lastpos = -1;
  // Both sides are reduced to true or false before comparing, so crit 1 also matches a stored flag
  // of 255.
  const bool want = crit != 0;
  for (int i = lastpos + 1, n = stack_num(x); i < n; ++i)
    if ((stack_value(x, i)->critical != 0) == want) return i;
  return -1;
}

X509_EXTENSION* X509v3_delete_ext(X509_EXTENSIONS* x, int loc) {
  if (x == nullptr || loc < 0 || loc >= stack_num(x)) return nullptr;
  return stack_delete(x, loc);
}

X509_EXTENSIONS* X509v3_add_ext(X509_EXTENSIONS** x, const X509_EXTENSION* ex, int loc) {
  if (x == nullptr || ex == nullptr) {
    VORNA_ERR(ERR_LIB_X509, X509_F_X509V3_ADD_EXT, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  X509_EXTENSIONS* sk = *x;
  // Remembers who owns the list: on failure only a list made here may be freed, never the
  // caller's.
  const bool made = sk == nullptr;
  if (made && (sk = stack_new<X509_EXTENSION>()) == nullptr) {
    VORNA_ERR(ERR_LIB_X509, X509_F_X509V3_ADD_EXT, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  const int n = stack_num(sk);
  // With three extensions, loc -1 and loc 7 both become 3, the append position.
  if (loc < 0 || loc > n) loc = n;
  X509_EXTENSION* copy = X509_EXTENSION_dup(ex);
  // The list owns the copy only once it is inserted, so until then it is freed here. *x is written
  // after that, so a failed call leaves the caller's pointer as it was.
  if (copy == nullptr || !stack_insert(sk, copy, loc)) {
    X509_EXTENSION_free(copy);
    if (made) X509_EXTENSIONS_free(sk);
    VORNA_ERR(ERR_LIB_X509, X509_F_X509V3_ADD_EXT, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  *x = sk;
  return sk;
}

int X509_get_ext_count(const X509* x) { return X509v3_get_ext_count(body_exts(x)); }
X509_EXTENSION* X509_get_ext(const X509* x, int loc) { return X509v3_get_ext(body_exts(x), loc); }
int X509_get_ext_by_NID(const X509* x, int nid, int lastpos) { return X509v3_get_ext_by_NID(body_exts(x), nid, lastpos); }
int X509_get_ext_by_OBJ(const X509* x, const ASN1_OBJECT* obj, int lastpos) {
  return X509v3_get_ext_by_OBJ(body_exts(x), obj, lastpos);
}
int X509_get_ext_by_critical(const X509* x, int crit, int lastpos) {
  return X509v3_get_ext_by_critical(body_exts(x), crit, lastpos);
}
X509_EXTENSION* X509_delete_ext(X509* x, int loc) { return X509v3_delete_ext(body_exts(x), loc); }
int X509_add_ext(X509* x, const X509_EXTENSION* ex, int loc) {
  if (x == nullptr || x->cert_info == nullptr) return 0;
  // Passes the address of the body's field, so that a first extension creates the list inside the
  // certificate.
  return X509v3_add_ext(&x->cert_info->extensions, ex, loc) != nullptr ? 1 : 0;
}

}  // namespace vorna
