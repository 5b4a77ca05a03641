// Error-text loaders of libraries whose modules are not in the library yet.
// Each default is weak and loads nothing: the module that owns the library
// defines its loader (see core/err_str.hpp) and removes its line here.
#include "core/err_str.hpp"

#define VORNA_PENDING __attribute__((weak))

namespace vorna {

VORNA_PENDING void ERR_load_BN_strings() {}
VORNA_PENDING void ERR_load_CONF_strings() {}
VORNA_PENDING void ERR_load_RSA_strings() {}
VORNA_PENDING void ERR_load_DSA_strings() {}

}  // namespace vorna
