#include "core/err.hpp"

#include <pthread.h>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "core/lock.hpp"

namespace vorna {
namespace {

LHASH* state_table = nullptr;  // guarded by lock 1
ERR_STATE fallback_state{};    // shared by every thread without a state of its own; lock 1

unsigned long state_hash(const void* a) { return static_cast<unsigned long>(static_cast<const ERR_STATE*>(a)->tid * 13); }

int state_cmp(const void* a, const void* b) {
  uint64_t x = static_cast<const ERR_STATE*>(a)->tid;
  uint64_t y = static_cast<const ERR_STATE*>(b)->tid;
  return x == y ? 0 : 1;
}

void free_state(ERR_STATE* s) {
  if (s == nullptr) return;
  for (int i = 0; i < ERR_NUM_ERRORS; i++) {
    if (s->err_data[i] != nullptr && (s->err_data_flags[i] & ERR_TXT_MALLOCED)) std::free(s->err_data[i]);
  }
  std::free(s);
}

// Removes the thread's state when the thread ends, so that a later thread
// with a reused id never inherits a dead thread's queue or codes. A POSIX key
// destructor does this rather than a thread_local object: a thread_local with
// a destructor would keep the shared library mapped after it is unloaded and,
// registered again during an unload, run code that is gone. The key is deleted
// when the library's static objects are destroyed (unload or exit), so no
// destructor runs into unmapped code.
void thread_state_exit(void* tid) {
  ERR_remove_state(static_cast<unsigned long>(reinterpret_cast<uintptr_t>(tid)));
}
struct ThreadStateKey {
  pthread_key_t key{};
  bool ok = false;
  ThreadStateKey() { ok = pthread_key_create(&key, thread_state_exit) == 0; }
  ~ThreadStateKey() {
    if (ok) pthread_key_delete(key);
    ok = false;
  }
  void arm(uint64_t tid) {
    if (ok && tid != 0) pthread_setspecific(key, reinterpret_cast<void*>(static_cast<uintptr_t>(tid)));
  }
  void disarm(uint64_t tid) {
    if (ok && pthread_getspecific(key) == reinterpret_cast<void*>(static_cast<uintptr_t>(tid)))
      pthread_setspecific(key, nullptr);
  }
};
ThreadStateKey thread_key;

// Holds lock 1 while a thread works on the shared fallback state.
class StateAccess {
 public:
  StateAccess() : s_(ERR_get_state()) {
    if (s_ == &fallback_state) CRYPTO_w_lock(CRYPTO_LOCK_ERR);
  }
  ~StateAccess() {
    if (s_ == &fallback_state) CRYPTO_w_unlock(CRYPTO_LOCK_ERR);
  }
  ERR_STATE* get() const { return s_; }

