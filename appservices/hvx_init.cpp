// Start and close of the handle interface: the library's start-up and the
// companion entropy library, under lock 18.
#include <dlfcn.h>

#include <cstdio>

#include "appservices/hvx.hpp"
#include "core/lock.hpp"
#include "symmetric/rand_entropy.hpp"

namespace vorna {
namespace {

int started = 0;                     // under lock 18
void* entropy_lib = nullptr;         // the opened companion library, or NULL
RAND_ENTROPY_CB entropy_cb = nullptr;  // its callback, or NULL

// Lock 18 exists only while the library's locks do: before the first start-up
// of a program that has none, the lock is skipped (and not released later).
bool lock18() {
  if (CRYPTO_get_locking_callback() == nullptr) return false;
  CRYPTO_lock(CRYPTO_LOCK | CRYPTO_WRITE, CRYPTO_LOCK_MALLOC, "hvx_init", __LINE__);
  return true;
}
void unlock18(bool held) {
  if (held) CRYPTO_lock(CRYPTO_UNLOCK | CRYPTO_WRITE, CRYPTO_LOCK_MALLOC, "hvx_init", __LINE__);
}

}  // namespace

int HVX_Init() {
  bool held = lock18();
  if (!started) {
    CADB_init();
    char name[1025];
    std::snprintf(name, sizeof name, RAND_ENTROPY_LIB_FORMAT, RAND_ENTROPY_LIB_BASE);
    entropy_lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    entropy_cb = nullptr;
    if (entropy_lib != nullptr)
      entropy_cb = reinterpret_cast<RAND_ENTROPY_CB>(dlsym(entropy_lib, RAND_ENTROPY_LIB_SYMBOL));
    RAND_set_entropy_gathering_cb(entropy_cb);
    started = 1;
  }
  int r = started;
  unlock18(held);
  return r;
}

int HVX_Close() {
  bool held = lock18();
  bool close_core = false;
  if (started) {
    // The built-in gatherer goes back before the library that holds the
    // callback is unmapped.
    RAND_set_entropy_gathering_cb(nullptr);
    entropy_cb = nullptr;
    if (entropy_lib != nullptr) dlclose(entropy_lib);
    entropy_lib = nullptr;
    started = 0;
    close_core = true;
  }
  unlock18(held);
  // The last close removes the locks, so it runs after lock 18 is released.
  if (close_core) CADB_close();
  return 1;
}

int HVX_Inited() {
  bool held = lock18();
  int r = started;
  unlock18(held);
  return r;
}

}  // namespace vorna
