// Helpers of the CRL, request and SPKAC view tests: fixtures, holders, the
// openssl command and certificates as views.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "certmodel/cert_split.hpp"
#include "certmodel/crl.hpp"
#include "certmodel/pkcs10.hpp"
#include "certmodel/x509.hpp"
#include "core/openssl.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna::test {
inline namespace crl_view {

using Bytes = std::vector<unsigned char>;
using CrlViewPtr = Ptr<CRL, CRL_free>;
using Pkcs10Ptr = Ptr<PKCS10, PKCS10_free>;
using SpkacPtr = Ptr<SPKAC, SPKAC_free>;
using BufPtr = Ptr<BUFFER, BUFFER_free>;
using RevokedListPtr = Ptr<REVOKED_LIST, REVOKED_list_free>;
using CertPtr = Ptr<CERT, CERT_free>;
using CrlCtxPtr = Ptr<CRL_CTX, CRL_CTX_free>;

inline std::string view_path(const std::string& name) { return std::string(VORNA_TEST_DATA) + "/crl_views/" + name; }

inline Bytes read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << path;
  return Bytes(std::istreambuf_iterator<char>(f), {});
}
inline Bytes view_file(const std::string& name) { return read_all(view_path(name)); }
inline Bytes data_bytes(const std::string& name) { return read_all(std::string(VORNA_TEST_DATA) + "/" + name); }

// Exit status and output (stderr joined) of a shell command.
inline int view_run(const std::string& cmd, std::string* out = nullptr) {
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

inline void write_all(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// DER of a certificate given as PEM or DER, decoded by libcrypto.
inline Bytes cert_der(const Bytes& in) {
  ::BIO* b = ::BIO_new_mem_buf(in.data(), static_cast<int>(in.size()));
  ::X509* x = ::PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  ::BIO_free(b);
  if (x == nullptr) {
    ::ERR_clear_error();
    return in;
  }
  unsigned char* p = nullptr;
  const int n = ::i2d_X509(x, &p);
  Bytes der(p, p + (n > 0 ? n : 0));
  ::OPENSSL_free(p);
  ::X509_free(x);
  return der;
}

// A certificate view of PEM or DER bytes.
inline CERT* cert_from_pem(const Bytes& in) {
  const Bytes der = cert_der(in);
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return nullptr;
  CERT* c = CERT_split(x, -1);
  X509_free(x);
  return c;
}

// A v1 list with no entries and no nextUpdate, made and signed by libcrypto
// with the RSA CA of the fixtures.
inline Bytes libcrypto_empty_crl() {
  const Bytes key_pem = data_bytes("crl_rsa_ca.key");
  ::BIO* b = ::BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  ::EVP_PKEY* key = ::PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  ::BIO_free(b);
  ::X509_CRL* c = ::X509_CRL_new();
  ::X509_NAME* name = ::X509_NAME_new();
  ::ASN1_TIME* t = ::ASN1_TIME_set(nullptr, 1700000000);
  Bytes der;
  if (key != nullptr && c != nullptr && name != nullptr && t != nullptr &&
      ::X509_NAME_add_entry_by_txt(name, "CN", 0x1001 /* MBSTRING_ASC */, reinterpret_cast<const unsigned char*>("empty list"), -1,
                                   -1, 0) == 1 &&
      ::X509_CRL_set_issuer_name(c, name) == 1 && ::X509_CRL_set1_lastUpdate(c, t) == 1 &&
      ::X509_CRL_sign(c, key, ::EVP_sha256()) > 0) {
    unsigned char* p = nullptr;
    const int n = ::i2d_X509_CRL(c, &p);
    if (n > 0) der.assign(p, p + n);
    ::OPENSSL_free(p);
  }
  ::ASN1_TIME_free(t);
  ::X509_NAME_free(name);
  ::X509_CRL_free(c);
  ::EVP_PKEY_free(key);
  ::ERR_clear_error();
  return der;
}

}  // namespace crl_view
}  // namespace vorna::test
