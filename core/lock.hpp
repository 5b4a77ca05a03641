// Static locks, the replaceable locking callbacks, thread identity and the
// per-object lock calls.
//
// Lock order: where two static locks are held together the outer one is taken
// first. Core start and stop hold 25 "pse" around 36, 26, 1 and 27, and make
// their random-generator calls before they take 25: the random-number service
// takes 17 "rand" before 25 "pse", never the other way. The self-tests keep
// 17 "rand", then 33 "check", then 29 "rus": the gamma generator runs the GOST
// 28147-89 tests inside 17; a test's time stamp and outcome and the S-box and
// curve digests sit under 33 and the GOST R 34.10-94 digest under 17, each
// held only around its own read or write, never around a test; the static
// S-box tables form under 29, which calls nothing that locks. So nothing takes
// 17 or 33 while it holds 29, nor 17 while it holds 33.
#pragma once

#include <pthread.h>

#include "core/openssl.hpp"  // first, so that its #undefs never remove the macros below

namespace vorna {

// Lock modes.
inline constexpr int CRYPTO_LOCK = 1;
inline constexpr int CRYPTO_UNLOCK = 2;
inline constexpr int CRYPTO_READ = 4;
inline constexpr int CRYPTO_WRITE = 8;

// Static lock ids.
enum : int {
  CRYPTO_LOCK_ERR = 1,
  CRYPTO_LOCK_ERR_HASH = 2,
  CRYPTO_LOCK_X509 = 3,
  CRYPTO_LOCK_X509_INFO = 4,
  CRYPTO_LOCK_X509_PKEY = 5,
  CRYPTO_LOCK_X509_CRL = 6,
  CRYPTO_LOCK_X509_REQ = 7,
  CRYPTO_LOCK_DSA = 8,
  CRYPTO_LOCK_RSA = 9,
  CRYPTO_LOCK_EVP_PKEY = 10,
  CRYPTO_LOCK_X509_STORE = 11,
  CRYPTO_LOCK_RAND = 17,  // before 25 and 33
  CRYPTO_LOCK_MALLOC = 18,
  CRYPTO_LOCK_BIO = 19,
  CRYPTO_LOCK_GETHOSTBYNAME = 20,
  CRYPTO_LOCK_GETSERVBYNAME = 21,
  CRYPTO_LOCK_R3410 = 24,
  CRYPTO_LOCK_PSE = 25,
  CRYPTO_LOCK_MASK = 26,
  CRYPTO_LOCK_ECGOST = 27,
  CRYPTO_LOCK_CMS = 28,
  CRYPTO_LOCK_RUS = 29,  // innermost: after 17 and 33
  CRYPTO_LOCK_ASN1 = 30,
  CRYPTO_LOCK_CHECK = 33,  // after 17, before 29
  CRYPTO_LOCK_TSP = 34,
  CRYPTO_LOCK_PKCS11 = 36,
  CRYPTO_LOCK_KUZNYECHIK = 47,
  CRYPTO_NUM_LOCKS = 48,
};

using CRYPTO_locking_cb = void (*)(int mode, int type, const char* file, int line);
using CRYPTO_add_lock_cb = int (*)(int* num, int amount, int type, const char* file, int line);
using CRYPTO_id_cb = unsigned long (*)();

void CRYPTO_lock(int mode, int type, const char* file, int line);
int CRYPTO_add_lock(int* pointer, int amount, int type, const char* file, int line);
unsigned long CRYPTO_thread_id();

void CRYPTO_set_locking_callback(CRYPTO_locking_cb cb);
CRYPTO_locking_cb CRYPTO_get_locking_callback();
void CRYPTO_set_add_lock_callback(CRYPTO_add_lock_cb cb);
CRYPTO_add_lock_cb CRYPTO_get_add_lock_callback();
void CRYPTO_set_id_callback(CRYPTO_id_cb cb);
CRYPTO_id_cb CRYPTO_get_id_callback();

int CRYPTO_num_locks();
int CRYPTO_get_new_lockid(const char* name);
const char* CRYPTO_get_lock_name(int type);

// The callback that start-up installs: locks or unlocks the static mutex of `type`.
int unix_locking_callback(int mode, int type, const char* file, int line);
// Creates / destroys the 48 recursive mutexes behind unix_locking_callback.
void unix_locks_create();
int unix_locks_destroy();

int CRYPTO_lock_data_init(pthread_mutex_t* m);
int CRYPTO_lock_data(void* obj);
int CRYPTO_unlock_data(void* obj);
int CRYPTO_lock_data_destroy(pthread_mutex_t* m);

unsigned int* OPENSSL_ia32cap_loc();
void OPENSSL_cpuid_setup();

// Scoped write lock on a static lock id, with the caller's file and line.
class LockGuard {
 public:
  LockGuard(int type, const char* file, int line) : type_(type), file_(file), line_(line) {
    CRYPTO_lock(CRYPTO_LOCK | CRYPTO_WRITE, type_, file_, line_);
  }
  ~LockGuard() { CRYPTO_lock(CRYPTO_UNLOCK | CRYPTO_WRITE, type_, file_, line_); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  int type_;
  const char* file_;
  int line_;
};

}  // namespace vorna

#define CRYPTO_w_lock(type) ::vorna::CRYPTO_lock(9, (type), __FILE__, __LINE__)
#define CRYPTO_w_unlock(type) ::vorna::CRYPTO_lock(10, (type), __FILE__, __LINE__)
#define CRYPTO_r_lock(type) ::vorna::CRYPTO_lock(5, (type), __FILE__, __LINE__)
#define CRYPTO_r_unlock(type) ::vorna::CRYPTO_lock(6, (type), __FILE__, __LINE__)
#define CRYPTO_add(addr, amount, type) ::vorna::CRYPTO_add_lock((addr), (amount), (type), __FILE__, __LINE__)
