// Shared helpers of the name tests: fixtures, encodings, names built in the
// test, and libcrypto's re-encoding of a name.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "certmodel/x509_name.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna::test {

using NamePtr = Ptr<X509_NAME, X509_NAME_free>;
using EntryPtr = Ptr<X509_NAME_ENTRY, X509_NAME_ENTRY_free>;

inline Bytes fixture(const std::string& name) {
  std::ifstream f(std::string(VORNA_TEST_DATA) + "/names/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline Bytes name_der(X509_NAME* n) {
  const int len = i2d_X509_NAME(n, nullptr);
  if (len <= 0) return {};
  Bytes b(static_cast<size_t>(len));
  unsigned char* p = b.data();
  EXPECT_EQ(i2d_X509_NAME(n, &p), len);
  return b;
}

inline X509_NAME* decode_name(const Bytes& der) {
  const unsigned char* p = der.data();
  X509_NAME* n = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
  if (n != nullptr) {
    EXPECT_EQ(p, der.data() + der.size());
  }
  return n;
}

// libcrypto's ::d2i_X509_NAME then ::i2d_X509_NAME of the bytes (empty when
// libcrypto refuses them).
inline Bytes openssl_name_reencode(const Bytes& der) {
  const unsigned char* p = der.data();
  ::X509_NAME* n = ::d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
  if (n == nullptr) return {};
  unsigned char* out = nullptr;
  const int len = ::i2d_X509_NAME(n, &out);
  Bytes b;
  if (len > 0) b.assign(out, out + len);
  ::OPENSSL_free(out);
  ::X509_NAME_free(n);
  return b;
}

// The entries' RDN indices.
inline std::vector<int> sets(const X509_NAME* n) {
  std::vector<int> v;
  for (int i = 0; i < X509_NAME_entry_count(n); ++i) v.push_back(X509_NAME_get_entry(n, i)->set);
  return v;
}

}  // namespace vorna::test
