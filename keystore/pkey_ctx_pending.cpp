// The token method of the private-key context until the token layer defines
// it: every slot fails, so a context on a token PSE never falls back to files.
#include "core/err.hpp"
#include "keystore/cadb_err.hpp"
#include "keystore/pkey_ctx.hpp"

#define VORNA_PENDING __attribute__((weak))

namespace vorna {
namespace {

int no_token_generate(PKEY_CTX*, int, int) {
  VORNA_ERR(ERR_LIB_CADB, CADB_F_GENERATE_KEY_PAIR, ERR_R_UNSUPPORTED_OPERATION);
  return 0;
}
int no_token_read(PKEY_CTX*) {
  VORNA_ERR(ERR_LIB_CADB, CADB_F_PRIVATE_KEY_READ, ERR_R_UNSUPPORTED_OPERATION);
  return 0;
}
int no_token_write(PKEY_CTX*, int, int, const PKEY_CTX_METHOD*) {
  VORNA_ERR(ERR_LIB_CADB, CADB_F_PRIVATE_KEY_WRITE, ERR_R_UNSUPPORTED_OPERATION);
  return 0;
}
constexpr PKEY_CTX_METHOD kNoToken = {"PKEY_CTX pkcs11 method", no_token_generate, no_token_read, no_token_write};

}  // namespace

VORNA_PENDING const PKEY_CTX_METHOD* PKEY_CTX_pkcs11_method() { return &kNoToken; }

}  // namespace vorna
