// The token method of the PSE context while the token PSE is not in the
// library: every slot fails (an empty slot would report success), so a
// "pkcs11" location can be neither read, written, generated nor erased. The
// default is weak: the token PSE defines PSE_CTX_pkcs11_method with the
// declaration of keystore/pse_ctx.hpp, and its definition replaces this one.
// Remove this file once it has landed.
#include "core/err.hpp"
#include "keystore/pse_ctx.hpp"

#define VORNA_PENDING __attribute__((weak))

namespace vorna {
namespace {

// CKR_TOKEN_NOT_PRESENT, recorded as a PKCS#11 token error (type 3).
int no_token() {
  ERR_set_last_token_error_soft(0xE0, 3);
  return 0;
}
int token_generate(PSE_CTX*) { return no_token(); }
PSE* token_read(PSE_CTX*) {
  no_token();
  return nullptr;
}
int token_write(PSE_CTX*) { return no_token(); }
int token_erase(PSE_CTX*) { return no_token(); }

const PSE_CTX_METHOD pending_token_method = {"PSE_CTX pkcs11 method", token_generate, token_read, token_write,
                                             token_erase};

}  // namespace

VORNA_PENDING const PSE_CTX_METHOD* PSE_CTX_pkcs11_method() { return &pending_token_method; }

}  // namespace vorna
