// The registry of loaded PKCS#11 modules.
//
// A module named in a token path is loaded on first use ("lib<name>.so", then
// "/usr/local/lib/lib<name>.so"), initialised once for the process with the
// library's recursive mutexes, and kept in the registry until the token layer
// shuts down (PKCS11_close), so that a login survives from call to call. The
// registry holds one reference of every module and each holder one more.
//
// Lock 36 "PKCS11" (recursive) guards the registry, the init counter and the
// reference counts; a module loads entirely under it.
#pragma once

#include <cstdint>

#include "keystore/pkcs11/pkcs11_p11.hpp"

namespace vorna {

struct PKCS11_SLOT {
  CK_SLOT_ID id;
  CK_SESSION_HANDLE session;  // the slot's shared login session, 0 when none
};

struct PKCS11_MODULE {
  char* name;
  void* handle;                // from dlopen
  CK_FUNCTION_LIST* funcs;     // from C_GetFunctionList
  uint32_t slot_count;         // as reported at load
  PKCS11_SLOT* slots;
  int references;              // the registry's plus one per holder
  int initialized;             // 1 when our own C_Initialize returned CKR_OK
};

void PKCS11_init();
void PKCS11_close();

// The registered module, or a newly loaded one; the caller owns one reference.
// A name other than letters, digits, '_', '.' and '-', empty or starting with
// '.', is refused with reason 100 before anything is opened.
PKCS11_MODULE* PKCS11_MODULE_get_by_name(const char* name);
// Drops one reference; the last one finalises and unloads the module.
void PKCS11_MODULE_free(PKCS11_MODULE* m);
// Position of the slot id in the module's slot list, or -1.
int PKCS11_MODULE_slot_find(PKCS11_MODULE* m, CK_SLOT_ID id);
// Releases the registry's reference of every module and the registry.
void PKCS11_MODULE_list_free();
// 1 when the module of the token path can be loaded; the error queue is
// cleared in both cases.
int pkcs11_inited(const char* path);

// Mutex callbacks handed to C_Initialize.
CK_RV create_mutex(void** mutex);
CK_RV destroy_mutex(void* mutex);
CK_RV lock_mutex(void* mutex);
CK_RV unlock_mutex(void* mutex);

void ERR_load_PKCS11_strings();

}  // namespace vorna
