// A recording locking callback for tests, installed through the library's own
// hook (CRYPTO_set_locking_callback). It records every (mode, lock id) call
// made on the thread that created it and passes every call on to the
// callback that was installed before (so real mutexes keep working); it puts
// the previous callback back when it goes out of scope.
//
//   test::LockRecorder rec;
//   PSE_free(pse);
//   EXPECT_EQ(rec.ids_taken(), std::set<int>{CRYPTO_LOCK_PSE});
//   EXPECT_TRUE(rec.balanced());
#pragma once

#include <pthread.h>

#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "core/lock.hpp"

namespace vorna::test {

class LockRecorder {
 public:
  LockRecorder() : prev_(CRYPTO_get_locking_callback()) {
    std::lock_guard<std::mutex> g(state().mu);
    state().calls.clear();
    state().prev = prev_;
    state().owner = pthread_self();
    state().on = true;
    CRYPTO_set_locking_callback(record);
  }
  ~LockRecorder() {
    CRYPTO_set_locking_callback(prev_);
    std::lock_guard<std::mutex> g(state().mu);
    state().on = false;
    state().prev = nullptr;
  }
  LockRecorder(const LockRecorder&) = delete;
  LockRecorder& operator=(const LockRecorder&) = delete;

  // Every (mode, lock id) call, in order.
  std::vector<std::pair<int, int>> calls() const {
    std::lock_guard<std::mutex> g(state().mu);
    return state().calls;
  }
  // The ids that were locked at least once.
  std::set<int> ids_taken() const {
    std::set<int> s;
    for (auto [mode, id] : calls())
      if (mode & CRYPTO_LOCK) s.insert(id);
    return s;
  }
  // Every lock was released again, never below zero, in reverse order of taking.
  bool balanced() const {
    std::vector<int> held;
    for (auto [mode, id] : calls()) {
      if (mode & CRYPTO_LOCK) {
        held.push_back(id);
      } else {
        if (held.empty() || held.back() != id) return false;
        held.pop_back();
      }
    }
    return held.empty();
  }
  void clear() {
    std::lock_guard<std::mutex> g(state().mu);
    state().calls.clear();
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::pair<int, int>> calls;
    CRYPTO_locking_cb prev = nullptr;
    pthread_t owner{};
    bool on = false;
  };
  static State& state() {
    static State s;
    return s;
  }
  static void record(int mode, int type, const char* file, int line) {
    CRYPTO_locking_cb prev = nullptr;
    {
      std::lock_guard<std::mutex> g(state().mu);
      if (state().on && pthread_equal(state().owner, pthread_self())) state().calls.emplace_back(mode, type);
      prev = state().prev;
    }
    if (prev != nullptr) prev(mode, type, file, line);
  }

  CRYPTO_locking_cb prev_;
};

}  // namespace vorna::test
