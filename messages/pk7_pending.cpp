// Stand-ins for functions whose modules are not in the library yet. Each is
// weak: the module that builds one defines it with the same declaration and
// its definition replaces this one. Remove a part here once its module has
// landed.
#include "messages/pk7_doit.hpp"

#define VORNA_PENDING __attribute__((weak))

namespace vorna {

}  // namespace vorna
