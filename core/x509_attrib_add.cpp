/*
 * Finds attributes in a stack by comparing registry objects, to replace one or to read its value.
 * Both uses share find, which reports a miss as an index not below the stack's size. Adding wraps
 * the value in an attribute before it touches the stack, so later failures must detach the value
 * again before freeing the wrapper. Reading can change the stack's contents, because several
 * values are merged in place.
 */
#include "core/x509_attrib_add.hpp"

#include <climits>
#include <vector>

namespace vorna {

namespace {

// With three attributes and the match at index 1, from 0 gives 1 and from 2 gives 3. A from beyond
// the end comes back unchanged, so callers compare with >=.
int find(const Stack<X509_ATTRIBUTE>* sk, int nid, int from) {
  const ASN1_OBJECT* o = OBJ_nid2obj(nid);
  if (o == nullptr) return stack_num(sk);
  int i = from < 0 ? 0 : from;
  for (const int n = stack_num(sk); i < n; ++i) {
    const X509_ATTRIBUTE* a = stack_value(sk, i);
    if (a != nullptr && a->object != nullptr && OBJ_cmp(a->object, o) == 0) break;
  }
  return i;
}

// Frees an attribute made here but leaves its value to the caller.
void drop_keeping_value(X509_ATTRIBUTE* a) {
  ASN1_TYPE* t = stack_value(a->value.set, 0);
  // Needs the one-value set that X509_ATTRIBUTE_create builds. As a NULL type without a pointer,
  // the ASN1_TYPE no longer refers to the caller's value when it is freed.
  t->type = V_ASN1_NULL;
  t->value.ptr = nullptr;
  X509_ATTRIBUTE_free(a);
}

}  // namespace

int add_attribute(Stack<X509_ATTRIBUTE>** sk, int nid, int atrtype, void* value, int multiple) {
  if (sk == nullptr) return 0;
  X509_ATTRIBUTE* a = X509_ATTRIBUTE_create(nid, atrtype, value);
  if (a == nullptr) return 0;
  const bool made = *sk == nullptr;
  if (made && (*sk = stack_new<X509_ATTRIBUTE>()) == nullptr) {
    *sk = nullptr;
    drop_keeping_value(a);
    return 0;
  }
  // With multiple set, -1 skips the search and leads to the push.
  const int at = multiple ? -1 : find(*sk, nid, 0);
  if (at >= 0 && at < stack_num(*sk)) {
    X509_ATTRIBUTE_free(stack_delete(*sk, at));
    if (stack_insert(*sk, a, at)) return 1;
  } else if (stack_push(*sk, a)) {
    return 1;
  }
  drop_keeping_value(a);
  return 0;
}

ASN1_TYPE* _get_attribute(Stack<X509_ATTRIBUTE>* sk, int nid, int* idx) {
  const int at = find(sk, nid, idx != nullptr ? *idx : 0);
  // The match itself is stored, so a caller looking for the next one must add 1 first.
  if (idx != nullptr) *idx = at;
  if (at >= stack_num(sk)) return nullptr;
  X509_ATTRIBUTE* a = stack_value(sk, at);
  if (a->single) return nullptr;
  const int n = stack_num(a->value.set);
  if (n == 0) return nullptr;
  if (n == 1) return stack_value(a->value.set, 0);
  // Several values: their encodings joined into one SEQUENCE-typed value.
  std::vector<unsigned char> all;
  for (int i = 0; i < n; ++i) {
    const ASN1_TYPE* t = stack_value(a->value.set, i);
    const int l = vorna::i2d_ASN1_TYPE(t, nullptr);
    if (l <= 0 || all.size() + static_cast<size_t>(l) > INT_MAX / 2) return nullptr;
    const size_t off = all.size();
    all.resize(off + static_cast<size_t>(l));
    // Taken after the resize, which may move the storage, and kept apart because the encoder
    // advances it. Encodings of 5 and 7 bytes start at offsets 0 and 5 and make 12 in all.
    unsigned char* w = all.data() + off;
    vorna::i2d_ASN1_TYPE(t, &w);
  }
  ASN1_TYPE* joined = ASN1_TYPE_new();
  ::ASN1_STRING* s = joined != nullptr ? ::ASN1_STRING_type_new(V_ASN1_SEQUENCE) : nullptr;
  // s is also NULL when joined is, so one test covers both allocations. The old values are still
  // in place here.
  if (s == nullptr || ::ASN1_STRING_set(s, all.data(), static_cast<int>(all.size())) != 1) {
    vorna::ASN1_STRING_free(s);
    ASN1_TYPE_free(joined);
    return nullptr;
  }
  ASN1_TYPE_set(joined, V_ASN1_SEQUENCE, s);
  while (stack_num(a->value.set) > 0) ASN1_TYPE_free(stack_delete(a->value.set, stack_num(a->value.set) - 1));
  // Pointers to the earlier values are dead from here on. A later call finds one value and returns
  // it directly.
  if (!stack_push(a->value.set, joined)) {
    ASN1_TYPE_free(joined);
    return nullptr;
  }
  return joined;
}

int X509_ATTRIBUTE_add(Stack<X509_ATTRIBUTE>** sk, int nid, int atrtype, void* value, int multiple) {
  return add_attribute(sk, nid, atrtype, value, multiple);
}

ASN1_TYPE* X509_ATTRIBUTE_get(Stack<X509_ATTRIBUTE>* sk, int nid) { return _get_attribute(sk, nid, nullptr); }

}  // namespace vorna
