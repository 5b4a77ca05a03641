// Drains the calling thread's error queue into a list that tests compare.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "core/err.hpp"

namespace vorna {

struct QueueEntry {
  int lib, func, reason;
  std::string file;
  int line;
  bool operator==(const QueueEntry& o) const {
    return std::tie(lib, func, reason, file, line) == std::tie(o.lib, o.func, o.reason, o.file, o.line);
  }
};

inline std::ostream& operator<<(std::ostream& os, const QueueEntry& e) {
  return os << "(" << e.lib << "," << e.func << "," << e.reason << "," << e.file << ":" << e.line << ")";
}

inline std::vector<QueueEntry> drain_queue() {
  std::vector<QueueEntry> out;
  const char* file = nullptr;
  int line = 0;
  while (unsigned long e = ERR_get_error_line(&file, &line))
    out.push_back({ERR_GET_LIB(e), ERR_GET_FUNC(e), ERR_GET_REASON(e), file != nullptr ? file : "", line});
  return out;
}

// Takes the next entry off the queue and checks it.
inline void expect_entry(int lib, int func, int reason, const char* file, int line) {
  const char* f = nullptr;
  int l = 0;
  unsigned long e = ERR_get_error_line(&f, &l);
  EXPECT_EQ(ERR_GET_LIB(e), lib);
  EXPECT_EQ(ERR_GET_FUNC(e), func);
  EXPECT_EQ(ERR_GET_REASON(e), reason);
  EXPECT_STREQ(f, file);
  EXPECT_EQ(l, line);
}

}  // namespace vorna
