// Implicitly tagged INTEGER members shared by the subtree codec.
#pragma once

#include "core/asn1_frame.hpp"

namespace vorna {

// A primitive context-specific [tag] INTEGER decoded from a private copy that
// carries the INTEGER tag; (13, 126, 105 / 112) on failure.
::ASN1_INTEGER* v3_d2i_implicit_int(::ASN1_INTEGER** a, const unsigned char** pp, long length, int tag);

}  // namespace vorna
