// The extension method registry: a vector of method records kept in NID
// order. Every add inserts after the records of equal NID, so the order is
// settled by the writers and a lookup only bisects.
#include "certmodel/x509v3_ext.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#include "certmodel/x509_ext.hpp"
#include "core/err.hpp"

namespace vorna {

namespace {

struct Registry {
  std::shared_mutex mu;
  std::vector<X509V3_EXT_METHOD*> methods;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every static destructor
  return *r;
}

bool nid_less(const X509V3_EXT_METHOD* a, const X509V3_EXT_METHOD* b) { return a->ext_nid < b->ext_nid; }

}  // namespace

int X509V3_EXT_add(X509V3_EXT_METHOD* ext) {
  if (ext == nullptr) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_X509V3_EXT_ADD, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  try {
    auto at = std::upper_bound(r.methods.begin(), r.methods.end(), ext, nid_less);
    r.methods.insert(at, ext);
  } catch (const std::bad_alloc&) {
    VORNA_ERR(ERR_LIB_X509V3, X509V3_F_X509V3_EXT_ADD, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  return 1;
}

int X509V3_EXT_add_list(X509V3_EXT_METHOD* extlist) {
  if (extlist == nullptr) return 1;
  for (; extlist->ext_nid != -1; ++extlist)
    if (!X509V3_EXT_add(extlist)) return 0;
  return 1;
}

const X509V3_EXT_METHOD* X509V3_EXT_get_nid(int nid) {
  if (nid < 0) return nullptr;
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  X509V3_EXT_METHOD key{};
  key.ext_nid = nid;
  auto at = std::lower_bound(r.methods.begin(), r.methods.end(), &key, nid_less);
  if (at == r.methods.end() || (*at)->ext_nid != nid) return nullptr;
  return *at;
}

int X509V3_EXT_add_alias(int nid_to, int nid_from) {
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
  copy->ext_nid = nid_to;
  copy->ext_flags |= X509V3_EXT_DYNAMIC;
  if (!X509V3_EXT_add(copy)) {
    std::free(copy);
    return 0;
  }
  return 1;
}

void X509V3_EXT_cleanup() {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  for (X509V3_EXT_METHOD* m : r.methods)
    if (m->ext_flags & X509V3_EXT_DYNAMIC) std::free(m);
  r.methods.clear();
  r.methods.shrink_to_fit();
}

void X509V3_set_ctx(X509V3_CTX* ctx, X509* issuer, X509* subject, X509_REQ* req, X509_CRL* crl,
                    CRMF_CERT_TEMPLATE* tmpl, int flags, int keyid_src) {
  if (ctx == nullptr) return;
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
  if (m == nullptr || m->d2i == nullptr || ext->value == nullptr) return nullptr;
  const unsigned char* p = ext->value->data;
  return m->d2i(nullptr, &p, ext->value->length);
}

X509_EXTENSION* X509_EXTENSION_get_by_nid(Stack<X509_EXTENSION>* exts, int nid) {
  for (int i = 0, n = stack_num(exts); i < n; ++i) {
    X509_EXTENSION* ex = stack_value(exts, i);
    if (ex == nullptr || ex->object == nullptr) continue;
    if (ex->object->nid == NID_undef && (ex->object->flags & ASN1_OBJECT_FLAG_DYNAMIC))
      ex->object->nid = OBJ_obj2nid(ex->object);
    if (OBJ_obj2nid(ex->object) == nid) return ex;
  }
  return nullptr;
}

char* hex_to_string(const unsigned char* buf, long len) {
  if (buf == nullptr || len < 0) return nullptr;
  ::ERR_set_mark();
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
  return name[n] == '\0' || name[n] == '.';
}

}  // namespace vorna
