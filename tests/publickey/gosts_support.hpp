// Helpers of the GOST R 34.10-94 and Diffie-Hellman tests: owning pointers,
// numbers as hex, a random method for the tests, python3 as the arithmetic
// oracle and the queue's codes.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/err.hpp"
#include "core/mask_bn.hpp"
#include "core/rand.hpp"
#include "publickey/gosts.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna::test {
// Its own inline namespace: the test program links helpers of other headers
// with the same names, which must not be merged by the linker.
inline namespace gosts {

struct GostsFree {
  void operator()(GOSTS* k) const { GOSTS_free(k); }
};
struct DhFree {
  void operator()(DH* d) const { DH_free(d); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using GostsPtr = std::unique_ptr<GOSTS, GostsFree>;
using DhPtr = std::unique_ptr<DH, DhFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// A toolkit number from hex digits.
inline BIGNUM* bn_hex(const std::string& h) {
  ::BIGNUM* o = nullptr;
  if (::BN_hex2bn(&o, h.c_str()) == 0) return nullptr;
  BnOsslPtr owner(o);
  BIGNUM* r = BN_new();
  if (r != nullptr && !bn_from_openssl(r, o)) {
    BN_clear_free(r);
    return nullptr;
  }
  return r;
}

inline BIGNUM* bn_bytes(const unsigned char* b, int n) {
  BnOsslPtr o(::BN_bin2bn(b, n, nullptr));
  BIGNUM* r = BN_new();
  bn_from_openssl(r, o.get());
  return r;
}


inline std::string hex_of(const ::BIGNUM* o) {
  char* s = ::BN_bn2hex(o);
  std::string r(s);
  ::OPENSSL_free(s);
  size_t z = r.find_first_not_of('0');
  return z == std::string::npos ? "0" : r.substr(z);
}

// Upper-case hex without leading zeros of a toolkit number (unmasked), ""
// for NULL, "0" for zero.
inline std::string hex_of(const BIGNUM* b) {
  if (b == nullptr) return "";
  BnOsslPtr o(bn_to_openssl(b, false));
  return o ? hex_of(o.get()) : "";
}



inline bool have_python() {
  static const bool ok = std::system("python3 -c 1 >/dev/null 2>&1") == 0;
  return ok;
}

// The standard output of a command.
inline std::string run_text(const std::string& cmd) {
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return "";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
  ::pclose(f);
  return out;
}

// Runs a python3 expression over hex numbers and returns its output as
// upper-case hex (the expression must give an int).
inline std::string python_hex(const std::string& expr) {
  std::string out = run_text("python3 -c 'print(\"%X\" % (" + expr + "))'");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The name=hex lines of a fixture file in tests/data.
inline std::map<std::string, Bytes> fixture(const char* name) {
  std::ifstream f(std::string(VORNA_TEST_DATA) + "/" + name);
  std::map<std::string, Bytes> m;
  std::string line;
  while (std::getline(f, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = unhex(line.substr(eq + 1));
  }
  return m;
}

}  // namespace gosts
}  // namespace vorna::test
