// Helpers of the SubjectPublicKeyInfo and PKCS#8 tests: owning pointers, a
// whole file as bytes, encodings and decodings of the records.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "publickey/evp_pkey.hpp"
#include "publickey/p8_pkey.hpp"
#include "publickey/x509_pubkey_conv.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna::test {
// Its own inline namespace: the test program links helpers of other headers
// with the same names, which must not be merged by the linker.
inline namespace pkcs8 {

using KeyPtr = Ptr<EVP_PKEY, EVP_PKEY_free>;
using P8Ptr = Ptr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using SpkiPtr = Ptr<X509_PUBKEY, X509_PUBKEY_free>;

inline Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The encoding of obj, or nothing where the encoder gives none.
template <class T>
Bytes der_of(int (*i2d)(const T*, unsigned char**), const T* obj) {
  const int n = i2d(obj, nullptr);
  if (n <= 0) return {};
  Bytes b(static_cast<size_t>(n));
  unsigned char* p = b.data();
  i2d(obj, &p);
  return b;
}

inline P8Ptr p8_of(const Bytes& der) {
  const unsigned char* p = der.data();
  return P8Ptr(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
}

inline SpkiPtr spki_of(const Bytes& der) {
  const unsigned char* p = der.data();
  return SpkiPtr(d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

// The SubjectPublicKeyInfo of key, or nothing where it cannot be made.
inline Bytes spki_der_of(EVP_PKEY* key) {
  X509_PUBKEY* x = nullptr;
  if (X509_PUBKEY_set(&x, key) != 1) return {};
  SpkiPtr hold(x);
  return der_of(i2d_X509_PUBKEY, x);
}

}  // namespace pkcs8
}  // namespace vorna::test
