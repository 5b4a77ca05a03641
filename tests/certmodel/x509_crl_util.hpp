// Helpers of the CRL, request and key-holder tests: fixtures, encodings and
// holders.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "certmodel/x509_crl.hpp"
#include "certmodel/x509_pkey.hpp"
#include "certmodel/x509_req.hpp"
#include "certmodel/x509_spki.hpp"
#include "publickey/evp_pkey.hpp"
#include "tests/publickey/ecgost_test_util.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna::test {
inline namespace crl_req {

using CrlPtr = Ptr<X509_CRL, X509_CRL_free>;
using ReqPtr = Ptr<X509_REQ, X509_REQ_free>;
using SpkiPtr = Ptr<NETSCAPE_SPKI, NETSCAPE_SPKI_free>;
using RevokedPtr = Ptr<X509_REVOKED, X509_REVOKED_free>;
using XPkeyPtr = Ptr<X509_PKEY, X509_PKEY_free>;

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

// Key records of the fixtures: GOST ones from the private value the engine
// printed (NAME.d.txt), RSA ones read by libcrypto from the PEM key.
struct CrlKey {
  const char* stem;  // file stem in tests/data
  int type;          // key type NID; NID_RSAEncryption for RSA
  const ECURVE_PARAMS* (*curve)();
};

inline EVP_PKEY* crl_load_key(const CrlKey& k) {
  Ptr<EVP_PKEY, EVP_PKEY_free> key(EVP_PKEY_new());
  if (!key) return nullptr;
  if (k.type == NID_RSAEncryption) {
    ::BIO* b = ::BIO_new_file(data_path(std::string(k.stem) + ".key").c_str(), "r");
    ::EVP_PKEY* pk = b != nullptr ? ::PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr;
    ::BIO_free(b);
    ::RSA* rsa = pk != nullptr ? ::EVP_PKEY_get1_RSA(pk) : nullptr;
    ::EVP_PKEY_free(pk);
    if (rsa == nullptr || EVP_PKEY_assign(key.get(), NID_RSAEncryption, rsa) != 1) {
      ::RSA_free(rsa);
      return nullptr;
    }
    return key.release();
  }
  const Bytes d = data_file(std::string(k.stem) + ".d.txt");
  std::string hex(d.begin(), d.end());
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
  KeyPtr ec = key_from_hex(k.curve(), hex);
  if (!ec || EVP_PKEY_assign(key.get(), k.type, ec.get()) != 1) return nullptr;
  ec.release();
  return key.release();
}

// Output and exit status of a shell command (stderr joined).
inline int crl_run(const std::string& cmd, std::string* out = nullptr) {
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return -1;
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  const int rc = ::pclose(f);
  if (out != nullptr) *out = s;
  return rc;
}

inline void crl_write(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace crl_req
}  // namespace vorna::test
