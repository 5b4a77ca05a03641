// Helpers of the native work tests.
#pragma once

#include <algorithm>

#include "tests/support/queue_codes.hpp"

namespace vorna::test {
inline namespace jni_util {

// Drains the queue; true when it held the entry.
inline bool has_entry(int lib, int func, int reason) {
  const auto all = codes();
  return std::find(all.begin(), all.end(), Code{lib, func, reason}) != all.end();
}

}  // namespace jni_util
}  // namespace vorna::test
