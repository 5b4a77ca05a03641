// A random generator for the toolkit's service during a test: libcrypto's
// generator by default, or a method of the test's own; the method that ran
// before is put back at the end of the scope.
#pragma once

#include "core/openssl.hpp"
#include "core/rand.hpp"

namespace vorna::test {

inline int os_rand_bytes(unsigned char* buf, int num) { return ::RAND_bytes(buf, num) == 1 ? num : 0; }
inline const RAND_METHOD kOsRand = {nullptr, os_rand_bytes, nullptr, nullptr, nullptr,
                                    nullptr, nullptr,       nullptr, 0};

class RandScope {
 public:
  explicit RandScope(const RAND_METHOD* m = &kOsRand) : saved_(RAND_get_rand_method()) { RAND_set_rand_method(m); }
  ~RandScope() { RAND_set_rand_method(saved_); }
  RandScope(const RandScope&) = delete;
  RandScope& operator=(const RandScope&) = delete;

 private:
  const RAND_METHOD* saved_;
};

}  // namespace vorna::test
