// Start-up and shutdown steps whose modules are not in the library yet. Each
// default is weak: the module that builds the step defines the function with
// the declaration of core/startup.hpp, and its definition replaces this one.
// Remove a line here once its module has landed.
#include "core/startup.hpp"

#include "core/err.hpp"

#define VORNA_PENDING __attribute__((weak))

namespace vorna {

VORNA_PENDING void PSE_masks_blob_init() {}

}  // namespace vorna
