// Weak defaults of publickey/evp_pkey_pending.hpp: each finds nothing. The
// module that builds one defines it with that declaration and removes its
// line here.
#include "publickey/evp_pkey_pending.hpp"

#define VORNA_PENDING __attribute__((weak))

namespace vorna {

VORNA_PENDING EVP_PKEY* PEM_read_bio_PrivateKey(::BIO*, EVP_PKEY**, pem_password_cb, void*) { return nullptr; }

}  // namespace vorna
