/*
 * Routes each static lock request to a replaceable callback and does nothing while none is
 * installed. unix_locks_create prepares one mutex per static id and installs the built-in
 * callback; unix_locks_destroy removes it again. Counter changes through CRYPTO_add_lock prefer
 * their own callback, then the locking callback, then a plain addition. Dynamic ids only receive a
 * name here, so their locking is up to an installed callback.
 */
#include "core/lock.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/err.hpp"

namespace vorna {
namespace {

// Indexed by lock id, so the order must follow the ids in core/lock.hpp; a missing entry would
// shift the names after it and leave a NULL at the end.
const char* const lock_names[CRYPTO_NUM_LOCKS] = {
    "<<ERROR>>",     "err",           "err_hash",       "x509",
    "x509_info",     "x509_pkey",     "x509_crl",       "x509_req",
    "dsa",           "rsa",           "evp_pkey",       "x509_store",
    "ssl_ctx",       "ssl_cert",      "ssl_session",    "ssl_sess_cert",
    "ssl",           "rand",          "debug_malloc",   "BIO",
    "gethostbyname", "getservbyname", "readdir",        "RSA_blinding",
    "r3410",         "pse",           "mask",           "ecgost",
    "cms",           "rus",           "asn1",           "eToken",
    "pse_cache",     "check",         "tsp",            "ruToken",
    "PKCS11",        "iKey",          "GOST_ECB_CHECK", "GOST_CBC_CHECK",
    "GOST_CFB_CHECK", "GOST_CNT_CHECK", "GOST_MAC_CHECK", "GOSTH_CHECK",
    "ECGOST_SIGN_CHECK", "ECGOST_VERIFY_CHECK", "ECDH_CHECK", "kuznyechik",
};

// Stored with release and loaded with acquire, so a thread that sees a callback also sees what was
// set up before it was installed.
std::atomic<CRYPTO_locking_cb> locking_callback{nullptr};
std::atomic<CRYPTO_add_lock_cb> add_lock_callback{nullptr};
std::atomic<CRYPTO_id_cb> id_callback{nullptr};

pthread_mutex_t static_mutexes[CRYPTO_NUM_LOCKS];

// Names of the dynamic locks; the k-th (from 1) belongs to id 48 + k. Guarded by
// a mutex of its own: no static lock serves dynamic ids.
std::mutex app_locks_mutex;
std::vector<char*>* app_locks = nullptr;

unsigned int ia32cap = 0;

// The callback type returns void, so this wrapper drops the mutex call's result.
void unix_locking_adapter(int mode, int type, const char* file, int line) {
  unix_locking_callback(mode, type, file, line);
}

}  // namespace

void CRYPTO_lock(int mode, int type, const char* file, int line) {
  CRYPTO_locking_cb cb = locking_callback.load(std::memory_order_acquire);
  if (cb != nullptr) cb(mode, type, file, line);
}

// Returns the new value: adding -1 to 1 stores and returns 0, which lets a caller see that it
// dropped the last reference.
int CRYPTO_add_lock(int* pointer, int amount, int type, const char* file, int line) {
  if (CRYPTO_add_lock_cb add = add_lock_callback.load(std::memory_order_acquire)) {
    int ret = add(pointer, amount, type, file, line);
    *pointer = ret;
    return ret;
  }
  if (locking_callback.load(std::memory_order_acquire) != nullptr) {
    CRYPTO_lock(CRYPTO_LOCK | CRYPTO_WRITE, type, file, line);
    int ret = *pointer + amount;
    *pointer = ret;
    // The change itself may have removed the callback (the last shutdown).
    CRYPTO_lock(CRYPTO_UNLOCK | CRYPTO_WRITE, type, file, line);
    return ret;
  }
  // With no callback installed this is an ordinary, non-atomic addition, so the caller must ensure
  // that no other thread uses the counter.
  int ret = *pointer + amount;
  *pointer = ret;
  return ret;
}

unsigned long CRYPTO_thread_id() {
  if (CRYPTO_id_cb cb = id_callback.load(std::memory_order_acquire)) return cb();
  return static_cast<unsigned long>(pthread_self());
}

void CRYPTO_set_locking_callback(CRYPTO_locking_cb cb) { locking_callback.store(cb, std::memory_order_release); }
CRYPTO_locking_cb CRYPTO_get_locking_callback() { return locking_callback.load(std::memory_order_acquire); }
void CRYPTO_set_add_lock_callback(CRYPTO_add_lock_cb cb) { add_lock_callback.store(cb, std::memory_order_release); }
CRYPTO_add_lock_cb CRYPTO_get_add_lock_callback() { return add_lock_callback.load(std::memory_order_acquire); }
void CRYPTO_set_id_callback(CRYPTO_id_cb cb) { id_callback.store(cb, std::memory_order_release); }
CRYPTO_id_cb CRYPTO_get_id_callback() { return id_callback.load(std::memory_order_acquire); }

int CRYPTO_num_locks() { return CRYPTO_NUM_LOCKS; }

// Keeps a copy of the name and returns its id, or 0 on failure, including a NULL name. No mutex is
// created.
int CRYPTO_get_new_lockid(const char* name) {
  std::lock_guard<std::mutex> g(app_locks_mutex);
  if (app_locks == nullptr) {
    app_locks = new (std::nothrow) std::vector<char*>();
    if (app_locks == nullptr) {
      ERR_put_error(15, 101, 33, "cryptlib", 188);
      return 0;
    }
  }
  char* copy = name != nullptr ? strdup(name) : nullptr;
  if (copy == nullptr) return 0;
  try {
    app_locks->push_back(copy);
  } catch (...) {
    std::free(copy);
    return 0;
  }
  // Read under the mutex, after the push: the first name gives 1 + 48 = 49. Id 48 is never handed
  // out.
  return static_cast<int>(app_locks->size()) + CRYPTO_NUM_LOCKS;
}

const char* CRYPTO_get_lock_name(int type) {
  if (type < 0) return "ERROR";
  if (type < CRYPTO_NUM_LOCKS) return lock_names[type];
  std::lock_guard<std::mutex> g(app_locks_mutex);
  // Reverses that numbering: id 50 gives k = 2 and entry 1, while 48 gives 0 and counts as
  // unknown. The names are separate blocks, so a returned pointer survives growth of the vector.
  size_t k = static_cast<size_t>(type - CRYPTO_NUM_LOCKS);
  if (app_locks == nullptr || k == 0 || k > app_locks->size()) return "ERROR";
  return (*app_locks)[k - 1];
}

int unix_locking_callback(int mode, int type, const char* /*file*/, int /*line*/) {
  // Only the static ids have mutexes; anything else is ignored.
  if (type < 0 || type >= CRYPTO_NUM_LOCKS) return 0;
  // Only the CRYPTO_LOCK bit matters. Modes 9 (write) and 5 (read) both lock the same mutex and 10
  // and 6 both unlock it, so readers exclude each other too.
  if (mode & CRYPTO_LOCK) return pthread_mutex_lock(&static_mutexes[type]);
  return pthread_mutex_unlock(&static_mutexes[type]);
}

void unix_locks_create() {
  std::memset(static_mutexes, 0, sizeof static_mutexes);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // A thread may take a static lock it already holds, provided it unlocks as many times.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  for (auto& m : static_mutexes) pthread_mutex_init(&m, &attr);
  pthread_mutexattr_destroy(&attr);
  // Installed last, so that no thread reaches a mutex before it is initialised.
  CRYPTO_set_locking_callback(unix_locking_adapter);
}

int unix_locks_destroy() {
  // Removed first, so that later lock calls do nothing instead of reaching destroyed mutexes. No
  // thread may still hold a static lock at this point.
  CRYPTO_set_locking_callback(nullptr);
  int ret = 0;
  for (auto& m : static_mutexes) ret = pthread_mutex_destroy(&m);
  return ret;
}

// Uses default attributes, so unlike the static mutexes this one must not be relied on to be
// recursive.
int CRYPTO_lock_data_init(pthread_mutex_t* m) {
  pthread_mutex_init(m, nullptr);
  return 1;
}
int CRYPTO_lock_data(void*) { return 1; }
int CRYPTO_unlock_data(void*) { return 1; }
// pthread reports success as 0; this turns it into the 1 for success used by its neighbours.
int CRYPTO_lock_data_destroy(pthread_mutex_t* m) { return pthread_mutex_destroy(m) == 0 ? 1 : 0; }

// Returns the address, not the value, so a caller can change the word as well as read it.
unsigned int* OPENSSL_ia32cap_loc() { return &ia32cap; }
void OPENSSL_cpuid_setup() {}

}  // namespace vorna
