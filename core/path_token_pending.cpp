// Token operations of the path layer while no token layer is in the library.
// Each default is weak: the token layer defines the function with the
// declaration of core/path_token.hpp, and its definition replaces this
// one. Remove a line here once it has landed.
#include "core/path_token.hpp"

#include "core/err.hpp"

#define VORNA_PENDING __attribute__((weak))

namespace vorna {

namespace {
// CKR_TOKEN_NOT_PRESENT, recorded as a PKCS#11 token error (type 3).
void no_token() { ERR_set_last_token_error_soft(0xE0, 3); }
}  // namespace

VORNA_PENDING int pkcs11_file_exists(const char*) {
  no_token();
  return 0;
}

VORNA_PENDING int pkcs11_file_destroy(const char*) {
  no_token();
  return 0;
}

VORNA_PENDING int pkcs11_by_dir(const char*, uint64_t, CADB_BY_DIR_CB, void*) {
  no_token();
  return 0;
}

}  // namespace vorna
