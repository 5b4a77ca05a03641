// The library's load-time initialiser and finaliser.
#include "core/err.hpp"
#include "core/startup.hpp"

namespace vorna {

void cadb_init() {
  CADB_init();
  PKEY_CACHE_init();
  ERR_load_VORNA_strings();
  CADB_set_token_passwd_callback(token_passwd_cb);
  PKCS11_set_default_password_callback(token_passwd_cb);
  X509_NAME_set_insymset(5);
  X509_NAME_set_outsymset(5);
}

void cadb_fini() {
  PKEY_CACHE_close();
  ERR_remove_state(0);
  CADB_close();
}

}  // namespace vorna
