// Helpers of the CRL, request and key-holder tests: fixtures, encodings and
// holders.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "certmodel/x509_crl.hpp"
#include "certmodel/x509_pkey.hpp"
#include "certmodel/x509_req.hpp"
#include "certmodel/x509_spki.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna::test {
inline namespace crl_req {

using CrlPtr = Ptr<X509_CRL, X509_CRL_free>;
using ReqPtr = Ptr<X509_REQ, X509_REQ_free>;
using SpkiPtr = Ptr<NETSCAPE_SPKI, NETSCAPE_SPKI_free>;
using RevokedPtr = Ptr<X509_REVOKED, X509_REVOKED_free>;
using PkeyPtr = Ptr<X509_PKEY, X509_PKEY_free>;

inline std::string data_path(const std::string& name) { return std::string(VORNA_TEST_DATA) + "/" + name; }

inline Bytes data_file(const std::string& name) {
  std::ifstream f(data_path(name), std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

template <class T, class E>
Bytes der_of(E i2d, T* x) {
  const int n = i2d(x, nullptr);
  if (n <= 0) return {};
  Bytes b(static_cast<size_t>(n));
  unsigned char* p = b.data();
  EXPECT_EQ(i2d(x, &p), n);
  EXPECT_EQ(p, b.data() + n);
  return b;
}

// Decodes from an exactly sized heap copy; the whole input must be used.
template <class T, class D>
T* decode_all(D d2i, const Bytes& der) {
  HeapCopy h(der);
  const unsigned char* p = h.data();
  T* x = d2i(nullptr, &p, h.size());
  if (x != nullptr) {
    EXPECT_EQ(p, h.data() + h.size());
  }
  return x;
}

}  // namespace crl_req
}  // namespace vorna::test
