// What the context functions and the file method share.
#pragma once

#include "keystore/pse_ctx.hpp"

namespace vorna {

// A generator that is not a pseudo one is installed (no lock taken, nothing
// recorded).
bool pse_ctx_generator_running();
// The masks part as it is stored: with a password its password-protected
// blob (NULL without the masks hooks), else a copy. NULL without a part.
BUFFER* pse_ctx_stored_masks(PSE_CTX* ctx);

}  // namespace vorna
