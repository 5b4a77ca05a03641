// Helpers of the Shamir tests: owned toolkit objects, a random method for
// the scope, numbers from and to text, DER from records and command output.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "appservices/shamir.hpp"
#include "core/err.hpp"
#include "core/rand.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/unique_free.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/rand_scope.hpp"

namespace vorna::test {

using Sharing = Ptr<SHAMIR_SHARED_SECRET, SHAMIR_SHARED_SECRET_free>;
using Buf = Ptr<BUFFER, BUFFER_free>;
using Bn = Ptr<BIGNUM, BN_clear_free>;
using Params = Ptr<SHAMIR_SHARED_SECRET_PARAMS, SHAMIR_SHARED_SECRET_PARAMS_free>;
using Point = Ptr<SHAMIR_SHARED_SECRET_POINT, SHAMIR_SHARED_SECRET_POINT_free>;



// A null buffer becomes an empty vector, so a failed call shows up as an empty result in the
// tests.
inline Bytes buf_bytes(const BUFFER* b) {
  return b == nullptr || b->data == nullptr ? Bytes{} : Bytes(b->data, b->data + b->length);
}

// A toolkit number from big-endian hex text.
inline BIGNUM* bn_hex(const std::string& h) {
  ::BIGNUM* o = nullptr;
  if (::BN_hex2bn(&o, h.c_str()) == 0) return nullptr;
  // ::BIGNUM is libcrypto's number and plain BIGNUM the toolkit's, so the parsed value is
  // converted. The caller owns the result, usually through Bn.
  BIGNUM* r = BN_new();
  bn_from_openssl(r, o);
  ::BN_clear_free(o);
  return r;
}
inline BIGNUM* bn_word(unsigned long v) {
  ::BIGNUM* o = ::BN_new();
  ::BN_set_word(o, v);
  BIGNUM* r = BN_new();
  bn_from_openssl(r, o);
  ::BN_free(o);
  return r;
}
// Big-endian bytes of a toolkit number, n bytes.
inline Bytes bn_bytes(const BIGNUM* a, int n) {
  // n fixes the size, so numbers taken with the same n compare byte by byte.
  Bytes b(static_cast<size_t>(n));
  BN_bn2bin_n(a, b.data(), n);
  return b;
}
// Returns what BN_cmp returns: 0 for equal, negative when a is smaller, positive when it is
// larger.
inline int bn_cmp_word(const BIGNUM* a, unsigned long v) {
  BnOsslPtr o(bn_to_openssl(a, false));
  BnOsslPtr w(::BN_new());
  ::BN_set_word(w.get(), v);
  return ::BN_cmp(o.get(), w.get());
}

template <class T>
Bytes der_of(const T* rec, int (*i2d)(const T*, unsigned char**)) {
  // The first call only measures. The second writes through w, a separate pointer because the
  // encoder advances it.
  const int n = i2d(rec, nullptr);
  if (n <= 0) return {};
  Bytes b(static_cast<size_t>(n));
  unsigned char* w = b.data();
  i2d(rec, &w);
  return b;
}

// Collects standard output alone; callers that want error text add 2>&1. The exit status is
// dropped, so a failing command is noticed by its text.
inline std::string run_text(const std::string& cmd) {
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return "";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
  ::pclose(f);
  return out;
}

inline std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace vorna::test
