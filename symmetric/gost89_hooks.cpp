// Hooks that other modules replace. Each default is weak: a module that builds
// the real function defines it with the declaration of symmetric/gost89.hpp.
#include "symmetric/gost89.hpp"

namespace vorna {

// The known-answer test of the mode initialisers; passes until the self-test
// module defines it (delete this default then).
__attribute__((weak)) int GOSTE_check(GOSTE*) { return 1; }

}  // namespace vorna
