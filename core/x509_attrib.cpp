/*
 * Builds, encodes, decodes and frees an attribute whose value sits in a union, where single
 * decides which member is read, written or released. A new attribute starts in SET form, so
 * X509_ATTRIBUTE_create can push its value straight into the set. The decoder may switch the form
 * and must release the old value first. Copying goes through the encoder and the decoder.
 */
#include "core/x509_attrib.hpp"

#include <climits>
#include <cstdlib>

namespace vorna {

namespace {

void release_value(X509_ATTRIBUTE* a) {
  if (a->single)
    ASN1_TYPE_free(a->value.single);
  else
    stack_pop_free(a->value.set, ASN1_TYPE_free);
  // Clearing the pointer matters because the decoder may fail after this call, and
  // X509_ATTRIBUTE_free then releases the value again.
  a->value.ptr = nullptr;
}

}  // namespace

X509_ATTRIBUTE* X509_ATTRIBUTE_new() {
  auto* a = static_cast<X509_ATTRIBUTE*>(std::calloc(1, sizeof(X509_ATTRIBUTE)));
  // single is 0 from calloc, which matches the set stored here.
  if (a != nullptr && (a->value.set = stack_new<ASN1_TYPE>()) != nullptr) {
    a->object = OBJ_nid2obj(NID_undef);
    return a;
  }
  std::free(a);
  VORNA_ERR(ERR_LIB_ASN1, ASN1_F_X509_ATTRIBUTE_NEW, ERR_R_MALLOC_FAILURE);
  return nullptr;
}

void X509_ATTRIBUTE_free(X509_ATTRIBUTE* a) {
  if (a == nullptr) return;
  ASN1_OBJECT_free(a->object);
  release_value(a);
  std::free(a);
}

int i2d_X509_ATTRIBUTE(const X509_ATTRIBUTE* a, unsigned char** pp) {
  if (a == nullptr) return 0;
  const int o = i2d_ASN1_OBJECT(a->object, nullptr);
  // Stays -1 when the pointer of the chosen form is NULL, so the test below rejects an attribute
  // without a value.
  int v = -1;
  if (a->single)
    v = a->value.single != nullptr ? i2d_ASN1_TYPE(a->value.single, nullptr) : -1;
  else if (a->value.set != nullptr)
    v = i2d_ASN1_SET(a->value.set, nullptr, i2d_ASN1_TYPE, V_ASN1_SET);
  if (o <= 0 || v < 0 || o > INT_MAX / 4 || v > INT_MAX / 4) {
    VORNA_ERR(ERR_LIB_ASN1, ASN1_F_I2D_X509_ATTRIBUTE, ERR_R_PASSED_NULL_PARAMETER);
    return -1;
  }
  const int total = ::ASN1_object_size(1, o + v, V_ASN1_SEQUENCE);
  if (pp == nullptr || *pp == nullptr) return total;
  ::ASN1_put_object(pp, 1, o + v, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  i2d_ASN1_OBJECT(a->object, pp);
  if (a->single)
    i2d_ASN1_TYPE(a->value.single, pp);
  else
    i2d_ASN1_SET(a->value.set, pp, i2d_ASN1_TYPE, V_ASN1_SET);
  return total;
}

X509_ATTRIBUTE* d2i_X509_ATTRIBUTE(X509_ATTRIBUTE** a, const unsigned char** pp, long length) {
  D2iFrame f(ASN1_F_D2I_X509_ATTRIBUTE, pp, length);
  X509_ATTRIBUTE* ret = a != nullptr && *a != nullptr ? *a : nullptr;
  const bool made = ret == nullptr;
  if (made && (ret = X509_ATTRIBUTE_new()) == nullptr) {
    f.fail(ASN1_R_NESTED_ASN1_ERROR);
    return nullptr;
  }
  bool ok = f.open() && f.member(&vorna::d2i_ASN1_OBJECT, &ret->object);
  if (ok) {
    // Class and constructed bit count as well as the tag number 17: a first byte of 0x31 is a SET,
    // while 0xB1 (context class) or 0x11 (primitive) is read as a single value.
    const bool is_set = f.next_tag() == V_ASN1_SET && f.next_class() == V_ASN1_UNIVERSAL &&
                        (f.pos()[0] & V_ASN1_CONSTRUCTED) != 0;
    // This has to come before single changes, since release_value uses the old form to pick the
    // union member.
    release_value(ret);
    ret->single = is_set ? 0 : 1;
    if (is_set) {
      const unsigned char* q = f.pos();
      Stack<ASN1_TYPE>* s = d2i_ASN1_SET<ASN1_TYPE>(nullptr, &q, f.left(), &vorna::d2i_ASN1_TYPE, ASN1_TYPE_free);
      ret->value.set = s;
      // The set was decoded outside the frame with q, so the frame has to be moved up to where q
      // stopped.
      ok = s != nullptr ? f.advance(q) : f.fail(ASN1_R_NESTED_ASN1_ERROR);
    } else {
      ok = f.member(&vorna::d2i_ASN1_TYPE, &ret->value.single);
    }
  }
  if (ok) ok = f.close();
  if (!ok) {
    if (made) X509_ATTRIBUTE_free(ret);
    return nullptr;
  }
  f.finish(pp);
  if (a != nullptr) *a = ret;
  return ret;
}

X509_ATTRIBUTE* X509_ATTRIBUTE_dup(const X509_ATTRIBUTE* a) {
  return ASN1_dup(i2d_X509_ATTRIBUTE, d2i_X509_ATTRIBUTE, a);
}

X509_ATTRIBUTE* X509_ATTRIBUTE_create(int nid, int atrtype, void* value) {
  ASN1_OBJECT* obj = OBJ_nid2obj(nid);
  if (obj == nullptr) return nullptr;
  X509_ATTRIBUTE* a = X509_ATTRIBUTE_new();
  ASN1_TYPE* t = ASN1_TYPE_new();
  // Until the push succeeds t does not belong to a, so the two are freed separately.
  if (a == nullptr || t == nullptr || !stack_push(a->value.set, t)) {
    ASN1_TYPE_free(t);
    X509_ATTRIBUTE_free(a);
    return nullptr;
  }
  a->object = obj;
  // Setting the value is the last step, so no path that returns NULL has touched it.
  ASN1_TYPE_set(t, atrtype, value);
  return a;
}

}  // namespace vorna
