// The key of a key record, as the CRL and request makers and the pair checks
// read it (NULL for a NULL record).
#pragma once

#include "publickey/evp.hpp"

namespace vorna {

struct PKEY;
EVP_PKEY* PKEY_evp(const PKEY* key);

}  // namespace vorna
