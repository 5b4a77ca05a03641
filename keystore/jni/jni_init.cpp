// The library's load-time initialiser and finaliser.
#include "core/err.hpp"
#include "core/startup.hpp"
#include "keystore/jni/jni_frame.hpp"

namespace vorna {

void cadb_init() {
  CADB_init();
  PKEY_CACHE_init();
  ERR_load_VORNA_strings();
  CADB_set_token_passwd_callback(token_passwd_cb);
  PKCS11_set_default_password_callback(token_passwd_cb);
  X509_NAME_set_insymset(5);
  X509_NAME_set_outsymset(5);
  jni_shutdown_end();
}

// With natives still running (daemon threads while the JVM exits) the cache,
// the token modules and the core stay as they are: the running natives use
// them, and the process's end releases them.
void cadb_fini() {
  const int idle = jni_shutdown_begin();
  if (idle) PKEY_CACHE_close();
  ERR_remove_state(0);
  if (idle) CADB_close();
}

}  // namespace vorna
