#include "keystore/pkey_evp.hpp"

namespace vorna {

// Until the key record lands its key cannot be reached.
__attribute__((weak)) EVP_PKEY* PKEY_evp(const PKEY*) { return nullptr; }

}  // namespace vorna
