// Weak defaults of publickey/evp_pkey_pending.hpp: each finds nothing. The
// module that builds one defines it with that declaration and removes its
// line here.
#include "publickey/evp_pkey_pending.hpp"

#define VORNA_PENDING __attribute__((weak))

namespace vorna {


}  // namespace vorna
