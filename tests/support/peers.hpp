// Peer checks of the tests: whether an independent implementation is here, and
// what a test does when it is not. On a developer's machine a missing peer
// skips the test; with VORNA_REQUIRE_PEERS=1 (as CI runs) it fails it, so an
// install step that went wrong cannot hide a whole interoperability suite.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace vorna::test {

inline bool peers_required() {
  const char* v = std::getenv("VORNA_REQUIRE_PEERS");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// 1 when the command exits 0 (its output is discarded).
inline bool command_works(const char* cmd) {
  std::string c = std::string(cmd) + " >/dev/null 2>&1";
  return std::system(c.c_str()) == 0;
}

// The GOST engine through the openssl command.
inline bool have_gost_engine() {
  static const bool ok = command_works("openssl engine -t gost");
  return ok;
}

// The GOST provider (gostprov) through the openssl command.
inline bool have_gost_provider() {
  static const bool ok = command_works("openssl list -mac-algorithms -provider gostprov 2>/dev/null | grep -q kuznyechik-mac");
  return ok;
}

}  // namespace vorna::test

// Use at the top of a test body: `if (!have_gost_engine()) VORNA_PEER_MISSING("GOST engine");`
#define VORNA_PEER_MISSING(what)                                           \
  do {                                                                     \
    if (::vorna::test::peers_required()) GTEST_FAIL() << (what) << " missing (VORNA_REQUIRE_PEERS=1)"; \
    GTEST_SKIP() << (what) << " not installed";                            \
  } while (0)
