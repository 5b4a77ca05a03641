// Helpers of the private-key record and context tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "keystore/pkey.hpp"
#include "keystore/pkey_ctx.hpp"
#include "publickey/evp.hpp"
#include "publickey/x509_pubkey_conv.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna::test {
inline namespace pkey_util {

using PkeyRec = Ptr<PKEY, PKEY_free>;
using PkeyCtx = Ptr<PKEY_CTX, PKEY_CTX_free>;
using Buf = Ptr<BUFFER, BUFFER_free>;
using EvpPtr = Ptr<EVP_PKEY, EVP_PKEY_free>;

inline Bytes file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline Bytes data_file(const std::string& name) { return file_bytes(std::string(VORNA_TEST_DATA) + "/" + name); }

inline Bytes bytes_of(const BUFFER* b) {
  return b != nullptr && b->data != nullptr ? Bytes(b->data, b->data + b->length) : Bytes{};
}

// The DER SubjectPublicKeyInfo of the key.
inline Bytes spki_of(EVP_PKEY* k) {
  X509_PUBKEY* x = nullptr;
  if (!X509_PUBKEY_set(&x, k)) return {};
  const int n = i2d_X509_PUBKEY(x, nullptr);
  Bytes out(n > 0 ? static_cast<size_t>(n) : 0);
  unsigned char* p = out.data();
  if (n <= 0 || i2d_X509_PUBKEY(x, &p) != n) out.clear();
  X509_PUBKEY_free(x);
  return out;
}

// The signing digest of a GOST key type.
inline const EVP_MD* sign_md(int type) {
  switch (type) {
    case 388: return EVP_tc26_gost3410_2012_256();
    case 389: return EVP_tc26_gost3410_2012_512();
    default: return EVP_cp_r3410_2001();
  }
}

// Signs "abc" with the key and verifies the signature with it.
inline bool signs(EVP_PKEY* k) {
  EVP_MD_CTX ctx;
  if (EVP_DigestInit(&ctx, sign_md(k->type)) != 1) return false;
  EVP_DigestUpdate(&ctx, "abc", 3);
  unsigned char sig[256];
  unsigned int len = 0;
  const bool ok = EVP_SignFinal(&ctx, sig, &len, k) == 1 && EVP_VerifyFinal(&ctx, sig, len, k) == 1;
  EVP_MD_CTX_cleanup(&ctx);
  return ok;
}

// A fresh directory under the build's temporary directory.
inline std::string temp_dir(const std::string& name) {
  auto d = std::filesystem::temp_directory_path() / ("vorna_pkey_" + name + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d.string();
}

}  // namespace pkey_util
}  // namespace vorna::test
