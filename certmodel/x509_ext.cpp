#include "certmodel/x509_ext.hpp"

#include <climits>
#include <cstdlib>

#include "certmodel/x509_name.hpp"
#include "core/obj_mac.hpp"

namespace vorna {

X509_EXTENSION* X509_EXTENSION_new() {
  auto* ex = static_cast<X509_EXTENSION*>(std::calloc(1, sizeof(X509_EXTENSION)));
  if (ex != nullptr) {
    ex->object = OBJ_nid2obj(NID_undef);
    ex->value = ::ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
    if (ex->value != nullptr) return ex;
    std::free(ex);
  }
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_X509_EXTENSION_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void X509_EXTENSION_free(X509_EXTENSION* ex) {
  if (ex == nullptr) return;
  ASN1_OBJECT_free(ex->object);
  vorna::ASN1_STRING_free(ex->value);
  std::free(ex);
}

int i2d_X509_EXTENSION(const X509_EXTENSION* ex, unsigned char** pp) {
  if (ex == nullptr) return 0;
  const int o = i2d_ASN1_OBJECT(ex->object, nullptr);
  const int c = ex->critical ? i2d_ASN1_BOOLEAN(1, nullptr) : 0;
  const int v = vorna::i2d_ASN1_OCTET_STRING(ex->value, nullptr);
  if (o < 0 || c < 0 || v < 0 || o > INT_MAX / 4 || v > INT_MAX / 4) return -1;
  const int total = asn1_object_size(1, o + c + v, V_ASN1_SEQUENCE);
  if (pp == nullptr || *pp == nullptr) return total;
  asn1_put_header(pp, 1, o + c + v, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  i2d_ASN1_OBJECT(ex->object, pp);
  if (ex->critical) i2d_ASN1_BOOLEAN(1, pp);
  vorna::i2d_ASN1_OCTET_STRING(ex->value, pp);
  return total;
}

X509_EXTENSION* d2i_X509_EXTENSION(X509_EXTENSION** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_X509_EXTENSION, pp, length);
  X509_EXTENSION* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = X509_EXTENSION_new()) == nullptr) {
    f.fail(ASN1_R_NESTED_ASN1_ERROR);
    return nullptr;
  }
  bool ok = f.open() && f.member(&vorna::d2i_ASN1_OBJECT, &ret->object);
  if (ok) {
    ret->critical = 0;
    if (f.next_is(V_ASN1_BOOLEAN, V_ASN1_UNIVERSAL)) {
      const unsigned char* q = f.pos();
      int b = 0;
      ok = d2i_ASN1_BOOLEAN(&b, &q, f.left()) != nullptr ? f.advance(q) : f.fail(ASN1_R_NESTED_ASN1_ERROR);
      ret->critical = b ? 1 : 0;
    }
  }
  ok = ok && f.member(&vorna::d2i_ASN1_OCTET_STRING, &ret->value) && f.close();
  if (!ok) {
    if (made) X509_EXTENSION_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

X509_EXTENSION* X509_EXTENSION_dup(const X509_EXTENSION* ex) {
  return ASN1_dup(i2d_X509_EXTENSION, d2i_X509_EXTENSION, ex);
}

namespace {

X509_EXTENSION* create(X509_EXTENSION** ex, const ASN1_OBJECT* obj, int crit, const ::ASN1_STRING* data,
                       int func) {
  X509_EXTENSION* ret = ex != nullptr && *ex != nullptr ? *ex : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = X509_EXTENSION_new()) == nullptr) return nullptr;
  ASN1_OBJECT* o = obj != nullptr ? OBJ_dup(obj) : nullptr;
  bool ok = o != nullptr;
  if (ok) {
    ASN1_OBJECT_free(ret->object);
    ret->object = o;
    ret->critical = crit != 0 ? 1 : 0;
    if (data != nullptr) {
      ::ERR_set_mark();
      ok = ::ASN1_STRING_set(ret->value, data->data, data->length) == 1;
      ::ERR_pop_to_mark();
      if (!ok) VORNA_ERR(ERR_LIB_X509, func, ERR_R_MALLOC_FAILURE);
    }
  }
  if (!ok) {
    if (made) X509_EXTENSION_free(ret);
    return nullptr;
  }
  if (ex != nullptr) *ex = ret;
  return ret;
}

}  // namespace

X509_EXTENSION* X509_EXTENSION_create_by_NID(X509_EXTENSION** ex, int nid, int crit, const ::ASN1_STRING* data) {
  const ASN1_OBJECT* obj = nid != NID_undef ? OBJ_nid2obj(nid) : nullptr;
  if (obj == nullptr) {
    VORNA_ERR(ERR_LIB_X509, X509_F_X509_EXTENSION_CREATE_BY_NID, X509_R_UNKNOWN_NID);
    return nullptr;
  }
  return create(ex, obj, crit, data, X509_F_X509_EXTENSION_CREATE_BY_NID);
}

X509_EXTENSION* X509_EXTENSION_create_by_OBJ(X509_EXTENSION** ex, const ASN1_OBJECT* obj, int crit,
                                             const ::ASN1_STRING* data) {
  if (obj == nullptr || obj->length <= 0) {
    VORNA_ERR(ERR_LIB_X509, X509_F_X509_EXTENSION_CREATE_BY_OBJ, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  return create(ex, obj, crit, data, X509_F_X509_EXTENSION_CREATE_BY_OBJ);
}

X509_EXTENSIONS* d2i_X509_EXTENSIONS(X509_EXTENSIONS** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_X509_EXTENSIONS, pp, length);
  if (!f.open()) return nullptr;
  X509_EXTENSIONS* sk = a != nullptr ? *a : nullptr;
  const bool made = sk == nullptr;
  if (made && (sk = stack_new<X509_EXTENSION>()) == nullptr) {
    f.fail(ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  while (!f.failed() && f.more()) {
    const unsigned char* q = f.pos();
    X509_EXTENSION* ex = d2i_X509_EXTENSION(nullptr, &q, f.left());
    if (ex == nullptr) {
      f.fail(ASN1_R_NESTED_ASN1_ERROR);
    } else if (!f.advance(q)) {
      X509_EXTENSION_free(ex);
    } else if (!stack_push(sk, ex)) {
      X509_EXTENSION_free(ex);
      f.fail(ERR_R_MALLOC_FAILURE);
    }
  }
  if (f.failed() || !f.close()) {
    if (made) X509_EXTENSIONS_free(sk);
    return nullptr;
  }
  if (a != nullptr) *a = sk;
  f.finish(pp);
  return sk;
}

int i2d_X509_EXTENSIONS(const X509_EXTENSIONS* exts, unsigned char** pp) {
  return i2d_ASN1_SET(exts, pp, &i2d_X509_EXTENSION, V_ASN1_SEQUENCE);
}

void X509_EXTENSIONS_free(X509_EXTENSIONS* exts) { stack_pop_free(exts, &X509_EXTENSION_free); }

}  // namespace vorna
