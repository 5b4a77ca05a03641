// Typed functions seen through the untyped slots of X509V3_EXT_METHOD: each
// thunk calls its function with the value pointer cast back to the type the
// function takes, so no function is called through a pointer of another type.
#pragma once

#include <cstddef>
#include <tuple>

#include "certmodel/x509v3_ext.hpp"
#include "core/asn1_frame.hpp"

namespace vorna::v3thunk {

template <class F>
struct sig;
template <class R, class... A>
struct sig<R (*)(A...)> {
  template <std::size_t I>
  using arg = std::tuple_element_t<I, std::tuple<A...>>;
};
template <auto F, std::size_t I>
using arg_t = typename sig<decltype(F)>::template arg<I>;

template <auto F>
void* make() { return F(); }
template <auto F>
void release(void* v) { F(static_cast<arg_t<F, 0>>(v)); }
template <auto F>
void* d2i(void** a, const unsigned char** pp, long length) {
  return F(reinterpret_cast<arg_t<F, 0>>(a), pp, length);
}
template <auto F>
int i2d(void* v, unsigned char** pp) { return F(static_cast<arg_t<F, 0>>(v), pp); }
template <auto F>
char* i2s(const X509V3_EXT_METHOD* m, void* v) { return F(m, static_cast<arg_t<F, 1>>(v)); }
template <auto F>
void* s2i(const X509V3_EXT_METHOD* m, X509V3_CTX* c, const char* t) { return F(m, c, t); }
template <auto F>
CONF_VALUES* i2v(const X509V3_EXT_METHOD* m, void* v, CONF_VALUES* l) { return F(m, static_cast<arg_t<F, 1>>(v), l); }
template <auto F>
void* v2i(const X509V3_EXT_METHOD* m, X509V3_CTX* c, CONF_VALUES* l) { return F(m, c, l); }
template <auto F>
int i2r(const X509V3_EXT_METHOD* m, void* v, ::BIO* out, int indent) {
  return F(m, static_cast<arg_t<F, 1>>(v), out, indent);
}

// SEQUENCE { fields }: fields(p) writes the members through p (p NULL:
// only counts) and returns their length or -1.
template <class F>
int seq(unsigned char** pp, F fields) {
  const int len = fields(nullptr);
  if (len < 0) return -1;
  const int total = asn1_object_size(1, len, V_ASN1_SEQUENCE);
  if (pp == nullptr || *pp == nullptr) return total;
  asn1_put_header(pp, 1, len, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  if (fields(pp) != len) return -1;
  return total;
}

// Adds a member's length to sum; false when it failed or sum grows too big.
inline bool add(int* sum, int n) {
  if (n < 0 || *sum > (1 << 28) - n) return false;
  *sum += n;
  return true;
}

// An INTEGER member in libcrypto's form, libcrypto's entries dropped.
inline ::ASN1_INTEGER* d2i_integer(::ASN1_INTEGER** a, const unsigned char** pp, long length) {
  ::ERR_set_mark();
  ::ASN1_INTEGER* r = ::d2i_ASN1_INTEGER(a, pp, length);
  ::ERR_pop_to_mark();
  return r;
}
inline int i2d_integer(::ASN1_INTEGER* a, unsigned char** pp) {
  return a == nullptr ? -1 : i2d_ASN1_bytes(a, pp, V_ASN1_INTEGER, V_ASN1_UNIVERSAL);
}

}  // namespace vorna::v3thunk
