// A small DER writer for the request and body codecs: a SEQUENCE of parts,
// each a function that measures itself when given NULL (or a NULL cursor)
// and writes itself otherwise.
#pragma once

#include <cstdlib>
#include <functional>
#include <initializer_list>

#include "core/asn1_frame.hpp"
#include "core/err.hpp"

namespace vorna {

using DerPart = std::function<int(unsigned char**)>;

// An absent optional field.
inline int der_none(unsigned char**) { return 0; }
// The parts under one constructed header of the universal tag; -1 when a
// part fails.
int der_sequence(std::initializer_list<DerPart> parts, unsigned char** pp, int tag = V_ASN1_SEQUENCE);
// The part with its first byte set to 0x80 + number (constructed bit kept).
DerPart der_tagged(DerPart inner, int number);

// A zeroed record, or NULL with (13, func, 33).
template <class T>
T* der_new_record(int func) {
  auto* r = static_cast<T*>(std::calloc(1, sizeof(T)));
  if (r == nullptr) VORNA_ERR(ERR_LIB_ASN1, func, ERR_R_MALLOC_FAILURE);
  return r;
}

// Runs the body of a SEQUENCE decoder: takes *a or a new record, calls
// read(f, ret) between open and close, frees a record it made when a step
// fails (a record passed in is left to the caller).
template <class T, class R>
T* der_decode(int func, T** a, const unsigned char** pp, long length, T* (*xnew)(), void (*xfree)(T*), R read) {
  return d2i_record(func, a, pp, length, xnew, xfree, ASN1_R_NESTED_ASN1_ERROR, read);
}

}  // namespace vorna
