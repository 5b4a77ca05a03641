/*
 * Lends out a record's EVP_PKEY without adding a reference.
 */
#include "keystore/pkey_evp.hpp"

#include "keystore/pkey.hpp"

namespace vorna {

EVP_PKEY* PKEY_evp(const PKEY* key) { return key != nullptr ? key->key : nullptr; }

}  // namespace vorna