 private:
  ERR_STATE* s_;
};

void clear_slot_text(ERR_STATE* es, int i) {
  if (es->err_data[i] != nullptr && (es->err_data_flags[i] & ERR_TXT_MALLOCED)) {
    std::free(es->err_data[i]);
    es->err_data[i] = nullptr;
  }
  es->err_data_flags[i] = 0;
}

unsigned long get_error_values(bool inc, const char** file, int* line, const char** data, int* flags) {
  StateAccess acc;
  ERR_STATE* es = acc.get();
  if (es == nullptr || es->bottom == es->top) return 0;
  int i = (es->bottom + 1) % ERR_NUM_ERRORS;
  unsigned long ret = static_cast<unsigned long>(es->err_buffer[i]);
  if (inc) {
    es->bottom = i;
    es->err_buffer[i] = 0;
  }
  if (file != nullptr && line != nullptr) {
    if (es->err_file[i] == nullptr) {
      *file = "NA";
      *line = 0;
    } else {
      *file = es->err_file[i];
      *line = es->err_line[i];
    }
  }
  if (data != nullptr) {
    if (es->err_data[i] == nullptr) {
      *data = "";
      if (flags != nullptr) *flags = 0;
    } else {
      *data = es->err_data[i];
      if (flags != nullptr) *flags = es->err_data_flags[i];
    }
  }
  return ret;
}

}  // namespace

ERR_STATE* ERR_get_state() {
  uint64_t pid = CRYPTO_thread_id();
  ERR_STATE key{};
  key.tid = pid;

  CRYPTO_lock(CRYPTO_LOCK | CRYPTO_READ, CRYPTO_LOCK_ERR, "err", 608);
  if (state_table != nullptr) {
    auto* found = static_cast<ERR_STATE*>(lh_retrieve(state_table, &key));
    CRYPTO_lock(CRYPTO_UNLOCK | CRYPTO_READ, CRYPTO_LOCK_ERR, "err", 608);
    if (found != nullptr) return found;
  } else {
    CRYPTO_lock(CRYPTO_UNLOCK | CRYPTO_READ, CRYPTO_LOCK_ERR, "err", 608);
    CRYPTO_w_lock(CRYPTO_LOCK_ERR);
    if (state_table == nullptr) state_table = lh_new(state_hash, state_cmp);
    bool have = state_table != nullptr;
    CRYPTO_w_unlock(CRYPTO_LOCK_ERR);
    if (!have) return &fallback_state;
  }

  auto* ret = static_cast<ERR_STATE*>(std::calloc(1, sizeof(ERR_STATE)));
  if (ret == nullptr) return &fallback_state;
  ret->tid = pid;

  CRYPTO_w_lock(CRYPTO_LOCK_ERR);
  bool ok = state_table != nullptr;
  ERR_STATE* old = nullptr;
  if (ok) {
    old = static_cast<ERR_STATE*>(lh_insert(state_table, ret));
    ok = state_table->error == 0;
  }
  CRYPTO_w_unlock(CRYPTO_LOCK_ERR);
  if (!ok) {
    free_state(ret);
    return nullptr;
  }
  free_state(old);
  thread_key.arm(pid);
  return ret;
}

void ERR_put_error(int lib, int func, int reason, const char* file, int line) {
  StateAccess acc;
  ERR_STATE* es = acc.get();
  if (es == nullptr) return;
  es->top = (es->top + 1) % ERR_NUM_ERRORS;
  if (es->top == es->bottom) es->bottom = (es->bottom + 1) % ERR_NUM_ERRORS;
  es->err_buffer[es->top] = ERR_PACK(lib, func, reason);
  es->err_file[es->top] = file;
  es->err_line[es->top] = line;
  clear_slot_text(es, es->top);
}

void ERR_set_error_data(char* data, int flags) {
  StateAccess acc;
  ERR_STATE* es = acc.get();
  if (es == nullptr) return;
  int i = es->top;
  if (es->err_data[i] != nullptr && (es->err_data_flags[i] & ERR_TXT_MALLOCED)) std::free(es->err_data[i]);
  es->err_data[i] = data;
  es->err_data_flags[i] = flags;
}

void ERR_add_error_data(int num, ...) {
  va_list args;
  va_start(args, num);
  size_t room = 64;
  char* str = static_cast<char*>(std::malloc(room + 1));
  if (str == nullptr) {
    va_end(args);
    return;
  }
  str[0] = '\0';
  size_t len = 0;
  for (int i = 0; i < num; i++) {
    const char* a = va_arg(args, const char*);
    if (a == nullptr) continue;
    size_t alen = std::strlen(a);
    if (len + alen > room) {
      room = len + alen + 20;
      char* p = static_cast<char*>(std::realloc(str, room + 1));
      if (p == nullptr) {
        std::free(str);
        va_end(args);
        return;
      }
      str = p;
    }
    std::memcpy(str + len, a, alen + 1);
    len += alen;
  }
  va_end(args);
  ERR_set_error_data(str, ERR_TXT_MALLOCED | ERR_TXT_STRING);
}

unsigned long ERR_get_error() { return get_error_values(true, nullptr, nullptr, nullptr, nullptr); }
unsigned long ERR_get_error_line(const char** file, int* line) {
  return get_error_values(true, file, line, nullptr, nullptr);
}
unsigned long ERR_get_error_line_data(const char** file, int* line, const char** data, int* flags) {
  return get_error_values(true, file, line, data, flags);
}
unsigned long ERR_peek_error() { return get_error_values(false, nullptr, nullptr, nullptr, nullptr); }
unsigned long ERR_peek_error_line(const char** file, int* line) {
  return get_error_values(false, file, line, nullptr, nullptr);
}
unsigned long ERR_peek_error_line_data(const char** file, int* line, const char** data, int* flags) {
  return get_error_values(false, file, line, data, flags);
}

void ERR_clear_error() {
  StateAccess acc;
  ERR_STATE* es = acc.get();
  if (es == nullptr) return;
  for (int i = 0; i < ERR_NUM_ERRORS; i++) {
    es->err_buffer[i] = 0;
    es->err_file[i] = nullptr;
    es->err_line[i] = -1;
    clear_slot_text(es, i);
  }
  es->top = es->bottom = 0;
  es->last_error = 0;
}

void ERR_remove_state(unsigned long pid) {
  uint64_t tid = pid != 0 ? pid : CRYPTO_thread_id();
  ERR_STATE key{};
  key.tid = tid;
  CRYPTO_w_lock(CRYPTO_LOCK_ERR);
  ERR_STATE* s = state_table != nullptr ? static_cast<ERR_STATE*>(lh_delete(state_table, &key)) : nullptr;
  CRYPTO_w_unlock(CRYPTO_LOCK_ERR);
  free_state(s);
  thread_key.disarm(tid);
}

int ERR_check_error(int lib, int func, int reason) {
  StateAccess acc;
  ERR_STATE* es = acc.get();
  if (es == nullptr || es->top == es->bottom) return 0;
  for (int i = 0; i < ERR_NUM_ERRORS; i++) {
    unsigned long e = static_cast<unsigned long>(es->err_buffer[i]);
    if (e == 0) continue;
    if (lib != 0 && ERR_GET_LIB(e) != lib) continue;
    if (func != 0 && ERR_GET_FUNC(e) != func) continue;
    if (reason != 0 && ERR_GET_REASON(e) != reason) continue;
    return 1;
  }
  return 0;
}

void ERR_set_last_error(int64_t code) {
  StateAccess acc;
  if (ERR_STATE* es = acc.get()) es->last_error = code;
}

void ERR_set_last_error_soft(int64_t code) {
  StateAccess acc;
  ERR_STATE* es = acc.get();
  if (es == nullptr || es->last_error != LAST_ERROR_NONE) return;
  es->last_error = es->top != es->bottom ? LAST_ERROR_INTERNAL : code;
}

int64_t ERR_get_last_error() {
  StateAccess acc;
  ERR_STATE* es = acc.get();
  if (es == nullptr) return 0;
  if (es->top != es->bottom && es->last_error == LAST_ERROR_NONE) es->last_error = LAST_ERROR_INTERNAL;
  return es->last_error;
}

void ERR_set_last_app_error(int64_t code) {
  StateAccess acc;
  if (ERR_STATE* es = acc.get()) es->last_app_error = code;
}

int64_t ERR_get_last_app_error() {
  StateAccess acc;
  ERR_STATE* es = acc.get();
  return es != nullptr ? es->last_app_error : 0;
}

void ERR_set_last_token_error(uint64_t code, int token_type) {
  StateAccess acc;
  if (ERR_STATE* es = acc.get()) {
    es->last_token_error = code;
    es->token_type = token_type;
  }
}

void ERR_set_last_token_error_soft(uint64_t code, int token_type) {
  StateAccess acc;
  ERR_STATE* es = acc.get();
  if (es != nullptr && es->last_token_error == 0) {
    es->last_token_error = code;
    es->token_type = token_type;
  }
}

uint64_t ERR_get_last_token_error() {
  StateAccess acc;
  ERR_STATE* es = acc.get();
  return es != nullptr ? es->last_token_error : 0;
}

int ERR_get_last_error_token_type() {
  StateAccess acc;
  ERR_STATE* es = acc.get();
  return es != nullptr ? es->token_type : 0;
}

void CADB_clear_error() { ERR_remove_state(0); }

int CADB_have_error() {
  {
    StateAccess acc;
    ERR_STATE* es = acc.get();
    if (es != nullptr && es->top != es->bottom) return 1;
  }
  ERR_remove_state(0);
  return 0;
}

LHASH* ERR_get_err_state_table() { return state_table; }

void ERR_mem_stats(::BIO* b) {
  CRYPTO_r_lock(CRYPTO_LOCK_ERR);
  if (state_table != nullptr) lh_stats_bio(state_table, b);
  CRYPTO_r_unlock(CRYPTO_LOCK_ERR);
}

// Another thread may still be working on its own state, so only the calling
// thread's state is released here; every other thread releases its state
// when it ends. The table goes once no state is left in it: then no thread
// can reach a state through it.
void err_free_state_table() {
  ERR_remove_state(0);
  CRYPTO_w_lock(CRYPTO_LOCK_ERR);
  if (state_table != nullptr && lh_num_items(state_table) == 0) {
    lh_free(state_table);
    state_table = nullptr;
  }
  CRYPTO_w_unlock(CRYPTO_LOCK_ERR);
}

}  // namespace vorna
