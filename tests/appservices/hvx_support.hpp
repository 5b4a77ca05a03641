// Helpers of the handle-interface tests: owned handles, secret keys from
// bytes, reading a derived or secret key back, and the fixture readers.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "appservices/hvx_sym.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/queue_codes.hpp"
#include "tests/support/unique_free.hpp"

namespace vorna::test {
inline namespace hvx {

using Key = Ptr<HVX_SECRET_KEY, HVX_SecretKeyFree>;
using Cipher = Ptr<HVX_CIPHER_CTX, HVX_CipherFree>;
using Digest = Ptr<HVX_DIGEST_CTX, HVX_DigestFree>;
using Hmac = Ptr<HVX_HMAC_CTX, HVX_HMACFree>;
using Derive = Ptr<HVX_KEYDERIVE_CTX, HVX_KeyDeriveFree>;

inline Key key_of(const Bytes& b) { return Key(HVX_SECRET_KEY_init(b.data(), static_cast<int>(b.size()))); }

// Every available byte of the key, not consumed ("" on failure).
inline Bytes key_bytes(HVX_SECRET_KEY* k) {
  BUFFER* b = HVX_SECRET_KEY_get(k);
  if (b == nullptr) return {};
  Bytes r(b->data, b->data + b->length);
  BUFFER_free(b);
  return r;
}

// One queued entry of library 89 (the queue is drained).
inline Code hvx_code(int func, int reason) { return Code{ERR_LIB_HVX, func, reason}; }

// The lines of a fixture in tests/data, split at blanks.
inline std::vector<std::vector<std::string>> fixture_lines(const std::string& name) {
  std::ifstream in(std::string(VORNA_TEST_DATA) + "/" + name);
  std::vector<std::vector<std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::vector<std::string> f;
    std::string w;
    while (s >> w) f.push_back(w);
    if (!f.empty()) out.push_back(f);
  }
  return out;
}

// Message n of the hash fixtures: x = n, x := x * 1103515245 + 12345, byte = x >> 16.
inline Bytes lcg_message(size_t n) {
  Bytes out;
  uint32_t x = static_cast<uint32_t>(n);
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    out.push_back(static_cast<unsigned char>(x >> 16));
  }
  return out;
}

}  // namespace hvx
}  // namespace vorna::test
