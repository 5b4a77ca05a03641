#include "core/rand.hpp"

#include <atomic>
#include <cstring>

#include "core/err.hpp"
#include "core/err_str.hpp"
#include "core/lock.hpp"
#include "core/osrand.hpp"
#include "core/startup.hpp"
#include "core/rand_stat.hpp"

namespace vorna {
namespace {

// Read without the lock by the getters, written under lock 17.
std::atomic<const RAND_METHOD*> installed{nullptr};
std::atomic<int> stat_tests{1};

// The tested block and what is left of it; lock 17.
unsigned char test_block[RAND_TEST_BLOCK_SIZE];
int block_pos = 0;
int block_left = 0;
// Raised under lock 17 by every install and uninstall: a block drawn from a
// method before it is never handed out after it.
uint64_t method_generation = 0;

void empty_block() {
  secure_zero(test_block, sizeof test_block);
  block_pos = 0;
  block_left = 0;
}

#define RAND_LOCK() LockGuard rand_guard(CRYPTO_LOCK_RAND, __FILE__, __LINE__)

#define RAND_UNLOCK_HELD() CRYPTO_lock(CRYPTO_UNLOCK | CRYPTO_WRITE, CRYPTO_LOCK_RAND, __FILE__, __LINE__)
#define RAND_RELOCK() CRYPTO_lock(CRYPTO_LOCK | CRYPTO_WRITE, CRYPTO_LOCK_RAND, __FILE__, __LINE__)

enum class Refill { kDone, kFailed, kMethodChanged };

// Fills the empty test block with one that passed the statistical tests;
// kFailed when the generator delivered short or ten blocks in a row failed.
// Entered and left with lock 17 held. Each block is drawn under the lock into
// a block of the caller's own and tested with the lock released (the test
// touches nothing shared); it is published under the lock only when its
// method is still installed (else kMethodChanged) and no other caller filled
// the test block meanwhile (then that one's bytes are used, this one dropped).
Refill refill_tested(const RAND_METHOD* m) {
  unsigned char own[RAND_TEST_BLOCK_SIZE];
  Refill result = Refill::kFailed;
  for (int attempt = 0; attempt < 10;) {
    if (m->bytes(own, RAND_TEST_BLOCK_SIZE) != RAND_TEST_BLOCK_SIZE) break;
    const uint64_t generation = method_generation;
    RAND_UNLOCK_HELD();
    const bool pass = FIPS140_2_rand_test(own, 0) != 0;
    RAND_RELOCK();
    if (generation != method_generation) {
      result = Refill::kMethodChanged;
      break;
    }
    if (block_left != 0) {
      result = Refill::kDone;
      break;
    }
    if (pass) {
      std::memcpy(test_block, own, sizeof own);
      block_pos = 0;
      block_left = RAND_TEST_BLOCK_SIZE;
      result = Refill::kDone;
      break;
    }
    attempt++;
  }
  secure_zero(own, sizeof own);
  if (result == Refill::kFailed) empty_block();
  return result;
}

ERR_STRING_DATA RAND_str_functs[] = {
    {ERR_FUNC(100), "RAND_cleanup"},
    {ERR_FUNC(101), "RAND_bytes"},
    {ERR_FUNC(102), "RAND_seed"},
    {ERR_FUNC(103), "RAND_init"},
    {ERR_FUNC(104), "RAND_load_file"},
    {ERR_FUNC(105), "RAND_write_file"},
    {ERR_FUNC(106), "RAND_info"},
    {ERR_FUNC(107), "GRAND_rand_init"},
    {ERR_FUNC(108), "GRAND_rand_bytes"},
    {ERR_FUNC(109), "GRAND_prf"},
    {ERR_FUNC(110), "GRAND_gamma_rand_seed"},
    {ERR_FUNC(111), "GRAND_gamma_rand_init"},
    {ERR_FUNC(112), "CRYPTON_rand_bytes"},
    {ERR_FUNC(113), "CRYPTON_rand_init"},
    {ERR_FUNC(114), "CRYPTON_rand_info"},
    {ERR_FUNC(115), "ACCORD_rand_bytes"},
    {ERR_FUNC(116), "ACCORD_rand_init"},
    {ERR_FUNC(117), "ACCORD_rand_info"},
    {ERR_FUNC(118), "SABLE_rand_bytes"},
    {ERR_FUNC(119), "SABLE_rand_init"},
    {ERR_FUNC(120), "SABLE_rand_info"},
    {ERR_FUNC(121), "RAND_operational_check"},
    {0, nullptr},
};

ERR_STRING_DATA RAND_str_reasons[] = {
    {ERR_REASON(RAND_R_METHOD_NOT_SET), "method not set"},
    {ERR_REASON(RAND_R_FIFO_REQUIRED), "FIFO required"},
    {ERR_REASON(RAND_R_OPERATIONAL_CHECK_FAILED), "operational check failed"},
    {0, nullptr},
};

int no_method(int func) {
  ERR_set_last_error(LAST_ERROR_NO_RANDOM);
  VORNA_ERR(RAND_ERRLIB, func, RAND_R_METHOD_NOT_SET);
  return 0;
}

}  // namespace

int RAND_set_rand_method(const RAND_METHOD* meth) {
  RAND_LOCK();
  const RAND_METHOD* old = installed.load(std::memory_order_relaxed);
  if (old != nullptr && old != meth && old->cleanup != nullptr) old->cleanup();
  installed.store(meth, std::memory_order_release);
  method_generation++;
  empty_block();
  return 1;
}

const RAND_METHOD* RAND_get_rand_method() { return installed.load(std::memory_order_acquire); }

int RAND_cleanup() {
  RAND_LOCK();
  const RAND_METHOD* m = installed.load(std::memory_order_relaxed);
  if (m == nullptr) return 0;
  if (m->cleanup != nullptr && m->cleanup() == 0) return 0;
  installed.store(nullptr, std::memory_order_release);
  method_generation++;
  empty_block();
  return 1;
}

int RAND_seed(void* buf, int num) {
  RAND_LOCK();
  const RAND_METHOD* m = installed.load(std::memory_order_relaxed);
  if (m == nullptr) return no_method(RAND_F_RAND_SEED);
  if (m->seed != nullptr && m->seed(buf, num) == 0) return 0;
  return 1;
}

int RAND_init(void* arg1, void* arg2) {
  RAND_LOCK();
  const RAND_METHOD* m = installed.load(std::memory_order_relaxed);
  if (m == nullptr) return no_method(RAND_F_RAND_INIT);
  return m->init != nullptr && m->init(arg1, arg2) != 0 ? 1 : 0;
}

int RAND_bytes(unsigned char* buf, int num) {
  RAND_LOCK();
  int done = 0;
  // A method replaced while a block was tested: the rest comes from the
  // method installed now, checked as at the start of a call.
  for (;;) {
    const RAND_METHOD* m = installed.load(std::memory_order_relaxed);
    if (m == nullptr) return done + no_method(RAND_F_RAND_BYTES);
    if (m->flags & RAND_FLAG_CHECK_FAILED) {
      ERR_set_last_error(LAST_ERROR_NO_RANDOM);
      VORNA_ERR(RAND_ERRLIB, RAND_F_RAND_BYTES, RAND_R_OPERATIONAL_CHECK_FAILED);
      return done;
    }
    if (m->bytes == nullptr || num < 1) return done;
    if (buf == nullptr) {
      ERR_set_last_error(LAST_ERROR_BAD_ARGUMENT);
      VORNA_ERR(RAND_ERRLIB, RAND_F_RAND_BYTES, ERR_R_PASSED_NULL_PARAMETER);
      return 0;
    }
    if (!stat_tests.load(std::memory_order_relaxed)) {
      const int want = num - done;
      int r = m->bytes(buf + done, want);
      if (r == want) return num;
      ERR_set_last_error(LAST_ERROR_RANDOM_SHORT);
      VORNA_ERR(RAND_ERRLIB, RAND_F_RAND_BYTES, RAND_R_RAND_LIB);
      return done + (r < 0 || r > want ? 0 : r);
    }
    bool changed = false;
    while (done < num) {
      if (block_left == 0) {
        const Refill r = refill_tested(m);
        if (r == Refill::kFailed) {
          ERR_set_last_error(LAST_ERROR_RANDOM_SHORT);
          VORNA_ERR(RAND_ERRLIB, RAND_F_RAND_BYTES, RAND_R_RAND_LIB);
          return done;
        }
        if (r == Refill::kMethodChanged) {
          changed = true;
          break;
        }
      }
      int k = block_left < num - done ? block_left : num - done;
      std::memcpy(buf + done, test_block + block_pos, static_cast<size_t>(k));
      secure_zero(test_block + block_pos, static_cast<size_t>(k));
      block_pos += k;
      block_left -= k;
      done += k;
    }
    if (!changed) return num;
  }
}

int RAND_is_pseudo() {
  RAND_LOCK();
  const RAND_METHOD* m = installed.load(std::memory_order_relaxed);
  return m != nullptr && m->is_pseudo != nullptr ? m->is_pseudo() : 0;
}

int RAND_read_file(void* arg1, void* arg2) {
  RAND_LOCK();
  const RAND_METHOD* m = installed.load(std::memory_order_relaxed);
  if (m == nullptr) return no_method(RAND_F_RAND_LOAD_FILE);
  return m->read_file != nullptr && m->read_file(arg1, arg2) == 0 ? 0 : 1;
}

int RAND_store_file(void* arg) {
  RAND_LOCK();
  const RAND_METHOD* m = installed.load(std::memory_order_relaxed);
  if (m == nullptr) return no_method(RAND_F_RAND_WRITE_FILE);
  return m->store_file != nullptr && m->store_file(arg) == 0 ? 0 : 1;
}

int RAND_info(void* arg) {
  RAND_LOCK();
  const RAND_METHOD* m = installed.load(std::memory_order_relaxed);
  if (m == nullptr) return no_method(RAND_F_RAND_INFO);
  return m->info != nullptr && m->info(arg) == 0 ? 0 : 1;
}

void RAND_set_stat_tests(int on) {
  RAND_LOCK();
  stat_tests.store(on != 0 ? 1 : 0, std::memory_order_relaxed);
}

int RAND_get_stat_tests() { return stat_tests.load(std::memory_order_relaxed); }

int RAND_operational_check() { return 1; }

void ERR_load_RAND_strings() { ERR_load_lib_strings(RAND_ERRLIB, RAND_str_functs, RAND_str_reasons); }

bool rand_fill(void* buf, int num) {
  if (num == 0) return true;
  return num > 0 && RAND_bytes(static_cast<unsigned char*>(buf), num) == num;
}

}  // namespace vorna
