// The key fingerprint that key records carry, declared here until its module
// of the certificate model lands.
#pragma once

#include "core/buffer.hpp"
#include "publickey/evp.hpp"

namespace vorna {

BUFFER* EVP_PKEY_get_finger_print(EVP_PKEY* key);

}  // namespace vorna
