// A small DER writer for the request and body codecs: a SEQUENCE of parts,
// each a function that measures itself when given NULL (or a NULL cursor)
// and writes itself otherwise.
#pragma once

#include <functional>
#include <initializer_list>

#include "core/asn1_frame.hpp"

namespace vorna {

using DerPart = std::function<int(unsigned char**)>;

// An absent optional field.
inline int der_none(unsigned char**) { return 0; }
// The parts under one constructed header of the universal tag; -1 when a
// part fails.
int der_sequence(std::initializer_list<DerPart> parts, unsigned char** pp, int tag = V_ASN1_SEQUENCE);
// The part with its first byte set to 0x80 + number (constructed bit kept).
DerPart der_tagged(DerPart inner, int number);

}  // namespace vorna
