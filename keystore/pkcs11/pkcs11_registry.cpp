// Loading, sharing and unloading PKCS#11 modules.
#include "keystore/pkcs11/pkcs11_registry.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/err.hpp"
#include "core/err_str.hpp"
#include "core/lhash.hpp"
#include "core/lock.hpp"
#include "keystore/pkcs11/pkcs11_obj.hpp"

namespace vorna {

#ifdef __APPLE__
#define VORNA_P11_SUFFIX ".dylib"
#else
#define VORNA_P11_SUFFIX ".so"
#endif

namespace {

// Guarded, like init_counter, by CRYPTO_LOCK_PKCS11. The table holds one reference to each module
// in it; it is NULL until the first lookup and again after PKCS11_MODULE_list_free.
LHASH* module_lhash = nullptr;
int init_counter = 0;

int module_cmp(const void* a, const void* b) {
  return std::strcmp(static_cast<const PKCS11_MODULE*>(a)->name, static_cast<const PKCS11_MODULE*>(b)->name);
}

// XOR of the name's 8-byte pieces read as little-endian words, the last one
// zero-padded.
unsigned long module_hash(const void* item) {
  const char* name = static_cast<const PKCS11_MODULE*>(item)->name;
  if (name == nullptr) return 0;
  const size_t n = std::strlen(name);
  uint64_t h = 0;
  for (size_t i = 0; i < n; i += 8) {
    uint64_t w = 0;
    // The cast to unsigned char keeps bytes above 127 from sign-extending into the higher bytes.
    // For "abcdefghi" the words are 0x6867666564636261 and 0x69, so h ends as 0x6867666564636208.
    for (size_t j = 0; j < 8 && i + j < n; ++j) w |= static_cast<uint64_t>(static_cast<unsigned char>(name[i + j])) << (8 * j);
    h ^= w;
  }
  return static_cast<unsigned long>(h);
}

void module_delete_func(void* item) { PKCS11_MODULE_free(static_cast<PKCS11_MODULE*>(item)); }

// Letters, digits, '_', '.' and '-', not empty and not starting with '.', so
// that a name never reaches another directory or an absolute path.
bool module_name_ok(const char* name) {
  if (name == nullptr || name[0] == 0 || name[0] == '.') return false;
  for (const char* p = name; *p != 0; ++p) {
    const char c = *p;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

PKCS11_MODULE* module_new(const char* name) {
  auto* m = static_cast<PKCS11_MODULE*>(std::calloc(1, sizeof(PKCS11_MODULE)));
  if (m != nullptr) m->name = ::strdup(name);
  if (m == nullptr || m->name == nullptr) {
    std::free(m);
    PKCS11err(PKCS11_F_PKCS11_MODULE_NEW, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  m->references = 1;
  return m;
}

// Tries the loader's own search path first, then /usr/local/lib. snprintf returns the length it
// needed, so a result of 1024 or more means the text was cut, and that file name is not opened.
// With ".so" the first form takes names of up to 1017 characters, the second up to 1002.
void* open_library(const char* name) {
  char file[1024];
  int n = std::snprintf(file, sizeof(file), "lib%s" VORNA_P11_SUFFIX, name);
  void* h = n > 0 && n < static_cast<int>(sizeof(file)) ? ::dlopen(file, RTLD_NOW) : nullptr;
  if (h == nullptr) {
    n = std::snprintf(file, sizeof(file), "/usr/local/lib/lib%s" VORNA_P11_SUFFIX, name);
    if (n > 0 && n < static_cast<int>(sizeof(file))) h = ::dlopen(file, RTLD_NOW);
  }
  return h;
}

void report_not_found(const char* name) {
  PKCS11err(PKCS11_F_PKCS11_MODULE_GET_BY_NAME, PKCS11_R_MODULE_NOT_FOUND);
  // sizeof counts the terminating zero: with ".so" it is 7, so "abc" gets 10 bytes for "libabc.so"
  // and its end.
  const size_t n = std::strlen(name) + sizeof("lib" VORNA_P11_SUFFIX);
  auto* data = static_cast<char*>(std::malloc(n));
  if (data == nullptr) return;
  std::snprintf(data, n, "lib%s" VORNA_P11_SUFFIX, name);
  // ERR_TXT_MALLOCED hands the buffer to the error queue, which frees it; freeing it here would
  // release it twice.
  ERR_set_error_data(data, ERR_TXT_MALLOCED | ERR_TXT_STRING);
}

// Reads the slot list (all slots) into the record; 1 or 0.
int read_slots(PKCS11_MODULE* m) {
  CK_ULONG count = 0;
  // The first call only asks for the count. CK_FALSE includes slots without a token, so a slot's
  // position in the list does not depend on which slots are filled.
  CK_RV rv = m->funcs->C_GetSlotList(CK_FALSE, nullptr, &count);
  CK_SLOT_ID* ids = nullptr;
  if (rv == CKR_OK && count > 0) {
    ids = static_cast<CK_SLOT_ID*>(std::calloc(count, sizeof(CK_SLOT_ID)));
    if (ids == nullptr) {
      PKCS11err(PKCS11_F_MODULE_SLOT_LIST, ERR_R_MALLOC_FAILURE);
      return 0;
    }
    // count goes in as the capacity of ids and comes back as the number written, so the code below
    // uses the new value.
    rv = m->funcs->C_GetSlotList(CK_FALSE, ids, &count);
  }
  if (rv != CKR_OK) {
    pkcs11_record_rv(rv);
    std::free(ids);
    PKCS11err(PKCS11_F_MODULE_SLOT_LIST, ERR_R_INTERNAL_ERROR);
    PKCS11err(PKCS11_F_PKCS11_MODULE_GET_BY_NAME, PKCS11_R_INITIALIZE_ERROR);
    return 0;
  }
  if (count > 0) {
    m->slots = static_cast<PKCS11_SLOT*>(std::calloc(count, sizeof(PKCS11_SLOT)));
    if (m->slots == nullptr) {
      std::free(ids);
      PKCS11err(PKCS11_F_MODULE_SLOT_LIST, ERR_R_MALLOC_FAILURE);
      return 0;
    }
    for (CK_ULONG i = 0; i < count; ++i) m->slots[i] = {ids[i], 0};
  }
  std::free(ids);
  m->slot_count = static_cast<uint32_t>(count);
  return 1;
}

// Steps 4 to 8 of a load; 0 leaves the record for the caller to free.
int module_load(PKCS11_MODULE* m) {
  m->handle = open_library(m->name);
  if (m->handle == nullptr) {
    report_not_found(m->name);
    return 0;
  }
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(m->handle, "C_GetFunctionList"));
  if (get_list == nullptr) {
    PKCS11err(PKCS11_F_PKCS11_MODULE_GET_BY_NAME, PKCS11_R_FUNCTION_NOT_FOUND);
    return 0;
  }
  CK_FUNCTION_LIST* funcs = nullptr;
  CK_RV rv = get_list(&funcs);
  if (rv != CKR_OK || funcs == nullptr) {
    // pkcs11_record_rv ignores CKR_OK, so a success that delivers no list is recorded as
    // CKR_GENERAL_ERROR.
    pkcs11_record_rv(rv != CKR_OK ? rv : CKR_GENERAL_ERROR);
    PKCS11err(PKCS11_F_PKCS11_MODULE_GET_BY_NAME, PKCS11_R_GET_FUNCTION_LIST_ERROR);
    return 0;
  }
  m->funcs = funcs;
  CK_C_INITIALIZE_ARGS args{};
  args.CreateMutex = create_mutex;
  args.DestroyMutex = destroy_mutex;
  args.LockMutex = lock_mutex;
  args.UnlockMutex = unlock_mutex;
  // Together with the four callbacks this flag lets the module choose between native locking and
  // ours.
  args.flags = CKF_OS_LOCKING_OK;
  args.pReserved = nullptr;
  rv = funcs->C_Initialize(&args);
  if (rv == CKR_OK) {
    // Must be set before read_slots: if that fails, PKCS11_MODULE_free relies on it to call
    // C_Finalize. An already initialised module is accepted too, but the field stays 0 and the
    // module is never finalised from here.
    m->initialized = 1;
  } else if (rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    // Another user's module, or a failed start: leave it as it was found.
    pkcs11_record_rv(rv);
    PKCS11err(PKCS11_F_PKCS11_MODULE_GET_BY_NAME, PKCS11_R_INITIALIZE_ERROR);
    return 0;
  }
  return read_slots(m);
}

}  // namespace

// Only counts users; modules are loaded on demand by PKCS11_MODULE_get_by_name. Each call is
// paired with one PKCS11_close, and the last close empties the table.
void PKCS11_init() {
  LockGuard g(CRYPTO_LOCK_PKCS11, __FILE__, __LINE__);
  ++init_counter;
}

void PKCS11_close() {
  LockGuard g(CRYPTO_LOCK_PKCS11, __FILE__, __LINE__);
  if (init_counter <= 0) return;
  if (--init_counter == 0) PKCS11_MODULE_list_free();
}

PKCS11_MODULE* PKCS11_MODULE_get_by_name(const char* name) {
  if (!module_name_ok(name)) {
    PKCS11err(PKCS11_F_PKCS11_MODULE_GET_BY_NAME, PKCS11_R_MODULE_NOT_FOUND);
    return nullptr;
  }
  // Held across lookup, load and insertion, so two threads asking for the same name cannot both
  // load it.
  LockGuard g(CRYPTO_LOCK_PKCS11, __FILE__, __LINE__);
  // A stack record with only the name set is enough as a search key, because module_hash and
  // module_cmp read nothing else.
  PKCS11_MODULE key{};
  key.name = const_cast<char*>(name);
  if (module_lhash != nullptr) {
    if (auto* found = static_cast<PKCS11_MODULE*>(lh_retrieve(module_lhash, &key))) {
      ++found->references;
      return found;
    }
  } else {
    module_lhash = lh_new(module_hash, module_cmp);
    if (module_lhash == nullptr) {
      PKCS11err(PKCS11_F_PKCS11_MODULE_GET_BY_NAME, ERR_R_MALLOC_FAILURE);
      return nullptr;
    }
  }
  PKCS11_MODULE* m = module_new(name);
  if (m == nullptr) {
    PKCS11err(PKCS11_F_PKCS11_MODULE_GET_BY_NAME, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  if (!module_load(m)) {
    // The record still has its single reference from module_new, so this call destroys it and
    // undoes whatever steps of the load were reached.
    PKCS11_MODULE_free(m);
    return nullptr;
  }
  // One reference is for the table and one for the caller, who must release it with
  // PKCS11_MODULE_free. The module thus stays loaded between uses until the table lets go.
  m->references = 2;
  lh_insert(module_lhash, m);
  return m;
}

void PKCS11_MODULE_free(PKCS11_MODULE* m) {
  if (m == nullptr) return;
  LockGuard g(CRYPTO_LOCK_PKCS11, __FILE__, __LINE__);
  if (m->references <= 0) return;
  if (--m->references > 0) return;
  // Only our own successful C_Initialize is balanced: a module that another
  // user of the process started keeps running for that user.
  if (m->funcs != nullptr && m->initialized) m->funcs->C_Finalize(nullptr);
  std::free(m->slots);
  // The library is closed after C_Finalize, since funcs leads into its code.
  if (m->handle != nullptr) ::dlclose(m->handle);
  std::free(m->name);
  std::free(m);
}

// Returns the position in m->slots, not the slot id: with ids 0 and 5, looking for 5 gives 1. An
// unknown id gives -1 without queuing an error, while a NULL module queues one.
int PKCS11_MODULE_slot_find(PKCS11_MODULE* m, CK_SLOT_ID id) {
  if (m == nullptr) {
    PKCS11err(PKCS11_F_PKCS11_MODULE_SLOT_FIND, ERR_R_PASSED_NULL_PARAMETER);
    return -1;
  }
  for (uint32_t i = 0; i < m->slot_count; ++i)
    if (m->slots[i].id == id) return static_cast<int>(i);
  return -1;
}

void PKCS11_MODULE_list_free() {
  LockGuard g(CRYPTO_LOCK_PKCS11, __FILE__, __LINE__);
  if (module_lhash == nullptr) return;
  LHASH* t = module_lhash;
  // The table is detached before its modules are released. Each release takes the lock again,
  // which works because the lock is recursive. A module that a caller still holds only loses the
  // table's reference and lives until that caller frees it.
  module_lhash = nullptr;
  lh_doall(t, module_delete_func);
  lh_free(t);
}

// This is a probe with effects: a module not yet in the table is loaded and initialised, and stays
// there after the local reference is released. The error queue is emptied either way, so a failed
// probe leaves no error behind.
int pkcs11_inited(const char* path) {
  char name[1025];
  int ok = 0;
  if (pkcs11_path_split(path, name, nullptr)) {
    PKCS11_MODULE* m = PKCS11_MODULE_get_by_name(name);
    ok = m != nullptr;
    PKCS11_MODULE_free(m);
  }
  ERR_clear_error();
  return ok;
}

CK_RV create_mutex(void** mutex) {
  if (mutex == nullptr) return CKR_GENERAL_ERROR;
  auto* m = static_cast<pthread_mutex_t*>(std::malloc(sizeof(pthread_mutex_t)));
  if (m == nullptr) return CKR_GENERAL_ERROR;
  pthread_mutexattr_t a;
  bool ok = ::pthread_mutexattr_init(&a) == 0;
  if (ok) {
    // Recursive, so a module that locks the same mutex twice on one thread does not block itself;
    // it must unlock as many times. *mutex is written only after full success.
    ok = ::pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE) == 0 && ::pthread_mutex_init(m, &a) == 0;
    ::pthread_mutexattr_destroy(&a);
  }
  if (!ok) {
    std::free(m);
    return CKR_GENERAL_ERROR;
  }
  *mutex = m;
  return CKR_OK;
}

CK_RV destroy_mutex(void* mutex) {
  if (mutex == nullptr) return CKR_GENERAL_ERROR;
  auto* m = static_cast<pthread_mutex_t*>(mutex);
  const int r = ::pthread_mutex_destroy(m);
  std::free(m);
  return r == 0 ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV lock_mutex(void* mutex) {
  if (mutex == nullptr) return CKR_GENERAL_ERROR;
  return ::pthread_mutex_lock(static_cast<pthread_mutex_t*>(mutex)) == 0 ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV unlock_mutex(void* mutex) {
  if (mutex == nullptr) return CKR_GENERAL_ERROR;
  return ::pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex)) == 0 ? CKR_OK : CKR_GENERAL_ERROR;
}

// Returns rv unchanged, so a caller can record and test a result in one expression.
CK_RV pkcs11_record_rv(CK_RV rv) {
  if (rv != CKR_OK) ERR_set_last_token_error_soft(rv, PKCS11_TOKEN_TYPE);
  return rv;
}

namespace {
// The zero row ends the table, as ERR_load_lib_strings is given no length; new entries go above
// it.
ERR_STRING_DATA PKCS11_str_functs[] = {
    {ERR_FUNC(PKCS11_F_PKCS11_MODULE_NEW), "PKCS11_MODULE_new"},
    {ERR_FUNC(PKCS11_F_PKCS11_MODULE_GET_BY_NAME), "PKCS11_MODULE_get_by_name"},
    {0, nullptr},
};
ERR_STRING_DATA PKCS11_str_reasons[] = {
    {ERR_REASON(PKCS11_R_MODULE_NOT_FOUND), "PKCS11 module not found"},
    {ERR_REASON(PKCS11_R_FUNCTION_NOT_FOUND), "function not found"},
    {ERR_REASON(PKCS11_R_GET_FUNCTION_LIST_ERROR), "C_GetFunctionList function error"},
    {ERR_REASON(PKCS11_R_INITIALIZE_ERROR), "C_Initialize function error"},
    {ERR_REASON(PKCS11_R_BUFFER_TOO_SMALL), "buffer too small"},
    {ERR_REASON(PKCS11_R_LOGIN_FAILED), "login failed"},
    {ERR_REASON(PKCS11_R_TOKEN_NOT_PRESENT), "token not present in its slot"},
    {ERR_REASON(PKCS11_R_TOKEN_INFO_ERROR), "getting token info error"},
    {ERR_REASON(PKCS11_R_OPEN_SESSION_ERROR), "opening session error"},
    {0, nullptr},
};
}  // namespace

void ERR_load_PKCS11_strings() { ERR_load_lib_strings(ERR_LIB_PKCS11, PKCS11_str_functs, PKCS11_str_reasons); }

}  // namespace vorna
