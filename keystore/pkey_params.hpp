// Domain parameters on their own: DSA, GOST R 34.10-94 and elliptic-curve
// GOST parameters as an EVP_PKEY that holds only them.
#pragma once

#include "publickey/evp.hpp"

namespace vorna {

struct PKEY_PARAMS {
  int type;       // 116, 177 or 181
  int bits;       // size of p, or of the curve's field prime
  EVP_PKEY* key;  // the parameters only; owned
};

}  // namespace vorna
