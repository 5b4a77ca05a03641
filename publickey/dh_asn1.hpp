// DER of Diffie-Hellman domain parameters (PKCS #3):
//   DHParameter ::= SEQUENCE { prime INTEGER, base INTEGER,
//                              privateValueLength INTEGER OPTIONAL }
#pragma once

#include "publickey/dh.hpp"

namespace vorna {

// Reads the parameters into a new DH object (p, g and the private-value
// length; no key). On success *a (when a is not NULL) is released and
// replaced, and *pp moves past the element. A failure pushes one entry of
// library 13 under function 136 (the codec frame's reasons; reason 4 also for
// a negative or zero prime or base) and returns NULL, *a and *pp unchanged.
DH* d2i_DHparams(DH** a, const unsigned char** pp, long length);
// Writes the parameters at *pp and moves it on, or only measures when pp or
// *pp is NULL; the length is written when it is above 0. Returns the encoded
// size, or -1 with (13, 177, 35) for a missing object, prime or base.
int i2d_DHparams(const DH* a, unsigned char** pp);

}  // namespace vorna
