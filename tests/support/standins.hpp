// The card and entropy stand-in libraries: the programs that use them run once
// without them on the library path and once with them. The run with them sets
// VORNA_EXPECT_STANDINS=1, so that a stand-in that stopped being found fails
// that run instead of skipping every case that needs it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace vorna::test {

inline bool standins_expected() {
  const char* v = std::getenv("VORNA_EXPECT_STANDINS");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace vorna::test

// Runs the rest of a test only when the stand-ins' presence is `want`.
#define VORNA_NEED_STANDINS(present, want)                                                 \
  do {                                                                                     \
    if ((present) == (want)) break;                                                        \
    if ((want) && ::vorna::test::standins_expected())                                      \
      GTEST_FAIL() << "stand-in libraries not found although VORNA_EXPECT_STANDINS=1";     \
    GTEST_SKIP() << ((want) ? "stand-ins not on the library path" : "stand-ins present");  \
  } while (0)
