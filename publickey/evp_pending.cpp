// Entry points of publickey/evp_sig.hpp whose modules are not in the library
// yet. Each default is weak: the module that builds the function defines it
// with the declaration of evp_sig.hpp, and its definition replaces this one.
// Remove a line here once its module has landed.
#include "publickey/evp_sig.hpp"

#include "core/err.hpp"
#include "publickey/evp.hpp"
#include "publickey/evp_pbe.hpp"

#define VORNA_PENDING __attribute__((weak))

namespace vorna {


}  // namespace vorna
