// Writing and reading helpers shared by the PKCS#7 codecs (not part of the
// interface).
#pragma once

#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/asn1_frame.hpp"
#include "core/asn1_set_sorted.hpp"
#include "messages/p7_asn1.hpp"

namespace vorna::p7der {

// Member lengths summed; -1 sticks once a member cannot be encoded.
struct Sum {
  long v = 0;
  Sum& operator+=(int n) {
    if (v < 0 || n < 0 || v > INT_MAX / 2 - n)
      v = -1;
    else
      v += n;
    return *this;
  }
};

// A constructed element whose content `body(p)` writes (or measures when p
// is NULL), under tag/class, in the definite form.
template <class F>
int constructed(unsigned char** pp, F&& body, int tag = V_ASN1_SEQUENCE, int cls = V_ASN1_UNIVERSAL) {
  const long c = body(nullptr);
  if (c < 0 || c > INT_MAX / 2) return -1;
  const int total = asn1_object_size(1, static_cast<int>(c), tag);
  if (pp == nullptr || *pp == nullptr) return total;
  asn1_put_header(pp, 1, static_cast<int>(c), tag, cls);
  if (body(pp) < 0) return -1;
  return total;
}

// The pointer a member writer gets: NULL while measuring.
inline unsigned char** out(unsigned char** pp) { return pp != nullptr && *pp != nullptr ? pp : nullptr; }

// Writes an element with `write`, then gives it the context tag [num]
// (keeping its constructed bit): an IMPLICIT member.
template <class F>
int implicit(unsigned char** pp, int num, F&& write) {
  if (pp == nullptr || *pp == nullptr) return write(nullptr);
  unsigned char* start = *pp;
  const int n = write(pp);
  if (n > 0) *start = static_cast<unsigned char>((*start & 0x20) | 0x80 | num);
  return n;
}

// A zeroed record; NULL with (13, func, malloc failure).
template <class T>
T* new_record(int func) {
  auto* a = static_cast<T*>(std::calloc(1, sizeof(T)));
  if (a == nullptr) VORNA_ERR(ERR_LIB_ASN1, func, ERR_R_MALLOC_FAILURE);
  return a;
}

// INTEGER in libcrypto's bytes; -1 for NULL.
int i2d_integer(const ::ASN1_INTEGER* a, unsigned char** pp);
::ASN1_INTEGER* d2i_integer(::ASN1_INTEGER** a, const unsigned char** pp, long length);
// A new INTEGER 0.
::ASN1_INTEGER* integer_zero();
long integer_value(const ::ASN1_INTEGER* a);
::ASN1_STRING* new_octets();

// An OCTET STRING in the primitive or the constructed form (chunks of any
// depth, definite or indefinite), under tag/class; the contents are copied
// once. Function 126 on failure.
::ASN1_STRING* d2i_octets(::ASN1_STRING** a, const unsigned char** pp, long length, int tag, int cls);
inline ::ASN1_STRING* d2i_octets_u(::ASN1_STRING** a, const unsigned char** pp, long length) {
  return d2i_octets(a, pp, length, V_ASN1_OCTET_STRING, V_ASN1_UNIVERSAL);
}
inline ::ASN1_STRING* d2i_octets_ctx0(::ASN1_STRING** a, const unsigned char** pp, long length) {
  return d2i_octets(a, pp, length, 0, V_ASN1_CONTEXT_SPECIFIC);
}
int i2d_octets(const ::ASN1_STRING* a, unsigned char** pp);

// Stack helpers.
template <class T>
void stack_free(Stack<T>** s, void (*f)(T*)) {
  stack_pop_free(*s, f);
  *s = nullptr;
}

}  // namespace vorna::p7der
